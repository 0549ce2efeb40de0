#pragma once
// Layout kernels (attention heads, the block-causal mask), the embedding
// gather and scatter, and the rotary position embedding.
#include "kernel_common.cuh"

// Copies the column band [col_offset, col_offset + width) of a rows x in_stride
// matrix into a dense rows x width matrix (one head out of a packed projection).
// out is [rows, width], in is [rows, in_stride].
// Flat: i = blockIdx.x * blockDim.x + threadIdx.x, r = i / width, c = i mod width;
// threads with r >= rows do nothing. Grid ceil(rows * width / 256) x 256.
__global__ void k_extract_heads_dev(float* out, const float* in, int rows, int in_stride, int width,
                                    int col_offset) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int r = i / width;
  const int c = i % width;
  if (r >= rows) return;
  out[i] = in[r * in_stride + col_offset + c];
}

// The inverse placement of k_extract_heads_dev: dst[r, col_offset + c] = src[r, c].
// dst is [rows, dst_stride], src is [rows, width]. Same mapping and guard.
__global__ void k_write_heads_dev(float* dst, const float* src, int rows, int dst_stride, int width,
                                  int col_offset) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int r = i / width;
  const int c = i % width;
  if (r >= rows) return;
  dst[r * dst_stride + col_offset + c] = src[i];
}

// Masks an n x n score matrix of a packed batch (sequences of `block` rows):
// entry (r, c) becomes -1e38 when c lies in another sequence or later in the
// same one; the others are left as they are. scores is [n, n].
// Flat over n * n: i = blockIdx.x * blockDim.x + threadIdx.x, r = i / n,
// c = i mod n. Grid ceil(n * n / 256) x 256.
__global__ void k_block_causal_mask_dev(float* scores, int n, int block) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n * n) return;
  const int r = i / n;
  const int c = i % n;
  if (r / block != c / block || c % block > r % block) scores[i] = qk::kMaskValue;
}

// out[i] = table[ids[i / cols], i mod cols] * float(scale), or 0 when the id is
// outside [0, vocab). out is [rows, cols], table is [vocab, cols], ids is [rows].
// Flat over rows * cols: i = blockIdx.x * blockDim.x + threadIdx.x.
__global__ void k_gather_dev(float* out, const float* table, const int* ids, int rows, int cols, int vocab,
                             double scale) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= rows * cols) return;
  const int t = ids[i / cols];
  if (t < 0 || t >= vocab) {
    out[i] = 0.0f;
    return;
  }
  out[i] = table[t * cols + i % cols] * static_cast<float>(scale);
}

// Parameter gradient of the gather: grad_table[ids[r], c] += grad_rows[r, c] * float(scale)
// by atomic addition (rows sharing an id accumulate in no fixed order); ids
// outside [0, vocab) are skipped. grad_table is [vocab, cols], ids is [rows],
// grad_rows is [rows, cols]. Flat over rows * cols: i = blockIdx.x * blockDim.x + threadIdx.x.
__global__ void k_scatter_add_dev(float* grad_table, const int* ids, const float* grad_rows, int rows, int cols,
                                  int vocab, double scale) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= rows * cols) return;
  const int t = ids[i / cols];
  if (t < 0 || t >= vocab) return;
  atomicAdd(&grad_table[t * cols + i % cols], grad_rows[i] * static_cast<float>(scale));
}

namespace qk {

// Rotates the pairs (i, i + half) of every head of row blockIdx.x by
// +-pos * freqs[i], in double precision. x is [rows, row_stride] holding
// n_heads heads of head_dim values from column 0; freqs is [head_dim / 2].
template <bool Inverse>
__device__ __forceinline__ void rope_row(float* x, int rows, int seq_len, int row_stride, int n_heads, int head_dim,
                                         const float* freqs) {
  const int r = blockIdx.x;
  if (r >= rows) return;
  const int half = head_dim / 2;
  if (half == 0) return;
  const int pos = seq_len >= 1 ? r % seq_len : r;
  for (int j = threadIdx.x; j < n_heads * half; j += blockDim.x) {
    const int i = j % half;
    const int h = j / half;
    const double theta = static_cast<double>(pos) * static_cast<double>(freqs[i]);
    const double c = cos(theta);
    const double s = sin(theta);
    float* head = x + r * row_stride + h * head_dim;
    const double a = head[i];
    const double b = head[i + half];
    if (Inverse) {
      head[i] = static_cast<float>(c * a + s * b);
      head[i + half] = static_cast<float>(c * b - s * a);
    } else {
      head[i] = static_cast<float>(c * a - s * b);
      head[i + half] = static_cast<float>(s * a + c * b);
    }
  }
}

}  // namespace qk

// Rotary position embedding, in place. Row kernel: blockIdx.x = row (token
// position pos = row mod seq_len, or row when seq_len < 1); the block's threads
// stride over the n_heads * (head_dim / 2) pairs, j = threadIdx.x,
// threadIdx.x + blockDim.x, ...; pair j is element i = j mod half of head
// j / half with element i + half. Grid rows x min(n_heads * half, 1024).
__global__ void k_rope_heads_dev(float* x, int rows, int seq_len, int row_stride, int n_heads, int head_dim,
                                 const float* freqs) {
  qk::rope_row<false>(x, rows, seq_len, row_stride, n_heads, head_dim, freqs);
}

// The backward of k_rope_heads_dev: the same mapping, rotating by -theta.
__global__ void k_rope_heads_inv_dev(float* x, int rows, int seq_len, int row_stride, int n_heads, int head_dim,
                                     const float* freqs) {
  qk::rope_row<true>(x, rows, seq_len, row_stride, n_heads, head_dim, freqs);
}
