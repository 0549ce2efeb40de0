// RMS normalisation and the SwiGLU gate with their gradients, built once per
// instruction set.
#include <cmath>

#include "engine/kernels/table.h"
#include "engine/kernels/vec.h"

namespace q::kern::QUORRIDGE_ISA_NS {
namespace {

// silu over sixteen lanes: v above 20, 0 below -20, else v / (exp(-v) + 1).
// Every lane computes the quotient; the selects keep the one that applies.
Q_INLINE v16 silu_lanes(v16 v, v16 e) {
  const v16 q = v / (e + 1.0f);
  return v > 20.0f ? v : (v < -20.0f ? v16{} : q);
}

// Per-row sums of x_j * x_j and of gain_j * dy_j * x_j (when dy is given),
// each ascending in j, for R rows side by side.
template <int R>
Q_INLINE void norm_sums(float* ss, float* tt, const float* x, const float* dy, const float* gain, size_t n) {
  float s[R] = {}, t[R] = {};
  for (size_t j = 0; j < n; ++j)
    for (int r = 0; r < R; ++r) {
      const float xv = x[r * n + j];
      s[r] = s[r] + xv * xv;
      if (dy) t[r] = t[r] + gain[j] * dy[r * n + j] * xv;
    }
  for (int r = 0; r < R; ++r) {
    ss[r] = s[r];
    tt[r] = t[r];
  }
}

Q_INLINE void norm_sums_rows(float* ss, float* tt, const float* x, const float* dy, const float* gain, size_t rows,
                             size_t n) {
  if (rows == 8) norm_sums<8>(ss, tt, x, dy, gain, n);
  else if (rows == 4) norm_sums<4>(ss, tt, x, dy, gain, n);
  else
    for (size_t r = 0; r < rows; ++r) norm_sums<1>(ss + r, tt + r, x + r * n, dy ? dy + r * n : nullptr, gain, n);
}

}  // namespace

void rmsnorm_forward(float* y, const float* x, const float* gain, size_t m, size_t n) {
  const float nf = static_cast<float>(n);
  for (size_t r0 = 0; r0 < m; r0 += 8) {
    const size_t rows = min_size(m - r0, 8);
    float ss[8], unused[8];
    norm_sums_rows(ss, unused, x + r0 * n, nullptr, gain, rows, n);
    for (size_t i = 0; i < rows; ++i) {
      const float* xr = x + (r0 + i) * n;
      float* yr = y + (r0 + i) * n;
      // y = (x * inv) * gain, inv = 1 / sqrt(ss / n + kRmsNormEps)
      const float inv = 1.0f / std::sqrt(ss[i] / nf + kRmsNormEps);
      for (size_t j = 0; j < n; ++j) yr[j] = (xr[j] * inv) * gain[j];
    }
  }
}

void rmsnorm_backward(float* dx, float* dgain, const float* dy, const float* x, const float* gain, size_t m,
                      size_t n, const float* addend) {
  const float u = static_cast<float>(n);
  for (size_t j = 0; j < n; ++j) dgain[j] = 0.0f;
  for (size_t r0 = 0; r0 < m; r0 += 8) {
    const size_t rows = min_size(m - r0, 8);
    float ss[8], tt[8];
    norm_sums_rows(ss, tt, x + r0 * n, dy + r0 * n, gain, rows, n);
    for (size_t i = 0; i < rows; ++i) {
      const float* xr = x + (r0 + i) * n;
      const float* dyr = dy + (r0 + i) * n;
      float* dxr = dx + (r0 + i) * n;
      const float v = 1.0f / std::sqrt(ss[i] / u + kRmsNormEps);
      const float w = v * v * v;
      const float t = tt[i];
      // dx = gain * dy * v - x * t * w / u; dgain += dy * x * v, rows in order
      if (addend) {
        const float* ar = addend + (r0 + i) * n;
        for (size_t j = 0; j < n; ++j) dxr[j] = ar[j] + (gain[j] * dyr[j] * v - xr[j] * t * w / u);
      } else {
        for (size_t j = 0; j < n; ++j) dxr[j] = gain[j] * dyr[j] * v - xr[j] * t * w / u;
      }
      for (size_t j = 0; j < n; ++j) dgain[j] = dgain[j] + dyr[j] * xr[j] * v;
    }
  }
}

void swiglu_forward(float* hidden, const float* gate, const float* up, size_t n, float* neg_exp) {
  for (size_t i = 0; i < n; i += 16) {
    const size_t len = min_size(n - i, 16);
    const v16 v = len == 16 ? ld16(gate + i) : ld_part(gate + i, len);
    const v16 u = len == 16 ? ld16(up + i) : ld_part(up + i, len);
    const v16 e = exp16(-v);
    const v16 h = silu_lanes(v, e) * u;
    if (len == 16) {
      st16(hidden + i, h);
      if (neg_exp) st16(neg_exp + i, e);
    } else {
      st_part(hidden + i, h, len);
      if (neg_exp) st_part(neg_exp + i, e, len);
    }
  }
}

void swiglu_backward(float* dgate, float* dup, const float* dhidden, const float* gate, const float* up, size_t n,
                     const float* neg_exp) {
  for (size_t i = 0; i < n; i += 16) {
    const size_t len = min_size(n - i, 16);
    const v16 v = len == 16 ? ld16(gate + i) : ld_part(gate + i, len);
    const v16 u = len == 16 ? ld16(up + i) : ld_part(up + i, len);
    const v16 dh = len == 16 ? ld16(dhidden + i) : ld_part(dhidden + i, len);
    const v16 e = !neg_exp    ? exp16(-v)
                  : len == 16 ? ld16(neg_exp + i)
                              : ld_part(neg_exp + i, len);
    const v16 s = silu_lanes(v, e);
    // ds = ((1 - sig) * v + 1) * sig with sig = 1 / (e + 1); 1 above 20, 0 below -20
    const v16 sig = 1.0f / (e + 1.0f);
    const v16 dsm = ((1.0f - sig) * v + 1.0f) * sig;
    const v16 ds = v > 20.0f ? v16{} + 1.0f : (v < -20.0f ? v16{} : dsm);
    const v16 dg = ds * dh * u, du = s * dh;
    if (len == 16) {
      st16(dgate + i, dg);
      st16(dup + i, du);
    } else {
      st_part(dgate + i, dg, len);
      st_part(dup + i, du, len);
    }
  }
}

}  // namespace q::kern::QUORRIDGE_ISA_NS
