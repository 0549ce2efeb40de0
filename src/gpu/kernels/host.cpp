// The plain functions of the host layer, forwarding to the implementation
// chosen once per process: one load of a pointer and an indirect call per
// operation, nothing next to a kernel launch.
#include "gpu/kernels/host.h"

#include <atomic>

#include "gpu/kernels/host_ops.h"
#include "platform/process.h"

namespace q {

namespace {

std::atomic<const HostOps*> chosen{nullptr};

const HostOps* from_environment() {
  std::optional<std::string> sim = env_value("QUORRIDGE_SIM_GPU");
  return sim && *sim == "1" ? &emulated_host_ops : &cuda_host_ops;
}

const HostOps& ops() {
  const HostOps* o = chosen.load(std::memory_order_acquire);
  if (o) [[likely]]
    return *o;
  const HostOps* expected = nullptr;
  o = from_environment();
  if (!chosen.compare_exchange_strong(expected, o, std::memory_order_acq_rel)) o = expected;
  return *o;
}

}  // namespace

void use_emulated_device(bool on) {
  chosen.store(on ? &emulated_host_ops : from_environment(), std::memory_order_release);
}

bool emulated_device_in_use() { return &ops() == &emulated_host_ops; }

int dev_init(int device) { return ops().dev_init(device); }
int dev_count() { return ops().dev_count(); }
const char* dev_name() { return ops().dev_name(); }
uint64_t dev_mem_free() { return ops().dev_mem_free(); }
uint64_t dev_mem_total() { return ops().dev_mem_total(); }
float* dev_alloc(uint64_t n) { return ops().dev_alloc(n); }
int dev_free(float* p) { return ops().dev_free(p); }
int dev_upload(float* dst, const float* src, uint64_t n) { return ops().dev_upload(dst, src, n); }
int dev_download(float* dst, const float* src, uint64_t n) { return ops().dev_download(dst, src, n); }
int dev_sync() { return ops().dev_sync(); }

void launch_matmul(const float* A, const float* B, float* C, int M, int K, int N) {
  ops().launch_matmul(A, B, C, M, K, N);
}
void launch_matmul_t1(const float* A, const float* B, float* C, int K, int M, int N) {
  ops().launch_matmul_t1(A, B, C, K, M, N);
}
void launch_matmul_t2(const float* A, const float* B, float* C, int M, int N, int K) {
  ops().launch_matmul_t2(A, B, C, M, N, K);
}
void launch_add(float* x, const float* y, int n) { ops().launch_add(x, y, n); }
void launch_add_bias(float* x, const float* bias, int rows, int cols) { ops().launch_add_bias(x, bias, rows, cols); }
void launch_scale(float* x, double s, int n) { ops().launch_scale(x, s, n); }
void launch_axpy(float* y, const float* x, double a, int n) { ops().launch_axpy(y, x, a, n); }
void launch_zero(float* x, int n) { ops().launch_zero(x, n); }
void launch_d2d_copy(float* dst, const float* src, int n) { ops().launch_d2d_copy(dst, src, n); }
void launch_swiglu_forward(float* out, const float* gate, const float* up, int n) {
  ops().launch_swiglu_forward(out, gate, up, n);
}
void launch_swiglu_backward_full(float* d_gate, float* d_up, const float* dy, const float* gate, const float* up,
                                 int n) {
  ops().launch_swiglu_backward_full(d_gate, d_up, dy, gate, up, n);
}
void launch_extract_heads(float* out, const float* in, int rows, int in_stride, int width, int col_offset) {
  ops().launch_extract_heads(out, in, rows, in_stride, width, col_offset);
}
void launch_write_heads(float* dst, const float* src, int rows, int dst_stride, int width, int col_offset) {
  ops().launch_write_heads(dst, src, rows, dst_stride, width, col_offset);
}
void launch_block_causal_mask(float* scores, int n, int block) { ops().launch_block_causal_mask(scores, n, block); }
void launch_gather(const float* table, const int* ids, float* out, int rows, int cols, int vocab, double scale) {
  ops().launch_gather(table, ids, out, rows, cols, vocab, scale);
}
void launch_scatter_add(float* grad_table, const int* ids, const float* grad_rows, int rows, int cols, int vocab,
                        double scale) {
  ops().launch_scatter_add(grad_table, ids, grad_rows, rows, cols, vocab, scale);
}
void launch_softmax(float* x, int rows, int cols) { ops().launch_softmax(x, rows, cols); }
void launch_softmax_backward(float* dx, const float* dy, const float* y, int rows, int cols) {
  ops().launch_softmax_backward(dx, dy, y, rows, cols);
}
void launch_rmsnorm(const float* x, float* out, const float* gain, int rows, int cols, double eps) {
  ops().launch_rmsnorm(x, out, gain, rows, cols, eps);
}
void launch_rmsnorm_backward(float* dx, float* d_gain, const float* dy, const float* x, const float* gain, int rows,
                             int cols, double eps) {
  ops().launch_rmsnorm_backward(dx, d_gain, dy, x, gain, rows, cols, eps);
}
void launch_cross_entropy_forward(const float* logits, const int* targets, const float* row_scale, float* d_logits,
                                  float* row_loss, int rows, int vocab) {
  ops().launch_cross_entropy_forward(logits, targets, row_scale, d_logits, row_loss, rows, vocab);
}
void launch_accum_bias_grad(const float* dy, float* d_bias, int rows, int cols) {
  ops().launch_accum_bias_grad(dy, d_bias, rows, cols);
}
void launch_sum_acc(const float* x, float* acc, int n) { ops().launch_sum_acc(x, acc, n); }
void launch_sum_sq_acc(const float* x, float* acc, int n) { ops().launch_sum_sq_acc(x, acc, n); }
void launch_rope_heads(float* x, int rows, int seq_len, int row_stride, int n_heads, int head_dim, int inverse) {
  ops().launch_rope_heads(x, rows, seq_len, row_stride, n_heads, head_dim, inverse);
}

}  // namespace q
