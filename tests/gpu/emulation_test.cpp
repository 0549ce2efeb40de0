// The emulated device itself: launch checks, barriers, thread coordinates and
// the tree reduction's order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/kernels/kernels.cuh"

using qk::EmuStatus;
using qk::emu_launch;

// Kernels that use dynamic shared memory live in the global namespace, as
// the device module's kernels do: `sdata` is one global array.

// Each thread writes its slot, optionally waits at the barrier, then reads its
// neighbour's slot.
__global__ void k_test_neighbour(float* out, int use_barrier) {
  // The dynamic shared size is set by the launch. It must hold blockDim.x floats.
  extern __shared__ float sdata[];
  const int tid = threadIdx.x;
  sdata[tid] = static_cast<float>(tid);
  if (use_barrier) __syncthreads();
  // The neighbour index wraps, so the last thread reads slot 0.
  out[tid] = sdata[(tid + 1) % blockDim.x];
}

// Several barriers in a loop, with threads that leave early: the barrier
// waits only for the threads still running.
__global__ void k_test_rounds(int* out, int rounds) {
  extern __shared__ float sdata[];
  const int tid = threadIdx.x;
  // The last three threads exit at once. For 64 threads, 61 stay live and the indices wrap modulo
  // 61, so no thread reads a slot left by an exited thread.
  if (tid >= static_cast<int>(blockDim.x) - 3) return;
  const int live = blockDim.x - 3;
  for (int r = 0; r < rounds; ++r) {
    sdata[tid] = static_cast<float>(r * 1000 + tid);
    // Two barriers are needed per round. The first publishes this round's writes, and the second
    // keeps the next round's writes from overwriting slots before they are read. Five rounds
    // therefore give 10 barriers.
    __syncthreads();
    const float seen = sdata[(tid + r + 1) % live];
    __syncthreads();
    // Each mismatch, meaning a stale or future value, adds one to the thread's counter, so a
    // correct run leaves every entry at 0.
    if (seen != static_cast<float>(r * 1000 + (tid + r + 1) % live)) out[tid] += 1;
  }
}

namespace {

__global__ void k_record_coordinates(unsigned* out) {
  // The block index is linearised with x varying fastest, then y, then z. The thread index is
  // linearised the same way.
  const unsigned block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  const unsigned thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  const unsigned per_block = blockDim.x * blockDim.y * blockDim.z;
  // Using += means a thread that ran twice would double its entry instead of hiding the repeat.
  out[block * per_block + thread] += block * 10000 + thread;
}

TEST(Emulation, EveryThreadOfEveryBlockRunsOnceWithItsCoordinates) {
  const dim3 grid(3, 2, 2);
  const dim3 block(5, 3, 2);
  // The grid holds 3*2*2 = 12 blocks of 5*3*2 = 30 threads each, giving 360 slots.
  std::vector<unsigned> out(12 * 30, 0);
  const auto before = qk::emu_counters();
  ASSERT_EQ(emu_launch(k_record_coordinates, grid, block, 0, out.data()), EmuStatus::success);
  const auto after = qk::emu_counters();
  EXPECT_EQ(after.blocks - before.blocks, 12u);
  EXPECT_EQ(after.threads - before.threads, 360u);
  for (unsigned b = 0; b < 12; ++b) {
    for (unsigned t = 0; t < 30; ++t) ASSERT_EQ(out[b * 30 + t], b * 10000 + t) << "block " << b << " thread " << t;
  }
}

__global__ void k_noop(float* x) {
  if (x != nullptr) x[0] = 1.0f;
}

TEST(Emulation, RefusesLaunchesTheDeviceRefuses) {
  struct Case {
    const char* what;
    dim3 grid, block;
    size_t shared;
    EmuStatus want;
  };
  // Case two has 32*32*2 = 2048 threads, over the 1024 limit. The shared-memory case exceeds 48
  // KiB by 4 bytes. The last case sits exactly on both limits and must succeed.
  const Case cases[] = {
      {"1025 threads", dim3(1), dim3(1025), 0, EmuStatus::invalid_configuration},
      {"32x32x2 threads", dim3(1), dim3(32, 32, 2), 0, EmuStatus::invalid_configuration},
      {"zero grid", dim3(0), dim3(256), 0, EmuStatus::invalid_configuration},
      {"zero block y", dim3(4), dim3(16, 0), 0, EmuStatus::invalid_configuration},
      {"grid y beyond 65535", dim3(1, 65536), dim3(1), 0, EmuStatus::invalid_configuration},
      {"shared beyond 48 KiB", dim3(1), dim3(256), 48 * 1024 + 4, EmuStatus::invalid_value},
      {"1024 threads, 48 KiB", dim3(1), dim3(1024), 48 * 1024, EmuStatus::success},
  };
  for (const Case& c : cases) {
    const auto before = qk::emu_counters();
    EXPECT_EQ(emu_launch(k_noop, c.grid, c.block, c.shared, nullptr), c.want) << c.what;
    const auto after = qk::emu_counters();
    // A refused launch must not reach the kernel at all, so the launch counter stays unchanged.
    const bool ran = after.launches != before.launches;
    EXPECT_EQ(ran, c.want == EmuStatus::success) << c.what;
  }
  EXPECT_STREQ(qk::emu_status_string(EmuStatus::invalid_configuration), "invalid configuration argument");
}

TEST(Emulation, BarrierOrdersSharedMemoryAndItsAbsenceShows) {
  for (int use_barrier : {1, 0}) {
    std::vector<float> out(256, -1.0f);
    // Two blocks write to the same out array. Each writes the same values, so the result is the
    // same whichever block runs last.
    ASSERT_EQ(emu_launch(k_test_neighbour, dim3(2), dim3(256), 256 * sizeof(float), out.data(), use_barrier),
              EmuStatus::success);
    int wrong = 0;
    for (int t = 0; t < 256; ++t) wrong += out[t] != static_cast<float>((t + 1) % 256);
    if (use_barrier) {
      EXPECT_EQ(wrong, 0);
    } else {
      // Without the barrier every thread but the last reads a slot its
      // neighbour has not written yet.
      EXPECT_GT(wrong, 0) << "a missing barrier went unnoticed";
    }
  }
}

TEST(Emulation, RepeatedBarriersWithExitedThreads) {
  std::vector<int> out(64, 0);
  const auto before = qk::emu_counters();
  ASSERT_EQ(emu_launch(k_test_rounds, dim3(1), dim3(64), 64 * sizeof(float), out.data(), 5), EmuStatus::success);
  EXPECT_EQ(qk::emu_counters().barriers - before.barriers, 10u);
  for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t], 0) << "thread " << t;
}

// The whole-buffer sum must give exactly what the device's order gives:
// per-thread strided partials, then the halving tree.
TEST(Emulation, TreeReductionAddsInTheDeviceOrder) {
  const int n = 5000;
  std::vector<float> x(n);
  uint32_t state = 12345;
  for (float& v : x) {
    // This is a linear congruential step. The top 24 bits then become a float in [-1, 1).
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f;
    v = std::ldexp(v, static_cast<int>(state % 24));  // magnitudes 1 .. 2^23, so order matters
  }
  float partial[256];
  // Thread t sums elements t, t+256, t+512 and so on in order, matching a 256-thread block with a
  // strided loop.
  for (int t = 0; t < 256; ++t) {
    float p = 0.0f;
    for (int i = t; i < n; i += 256) p += x[i];
    partial[t] = p;
  }
  // The halving tree folds slot t + s into slot t for s = 128, 64, down to 1, leaving the total in
  // partial[0].
  for (int s = 128; s > 0; s /= 2) {
    for (int t = 0; t < s; ++t) partial[t] += partial[t + s];
  }
  // The test expects the kernel to add the block total to acc, which starts at 0.5. Hence the 0.5
  // is added after the tree sum.
  const float tree_order = 0.5f + partial[0];
  float sequential = 0.0f;
  for (float v : x) sequential += v;
  ASSERT_NE(0.5f + sequential, tree_order) << "the data does not tell the orders apart";

  float acc = 0.5f;
  // 1024 bytes of shared memory hold one float per thread of the 256-thread block.
  ASSERT_EQ(emu_launch(k_sum_acc_dev, dim3(1), dim3(256), 1024, &acc, x.data(), n), EmuStatus::success);
  uint32_t got_bits, want_bits;
  // Bits are compared instead of float values, so a difference that == would not report is still
  // caught.
  std::memcpy(&got_bits, &acc, 4);
  std::memcpy(&want_bits, &tree_order, 4);
  EXPECT_EQ(got_bits, want_bits) << acc << " vs " << tree_order;
}

TEST(Emulation, LaunchFromInsideAKernelIsRefused) {
  // This is a static local so the member function of the local struct can reach it without a
  // capture.
  static EmuStatus inner = EmuStatus::success;
  struct Nested {
    static __global__ void k(int) { inner = emu_launch(k_noop, dim3(1), dim3(1), 0, nullptr); }
  };
  ASSERT_EQ(emu_launch(Nested::k, dim3(1), dim3(1), 0, 0), EmuStatus::success);
  EXPECT_EQ(inner, EmuStatus::nested_launch);
}

}  // namespace
