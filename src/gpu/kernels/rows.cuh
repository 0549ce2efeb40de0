#pragma once
// Row kernels (softmax, its backward, RMSNorm, its backward, cross-entropy),
// the bias gradient and the whole-buffer sums.
//
// Row kernels run one block per row: blockIdx.x = row (blocks with
// row >= rows return at once) and the block's threads stride over the row's
// columns, j = threadIdx.x, threadIdx.x + blockDim.x, ... Per-thread partials
// meet in the dynamic shared array sdata through a tree: step s runs from
// blockDim.x / 2 down to 1, threads below s combine element tid + s into
// element tid, and a barrier ends each step. blockDim.x must be a power of
// two; the host launches 256 threads per row.
#include "kernel_common.cuh"

namespace qk {

// Tree sum of s[0 .. blockDim.x) into s[0]; every thread returns the total.
// Callers need a barrier before they write s again.
__device__ __forceinline__ float tree_sum(float* s) {
  const int tid = threadIdx.x;
  for (int step = blockDim.x / 2; step > 0; step >>= 1) {
    if (tid < step) s[tid] += s[tid + step];
    __syncthreads();
  }
  return s[0];
}

// The first pass of softmax and cross-entropy over the row v of `cols`
// values: the row maximum of the finite values (starting at -1e38) and
// whether any value was +-inf or NaN, tree-reduced together in
// s[0 .. 2 * blockDim.x). Returns true when the row is usable (maximum above
// -1e38, no non-finite value) and sets *max_out. Ends with a barrier, so the
// caller may write s again.
__device__ __forceinline__ bool row_max_usable(const float* v, int cols, float* s, float* max_out, bool* non_finite) {
  const int tid = threadIdx.x;
  const int bd = blockDim.x;
  float m = kMaskValue;
  float flag = 0.0f;
  for (int j = tid; j < cols; j += bd) {
    const float val = v[j];
    if (not_finite(val)) {
      flag = 1.0f;
    } else {
      m = fmaxf(m, val);
    }
  }
  s[tid] = m;
  s[bd + tid] = flag;
  __syncthreads();
  for (int step = bd / 2; step > 0; step >>= 1) {
    if (tid < step) {
      s[tid] = fmaxf(s[tid], s[tid + step]);
      if (s[bd + tid + step] == 1.0f) s[bd + tid] = 1.0f;
    }
    __syncthreads();
  }
  const float mx = s[0];
  const bool bad = s[bd] != 0.0f;
  __syncthreads();  // everyone has read the result before s is reused
  *max_out = mx;
  *non_finite = bad;
  return !(mx <= kMaskValue) && !bad;
}

}  // namespace qk

// Softmax of every row, in place; a row holding +-inf or NaN, or whose values
// are all at or below -1e38 (fully masked), becomes all zeros.
// x is [rows, cols]. Row kernel, 2 * blockDim.x floats of sdata.
__global__ void k_softmax_dev(float* x, int rows, int cols) {
  extern __shared__ float sdata[];
  const int row = blockIdx.x;
  if (row >= rows) return;
  const int tid = threadIdx.x;
  float* v = x + row * cols;
  float mx;
  bool non_finite;
  if (!qk::row_max_usable(v, cols, sdata, &mx, &non_finite)) {
    for (int j = tid; j < cols; j += blockDim.x) v[j] = 0.0f;
    return;
  }
  float sum = 0.0f;
  for (int j = tid; j < cols; j += blockDim.x) {
    const float e = expf(v[j] - mx);
    v[j] = e;
    sum += e;
  }
  sdata[tid] = sum;
  __syncthreads();
  const float denom = qk::tree_sum(sdata) + qk::kSoftmaxEps;
  for (int j = tid; j < cols; j += blockDim.x) v[j] = __fdiv_rn(v[j], denom);
}

// Backward of y = softmax(x) per row: dx = y * (dy - sum_j dy[j] * y[j]),
// assigned. dx, dy, y are [rows, cols]. Row kernel, blockDim.x floats of sdata.
__global__ void k_softmax_backward_dev(float* dx, const float* dy, const float* y, int rows, int cols) {
  extern __shared__ float sdata[];
  const int row = blockIdx.x;
  if (row >= rows) return;
  const int tid = threadIdx.x;
  const float* dy_row = dy + row * cols;
  const float* y_row = y + row * cols;
  float* dx_row = dx + row * cols;
  float partial = 0.0f;
  for (int j = tid; j < cols; j += blockDim.x) partial = __fmaf_rn(dy_row[j], y_row[j], partial);
  sdata[tid] = partial;
  __syncthreads();
  const float dot = qk::tree_sum(sdata);
  for (int j = tid; j < cols; j += blockDim.x) dx_row[j] = y_row[j] * (dy_row[j] - dot);
}

// out = (inv * x) * gain per row, inv = rsqrtf(sum_j x[j]^2 / cols + eps)
// (the fast approximate reciprocal square root). out, x are [rows, cols],
// gain is [cols]. Row kernel, blockDim.x floats of sdata.
__global__ void k_rmsnorm_dev(float* out, const float* x, const float* gain, int rows, int cols, double eps) {
  extern __shared__ float sdata[];
  const int row = blockIdx.x;
  if (row >= rows) return;
  const int tid = threadIdx.x;
  const float* x_row = x + row * cols;
  float* out_row = out + row * cols;
  float partial = 0.0f;
  for (int j = tid; j < cols; j += blockDim.x) partial = __fmaf_rn(x_row[j], x_row[j], partial);
  sdata[tid] = partial;
  __syncthreads();
  const float ss = qk::tree_sum(sdata);
  const float inv = rsqrtf(__fdiv_rn(ss, static_cast<float>(cols)) + static_cast<float>(eps));
  for (int j = tid; j < cols; j += blockDim.x) out_row[j] = (inv * x_row[j]) * gain[j];
}

// Backward of out = (inv * x) * gain, with inv recomputed as the forward does:
//   dot  = sum_j (gain[j] * dy[j]) * x[j]
//   coef = (inv * (inv * dot)) / cols
//   dx[j] = inv * (gain[j] * dy[j]) - inv * (coef * x[j])        (assigned)
//   d_gain[j] += inv * (dy[j] * x[j])                             (atomic, accumulates over rows)
// dx, dy, x are [rows, cols]; d_gain, gain are [cols]. Row kernel,
// blockDim.x floats of sdata.
__global__ void k_rmsnorm_backward_dev(float* dx, float* d_gain, const float* dy, const float* x, const float* gain,
                                       int rows, int cols, double eps) {
  extern __shared__ float sdata[];
  const int row = blockIdx.x;
  if (row >= rows) return;
  const int tid = threadIdx.x;
  const float* x_row = x + row * cols;
  const float* dy_row = dy + row * cols;
  float* dx_row = dx + row * cols;
  float partial = 0.0f;
  for (int j = tid; j < cols; j += blockDim.x) partial = __fmaf_rn(x_row[j], x_row[j], partial);
  sdata[tid] = partial;
  __syncthreads();
  const float ss = qk::tree_sum(sdata);
  const float inv = rsqrtf(__fdiv_rn(ss, static_cast<float>(cols)) + static_cast<float>(eps));
  __syncthreads();  // everyone has read ss before sdata is reused
  partial = 0.0f;
  for (int j = tid; j < cols; j += blockDim.x) partial = __fmaf_rn(gain[j] * dy_row[j], x_row[j], partial);
  sdata[tid] = partial;
  __syncthreads();
  const float dot = qk::tree_sum(sdata);
  const float coef = __fdiv_rn(inv * (inv * dot), static_cast<float>(cols));
  for (int j = tid; j < cols; j += blockDim.x) {
    dx_row[j] = inv * (gain[j] * dy_row[j]) - inv * (coef * x_row[j]);
    atomicAdd(&d_gain[j], inv * (dy_row[j] * x_row[j]));
  }
}

// Per row: d_logits = w * (softmax(logits) - one_hot(target)) and
// row_loss = -w * log(p_target + 1e-9), w = row_scale[row]. A row with a
// non-finite logit gets loss NaN, a fully masked row loss 0, both a zero
// gradient row; a target outside [0, vocab) or w <= 0 gives loss 0 and a zero
// gradient row. logits, d_logits are [rows, vocab]; targets, row_scale,
// row_loss are [rows]. Row kernel, 2 * blockDim.x floats of sdata. Only
// thread 0 writes the loss, the target entry and an invalid row; barriers
// separate that from the other threads' writes.
__global__ void k_cross_entropy_forward_dev(float* d_logits, float* row_loss, const float* logits,
                                            const int* targets, const float* row_scale, int rows, int vocab) {
  extern __shared__ float sdata[];
  const int row = blockIdx.x;
  if (row >= rows) return;
  const int tid = threadIdx.x;
  const float* l = logits + row * vocab;
  float* d = d_logits + row * vocab;
  float mx;
  bool non_finite;
  if (!qk::row_max_usable(l, vocab, sdata, &mx, &non_finite)) {
    if (tid == 0) row_loss[row] = non_finite ? NAN : 0.0f;
    for (int j = tid; j < vocab; j += blockDim.x) d[j] = 0.0f;
    return;
  }
  float sum = 0.0f;
  for (int j = tid; j < vocab; j += blockDim.x) {
    const float e = expf(l[j] - mx);
    d[j] = e;
    sum += e;
  }
  sdata[tid] = sum;
  __syncthreads();
  const float denom = qk::tree_sum(sdata) + qk::kSoftmaxEps;
  for (int j = tid; j < vocab; j += blockDim.x) d[j] = __fdiv_rn(d[j], denom);
  __syncthreads();
  const float w = row_scale[row];
  if (tid == 0) {
    const int t = targets[row];
    if (t < 0 || t >= vocab || w <= 0.0f) {
      row_loss[row] = 0.0f;
      for (int j = 0; j < vocab; ++j) d[j] = 0.0f;
    } else {
      row_loss[row] = -(w * logf(d[t] + qk::kLogEps));
      d[t] -= 1.0f;
    }
  }
  __syncthreads();
  if (w != 1.0f) {
    for (int j = tid; j < vocab; j += blockDim.x) d[j] *= w;
  }
}

// d_bias[j] += sum_r dy[r, j], summed in increasing r. dy is [rows, cols],
// d_bias is [cols]. Flat over columns: j = blockIdx.x * blockDim.x + threadIdx.x,
// threads with j >= cols do nothing; grid ceil(cols / 256) x 256.
__global__ void k_accum_bias_grad_dev(float* d_bias, const float* dy, int rows, int cols) {
  const int j = blockIdx.x * blockDim.x + threadIdx.x;
  if (j >= cols) return;
  float s = 0.0f;
  for (int r = 0; r < rows; ++r) s += dy[r * cols + j];
  d_bias[j] += s;
}

// acc[0] += sum_i x[i]. x is [n]. Exactly one block: thread tid sums
// i = tid, tid + blockDim.x, ... < n, the partials are tree-reduced in
// sdata (blockDim.x floats) and thread 0 adds the total. More blocks would add
// the total once per block.
__global__ void k_sum_acc_dev(float* acc, const float* x, int n) {
  extern __shared__ float sdata[];
  const int tid = threadIdx.x;
  float partial = 0.0f;
  for (int i = tid; i < n; i += blockDim.x) partial += x[i];
  sdata[tid] = partial;
  __syncthreads();
  const float total = qk::tree_sum(sdata);
  if (tid == 0) acc[0] += total;
}

// acc[0] += sum_i x[i]^2, with fused multiply-add partials; mapping as k_sum_acc_dev.
__global__ void k_sum_sq_acc_dev(float* acc, const float* x, int n) {
  extern __shared__ float sdata[];
  const int tid = threadIdx.x;
  float partial = 0.0f;
  for (int i = tid; i < n; i += blockDim.x) partial = __fmaf_rn(x[i], x[i], partial);
  sdata[tid] = partial;
  __syncthreads();
  const float total = qk::tree_sum(sdata);
  if (tid == 0) acc[0] += total;
}
