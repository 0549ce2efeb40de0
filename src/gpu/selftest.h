#pragma once
// The gpu command's self-test: ten 1024 x 1024 x 1024 products on the device,
// timed.
#include <string>

namespace q {

struct SelftestResult {
  bool ok = false;
  // "10 次 1024×1024 矩阵乘 {ms} ms（{gflops} GFLOPS）· 内核确实跑了", or the
  // failure text when there is no device or its buffers cannot be had.
  std::string text;
};

SelftestResult gpu_selftest();

}  // namespace q
