#pragma once
// The gpu command's self-test: ten 1024 x 1024 x 1024 products on the device,
// timed, as the styled value of its "自检" row.
#include <string>

namespace q {

// "10 次 1024×1024 矩阵乘 {ms} ms（{gflops} GFLOPS）· 内核确实跑了", or the red
// failure text when there is no device or its buffers cannot be had.
std::string gpu_selftest_text();

}  // namespace q
