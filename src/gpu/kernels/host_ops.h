#pragma once
// The table of operations one implementation of the host layer provides. The
// plain functions of host.h forward to the table chosen once per process; each
// implementation fills one table from functions of its own namespace, so both
// can be linked into the same program.
#include <cstdint>

namespace q {

struct HostOps {
  int (*dev_init)(int device);
  int (*dev_count)();
  const char* (*dev_name)();
  uint64_t (*dev_mem_free)();
  uint64_t (*dev_mem_total)();
  float* (*dev_alloc)(uint64_t n);
  int (*dev_free)(float* p);
  int (*dev_upload)(float* dst, const float* src, uint64_t n);
  int (*dev_download)(float* dst, const float* src, uint64_t n);
  int (*dev_sync)();

  void (*launch_matmul)(const float* A, const float* B, float* C, int M, int K, int N);
  void (*launch_matmul_t1)(const float* A, const float* B, float* C, int K, int M, int N);
  void (*launch_matmul_t2)(const float* A, const float* B, float* C, int M, int N, int K);
  void (*launch_add)(float* x, const float* y, int n);
  void (*launch_add_bias)(float* x, const float* bias, int rows, int cols);
  void (*launch_scale)(float* x, double s, int n);
  void (*launch_axpy)(float* y, const float* x, double a, int n);
  void (*launch_zero)(float* x, int n);
  void (*launch_d2d_copy)(float* dst, const float* src, int n);
  void (*launch_swiglu_forward)(float* out, const float* gate, const float* up, int n);
  void (*launch_swiglu_backward_full)(float* d_gate, float* d_up, const float* dy, const float* gate, const float* up,
                                      int n);
  void (*launch_extract_heads)(float* out, const float* in, int rows, int in_stride, int width, int col_offset);
  void (*launch_write_heads)(float* dst, const float* src, int rows, int dst_stride, int width, int col_offset);
  void (*launch_block_causal_mask)(float* scores, int n, int block);
  void (*launch_gather)(const float* table, const int* ids, float* out, int rows, int cols, int vocab, double scale);
  void (*launch_scatter_add)(float* grad_table, const int* ids, const float* grad_rows, int rows, int cols, int vocab,
                             double scale);
  void (*launch_softmax)(float* x, int rows, int cols);
  void (*launch_softmax_backward)(float* dx, const float* dy, const float* y, int rows, int cols);
  void (*launch_rmsnorm)(const float* x, float* out, const float* gain, int rows, int cols, double eps);
  void (*launch_rmsnorm_backward)(float* dx, float* d_gain, const float* dy, const float* x, const float* gain,
                                  int rows, int cols, double eps);
  void (*launch_cross_entropy_forward)(const float* logits, const int* targets, const float* row_scale,
                                       float* d_logits, float* row_loss, int rows, int vocab);
  void (*launch_accum_bias_grad)(const float* dy, float* d_bias, int rows, int cols);
  void (*launch_sum_acc)(const float* x, float* acc, int n);
  void (*launch_sum_sq_acc)(const float* x, float* acc, int n);
  void (*launch_rope_heads)(float* x, int rows, int seq_len, int row_stride, int n_heads, int head_dim, int inverse);
};

// The CUDA runtime implementation; in a build without CUDA, one that finds no device.
extern const HostOps cuda_host_ops;
// The emulated device: host memory, kernels run on the CPU.
extern const HostOps emulated_host_ops;

}  // namespace q
