// Fiber stacks from mmap with a guard page, and the x86-64 System V context
// switch. The switch is written out by hand because it is the emulated
// device's inner loop (every barrier switches through every thread of a
// block): ucontext's swapcontext makes a signal-mask system call per switch,
// and this needs only six register saves and a stack-pointer exchange.
#include "gpu/kernels/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define QK_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QK_FIBER_ASAN 1
#endif
#endif

#ifdef QK_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__x86_64__)
#error "the emulated device's fiber switch is written for x86-64"
#endif

extern "C" void qk_fiber_switch_raw(void** save_sp, void* to_sp);
extern "C" void qk_fiber_trampoline();
extern "C" [[noreturn]] void qk_fiber_start(void (*entry)(void*), void* arg);

// qk_fiber_switch_raw(save_sp = rdi, to_sp = rsi): pushes the callee-saved
// registers, stores the stack pointer, loads the other one and pops its
// registers; the final ret returns into the resumed fiber.
// qk_fiber_trampoline: the first "return address" of a prepared fiber; the
// entry function and its argument arrive in r13 and r12.
asm(R"(
  .text
  .globl qk_fiber_switch_raw
  .type qk_fiber_switch_raw,@function
  .p2align 4
qk_fiber_switch_raw:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size qk_fiber_switch_raw,.-qk_fiber_switch_raw

  .globl qk_fiber_trampoline
  .type qk_fiber_trampoline,@function
  .p2align 4
qk_fiber_trampoline:
  movq %r13, %rdi
  movq %r12, %rsi
  call qk_fiber_start
  ud2
  .size qk_fiber_trampoline,.-qk_fiber_trampoline
  .section .note.GNU-stack,"",@progbits
  .text
)");

namespace qk {
namespace {

#ifdef QK_FIBER_ASAN
// Bounds of the OS thread's own stack, learnt when the first fiber starts.
thread_local const void* os_stack_bottom = nullptr;
thread_local size_t os_stack_size = 0;
#endif

}  // namespace

FiberStack fiber_stack_allocate(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t usable = (size + page - 1) / page * page;
  const size_t total = usable + page;
  void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return {};
  // The lowest page stays inaccessible so that an overflowing fiber faults
  // instead of writing into its neighbour.
  if (mprotect(mapping, page, PROT_NONE) != 0) {
    munmap(mapping, total);
    return {};
  }
  FiberStack stack;
  stack.mapping = mapping;
  stack.mapping_size = total;
  stack.base = static_cast<char*>(mapping) + page;
  stack.size = usable;
  return stack;
}

void fiber_stack_release(FiberStack& stack) {
  if (stack.mapping != nullptr) munmap(stack.mapping, stack.mapping_size);
  stack = {};
}

void fiber_prepare(FiberContext& ctx, const FiberStack& stack, void (*entry)(void*), void* arg) {
  auto top = reinterpret_cast<uintptr_t>(stack.base) + stack.size;
  top &= ~static_cast<uintptr_t>(15);
  // The trampoline's address sits where the switch's ret finds it; after the
  // ret the stack pointer is 16-byte aligned, as the call in the trampoline
  // needs.
  auto* slot = reinterpret_cast<uint64_t*>(top - 24);
  slot[0] = reinterpret_cast<uint64_t>(&qk_fiber_trampoline);
  slot[-1] = 0;                                      // rbp
  slot[-2] = 0;                                      // rbx
  slot[-3] = reinterpret_cast<uint64_t>(arg);        // r12
  slot[-4] = reinterpret_cast<uint64_t>(entry);      // r13
  slot[-5] = 0;                                      // r14
  slot[-6] = 0;                                      // r15
  ctx.sp = &slot[-6];
}

void fiber_switch(FiberContext& save, FiberContext& to, const FiberStack* to_stack) {
#ifdef QK_FIBER_ASAN
  void* fake_stack = nullptr;
  if (to_stack != nullptr) {
    __sanitizer_start_switch_fiber(&fake_stack, to_stack->base, to_stack->size);
  } else {
    __sanitizer_start_switch_fiber(&fake_stack, os_stack_bottom, os_stack_size);
  }
  qk_fiber_switch_raw(&save.sp, to.sp);
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#else
  (void)to_stack;
  qk_fiber_switch_raw(&save.sp, to.sp);
#endif
}

}  // namespace qk

extern "C" [[noreturn]] void qk_fiber_start(void (*entry)(void*), void* arg) {
#ifdef QK_FIBER_ASAN
  const void* from_bottom = nullptr;
  size_t from_size = 0;
  __sanitizer_finish_switch_fiber(nullptr, &from_bottom, &from_size);
  // The first fiber of a thread is started from the OS thread's stack.
  if (qk::os_stack_bottom == nullptr) {
    qk::os_stack_bottom = from_bottom;
    qk::os_stack_size = from_size;
  }
#endif
  entry(arg);
  std::abort();  // entry switches away for good and never returns here
}
