// Element-wise kernels and column sums, built once per instruction set.
#include <cmath>

#include "engine/kernels/table.h"
#include "engine/kernels/vec.h"

namespace q::kern::QUORRIDGE_ISA_NS {

float max_abs(const float* x, size_t n) {
  // x * 0 is 0 for a finite x and NaN otherwise; the lanes' running maxima and
  // finiteness are folded at the end.
  v16 mx = v16{}, bad = v16{};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const v16 v = ld16(x + i);
    const v16 a = v < 0.0f ? -v : v;
    mx = mx > a ? mx : a;
    bad = bad + v * 0.0f;
  }
  float m = lanes_max(mx);
  bool ok = lanes_zero(bad);
  for (; i < n; ++i) {
    const float a = std::fabs(x[i]);
    m = m > a ? m : a;
    ok = ok && x[i] * 0.0f == 0.0f;
  }
  return ok ? m : kInf;
}

void add(float* out, const float* a, const float* b, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void scale(float* x, float s, size_t n) {
  for (size_t i = 0; i < n; ++i) x[i] = x[i] * s;
}

// Column sums of x [m, n] in ascending row order, 512 columns at a time.
void sum_rows(float* out, const float* x, size_t m, size_t n, bool accumulate) {
  constexpr size_t CH = 512;
  float acc[CH];
  for (size_t c0 = 0; c0 < n; c0 += CH) {
    const size_t len = min_size(n - c0, CH);
    for (size_t c = 0; c < len; ++c) acc[c] = 0.0f;
    for (size_t r = 0; r < m; ++r)
      for (size_t c = 0; c < len; ++c) acc[c] = acc[c] + x[r * n + c0 + c];
    for (size_t c = 0; c < len; ++c) out[c0 + c] = accumulate ? out[c0 + c] + acc[c] : acc[c];
  }
}

}  // namespace q::kern::QUORRIDGE_ISA_NS
