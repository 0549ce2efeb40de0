#pragma once
// The matrix products C = A * B, C = A^T * B and C = A * B^T, register-tiled.
//
// Mapping shared by the three: a 2-D grid, blockIdx.x picks a tile of 64
// output columns, blockIdx.y a tile of 64 output rows; 16 x 16 threads per
// block, thread (tx, ty) owns the 4 x 4 outputs at rows tile_row + 4 ty + 0..3
// and columns tile_col + 4 tx + 0..3, in registers. K is walked in steps of
// 16: the block loads a 64 x 16 slice of A into As (k-major, As[kk][r]) and a
// 16 x 64 slice of B into Bs (Bs[kk][c]); thread t = 16 ty + tx loads the
// elements e = t + 256 q (q = 0..3) of each tile at kk = e / 64, r or
// c = e mod 64, zero outside the matrices. Every output accumulates with
// fused multiply-adds in increasing k, so results are deterministic. The host
// launches ceil(N / 64) x ceil(M / 64) blocks of 16 x 16 threads.
#include "kernel_common.cuh"

namespace qk {

enum class ProductLayout {
  plain,         // A is M x K, B is K x N
  a_transposed,  // A is K x M, B is K x N
  b_transposed,  // A is M x K, B is N x K
};

template <ProductLayout L>
__device__ __forceinline__ void matmul_tiles(float* C, const float* A, const float* B, int M, int K, int N) {
  __shared__ float As[kTileK][kTile];
  __shared__ float Bs[kTileK][kTile];
  const int tx = threadIdx.x;
  const int ty = threadIdx.y;
  const int t = ty * 16 + tx;
  const int tile_row = blockIdx.y * kTile;
  const int tile_col = blockIdx.x * kTile;
  float acc[kMicro][kMicro];
  for (int i = 0; i < kMicro; ++i) {
    for (int j = 0; j < kMicro; ++j) acc[i][j] = 0.0f;
  }
  for (int k0 = 0; k0 < K; k0 += kTileK) {
    for (int q = 0; q < 4; ++q) {
      const int e = t + 256 * q;
      const int kk = e / kTile;
      const int rc = e % kTile;
      const int k = k0 + kk;
      const int row = tile_row + rc;
      const int col = tile_col + rc;
      float a = 0.0f;
      if (row < M && k < K) {
        a = L == ProductLayout::a_transposed ? A[k * M + row] : A[row * K + k];
      }
      As[kk][rc] = a;
      float b = 0.0f;
      if (k < K && col < N) {
        b = L == ProductLayout::b_transposed ? B[col * K + k] : B[k * N + col];
      }
      Bs[kk][rc] = b;
    }
    __syncthreads();
    for (int kk = 0; kk < kTileK; ++kk) {
      float a[kMicro];
      float b[kMicro];
      for (int i = 0; i < kMicro; ++i) a[i] = As[kk][kMicro * ty + i];
      for (int j = 0; j < kMicro; ++j) b[j] = Bs[kk][kMicro * tx + j];
      for (int i = 0; i < kMicro; ++i) {
        for (int j = 0; j < kMicro; ++j) acc[i][j] = __fmaf_rn(a[i], b[j], acc[i][j]);
      }
    }
    __syncthreads();
  }
  for (int i = 0; i < kMicro; ++i) {
    const int row = tile_row + kMicro * ty + i;
    if (row >= M) break;
    for (int j = 0; j < kMicro; ++j) {
      const int col = tile_col + kMicro * tx + j;
      if (col < N) C[row * N + col] = acc[i][j];
    }
  }
}

}  // namespace qk

// c = a * b, overwriting c. c is [m, n], a is [m, k], b is [k, n].
__global__ void k_matmul_dev(float* c, const float* a, const float* b, int m, int k, int n) {
  qk::matmul_tiles<qk::ProductLayout::plain>(c, a, b, m, k, n);
}

// c = a^T * b, overwriting c. c is [m, n], a is [k, m], b is [k, n].
__global__ void k_matmul_t1_dev(float* c, const float* a, const float* b, int m, int k, int n) {
  qk::matmul_tiles<qk::ProductLayout::a_transposed>(c, a, b, m, k, n);
}

// c = a * b^T, overwriting c. c is [m, n], a is [m, k], b is [n, k].
__global__ void k_matmul_nt_dev(float* c, const float* a, const float* b, int m, int k, int n) {
  qk::matmul_tiles<qk::ProductLayout::b_transposed>(c, a, b, m, k, n);
}
