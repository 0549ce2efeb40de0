#pragma once
// Element-wise kernels. All are flat: one thread per element,
// i = blockIdx.x * blockDim.x + threadIdx.x, threads with i >= count do
// nothing; the host launches 256 threads per block and ceil(count / 256) blocks.
#include "kernel_common.cuh"

// x[i] = y[i] + x[i]  (x, y are [n])
__global__ void k_add_dev(float* x, const float* y, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  x[i] = y[i] + x[i];
}

// x[i] = bias[i mod cols] + x[i]  (x is [rows, cols], bias is [cols]); i < rows * cols
__global__ void k_add_bias_dev(float* x, const float* bias, int rows, int cols) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= rows * cols) return;
  x[i] = bias[i % cols] + x[i];
}

// x[i] = x[i] * float(s)  (x is [n])
__global__ void k_scale_dev(float* x, double s, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  x[i] = x[i] * static_cast<float>(s);
}

// y[i] = y[i] - a * x[i]  (y, x are [n]). It subtracts: the trainer's
// gradient-descent step param -= lr * grad.
__global__ void k_axpy_dev(float* y, const float* x, float a, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  y[i] = y[i] - a * x[i];
}

// One AdamW update of n parameters (p, m, v, grad are [n]) for a step whose bias
// corrections are c1 = 1 - beta1^t and c2 = 1 - beta2^t; every operation is
// rounded on its own, in the order the CPU engine's update takes them:
//   m = beta1 m + (1 - beta1) grad;  v = beta2 v + (1 - beta2) (grad grad)
//   p = p (1 - lr wd)  when decay is non-zero
//   p = p - lr ((m / c1) / (sqrt(v / c2) + eps))
__global__ void k_adamw_dev(float* p, float* m, float* v, const float* grad, float lr, double beta1, double beta2,
                            double eps, double weight_decay, double c1, double c2, int decay, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float b1 = static_cast<float>(beta1), b2 = static_cast<float>(beta2);
  const float a1 = 1.0f - b1, a2 = 1.0f - b2;
  const float keep = 1.0f - lr * static_cast<float>(weight_decay);
  const float gi = grad[i];
  const float mi = b1 * m[i] + a1 * gi;
  const float vi = b2 * v[i] + a2 * (gi * gi);
  m[i] = mi;
  v[i] = vi;
  const float u = __fdiv_rn(__fdiv_rn(mi, static_cast<float>(c1)),
                            __fsqrt_rn(__fdiv_rn(vi, static_cast<float>(c2))) + static_cast<float>(eps));
  const float q = decay ? p[i] * keep : p[i];
  p[i] = q - lr * u;
}

// x[i] = 0  (x is [n])
__global__ void k_zero_dev(float* x, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  x[i] = 0.0f;
}

// dst[i] = src[i]  (dst, src are [n], not overlapping)
__global__ void k_d2d_copy_dev(float* dst, const float* src, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  dst[i] = src[i];
}

// out[i] = silu(gate[i]) * up[i], silu(g) = g / (1 + exp(-g)), taken as g above
// +20 and 0 below -20  (out, gate, up are [n])
__global__ void k_swiglu_forward_dev(float* out, const float* gate, const float* up, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float g = gate[i];
  float silu;
  if (g > qk::kSiluClamp) {
    silu = g;
  } else if (g < -qk::kSiluClamp) {
    silu = 0.0f;
  } else {
    silu = __fdiv_rn(g, 1.0f + expf(-g));
  }
  out[i] = silu * up[i];
}

// Backward of out = silu(gate) * up; both outputs assigned
// (d_gate, d_up, dy, gate, up are [n]):
//   d_up   = dy * silu(g)
//   d_gate = (dy * up) * silu'(g),  silu'(g) = s + silu * (1 - s), s = sigmoid(g)
__global__ void k_swiglu_backward_full_dev(float* d_gate, float* d_up, const float* dy, const float* gate,
                                           const float* up, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float g = gate[i];
  if (g > qk::kSiluClamp) {
    d_gate[i] = dy[i] * up[i];
    d_up[i] = g * dy[i];
    return;
  }
  if (g < -qk::kSiluClamp) {
    d_gate[i] = 0.0f;
    d_up[i] = 0.0f;
    return;
  }
  const float s = __frcp_rn(1.0f + expf(-g));
  const float silu = g * s;
  d_gate[i] = (dy[i] * up[i]) * (s + silu * (1.0f - s));
  d_up[i] = dy[i] * silu;
}
