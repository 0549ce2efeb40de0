#pragma once
// CUDA's kernel-language surface as plain C++, so that the kernel sources of
// this folder also compile and run on the CPU: the emulated device.
//
// - A launch (emu_launch) runs the blocks of the grid one after another on the
//   calling thread. The threads of a block run in linear order (x fastest),
//   each until it returns or reaches __syncthreads(). Threads that never reach
//   a barrier run back to back on one fiber, so kernels without barriers cost a
//   plain call per thread; a thread that reaches a barrier keeps its fiber and
//   the next threads go on on a fresh one. When every live thread of the block
//   waits at the barrier, they are resumed in thread order.
// - __shared__ arrays are static per OS thread (blocks never run at the same
//   time on one thread, so every block sees its own copy in turn). Dynamic
//   shared memory is the float array `sdata` of 48 KiB; at the start of every
//   block its requested bytes are filled with NaN, so a kernel that reads
//   shared memory before writing it (or before the barrier after the write)
//   sees NaN rather than a stale value.
// - Math intrinsics use the host's libm: expf and logf are correctly rounded
//   or within 1 ulp here, where the device's are within 2 ulp; rsqrtf is
//   1/sqrtf here, the device's is an approximation within 2 ulp. The
//   explicitly rounded forms (__fmaf_rn, __fdiv_rn, __frcp_rn, __fsqrt_rn) are
//   exact on both.
// - Only the fused multiply-adds a kernel spells out (__fmaf_rn) are fused
//   here (the runtime's users compile with -ffp-contract=off); nvcc by default
//   also fuses plain a * b + c, so device results of such expressions may
//   differ from the emulation's in the last bit.
// - atomicAdd is an atomic float addition, as on the device.
// - Each OS thread has an emulated device of its own (fibers, shared memory,
//   counters): launches from different threads do not interfere.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#ifdef __CUDACC__
#error "emulation.h is the host stand-in for CUDA; nvcc compiles the kernels natively"
#endif

#define __global__ inline
#define __device__ inline
#define __host__
#define __forceinline__
#define __noinline__
#define __shared__ constinit thread_local
#define __constant__ inline
#define __launch_bounds__(...)

struct uint3 {
  unsigned x = 0, y = 0, z = 0;
};

struct dim3 {
  unsigned x = 1, y = 1, z = 1;
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};

// The running thread's coordinates, set by the emulation before a thread runs
// or resumes.
inline constinit thread_local uint3 threadIdx{};
inline constinit thread_local uint3 blockIdx{};
inline constinit thread_local dim3 blockDim{};
inline constinit thread_local dim3 gridDim{};

// The dynamic shared memory of the running block: `extern __shared__ float
// sdata[]` in a kernel names this array. It is defined here, in every
// translation unit, rather than in the runtime alone, so that kernels address
// it directly from the thread pointer.
alignas(16) inline constinit thread_local float sdata[48 * 1024 / sizeof(float)];

// Suspends the calling emulated thread until every live thread of its block
// has reached a barrier.
void __syncthreads();

inline float atomicAdd(float* address, float value) {
  return std::atomic_ref<float>(*address).fetch_add(value, std::memory_order_relaxed);
}
inline int atomicAdd(int* address, int value) {
  return std::atomic_ref<int>(*address).fetch_add(value, std::memory_order_relaxed);
}

inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fsqrt_rn(float a) { return std::sqrt(a); }
inline float rsqrtf(float a) { return 1.0f / std::sqrt(a); }
inline float __expf(float a) { return std::exp(a); }
inline float __logf(float a) { return std::log(a); }

namespace qk {

// Launch results, numbered as the CUDA runtime numbers the same errors.
enum class EmuStatus : int {
  success = 0,
  invalid_value = 1,            // dynamic shared memory beyond 48 KiB
  invalid_configuration = 9,    // zero or too large grid or block dimensions
  nested_launch = 999,          // a launch from inside an emulated kernel
};

// The text the CUDA runtime gives for the same error.
const char* emu_status_string(EmuStatus status);

inline constexpr size_t kEmuMaxDynamicShared = 48 * 1024;
inline constexpr unsigned kEmuMaxThreadsPerBlock = 1024;

// What the emulation has run on this OS thread, for tests that must see that
// a kernel ran at all.
struct EmuCounters {
  uint64_t launches = 0;        // launches that ran
  uint64_t blocks = 0;          // blocks run
  uint64_t threads = 0;         // threads run to completion
  uint64_t barriers = 0;        // barrier releases
  uint64_t refused = 0;         // launches refused with an error
};
EmuCounters emu_counters();

namespace detail {
using Thunk = void (*)(void* call);
EmuStatus emu_run_grid(Thunk thunk, void* call, dim3 grid, dim3 block, size_t dynamic_shared_bytes);
}  // namespace detail

// Runs kernel(args...) over the grid, like kernel<<<grid, block, shared>>>(args...)
// followed by a synchronisation. The arguments are converted to the kernel's
// parameter types once, as a launch copies them.
template <class... Params, class... Args>
EmuStatus emu_launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t dynamic_shared_bytes,
                     Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "wrong number of kernel arguments");
  struct Call {
    void (*kernel)(Params...);
    std::tuple<Params...> args;
  };
  Call call{kernel, std::tuple<Params...>(static_cast<Params>(std::forward<Args>(args))...)};
  auto thunk = [](void* p) {
    auto* c = static_cast<Call*>(p);
    std::apply(c->kernel, c->args);
  };
  return detail::emu_run_grid(+thunk, &call, grid, block, dynamic_shared_bytes);
}

}  // namespace qk
