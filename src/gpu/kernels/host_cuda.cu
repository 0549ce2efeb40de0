// The CUDA host layer: the kernels and their launches in one translation
// unit, so that nvcc registers the device module (machine code for 7.5, 8.0
// and 8.6, PTX for 8.6) at start-up. This is the only code that calls the CUDA
// runtime. Every launch and copy goes to the one stream dev_init creates;
// nothing here waits for the device except dev_sync.
#include <cuda_runtime.h>

#include <cstdio>

#include "gpu/kernels/host_ops.h"
#include "gpu/kernels/kernels.cuh"
#include "gpu/kernels/launch_rules.h"

namespace q::cuda_host {

namespace {

using namespace q::launch_rules;

int g_device = 0;
cudaStream_t g_stream = nullptr;  // the legacy default stream until dev_init
cudaDeviceProp g_props;
RopeState g_rope;

// The launch check: the pending error is only peeked, so a failed launch is
// printed again by every later check and still reported by dev_sync.
void check(const char* label) {
  cudaError_t e = cudaPeekAtLastError();
  if (e == cudaSuccess) return;
  std::fprintf(stderr, "[CUDA_KERNEL_ERR] %s: %s\n", label, cudaGetErrorString(e));
  std::fflush(stderr);
}

int init(int device) {
  g_device = device;
  if (cudaSetDevice(device) != cudaSuccess) return -1;
  int major = 0, minor = 0;
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess ||
      cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device) != cudaSuccess)
    return -3;
  if (check_capability(major, minor) != 0) return -4;
  if (cudaStreamCreate(&g_stream) != cudaSuccess) return -2;
  return 0;
}

int count() {
  int n = 0;
  return cudaGetDeviceCount(&n) == cudaSuccess ? n : 0;
}

const char* name() {
  if (cudaGetDeviceProperties(&g_props, g_device) != cudaSuccess) g_props.name[0] = '\0';
  return g_props.name;
}

uint64_t mem_free() {
  size_t free_bytes = 0, total_bytes = 0;
  return cudaMemGetInfo(&free_bytes, &total_bytes) == cudaSuccess ? free_bytes : 0;
}

uint64_t mem_total() {
  size_t free_bytes = 0, total_bytes = 0;
  return cudaMemGetInfo(&free_bytes, &total_bytes) == cudaSuccess ? total_bytes : 0;
}

float* alloc(uint64_t n) {
  void* p = nullptr;
  if (cudaMalloc(&p, n * 4) != cudaSuccess) return nullptr;
  return static_cast<float*>(p);
}

int free_(float* p) { return p ? static_cast<int>(cudaFree(p)) : 0; }

int upload(float* dst, const float* src, uint64_t n) {
  return static_cast<int>(cudaMemcpyAsync(dst, src, n * 4, cudaMemcpyHostToDevice, g_stream));
}

int download(float* dst, const float* src, uint64_t n) {
  return static_cast<int>(cudaMemcpyAsync(dst, src, n * 4, cudaMemcpyDeviceToHost, g_stream));
}

// A launch refused for its configuration leaves nothing for the stream to
// fail on, so the pending launch error is reported here too: a skipped kernel
// must stop the run like a failed one.
int sync() {
  cudaError_t e = cudaStreamSynchronize(g_stream);
  if (e == cudaSuccess) e = cudaPeekAtLastError();
  if (e == cudaSuccess) return 0;
  std::fprintf(stderr, "[CUDA_SYNC_ERR] %s\n", cudaGetErrorString(e));
  std::fflush(stderr);
  return static_cast<int>(e);
}

dim3 flat(int n) { return dim3(static_cast<unsigned>(flat_blocks(n))); }
dim3 rows_grid(int rows) { return dim3(static_cast<unsigned>(rows)); }
dim3 tiles(int m, int n) { return dim3(static_cast<unsigned>(tile_blocks(n)), static_cast<unsigned>(tile_blocks(m))); }
const dim3 kFlat(kFlatThreads);
const dim3 kTileBlock(kTileThreads, kTileThreads);

void matmul(const float* A, const float* B, float* C, int M, int K, int N) {
  k_matmul_dev<<<tiles(M, N), kTileBlock, 0, g_stream>>>(A, B, C, M, K, N);
  check("matmul");
}
void matmul_t1(const float* A, const float* B, float* C, int K, int M, int N) {
  k_matmul_t1_dev<<<tiles(M, N), kTileBlock, 0, g_stream>>>(A, B, C, K, M, N);
  check("matmul_t1");
}
void matmul_t2(const float* A, const float* B, float* C, int M, int N, int K) {
  k_matmul_t2_dev<<<tiles(M, N), kTileBlock, 0, g_stream>>>(A, B, C, M, N, K);
  check("matmul_t2");
}
void add(float* x, const float* y, int n) {
  k_add_dev<<<flat(n), kFlat, 0, g_stream>>>(x, y, n);
  check("add");
}
void add_bias(float* x, const float* bias, int rows, int cols) {
  k_add_bias_dev<<<flat(rows * cols), kFlat, 0, g_stream>>>(x, bias, rows, cols);
  check("add_bias");
}
void scale(float* x, double s, int n) {
  k_scale_dev<<<flat(n), kFlat, 0, g_stream>>>(x, s, n);
  check("scale");
}
void axpy(float* y, const float* x, double a, int n) {
  k_axpy_dev<<<flat(n), kFlat, 0, g_stream>>>(y, x, a, n);
  check("axpy");
}
void zero(float* x, int n) {
  k_zero_dev<<<flat(n), kFlat, 0, g_stream>>>(x, n);
  check("zero");
}
void d2d_copy(float* dst, const float* src, int n) {
  k_d2d_copy_dev<<<flat(n), kFlat, 0, g_stream>>>(dst, src, n);
  check("d2d_copy");
}
void swiglu_forward(float* out, const float* gate, const float* up, int n) {
  k_swiglu_forward_dev<<<flat(n), kFlat, 0, g_stream>>>(out, gate, up, n);
  check("swiglu_forward");
}
void swiglu_backward_full(float* d_gate, float* d_up, const float* dy, const float* gate, const float* up, int n) {
  k_swiglu_backward_full_dev<<<flat(n), kFlat, 0, g_stream>>>(d_gate, d_up, dy, gate, up, n);
  check("swiglu_backward_full");
}
void extract_heads(float* out, const float* in, int rows, int in_stride, int width, int col_offset) {
  k_extract_heads_dev<<<flat(rows * width), kFlat, 0, g_stream>>>(out, in, rows, in_stride, width, col_offset);
  check("extract_heads");
}
void write_heads(float* dst, const float* src, int rows, int dst_stride, int width, int col_offset) {
  k_write_heads_dev<<<flat(rows * width), kFlat, 0, g_stream>>>(dst, src, rows, dst_stride, width, col_offset);
  check("write_heads");
}
void block_causal_mask(float* scores, int n, int block) {
  k_block_causal_mask_dev<<<flat(n * n), kFlat, 0, g_stream>>>(scores, n, block);
  check("block_causal_mask");
}
void gather(const float* table, const int* ids, float* out, int rows, int cols, int vocab, double scale) {
  k_gather_dev<<<flat(rows * cols), kFlat, 0, g_stream>>>(out, table, ids, rows, cols, vocab, scale);
  check("gather");
}
void scatter_add(float* grad_table, const int* ids, const float* grad_rows, int rows, int cols, int vocab,
                 double scale) {
  k_scatter_add_dev<<<flat(rows * cols), kFlat, 0, g_stream>>>(grad_table, ids, grad_rows, rows, cols, vocab, scale);
  check("scatter_add");
}
void softmax(float* x, int rows, int cols) {
  k_softmax_dev<<<rows_grid(rows), kFlat, kRowSharedTwo, g_stream>>>(x, rows, cols);
  check("softmax");
}
void softmax_backward(float* dx, const float* dy, const float* y, int rows, int cols) {
  k_softmax_backward_dev<<<rows_grid(rows), kFlat, kRowSharedOne, g_stream>>>(dx, dy, y, rows, cols);
  check("softmax_backward");
}
void rmsnorm(const float* x, float* out, const float* gain, int rows, int cols, double eps) {
  k_rmsnorm_dev<<<rows_grid(rows), kFlat, kRowSharedOne, g_stream>>>(out, x, gain, rows, cols, eps);
  check("rmsnorm");
}
void rmsnorm_backward(float* dx, float* d_gain, const float* dy, const float* x, const float* gain, int rows,
                      int cols, double eps) {
  k_rmsnorm_backward_dev<<<rows_grid(rows), kFlat, kRowSharedOne, g_stream>>>(dx, d_gain, dy, x, gain, rows, cols,
                                                                              eps);
  check("rmsnorm_backward");
}
void cross_entropy_forward(const float* logits, const int* targets, const float* row_scale, float* d_logits,
                           float* row_loss, int rows, int vocab) {
  k_cross_entropy_forward_dev<<<rows_grid(rows), kFlat, kRowSharedTwo, g_stream>>>(logits, targets, row_scale,
                                                                                   d_logits, row_loss, rows, vocab);
  check("cross_entropy_forward");
}
void accum_bias_grad(const float* dy, float* d_bias, int rows, int cols) {
  k_accum_bias_grad_dev<<<flat(cols), kFlat, 0, g_stream>>>(dy, d_bias, rows, cols);
  check("accum_bias_grad");
}
void sum_acc(const float* x, float* acc, int n) {
  k_sum_acc_dev<<<1, kFlat, kRowSharedOne, g_stream>>>(x, acc, n);
  check("sum_acc");
}
void sum_sq_acc(const float* x, float* acc, int n) {
  k_sum_sq_acc_dev<<<1, kFlat, kRowSharedOne, g_stream>>>(x, acc, n);
  check("sum_sq_acc");
}
void rope_heads(float* x, int rows, int seq_len, int row_stride, int n_heads, int head_dim, int inverse) {
  const float* table = nullptr;
  int threads = 0;
  if (!rope_prepare(g_rope, head_dim, n_heads, inverse, alloc, upload, &table, &threads)) return;
  dim3 block(static_cast<unsigned>(threads));
  if (inverse) {
    k_rope_heads_inv_dev<<<rows_grid(rows), block, 0, g_stream>>>(x, rows, seq_len, row_stride, n_heads, head_dim,
                                                                   table);
    check("rope_heads_inv");
  } else {
    k_rope_heads_dev<<<rows_grid(rows), block, 0, g_stream>>>(x, rows, seq_len, row_stride, n_heads, head_dim,
                                                               table);
    check("rope_heads");
  }
}

}  // namespace

}  // namespace q::cuda_host

namespace q {

const HostOps cuda_host_ops{
    cuda_host::init,
    cuda_host::count,
    cuda_host::name,
    cuda_host::mem_free,
    cuda_host::mem_total,
    cuda_host::alloc,
    cuda_host::free_,
    cuda_host::upload,
    cuda_host::download,
    cuda_host::sync,
    cuda_host::matmul,
    cuda_host::matmul_t1,
    cuda_host::matmul_t2,
    cuda_host::add,
    cuda_host::add_bias,
    cuda_host::scale,
    cuda_host::axpy,
    cuda_host::zero,
    cuda_host::d2d_copy,
    cuda_host::swiglu_forward,
    cuda_host::swiglu_backward_full,
    cuda_host::extract_heads,
    cuda_host::write_heads,
    cuda_host::block_causal_mask,
    cuda_host::gather,
    cuda_host::scatter_add,
    cuda_host::softmax,
    cuda_host::softmax_backward,
    cuda_host::rmsnorm,
    cuda_host::rmsnorm_backward,
    cuda_host::cross_entropy_forward,
    cuda_host::accum_bias_grad,
    cuda_host::sum_acc,
    cuda_host::sum_sq_acc,
    cuda_host::rope_heads,
};

}  // namespace q
