// The emulated device: device memory is host memory, and the kernels (the very
// source nvcc compiles) run on the CPU through the emulation's launch, with the
// launch geometry, launch check and messages of the CUDA host layer.
#include "gpu/kernels/host_emulated.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "gpu/kernels/emulation.h"
#include "gpu/kernels/host_ops.h"
#include "gpu/kernels/launch_rules.h"

// The CUDA translation unit defines the same kernel names as its launch
// stubs; the emulated kernels get internal linkage so that a program holding
// both still calls the right ones.
#undef __global__
#define __global__ static inline
#include "gpu/kernels/kernels.cuh"

namespace q::emulated {

namespace {

using namespace q::launch_rules;

constexpr int kInvalidValue = 1;  // the runtime's "invalid argument"
constexpr uint64_t kAlign = 256;  // device allocations are 256-byte aligned

struct QueuedDownload {
  float* dst;
  std::vector<float> values;
};

struct State {
  std::mutex memory_mu;                  // allocations may come from any thread
  std::map<uintptr_t, uint64_t> live;    // start address -> bytes asked for
  uint64_t live_bytes = 0;
  int major = 8, minor = 6;
  int pending_launch = 0;                // peeked, never cleared, like the runtime's last error
  const char* pending_text = "";
  int injected = 0;
  std::vector<QueuedDownload> queued;
  Counters counters;
  // Per label, the last launch; labels are the launch operations' literals,
  // so a launch finds its entry by address without allocating.
  std::vector<std::pair<const char*, Geometry>> geometry;
  RopeState rope;
};

State& st() {
  static State s;
  return s;
}

const char* error_string(int code) {
  switch (code) {
    case kInvalidValue: return "invalid argument";
    case kIllegalAddress: return "an illegal memory access was encountered";
    default: return qk::emu_status_string(static_cast<qk::EmuStatus>(code));
  }
}

// Whether [p, p + bytes) lies inside one live allocation.
bool inside_allocation(const void* p, uint64_t bytes) {
  State& s = st();
  std::lock_guard lock(s.memory_mu);
  auto a = reinterpret_cast<uintptr_t>(p);
  auto it = s.live.upper_bound(a);
  if (it == s.live.begin()) return false;
  --it;
  return a - it->first <= it->second && bytes <= it->second - (a - it->first);
}

int init(int device) {
  if (device != 0) return -1;
  return check_capability(st().major, st().minor);
}
int count() { return 1; }
const char* name() { return "Quorridge emulated GPU (CPU)"; }
uint64_t mem_total() { return kTotalMemory; }
// What an allocation of this many bytes takes from the device.
uint64_t rounded(uint64_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }
uint64_t mem_free() {
  std::lock_guard lock(st().memory_mu);
  return kTotalMemory - st().live_bytes;
}

float* alloc(uint64_t n) {
  State& s = st();
  if (n == 0 || n > kTotalMemory / 4) return nullptr;
  uint64_t bytes = rounded(n * 4);
  std::lock_guard lock(s.memory_mu);
  if (bytes > kTotalMemory - s.live_bytes) return nullptr;
  // Aligned operator new, which every C++ runtime has (the Windows C runtime
  // has no aligned_alloc).
  void* p = ::operator new(bytes, std::align_val_t{kAlign}, std::nothrow);
  if (!p) return nullptr;
  // Fresh device memory holds no particular values; NaN makes a kernel that
  // reads it before anything was written show in its results.
  std::fill_n(static_cast<float*>(p), n, std::numeric_limits<float>::quiet_NaN());
  s.live.emplace(reinterpret_cast<uintptr_t>(p), n * 4);
  s.live_bytes += bytes;
  ++s.counters.allocs;
  return static_cast<float*>(p);
}

int free_(float* p) {
  if (!p) return 0;
  State& s = st();
  std::lock_guard lock(s.memory_mu);
  auto it = s.live.find(reinterpret_cast<uintptr_t>(p));
  if (it == s.live.end()) return kInvalidValue;
  s.live_bytes -= rounded(it->second);
  s.live.erase(it);
  ++s.counters.frees;
  ::operator delete(p, std::align_val_t{kAlign});
  return 0;
}

int upload(float* dst, const float* src, uint64_t n) {
  ++st().counters.uploads;
  if (n == 0) return 0;
  if (!inside_allocation(dst, n * 4)) return kInvalidValue;
  std::memcpy(dst, src, n * 4);
  return 0;
}

int download(float* dst, const float* src, uint64_t n) {
  ++st().counters.downloads;
  if (n == 0) return 0;
  if (!inside_allocation(src, n * 4)) return kInvalidValue;
  st().queued.push_back({dst, std::vector<float>(src, src + n)});
  return 0;
}

int sync() {
  State& s = st();
  int code = s.injected ? s.injected : s.pending_launch;
  s.injected = 0;
  if (code) {
    s.queued.clear();
    std::fprintf(stderr, "[CUDA_SYNC_ERR] %s\n", code == s.pending_launch ? s.pending_text : error_string(code));
    std::fflush(stderr);
    return code;
  }
  for (QueuedDownload& d : s.queued) std::memcpy(d.dst, d.values.data(), d.values.size() * 4);
  s.queued.clear();
  return 0;
}

Geometry& geometry_of(const char* label) {
  auto& all = st().geometry;
  for (auto& [l, g] : all)
    if (l == label) return g;
  all.emplace_back(label, Geometry{});
  return all.back().second;
}

// The launch statement and the launch check: a refused configuration runs
// nothing and stays pending; every check prints what is pending.
template <class... Params, class... Args>
void run(const char* label, dim3 grid, dim3 block, size_t shared, void (*kernel)(Params...), Args... args) {
  State& s = st();
  Geometry& g = geometry_of(label);
  g = {grid.x, grid.y, block.x, block.y, shared, g.count + 1};
  qk::EmuStatus status = qk::emu_launch(kernel, grid, block, shared, args...);
  if (status != qk::EmuStatus::success && s.pending_launch == 0) {
    s.pending_launch = static_cast<int>(status);
    s.pending_text = qk::emu_status_string(status);
  }
  if (s.pending_launch) {
    std::fprintf(stderr, "[CUDA_KERNEL_ERR] %s: %s\n", label, s.pending_text);
    std::fflush(stderr);
  }
}

dim3 flat(int n) { return dim3(static_cast<unsigned>(flat_blocks(n))); }
dim3 rows_grid(int rows) { return dim3(static_cast<unsigned>(rows)); }
dim3 tiles(int m, int n) {
  return dim3(static_cast<unsigned>(tile_blocks(n)), static_cast<unsigned>(tile_blocks(m)));
}
const dim3 kFlat(kFlatThreads);
const dim3 kTileBlock(kTileThreads, kTileThreads);

void matmul(const float* A, const float* B, float* C, int M, int K, int N) {
  run("matmul", tiles(M, N), kTileBlock, 0, k_matmul_dev, A, B, C, M, K, N);
}
void matmul_t1(const float* A, const float* B, float* C, int K, int M, int N) {
  run("matmul_t1", tiles(M, N), kTileBlock, 0, k_matmul_t1_dev, A, B, C, K, M, N);
}
void matmul_t2(const float* A, const float* B, float* C, int M, int N, int K) {
  run("matmul_t2", tiles(M, N), kTileBlock, 0, k_matmul_t2_dev, A, B, C, M, N, K);
}
void add(float* x, const float* y, int n) { run("add", flat(n), kFlat, 0, k_add_dev, x, y, n); }
void add_bias(float* x, const float* bias, int rows, int cols) {
  run("add_bias", flat(rows * cols), kFlat, 0, k_add_bias_dev, x, bias, rows, cols);
}
void scale(float* x, double s, int n) { run("scale", flat(n), kFlat, 0, k_scale_dev, x, s, n); }
void axpy(float* y, const float* x, double a, int n) { run("axpy", flat(n), kFlat, 0, k_axpy_dev, y, x, a, n); }
void zero(float* x, int n) { run("zero", flat(n), kFlat, 0, k_zero_dev, x, n); }
void d2d_copy(float* dst, const float* src, int n) {
  run("d2d_copy", flat(n), kFlat, 0, k_d2d_copy_dev, dst, src, n);
}
void swiglu_forward(float* out, const float* gate, const float* up, int n) {
  run("swiglu_forward", flat(n), kFlat, 0, k_swiglu_forward_dev, out, gate, up, n);
}
void swiglu_backward_full(float* d_gate, float* d_up, const float* dy, const float* gate, const float* up, int n) {
  run("swiglu_backward_full", flat(n), kFlat, 0, k_swiglu_backward_full_dev, d_gate, d_up, dy, gate, up, n);
}
void extract_heads(float* out, const float* in, int rows, int in_stride, int width, int col_offset) {
  run("extract_heads", flat(rows * width), kFlat, 0, k_extract_heads_dev, out, in, rows, in_stride, width,
      col_offset);
}
void write_heads(float* dst, const float* src, int rows, int dst_stride, int width, int col_offset) {
  run("write_heads", flat(rows * width), kFlat, 0, k_write_heads_dev, dst, src, rows, dst_stride, width, col_offset);
}
void block_causal_mask(float* scores, int n, int block) {
  run("block_causal_mask", flat(n * n), kFlat, 0, k_block_causal_mask_dev, scores, n, block);
}
void gather(const float* table, const int* ids, float* out, int rows, int cols, int vocab, double scale) {
  run("gather", flat(rows * cols), kFlat, 0, k_gather_dev, out, table, ids, rows, cols, vocab, scale);
}
void scatter_add(float* grad_table, const int* ids, const float* grad_rows, int rows, int cols, int vocab,
                 double scale) {
  run("scatter_add", flat(rows * cols), kFlat, 0, k_scatter_add_dev, grad_table, ids, grad_rows, rows, cols, vocab,
      scale);
}
void softmax(float* x, int rows, int cols) {
  run("softmax", rows_grid(rows), kFlat, kRowSharedTwo, k_softmax_dev, x, rows, cols);
}
void softmax_backward(float* dx, const float* dy, const float* y, int rows, int cols) {
  run("softmax_backward", rows_grid(rows), kFlat, kRowSharedOne, k_softmax_backward_dev, dx, dy, y, rows, cols);
}
void rmsnorm(const float* x, float* out, const float* gain, int rows, int cols, double eps) {
  run("rmsnorm", rows_grid(rows), kFlat, kRowSharedOne, k_rmsnorm_dev, out, x, gain, rows, cols, eps);
}
void rmsnorm_backward(float* dx, float* d_gain, const float* dy, const float* x, const float* gain, int rows,
                      int cols, double eps) {
  run("rmsnorm_backward", rows_grid(rows), kFlat, kRowSharedOne, k_rmsnorm_backward_dev, dx, d_gain, dy, x, gain,
      rows, cols, eps);
}
void cross_entropy_forward(const float* logits, const int* targets, const float* row_scale, float* d_logits,
                           float* row_loss, int rows, int vocab) {
  run("cross_entropy_forward", rows_grid(rows), kFlat, kRowSharedTwo, k_cross_entropy_forward_dev, logits, targets,
      row_scale, d_logits, row_loss, rows, vocab);
}
void accum_bias_grad(const float* dy, float* d_bias, int rows, int cols) {
  run("accum_bias_grad", flat(cols), kFlat, 0, k_accum_bias_grad_dev, dy, d_bias, rows, cols);
}
void sum_acc(const float* x, float* acc, int n) {
  run("sum_acc", dim3(1), kFlat, kRowSharedOne, k_sum_acc_dev, x, acc, n);
}
void sum_sq_acc(const float* x, float* acc, int n) {
  run("sum_sq_acc", dim3(1), kFlat, kRowSharedOne, k_sum_sq_acc_dev, x, acc, n);
}
void rope_heads(float* x, int rows, int seq_len, int row_stride, int n_heads, int head_dim, int inverse) {
  const float* table = nullptr;
  int threads = 0;
  if (!rope_prepare(st().rope, head_dim, n_heads, inverse, alloc, upload, &table, &threads)) return;
  run(inverse ? "rope_heads_inv" : "rope_heads", rows_grid(rows), dim3(static_cast<unsigned>(threads)), 0,
      inverse ? k_rope_heads_inv_dev : k_rope_heads_dev, x, rows, seq_len, row_stride, n_heads, head_dim, table);
}

}  // namespace

bool available() { return true; }

Counters counters() { return st().counters; }

Geometry last_launch(const std::string& label) {
  for (const auto& [l, g] : st().geometry)
    if (label == l) return g;
  return {};
}

void set_capability(int major, int minor) {
  st().major = major;
  st().minor = minor;
}

void fail_next_sync(int code) { st().injected = code; }

void clear_errors() {
  st().pending_launch = 0;
  st().pending_text = "";
  st().injected = 0;
  st().queued.clear();
}

}  // namespace q::emulated

namespace q {

const HostOps emulated_host_ops{
    emulated::init,
    emulated::count,
    emulated::name,
    emulated::mem_free,
    emulated::mem_total,
    emulated::alloc,
    emulated::free_,
    emulated::upload,
    emulated::download,
    emulated::sync,
    emulated::matmul,
    emulated::matmul_t1,
    emulated::matmul_t2,
    emulated::add,
    emulated::add_bias,
    emulated::scale,
    emulated::axpy,
    emulated::zero,
    emulated::d2d_copy,
    emulated::swiglu_forward,
    emulated::swiglu_backward_full,
    emulated::extract_heads,
    emulated::write_heads,
    emulated::block_causal_mask,
    emulated::gather,
    emulated::scatter_add,
    emulated::softmax,
    emulated::softmax_backward,
    emulated::rmsnorm,
    emulated::rmsnorm_backward,
    emulated::cross_entropy_forward,
    emulated::accum_bias_grad,
    emulated::sum_acc,
    emulated::sum_sq_acc,
    emulated::rope_heads,
};

}  // namespace q
