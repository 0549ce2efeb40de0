#pragma once
// The kernel host layer: plain functions that select the device, manage its
// memory, copy float arrays and launch the 26 kernels, each with its fixed
// launch geometry and the same launch check.
//
// Two implementations sit behind these functions: the CUDA runtime one and an
// emulated device that keeps its memory on the host and runs the same kernel
// source on the CPU. Which one serves the process is decided once, at the
// first call: the emulated device when QUORRIDGE_SIM_GPU=1 is set, otherwise
// CUDA (in a build without CUDA, a layer that finds no device). Tests may pick
// the emulated device explicitly with use_emulated_device() before any other
// call.
//
// Conventions, as in the kernels: pointers are device pointers, sizes and
// counts of kernels are 32-bit signed, copy and allocation counts are numbers
// of 32-bit elements as unsigned 64-bit, scalar factors are doubles. Launches
// return nothing: a failed launch is printed as
// "[CUDA_KERNEL_ERR] <label>: <error string>" and stays pending, so that the
// next dev_sync reports it. All work goes to one stream, created by dev_init.
#include <cstdint>

namespace q {

// ---- device and memory operations ----

// Selects the device and checks its compute capability (at least 7.5), then
// creates the stream. 0 on success; -1 the device cannot be selected, -3 its
// capability cannot be read, -4 it is too old (a message is printed), -2 the
// stream cannot be created.
int dev_init(int device);
// Number of devices; 0 when the runtime cannot count them.
int dev_count();
// Name of the selected device; the text is overwritten by the next call.
const char* dev_name();
// Free and total device memory in bytes; 0 when unknown or without a device.
uint64_t dev_mem_free();
uint64_t dev_mem_total();
// Room for n 32-bit elements, or null.
float* dev_alloc(uint64_t n);
// 0 for null; otherwise the runtime's result of freeing p.
int dev_free(float* p);
// Asynchronous copies of n elements on the stream; the runtime's result.
// The host source of an upload may be reused as soon as the call returns; the
// host destination of a download holds the values only after dev_sync
// succeeded.
int dev_upload(float* dst, const float* src, uint64_t n);
int dev_download(float* dst, const float* src, uint64_t n);
// Waits for the stream. On failure prints "[CUDA_SYNC_ERR] <error string>"
// and returns the error code; 0 on success. A launch error still pending from
// an earlier launch counts as a failure.
int dev_sync();

// ---- launches (grid and block in brackets) ----

// C[M,N] = A[M,K] · B[K,N]                  (⌈N/64⌉ × ⌈M/64⌉ blocks of 16 × 16)
void launch_matmul(const float* A, const float* B, float* C, int M, int K, int N);
// C[M,N] = A[K,M]ᵀ · B[K,N]
void launch_matmul_t1(const float* A, const float* B, float* C, int K, int M, int N);
// C[M,N] = A[M,K] · B[N,K]ᵀ
void launch_matmul_t2(const float* A, const float* B, float* C, int M, int N, int K);
// x[i] += y[i]                                (flat: ⌈n/256⌉ blocks of 256)
void launch_add(float* x, const float* y, int n);
// x[r,c] += bias[c]
void launch_add_bias(float* x, const float* bias, int rows, int cols);
// x[i] *= float(s)
void launch_scale(float* x, double s, int n);
// y[i] -= float(a) · x[i]   (subtracts: the gradient-descent step)
void launch_axpy(float* y, const float* x, double a, int n);
void launch_zero(float* x, int n);
void launch_d2d_copy(float* dst, const float* src, int n);
void launch_swiglu_forward(float* out, const float* gate, const float* up, int n);
void launch_swiglu_backward_full(float* d_gate, float* d_up, const float* dy, const float* gate, const float* up,
                                 int n);
// out[rows, width] = columns [col_offset, col_offset + width) of in[rows, in_stride]
void launch_extract_heads(float* out, const float* in, int rows, int in_stride, int width, int col_offset);
// the inverse placement into dst[rows, dst_stride]
void launch_write_heads(float* dst, const float* src, int rows, int dst_stride, int width, int col_offset);
// scores[n, n]: entries outside a row's own sequence prefix (sequences of `block` rows) set to -1e38
void launch_block_causal_mask(float* scores, int n, int block);
// out[rows, cols] = table[ids[r], :] · scale, zero rows for ids outside [0, vocab)
void launch_gather(const float* table, const int* ids, float* out, int rows, int cols, int vocab, double scale);
// grad_table[ids[r], :] += grad_rows[r, :] · scale (atomic), ids outside [0, vocab) ignored
void launch_scatter_add(float* grad_table, const int* ids, const float* grad_rows, int rows, int cols, int vocab,
                        double scale);
// row kernels: one block of 256 threads per row
void launch_softmax(float* x, int rows, int cols);
void launch_softmax_backward(float* dx, const float* dy, const float* y, int rows, int cols);
void launch_rmsnorm(const float* x, float* out, const float* gain, int rows, int cols, double eps);
void launch_rmsnorm_backward(float* dx, float* d_gain, const float* dy, const float* x, const float* gain, int rows,
                             int cols, double eps);
void launch_cross_entropy_forward(const float* logits, const int* targets, const float* row_scale, float* d_logits,
                                  float* row_loss, int rows, int vocab);
// d_bias[c] += Σ_r dy[r, c]                   (one thread per column)
void launch_accum_bias_grad(const float* dy, float* d_bias, int rows, int cols);
// acc[0] += Σ x[i], respectively Σ x[i]²      (always one block of 256)
void launch_sum_acc(const float* x, float* acc, int n);
void launch_sum_sq_acc(const float* x, float* acc, int n);
// Rotary position embedding of n_heads heads of head_dim values in each of the
// rows (positions restart every seq_len rows), forward or, when inverse ≠ 0,
// inverse. A head_dim of 0 or 1 does nothing; one whose half exceeds 1024 is
// refused with a message (at most four such messages per process).
void launch_rope_heads(float* x, int rows, int seq_len, int row_stride, int n_heads, int head_dim, int inverse);

// ---- choice of implementation ----

// Serves every call from now on from the emulated device, or with false, from
// the implementation the environment chooses again. For tests; the program
// chooses through QUORRIDGE_SIM_GPU.
void use_emulated_device(bool on = true);
// Whether the emulated device serves the calls now (chosen by either means).
bool emulated_device_in_use();

}  // namespace q
