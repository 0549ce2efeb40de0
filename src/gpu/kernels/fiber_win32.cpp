// The emulated device's fibers on Windows: the system's own fibers
// (CreateFiberEx, SwitchToFiber), which save the registers the Windows x64
// calling convention keeps and give each fiber a reserved stack with a guard
// page. FiberStack.mapping holds the fiber; the system owns the stack memory,
// so base marks only that the fiber exists.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "gpu/kernels/fiber.h"

namespace qk {

namespace {

struct Fiber {
  void* handle = nullptr;
  void (*entry)(void*) = nullptr;
  void* arg = nullptr;
};

void WINAPI fiber_main(void* param) {
  auto* f = static_cast<Fiber*>(param);
  f->entry(f->arg);
  std::abort();  // entry switches away for good and never returns here
}

}  // namespace

FiberStack fiber_stack_allocate(size_t size) {
  auto* f = new (std::nothrow) Fiber;
  if (f == nullptr) return {};
  f->handle = CreateFiberEx(0, size, 0, &fiber_main, f);
  if (f->handle == nullptr) {
    delete f;
    return {};
  }
  FiberStack stack;
  stack.mapping = f;
  stack.mapping_size = sizeof(Fiber);
  stack.base = f->handle;
  stack.size = size;
  return stack;
}

void fiber_stack_release(FiberStack& stack) {
  if (auto* f = static_cast<Fiber*>(stack.mapping)) {
    DeleteFiber(f->handle);
    delete f;
  }
  stack = {};
}

void fiber_prepare(FiberContext& ctx, const FiberStack& stack, void (*entry)(void*), void* arg) {
  auto* f = static_cast<Fiber*>(stack.mapping);
  f->entry = entry;
  f->arg = arg;
  ctx.sp = f->handle;
}

void fiber_switch(FiberContext& save, FiberContext& to, const FiberStack*) {
  // The OS thread becomes a fiber the first time it launches, so that it can
  // be switched back to; it stays one for the rest of its life.
  if (!IsThreadAFiber() && ConvertThreadToFiber(nullptr) == nullptr) {
    std::fputs("emulated device: the thread cannot switch between fibers\n", stderr);
    std::abort();
  }
  // GetCurrentFiber reads the thread block through gs:[0x20]; GCC takes that
  // read, inlined from the system header, for an access past an empty array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  save.sp = GetCurrentFiber();
#pragma GCC diagnostic pop
  SwitchToFiber(to.sp);
}

}  // namespace qk
