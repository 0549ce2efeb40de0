// The emulated device's launch: blocks one after another, the threads of a
// block as cooperative fibers that meet at __syncthreads().
#include "gpu/kernels/emulation.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "gpu/kernels/fiber.h"

static_assert(sizeof(sdata) == qk::kEmuMaxDynamicShared);

namespace qk {
namespace {

constexpr size_t kFiberStackBytes = 256 * 1024;

[[noreturn]] void emu_fatal(const char* what) {
  std::fprintf(stderr, "emulated device: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// One fiber with its stack. A worker either runs threads back to back (the
// runner) or, once one of its threads waits at a barrier, belongs to that
// thread until the thread returns.
struct Worker {
  FiberContext context;
  FiberStack stack;
  unsigned thread = 0;   // linear index of the emulated thread it runs
  bool detached = false; // it stopped at a barrier and now belongs to `thread`
};

struct Runtime {
  FiberContext scheduler;          // the launching code, on the OS thread's stack
  std::vector<Worker*> free_workers;
  std::vector<Worker*> all_workers;
  Worker* current = nullptr;
  bool in_launch = false;
  // The block being run.
  detail::Thunk thunk = nullptr;
  void* call = nullptr;
  unsigned block_threads = 0;
  unsigned next_thread = 0;        // first thread not started yet
  std::vector<Worker*> waiting;    // threads at the barrier, in thread order
  std::vector<Worker*> resuming;   // threads released by the last barrier
  size_t resume_pos = 0;           // next of them to resume
  EmuCounters counters;

  ~Runtime() {
    for (Worker* w : all_workers) {
      fiber_stack_release(w->stack);
      delete w;
    }
  }
};

thread_local Runtime runtime;

void set_thread_index(unsigned linear) {
  if (blockDim.y == 1 && blockDim.z == 1) {  // the common one-dimensional block: no divisions
    threadIdx = uint3{linear, 0, 0};
    return;
  }
  const unsigned bx = blockDim.x, by = blockDim.y;
  threadIdx.x = linear % bx;
  threadIdx.y = (linear / bx) % by;
  threadIdx.z = linear / (bx * by);
}

void worker_main(void* arg);

Worker* take_worker() {
  Runtime& rt = runtime;
  if (!rt.free_workers.empty()) {
    Worker* w = rt.free_workers.back();
    rt.free_workers.pop_back();
    return w;
  }
  auto* w = new Worker;
  w->stack = fiber_stack_allocate(kFiberStackBytes);
  if (w->stack.base == nullptr) emu_fatal("out of memory for a fiber stack");
  fiber_prepare(w->context, w->stack, &worker_main, w);
  rt.all_workers.push_back(w);
  return w;
}

// Who runs next in the block, decided by the fiber that stops: a thread
// released by the barrier (in thread order), else a runner for the threads not
// started yet, else, once every live thread waits, the barrier opens and its
// first thread goes on. Null when every thread has returned. Fibers hand over
// to each other directly, so a barrier costs one switch per thread.
Worker* pick_next() {
  Runtime& rt = runtime;
  if (rt.resume_pos == rt.resuming.size() && rt.next_thread == rt.block_threads && !rt.waiting.empty()) {
    ++rt.counters.barriers;
    rt.resuming.swap(rt.waiting);
    rt.waiting.clear();
    rt.resume_pos = 0;
  }
  if (rt.resume_pos < rt.resuming.size()) {
    Worker* w = rt.resuming[rt.resume_pos++];
    set_thread_index(w->thread);
    return w;
  }
  if (rt.next_thread < rt.block_threads) return take_worker();
  return nullptr;
}

// Leaves the running fiber `self` for `next` (the scheduler when null).
void hand_over(Worker* self, Worker* next) {
  Runtime& rt = runtime;
  rt.current = next;
  if (next == nullptr) {
    fiber_switch(self->context, rt.scheduler, nullptr);
  } else {
    fiber_switch(self->context, next->context, &next->stack);
  }
}

// The body of every worker fiber: run threads from next_thread on, one after
// another, until one stops at a barrier (then this worker stays with it) or
// the block has no more threads; then give the block to whoever is next and
// wait to be taken again.
void worker_main(void* arg) {
  auto* self = static_cast<Worker*>(arg);
  Runtime& rt = runtime;
  for (;;) {
    while (rt.next_thread < rt.block_threads) {
      self->thread = rt.next_thread++;
      set_thread_index(self->thread);
      rt.thunk(rt.call);
      ++rt.counters.threads;
      if (self->detached) break;  // its own thread is done; the others run elsewhere
    }
    self->detached = false;
    // Pick before freeing, so that the next worker is never this one.
    Worker* next = pick_next();
    rt.free_workers.push_back(self);
    hand_over(self, next);
  }
}

void run_block(unsigned dynamic_floats) {
  Runtime& rt = runtime;
  // Poison the requested dynamic shared memory: reads before writes see NaN.
  std::fill_n(sdata, dynamic_floats, std::numeric_limits<float>::quiet_NaN());
  rt.next_thread = 0;
  rt.waiting.clear();
  rt.resuming.clear();
  rt.resume_pos = 0;
  // The fibers pass the block among themselves; control comes back here when
  // its last thread has returned.
  Worker* first = take_worker();
  rt.current = first;
  fiber_switch(rt.scheduler, first->context, &first->stack);
  rt.current = nullptr;
}

}  // namespace

const char* emu_status_string(EmuStatus status) {
  switch (status) {
    case EmuStatus::success: return "no error";
    case EmuStatus::invalid_value: return "invalid argument";
    case EmuStatus::invalid_configuration: return "invalid configuration argument";
    case EmuStatus::nested_launch: return "launch from inside an emulated kernel";
  }
  return "unknown error";
}

EmuCounters emu_counters() { return runtime.counters; }

namespace detail {

EmuStatus emu_run_grid(Thunk thunk, void* call, dim3 grid, dim3 block, size_t dynamic_shared_bytes) {
  Runtime& rt = runtime;
  if (rt.in_launch) {
    ++rt.counters.refused;
    return EmuStatus::nested_launch;
  }
  const uint64_t threads = uint64_t{block.x} * block.y * block.z;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0 ||
      threads > kEmuMaxThreadsPerBlock || block.z > 64 || grid.y > 65535 || grid.z > 65535 ||
      grid.x > 2147483647u) {
    ++rt.counters.refused;
    return EmuStatus::invalid_configuration;
  }
  if (dynamic_shared_bytes > kEmuMaxDynamicShared) {
    ++rt.counters.refused;
    return EmuStatus::invalid_value;
  }
  rt.in_launch = true;
  rt.thunk = thunk;
  rt.call = call;
  rt.block_threads = static_cast<unsigned>(threads);
  gridDim = grid;
  blockDim = block;
  const auto dynamic_floats = static_cast<unsigned>((dynamic_shared_bytes + sizeof(float) - 1) / sizeof(float));
  for (unsigned z = 0; z < grid.z; ++z) {
    for (unsigned y = 0; y < grid.y; ++y) {
      for (unsigned x = 0; x < grid.x; ++x) {
        blockIdx = uint3{x, y, z};
        run_block(dynamic_floats);
        ++rt.counters.blocks;
      }
    }
  }
  ++rt.counters.launches;
  rt.in_launch = false;
  return EmuStatus::success;
}

}  // namespace detail
}  // namespace qk

void __syncthreads() {
  qk::Runtime& rt = qk::runtime;
  qk::Worker* self = rt.current;
  if (self == nullptr) qk::emu_fatal("__syncthreads() outside an emulated kernel");
  self->detached = true;
  rt.waiting.push_back(self);
  qk::Worker* next = qk::pick_next();  // never null: this thread waits
  if (next == self) return;            // the last live thread: the barrier opens for it alone
  qk::hand_over(self, next);
}
