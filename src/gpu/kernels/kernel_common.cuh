#pragma once
// Shared by every kernel file: the emulation header when the kernels are
// compiled as host C++ (nvcc compiles them natively), and the constants the
// kernels fix.
//
// Gradient convention of all kernels: parameter gradients accumulate (+=),
// activation gradients are assigned (=).
//
// All tensors are dense row-major float arrays; sizes, strides and counts are
// 32-bit signed integers, so one buffer holds at most 2^31 - 1 elements and
// every index below fits in an int.
#ifndef __CUDACC__
#include "emulation.h"
#endif

namespace qk {

// Initial maximum of softmax and cross-entropy, and the value the causal mask
// writes (bits 0xFE967699).
constexpr float kMaskValue = -1e38f;
// Added to the softmax denominator and inside the loss logarithm.
constexpr float kSoftmaxEps = 1e-9f;
constexpr float kLogEps = 1e-9f;
// Beyond these gate values SiLU is taken as the identity / zero.
constexpr float kSiluClamp = 20.0f;
// Threads per block of the flat and row kernels, as the host launches them.
constexpr int kThreadsPerBlock = 256;
// Product tiling: 64 x 64 output tiles, 16-deep k steps, 4 x 4 per thread.
constexpr int kTile = 64;
constexpr int kTileK = 16;
constexpr int kMicro = 4;

// True for +-inf and NaN: a magnitude that is not below infinity.
__device__ __forceinline__ bool not_finite(float v) { return !(fabsf(v) < INFINITY); }

}  // namespace qk
