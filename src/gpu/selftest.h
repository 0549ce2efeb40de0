#pragma once
// The gpu command's self-test: ten 1024 x 1024 x 1024 products on the device,
// timed on the monotonic clock.
#include <cstdint>

namespace q {

struct SelftestResult {
  bool ok = false;      // the products ran; false without a device or without room for the buffers
  double ms = 0.0;      // elapsed milliseconds of the ten timed products
  double gflops = 0.0;  // 10 * 2 * 1024^3 operations over that time
};

inline constexpr int kSelftestRuns = 10;
inline constexpr int kSelftestSize = 1024;

SelftestResult gpu_selftest();

}  // namespace q
