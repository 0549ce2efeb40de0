// The CUDA host layer: the kernels and their launches in one translation
// unit, so that nvcc registers the device module (machine code for 7.5, 8.0
// and 8.6, PTX for 8.6) at start-up. This is the only code that calls the CUDA
// runtime. Every launch and copy goes to the one stream dev_init creates;
// nothing here waits for the device except dev_sync.
#include <cuda_runtime.h>

#include <cstdio>
#include <type_traits>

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

int dev_init(int device) {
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

int dev_count() {
  int n = 0;
  return cudaGetDeviceCount(&n) == cudaSuccess ? n : 0;
}

const char* dev_name() {
  if (cudaGetDeviceProperties(&g_props, g_device) != cudaSuccess) g_props.name[0] = '\0';
  return g_props.name;
}

uint64_t dev_mem_free() {
  size_t free_bytes = 0, total_bytes = 0;
  return cudaMemGetInfo(&free_bytes, &total_bytes) == cudaSuccess ? free_bytes : 0;
}

uint64_t dev_mem_total() {
  size_t free_bytes = 0, total_bytes = 0;
  return cudaMemGetInfo(&free_bytes, &total_bytes) == cudaSuccess ? total_bytes : 0;
}

float* dev_alloc(uint64_t n) {
  void* p = nullptr;
  if (cudaMalloc(&p, n * 4) != cudaSuccess) return nullptr;
  return static_cast<float*>(p);
}

int dev_free(float* p) { return p ? static_cast<int>(cudaFree(p)) : 0; }

int dev_upload(float* dst, const float* src, uint64_t n) {
  return static_cast<int>(cudaMemcpyAsync(dst, src, n * 4, cudaMemcpyHostToDevice, g_stream));
}

int dev_download(float* dst, const float* src, uint64_t n) {
  return static_cast<int>(cudaMemcpyAsync(dst, src, n * 4, cudaMemcpyDeviceToHost, g_stream));
}

// A launch refused for its configuration leaves nothing for the stream to
// fail on, so the pending launch error is reported here too: a skipped kernel
// must stop the run like a failed one.
int dev_sync() {
  cudaError_t e = cudaStreamSynchronize(g_stream);
  if (e == cudaSuccess) e = cudaPeekAtLastError();
  if (e == cudaSuccess) return 0;
  std::fprintf(stderr, "[CUDA_SYNC_ERR] %s\n", cudaGetErrorString(e));
  std::fflush(stderr);
  return static_cast<int>(e);
}

// The launchers of ops.h: each kernel takes exactly its launcher's arguments
// and runs with its row's geometry.
dim3 grid_of(const Launch& g) { return dim3(g.grid_x, g.grid_y); }
dim3 block_of(const Launch& g) { return dim3(g.block_x, g.block_y); }

#define Q_CUDA_LAUNCHER(name, params, args, geometry)                                                      \
  static_assert(std::is_same_v<decltype(&k_##name##_dev), void(*) params>, "k_" #name "_dev's arguments"); \
  void launch_##name params {                                                                              \
    const Launch g = geometry;                                                                             \
    k_##name##_dev<<<grid_of(g), block_of(g), g.shared, g_stream>>> args;                                  \
    check(#name);                                                                                          \
  }
Q_GPU_KERNEL_OPS(Q_CUDA_LAUNCHER)
#undef Q_CUDA_LAUNCHER

void launch_rope_heads(float* x, int rows, int seq_len, int row_stride, int n_heads, int head_dim, int inverse) {
  const float* table = nullptr;
  int threads = 0;
  if (!rope_prepare(g_rope, head_dim, n_heads, inverse, dev_alloc, dev_upload, &table, &threads)) return;
  const dim3 grid(static_cast<unsigned>(rows));
  const dim3 block(static_cast<unsigned>(threads));
  if (inverse) {
    k_rope_heads_inv_dev<<<grid, block, 0, g_stream>>>(x, rows, seq_len, row_stride, n_heads, head_dim, table);
    check("rope_heads_inv");
  } else {
    k_rope_heads_dev<<<grid, block, 0, g_stream>>>(x, rows, seq_len, row_stride, n_heads, head_dim, table);
    check("rope_heads");
  }
}

}  // namespace

}  // namespace q::cuda_host

namespace q {

#define Q_GPU_HOST_IMPL cuda_host
const HostOps cuda_host_ops = Q_GPU_HOST_OPS_TABLE;
#undef Q_GPU_HOST_IMPL

}  // namespace q
