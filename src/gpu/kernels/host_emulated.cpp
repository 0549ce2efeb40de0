// The emulated device: device memory is host memory, and the kernels (the very
// source nvcc compiles) run on the CPU through the emulation's launch, with the
// launch geometry, launch check and messages of the CUDA host layer.
#include "gpu/kernels/host_emulated.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <type_traits>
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

int dev_init(int device) {
  if (device != 0) return -1;
  return check_capability(st().major, st().minor);
}
int dev_count() { return 1; }
const char* dev_name() { return "Quorridge emulated GPU (CPU)"; }
uint64_t dev_mem_total() { return kTotalMemory; }
// What an allocation of this many bytes takes from the device.
uint64_t rounded(uint64_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }
uint64_t dev_mem_free() {
  std::lock_guard lock(st().memory_mu);
  return kTotalMemory - st().live_bytes;
}

float* dev_alloc(uint64_t n) {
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

int dev_free(float* p) {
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

int dev_upload(float* dst, const float* src, uint64_t n) {
  ++st().counters.uploads;
  if (n == 0) return 0;
  if (!inside_allocation(dst, n * 4)) return kInvalidValue;
  std::memcpy(dst, src, n * 4);
  return 0;
}

int dev_download(float* dst, const float* src, uint64_t n) {
  ++st().counters.downloads;
  if (n == 0) return 0;
  if (!inside_allocation(src, n * 4)) return kInvalidValue;
  st().queued.push_back({dst, std::vector<float>(src, src + n)});
  return 0;
}

int dev_sync() {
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

// The launchers of ops.h: each kernel takes exactly its launcher's arguments
// and runs with its row's geometry.
dim3 grid_of(const Launch& g) { return dim3(g.grid_x, g.grid_y); }
dim3 block_of(const Launch& g) { return dim3(g.block_x, g.block_y); }

#define Q_EMULATED_LAUNCHER(name, params, args, geometry)                                                  \
  static_assert(std::is_same_v<decltype(&k_##name##_dev), void(*) params>, "k_" #name "_dev's arguments"); \
  void launch_##name params {                                                                              \
    const Launch g = geometry;                                                                             \
    run(#name, grid_of(g), block_of(g), g.shared, k_##name##_dev, Q_GPU_UNPAREN args);                     \
  }
Q_GPU_KERNEL_OPS(Q_EMULATED_LAUNCHER)
#undef Q_EMULATED_LAUNCHER

void launch_rope_heads(float* x, int rows, int seq_len, int row_stride, int n_heads, int head_dim, int inverse) {
  const float* table = nullptr;
  int threads = 0;
  if (!rope_prepare(st().rope, head_dim, n_heads, inverse, dev_alloc, dev_upload, &table, &threads)) return;
  run(inverse ? "rope_heads_inv" : "rope_heads", dim3(static_cast<unsigned>(rows)),
      dim3(static_cast<unsigned>(threads)), 0, inverse ? k_rope_heads_inv_dev : k_rope_heads_dev, x, rows, seq_len,
      row_stride, n_heads, head_dim, table);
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

#define Q_GPU_HOST_IMPL emulated
const HostOps emulated_host_ops = Q_GPU_HOST_OPS_TABLE;
#undef Q_GPU_HOST_IMPL

}  // namespace q
