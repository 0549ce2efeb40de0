#pragma once
// A minimal cooperative fiber switch for the emulated device: a fiber is a
// saved stack pointer on a stack of its own; switching saves the callee-saved
// registers of the running fiber on its stack and resumes the other one. No
// signal mask, no floating-point environment is carried (the emulated threads
// of a block all run on the same OS thread and never change them), which keeps
// a switch to a handful of instructions.
#include <cstddef>

namespace qk {

struct FiberStack {
  void* base = nullptr;   // lowest usable address
  size_t size = 0;        // usable bytes above base
  void* mapping = nullptr;
  size_t mapping_size = 0;
};

struct FiberContext {
  void* sp = nullptr;
};

// A stack of at least `size` bytes with an inaccessible guard page below it.
// Returns a stack with base == nullptr when the memory cannot be had.
FiberStack fiber_stack_allocate(size_t size);
void fiber_stack_release(FiberStack& stack);

// Prepares `ctx` so that the first fiber_switch to it calls entry(arg) on
// `stack`. entry must never return: it ends by switching away for good.
void fiber_prepare(FiberContext& ctx, const FiberStack& stack, void (*entry)(void*), void* arg);

// Saves the running fiber into `save` and resumes `to`; returns when some
// later switch resumes `save`. `to_stack` is the stack `to` runs on (used
// only by AddressSanitizer builds to follow the switch; may be null for the
// OS thread's own stack).
void fiber_switch(FiberContext& save, FiberContext& to, const FiberStack* to_stack);

}  // namespace qk
