#pragma once
// Unsigned 64-bit arithmetic that stops at the largest value instead of wrapping:
// sizes computed from user-given numbers (depths, widths, step counts) must never
// come out small by overflow.
#include <cstdint>
#include <limits>

namespace q {

inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// A count whose + and * saturate, so that a size formula written once for
// several arithmetic types can also be evaluated without wrapping.
struct SatCount {
  uint64_t value = 0;
  constexpr SatCount(uint64_t v) : value(v) {}
  friend SatCount operator+(SatCount a, SatCount b) { return sat_add(a.value, b.value); }
  friend SatCount operator*(SatCount a, SatCount b) { return sat_mul(a.value, b.value); }
};

}  // namespace q
