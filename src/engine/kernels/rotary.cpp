// Rotary positions, built once per instruction set: each output is two
// products and one sum of the same operands on every path.
#include "engine/kernels/table.h"
#include "engine/kernels/vec.h"

namespace q::kern::QUORRIDGE_ISA_NS {
namespace {

// y = a * x + b * partner(x) for the sixteen columns at c of one row, the
// partners already gathered into xp.
Q_INLINE void rope_lanes(float* yr, const float* ar, const float* br, size_t c, size_t len, v16 xv, v16 xp,
                         bool inverse) {
  const v16 av = len == 16 ? ld16(ar + c) : ld_part(ar + c, len);
  v16 bv = len == 16 ? ld16(br + c) : ld_part(br + c, len);
  if (inverse) bv = -bv;
  const v16 yv = av * xv + bv * xp;
  if (len == 16) st16(yr + c, yv);
  else st_part(yr + c, yv, len);
}

// Heads that tile a vector (dh 2, 4, 8 or 16): every partner is in the same
// vector, one fixed lane permutation away.
template <int DH>
void rope_heads_in_vector(float* y, size_t ldy, const float* x, size_t ldx, size_t t, size_t d, const float* a,
                          const float* b, bool inverse) {
  constexpr int H = DH / 2;
#define Q_PARTNER(l) ((l) % DH < H ? (l) + H : (l) - H)
  for (size_t i = 0; i < t; ++i) {
    const float* xr = x + i * ldx;
    for (size_t c = 0; c < d; c += 16) {
      const size_t len = min_size(d - c, 16);
      const v16 xv = len == 16 ? ld16(xr + c) : ld_part(xr + c, len);
      // Each lane's partner: the lane half a head away, within the same head.
      const v16 partner = __builtin_shufflevector(xv, xv, Q_PARTNER(0), Q_PARTNER(1), Q_PARTNER(2), Q_PARTNER(3),
                                                  Q_PARTNER(4), Q_PARTNER(5), Q_PARTNER(6), Q_PARTNER(7),
                                                  Q_PARTNER(8), Q_PARTNER(9), Q_PARTNER(10), Q_PARTNER(11),
                                                  Q_PARTNER(12), Q_PARTNER(13), Q_PARTNER(14), Q_PARTNER(15));
      rope_lanes(y + i * ldy, a + i * d, b + i * d, c, len, xv, partner, inverse);
    }
  }
#undef Q_PARTNER
}

}  // namespace

void rope_apply_sub(float* y, size_t ldy, const float* x, size_t ldx, size_t t, size_t dh, const float* cs,
                    const float* sn, bool inverse) {
  const size_t half = dh / 2;
  if (dh < 2) {
    for (size_t i = 0; i < t; ++i)
      for (size_t j = 0; j < dh; ++j) y[i * ldy + j] = x[i * ldx + j];
    return;
  }
  for (size_t i = 0; i < t; ++i) {
    const float* xr = x + i * ldx;
    float* yr = y + i * ldy;
    const float* c = cs + i * half;
    const float* s = sn + i * half;
    if (!inverse) {
      for (size_t j = 0; j < half; ++j) {
        const float x1 = xr[j], x2 = xr[j + half];
        yr[j] = c[j] * x1 - s[j] * x2;
        yr[j + half] = s[j] * x1 + c[j] * x2;
      }
    } else {
      for (size_t j = 0; j < half; ++j) {
        const float g1 = xr[j], g2 = xr[j + half];
        yr[j] = c[j] * g1 + s[j] * g2;
        yr[j + half] = c[j] * g2 - s[j] * g1;
      }
    }
    if (dh % 2 == 1) yr[dh - 1] = xr[dh - 1];
  }
}

// For head widths that neither tile a vector nor split into whole vectors,
// pad holds d + dh + 16 floats of scratch and lower [d + 16] marks (all ones)
// the columns that take their partner from the right.
void rope_all_heads(float* y, size_t ldy, const float* x, size_t ldx, size_t t, size_t d, size_t dh, const float* a,
                    const float* b, bool inverse, float* pad, const int32_t* lower) {
  switch (dh) {
    case 2: return rope_heads_in_vector<2>(y, ldy, x, ldx, t, d, a, b, inverse);
    case 4: return rope_heads_in_vector<4>(y, ldy, x, ldx, t, d, a, b, inverse);
    case 8: return rope_heads_in_vector<8>(y, ldy, x, ldx, t, d, a, b, inverse);
    case 16: return rope_heads_in_vector<16>(y, ldy, x, ldx, t, d, a, b, inverse);
    default: break;
  }
  const size_t half = dh / 2;
  if (half % 16 == 0) {
    // Half-heads of whole vectors: a vector's partners are the whole vector
    // half a head to the right or to the left.
    for (size_t i = 0; i < t; ++i) {
      const float* xr = x + i * ldx;
      for (size_t c = 0; c < d; c += 16) {
        const v16 xp = c % dh < half ? ld16(xr + c + half) : ld16(xr + c - half);
        rope_lanes(y + i * ldy, a + i * d, b + i * d, c, 16, ld16(xr + c), xp, inverse);
      }
    }
    return;
  }
  // Other widths: each row is copied between dh/2 columns of zeros on either
  // side, so that the partners of sixteen columns are two shifted loads and a
  // lane choice.
  float* row = pad + half;
  for (size_t i = 0; i < t; ++i) {
    const float* xr = x + i * ldx;
    size_t c = 0;
    for (; c + 16 <= d; c += 16) st16(row + c, ld16(xr + c));
    for (; c < d; ++c) row[c] = xr[c];
    for (c = 0; c < d; c += 16) {
      const size_t len = min_size(d - c, 16);
      const i16v lo = *reinterpret_cast<const i16vu*>(lower + c);
      const v16 xp = lo ? ld16(row + c + half) : ld16(row + c - half);
      rope_lanes(y + i * ldy, a + i * d, b + i * d, c, len, ld16(row + c), xp, inverse);
    }
  }
}

}  // namespace q::kern::QUORRIDGE_ISA_NS
