// One row against a matrix, for decoding one token at a time, built once per
// instruction set. Each output element is summed over its inner index in
// ascending order from 0.0, a multiply then an add per term, exactly as the
// general product does it, so a decoded token gets the bits of the full
// forward pass.
#include "engine/kernels/table.h"
#include "engine/kernels/vec.h"

namespace q::kern::QUORRIDGE_ISA_NS {
namespace {

constexpr size_t TILE = 16;  // keys per tile: one vector of scores

// out [n] = a [k] times b [k, n] (rows ldb apart). The product is limited by
// how fast the weights arrive from memory, not by arithmetic, so both ways
// below read b front to back in one pass.

// Rows of up to 128 columns: every sum stays in a register from the first row
// to the last while the rows stream past.
template <int NV>
void matvec_narrow(float* out, const float* a, const float* b, size_t k, size_t ldb) {
  v16 acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = v16{};
  for (size_t j = 0; j < k; ++j) {
    const float s = a[j];
    const float* row = b + j * ldb;
    for (int v = 0; v < NV; ++v) acc[v] = acc[v] + s * ld16(row + 16 * v);
  }
  for (int v = 0; v < NV; ++v) st16(out + 16 * v, acc[v]);
}

// Wider rows: R rows at a time are added into the partial sums held in out,
// sixteen columns after another.
template <int R>
Q_INLINE void matvec_rows(float* out, const float* a, const float* b, size_t ldb, size_t n) {
  const size_t nv = n / 16 * 16;
  float s[R];
  for (int u = 0; u < R; ++u) s[u] = a[u];
  for (size_t c = 0; c < nv; c += 16) {
    v16 x = ld16(out + c);
    for (int u = 0; u < R; ++u) x = x + s[u] * ld16(b + u * ldb + c);
    st16(out + c, x);
  }
  for (size_t c = nv; c < n; ++c) {
    float x = out[c];
    for (int u = 0; u < R; ++u) x = x + s[u] * b[u * ldb + c];
    out[c] = x;
  }
}

// out[i * dh + c] = sum over j ascending of p[i * r + j] * values[i][j * dh + c],
// from 0.0, a multiply then an add, for G heads side by side: their sums stay
// in registers and their chains of additions overlap. A row of a head is NV
// vectors (dh = 16 NV).
template <int NV, int G>
void weighted_rows(float* out, const float* p, const float* const* values, size_t r) {
  constexpr size_t dh = 16 * NV;
  v16 acc[G][NV];
  for (int g = 0; g < G; ++g)
    for (int v = 0; v < NV; ++v) acc[g][v] = v16{};
  for (size_t j = 0; j < r; ++j)
    for (int g = 0; g < G; ++g) {
      const float pj = p[g * r + j];
      const float* row = values[g] + j * dh;
      for (int v = 0; v < NV; ++v) acc[g][v] = acc[g][v] + pj * ld16(row + 16 * v);
    }
  for (int g = 0; g < G; ++g)
    for (int v = 0; v < NV; ++v) st16(out + g * dh + 16 * v, acc[g][v]);
}

template <int NV>
void weighted_heads(float* out, const float* p, const float* const* values, size_t h, size_t r) {
  constexpr int G = 8 / NV;
  constexpr size_t dh = 16 * NV;
  size_t i = 0;
  for (; i + G <= h; i += G) weighted_rows<NV, G>(out + i * dh, p + i * r, values + i, r);
  if constexpr (G > 2)
    for (; i + 2 <= h; i += 2) weighted_rows<NV, 2>(out + i * dh, p + i * r, values + i, r);
  for (; i < h; ++i) weighted_rows<NV, 1>(out + i * dh, p + i * r, values + i, r);
}

// Stores the sixteen scores of tile t at out[t * TILE - start ..], dropping
// the lanes outside the kept keys.
Q_INLINE void store_scores(float* out, const KeyTileView& kt, size_t t, const v16& acc) {
  const ptrdiff_t at = static_cast<ptrdiff_t>(t * TILE) - static_cast<ptrdiff_t>(kt.start);
  if (at >= 0 && static_cast<size_t>(at) + TILE <= kt.count) {
    st16(out + at, acc);
    return;
  }
  for (size_t u = 0; u < TILE; ++u) {
    const ptrdiff_t j = at + static_cast<ptrdiff_t>(u);
    if (j >= 0 && static_cast<size_t>(j) < kt.count) out[j] = acc[u];
  }
}

}  // namespace

// The columns [0, n) of b's rows, which lie ldb floats apart; the bias is
// added last.
void matvec_ld(float* out, const float* a, const float* b, size_t k, size_t ldb, size_t n, const float* bias) {
  if (n <= 128) {
    switch (n / 16) {
      case 1: matvec_narrow<1>(out, a, b, k, ldb); break;
      case 2: matvec_narrow<2>(out, a, b, k, ldb); break;
      case 3: matvec_narrow<3>(out, a, b, k, ldb); break;
      case 4: matvec_narrow<4>(out, a, b, k, ldb); break;
      case 5: matvec_narrow<5>(out, a, b, k, ldb); break;
      case 6: matvec_narrow<6>(out, a, b, k, ldb); break;
      case 7: matvec_narrow<7>(out, a, b, k, ldb); break;
      case 8: matvec_narrow<8>(out, a, b, k, ldb); break;
      default: break;
    }
    for (size_t c = n / 16 * 16; c < n; ++c) {
      float x = 0.0f;
      for (size_t j = 0; j < k; ++j) x = x + a[j] * b[j * ldb + c];
      out[c] = x;
    }
  } else {
    for (size_t c = 0; c < n; ++c) out[c] = 0.0f;
    size_t j = 0;
    for (; j + 16 <= k; j += 16) matvec_rows<16>(out, a + j, b + j * ldb, ldb, n);
    for (; j + 4 <= k; j += 4) matvec_rows<4>(out, a + j, b + j * ldb, ldb, n);
    for (; j < k; ++j) matvec_rows<1>(out, a + j, b + j * ldb, ldb, n);
  }
  if (bias)
    for (size_t c = 0; c < n; ++c) out[c] = out[c] + bias[c];
}

// out[j] = (sum over c ascending of q[c] * key j's component c, from 0.0, a
// multiply then an add) times factor: the order of matmul(q, transpose(keys))
// followed by scale, vectorised across keys. Four tiles run side by side so
// that their sums proceed in parallel. The first and last tiles may hold lanes
// outside the kept keys; their scores are dropped.
void key_scores(float* out, const float* q, KeyTileView kt, size_t dh, float factor) {
  if (kt.count == 0) return;
  const size_t first = kt.start / TILE, end = (kt.start + kt.count + TILE - 1) / TILE;
  const size_t stride = dh * TILE;
  size_t t = first;
  for (; t + 4 <= end; t += 4) {
    const float* b0 = kt.tiles + t * stride;
    const float* b1 = b0 + stride;
    const float* b2 = b1 + stride;
    const float* b3 = b2 + stride;
    v16 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (size_t c = 0; c < dh; ++c) {
      const float qc = q[c];
      a0 = a0 + qc * ld16(b0 + c * TILE);
      a1 = a1 + qc * ld16(b1 + c * TILE);
      a2 = a2 + qc * ld16(b2 + c * TILE);
      a3 = a3 + qc * ld16(b3 + c * TILE);
    }
    store_scores(out, kt, t, a0 * factor);
    store_scores(out, kt, t + 1, a1 * factor);
    store_scores(out, kt, t + 2, a2 * factor);
    store_scores(out, kt, t + 3, a3 * factor);
  }
  for (; t < end; ++t) {
    const float* b0 = kt.tiles + t * stride;
    v16 a0 = {};
    for (size_t c = 0; c < dh; ++c) a0 = a0 + q[c] * ld16(b0 + c * TILE);
    store_scores(out, kt, t, a0 * factor);
  }
}

// The weighted value sums of h heads of width dh over r rows each (p holds
// the heads' probabilities one row after another): true when dh is a
// multiple of 16 up to 64, false (nothing done) otherwise.
bool weighted_values(float* out, const float* p, const float* const* values, size_t h, size_t r, size_t dh) {
  switch (dh) {
    case 16: weighted_heads<1>(out, p, values, h, r); return true;
    case 32: weighted_heads<2>(out, p, values, h, r); return true;
    case 48: weighted_heads<3>(out, p, values, h, r); return true;
    case 64: weighted_heads<4>(out, p, values, h, r); return true;
    default: return false;
  }
}

}  // namespace q::kern::QUORRIDGE_ISA_NS
