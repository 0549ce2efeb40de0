#pragma once
// Vector types and small lane helpers for the kernel families. Every family
// source is compiled three times, once per instruction set (AVX-512, AVX2 and
// the x86-64 baseline), with QUORRIDGE_ISA_NS naming the namespace of that
// build; the table in isa.cpp picks one build at start-up.
//
// GCC's generic vectors below become zmm, ymm or xmm code depending on the
// build's flags. Lanes never mix, so every build gives the same bits.
//
// Everything here and in the family sources lives in the build's own
// namespace or in an anonymous one: a function with external linkage that
// two builds both define (an inline helper, a template instance) would be
// merged by the linker, and the baseline build could end up calling code
// compiled for AVX-512. For the same reason the family sources call no
// out-of-line standard-library templates; buffers come from their callers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#ifndef QUORRIDGE_ISA_NS
#error "kernel family sources are built once per instruction set with QUORRIDGE_ISA_NS defined"
#endif

#define Q_INLINE inline __attribute__((always_inline))

namespace q::kern::QUORRIDGE_ISA_NS {
namespace {

typedef float v16 __attribute__((vector_size(64)));
typedef float v16u __attribute__((vector_size(64), aligned(4), may_alias));
typedef float v8 __attribute__((vector_size(32)));
typedef float v8u __attribute__((vector_size(32), aligned(4), may_alias));
typedef float v4 __attribute__((vector_size(16)));
typedef float v4u __attribute__((vector_size(16), aligned(4), may_alias));
typedef int32_t i16v __attribute__((vector_size(64)));
typedef int32_t i16vu __attribute__((vector_size(64), aligned(4), may_alias));

Q_INLINE v16 ld16(const float* p) { return *reinterpret_cast<const v16u*>(p); }
Q_INLINE void st16(float* p, v16 v) { *reinterpret_cast<v16u*>(p) = v; }
Q_INLINE v8 ld8(const float* p) { return *reinterpret_cast<const v8u*>(p); }
Q_INLINE void st8(float* p, v8 v) { *reinterpret_cast<v8u*>(p) = v; }
Q_INLINE v4 ld4(const float* p) { return *reinterpret_cast<const v4u*>(p); }
Q_INLINE void st4(float* p, v4 v) { *reinterpret_cast<v4u*>(p) = v; }

constexpr float kInf = std::numeric_limits<float>::infinity();

Q_INLINE size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

// Loads up to sixteen values (the rest zero) and stores them back.
Q_INLINE v16 ld_part(const float* p, size_t len) {
  float buf[16] = {};
  for (size_t i = 0; i < len; ++i) buf[i] = p[i];
  return ld16(buf);
}
Q_INLINE void st_part(float* p, v16 v, size_t len) {
  for (size_t i = 0; i < len; ++i) p[i] = v[i];
}

// The largest lane, folded in halves. Which of two equal lanes wins can only
// change the sign of a zero maximum, and x - max then differs only in the
// sign of a zero, whose exponential is 1 either way.
Q_INLINE float lanes_max(v16 v) {
  v = v > __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7)
          ? v
          : __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  v = v > __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11)
          ? v
          : __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11);
  v = v > __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13)
          ? v
          : __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return v[0] > v[1] ? v[0] : v[1];
}

// Whether every lane of x * 0 is zero, i.e. every value x was finite.
Q_INLINE bool lanes_zero(v16 bad) {
  const i16v nz = bad != v16{};
  const i16v half = nz | __builtin_shufflevector(nz, nz, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  int32_t any = 0;
  for (int l = 0; l < 8; ++l) any |= half[l];
  return any == 0;
}

// ---- exponential ----
// One lane at a time or sixteen: the same operations either way.
constexpr float EXP_HI = 88.0f;
constexpr float EXP_LO = -87.336544750553f;

// With HIGH false the arguments are known to be at most zero and never NaN
// (x - max of finite values): the tests for large arguments and NaN then never
// fire and are left out, which gives the same bits for such arguments.
template <class V, class I, bool HIGH = true>
Q_INLINE V exp_lanes(V x) {
  V xc = x < EXP_LO ? V{} + EXP_LO : x;
  if constexpr (HIGH) xc = x > EXP_HI ? V{} + EXP_HI : xc;
  const V n = (xc * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  V r = xc - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  const V r2 = r * r;
  V p = V{} + 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r2 + r;
  p = p + 1.0f;
  const I e = (__builtin_convertvector(n, I) + 127) << 23;
  V y = p * __builtin_bit_cast(V, e);
  y = x < EXP_LO ? V{} : y;
  if constexpr (HIGH) {
    y = x > EXP_HI ? V{} + kInf : y;
    y = x != x ? x : y;
  }
  return y;
}

Q_INLINE v16 exp16(v16 x) { return exp_lanes<v16, i16v>(x); }
// exp16 of arguments at most zero and not NaN.
Q_INLINE v16 exp16_nonpositive(v16 x) { return exp_lanes<v16, i16v, false>(x); }

}  // namespace
}  // namespace q::kern::QUORRIDGE_ISA_NS
