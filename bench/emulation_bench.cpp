// The emulated device's costs, each against a reference measured in the same
// run: the fiber switch against ucontext's swapcontext, and kernels on the
// emulation against the same arithmetic as a plain loop.
// Usage: emulation_bench [rounds]
#include <ucontext.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gpu/kernels/fiber.h"
#include "gpu/kernels/kernels.cuh"

namespace {

using Clock = std::chrono::steady_clock;

// Runs f the given number of times and keeps the shortest wall time, so one slow round from
// machine noise does not count; if rounds is zero or negative the loop never runs and 1e30 is
// returned.
template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

constexpr long kSwitches = 2'000'000;  // round trips per measurement

// Our fiber: a ping-pong between the OS stack and one fiber.
qk::FiberContext main_ctx, fiber_ctx;
qk::FiberStack fiber_stack;
// Never returns: each time main switches in, the fiber switches straight back to main_ctx, so one
// loop step in main is one full round trip.
void ping(void*) {
  for (;;) qk::fiber_switch(fiber_ctx, main_ctx, nullptr);
}

ucontext_t u_main, u_fiber;
// Loops forever, so the null uc_link, which would end the thread if the function returned, is
// never reached.
void u_ping() {
  for (;;) swapcontext(&u_fiber, &u_main);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;

  // The fiber needs its stack before fiber_prepare, and the stack must outlive every switch, so it
  // is released only at the end of main.
  fiber_stack = qk::fiber_stack_allocate(64 * 1024);
  qk::fiber_prepare(fiber_ctx, fiber_stack, &ping, nullptr);
  const double ours = best_seconds(rounds, [] {
    for (long i = 0; i < kSwitches; ++i) qk::fiber_switch(main_ctx, fiber_ctx, &fiber_stack);
  });
  std::vector<char> u_stack(64 * 1024);
  // getcontext has to fill u_fiber before its stack and entry are set and makecontext is called.
  getcontext(&u_fiber);
  u_fiber.uc_stack.ss_sp = u_stack.data();
  u_fiber.uc_stack.ss_size = u_stack.size();
  u_fiber.uc_link = nullptr;
  makecontext(&u_fiber, u_ping, 0);
  const double theirs = best_seconds(rounds, [] {
    for (long i = 0; i < kSwitches; ++i) swapcontext(&u_main, &u_fiber);
  });
  // Each round trip is two switches; a best of 0.01 s gives 0.01 / 4e6 * 1e9 = 2.5 ns per switch.
  const double ns_ours = ours / (2.0 * kSwitches) * 1e9;
  const double ns_theirs = theirs / (2.0 * kSwitches) * 1e9;
  std::printf("fiber switch: %.2f ns; swapcontext %.2f ns; swapcontext / ours = %.1fx\n", ns_ours, ns_theirs,
              ns_theirs / ns_ours);

  // A flat kernel (no barrier): one call per thread.
  const int n = 1 << 20;
  std::vector<float> x(n, 1.0f), y(n, 2.0f);
  const double flat = best_seconds(rounds, [&] {
    // Rounds the block count up to cover n; 1 << 20 elements give exactly 4096 blocks of 256.
    qk::emu_launch(k_add_dev, dim3((n + 255) / 256), dim3(256), 0, x.data(), y.data(), n);
  });
  const double flat_loop = best_seconds(rounds, [&] {
    float* xp = x.data();
    const float* yp = y.data();
    for (int i = 0; i < n; ++i) xp[i] = yp[i] + xp[i];
    // The empty asm with a memory clobber keeps the compiler from dropping or folding a loop whose
    // results are never read.
    asm volatile("" ::"r"(xp) : "memory");
  });
  std::printf("add, %d elements: emulated %.2f ns/element, loop %.2f ns/element, emulated / loop = %.1fx\n", n,
              flat / n * 1e9, flat_loop / n * 1e9, flat / flat_loop);

  // A row kernel (eleven barriers per row).
  const int rows = 64, cols = 3000;
  std::vector<float> logits(size_t(rows) * cols);
  for (size_t i = 0; i < logits.size(); ++i) logits[i] = std::sin(float(i));
  auto work = logits;
  const double softmax = best_seconds(rounds, [&] {
    // Both sides copy logits into work first, so every round starts from the same input and both
    // pay for the copy.
    work = logits;
    qk::emu_launch(k_softmax_dev, dim3(rows), dim3(256), 2048, work.data(), rows, cols);
  });
  const double softmax_loop = best_seconds(rounds, [&] {
    work = logits;
    for (int r = 0; r < rows; ++r) {
      float* v = &work[size_t(r) * cols];
      float mx = -1e38f, sum = 0.0f;
      // Subtracting the row maximum keeps exp from overflowing; the 1e-9 keeps the divisor above
      // zero.
      for (int c = 0; c < cols; ++c) mx = std::max(mx, v[c]);
      for (int c = 0; c < cols; ++c) sum += v[c] = std::exp(v[c] - mx);
      for (int c = 0; c < cols; ++c) v[c] /= sum + 1e-9f;
    }
  });
  std::printf("softmax %dx%d: emulated %.3f ms, loop %.3f ms, emulated / loop = %.1fx\n", rows, cols,
              softmax * 1e3, softmax_loop * 1e3, softmax / softmax_loop);

  // The product (two barriers per 16-deep k step).
  const int M = 192, K = 192, N = 192;
  std::vector<float> A(size_t(M) * K), B(size_t(K) * N), C(size_t(M) * N);
  for (size_t i = 0; i < A.size(); ++i) A[i] = std::cos(float(i));
  for (size_t i = 0; i < B.size(); ++i) B[i] = std::sin(float(i));
  const double mm = best_seconds(rounds, [&] {
    // For 192 the grid rounds up to 3 by 3 blocks of 16 x 16 threads.
    qk::emu_launch(k_matmul_dev, dim3((N + 63) / 64, (M + 63) / 64), dim3(16, 16), 0, C.data(), A.data(), B.data(),
                   M, K, N);
  });
  const double mm_loop = best_seconds(rounds, [&] {
    for (int i = 0; i < M; ++i) {
      for (int j = 0; j < N; ++j) {
        float acc = 0.0f;
        for (int k = 0; k < K; ++k) acc = std::fma(A[size_t(i) * K + k], B[size_t(k) * N + j], acc);
        C[size_t(i) * N + j] = acc;
      }
    }
  });
  // Counts one multiply and one add per term: 2 * 192^3 = 14,155,776 operations per product.
  const double flops = 2.0 * M * N * K;
  std::printf("matmul %dx%dx%d: emulated %.2f GFLOP/s, triple loop %.2f GFLOP/s, emulated / loop time = %.1fx\n", M,
              K, N, flops / mm * 1e-9, flops / mm_loop * 1e-9, mm / mm_loop);
  // The fiber is still suspended inside ping here; its stack is freed after its last switch.
  qk::fiber_stack_release(fiber_stack);
  return 0;
}
