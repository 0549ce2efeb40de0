// Device buffers on the emulated device: exact-size reuse and the pool's
// limits, the size guards and their messages, and synchronisation failures
// that must stop the program before any host value is written.
#include "gpu/device_buffer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gpu/kernels/host.h"
#include "gpu/kernels/host_emulated.h"

namespace q {
namespace {

// Skips when the emulated device is missing, switches to it and remembers the previous choice.
// Injected errors are cleared before and after each test so that a failure set up by one test
// cannot reach the next.
class Buffers : public testing::Test {
 protected:
  void SetUp() override {
    if (!emulated::available()) GTEST_SKIP() << "no emulated device on this system";
    was_emulated_ = emulated_device_in_use();
    use_emulated_device();
    emulated::clear_errors();
  }
  void TearDown() override {
    emulated::clear_errors();
    use_emulated_device(was_emulated_);
  }
  bool was_emulated_ = false;
  // Allocation and free counts of the emulated device. A test reads them before and after a step
  // to see whether the pool reached the device.
  static uint64_t allocs() { return emulated::counters().allocs; }
  static uint64_t frees() { return emulated::counters().frees; }
};

// A buffer of n elements from the process-wide pool. The guard cases pass these temporaries
// straight into the wrapped calls.
DeviceBuffer make(uint64_t n) {
  std::optional<DeviceBuffer> b = DeviceBuffer::alloc(n);
  if (!b) ADD_FAILURE() << "no device buffer of " << n;
  return std::move(*b);
}

TEST_F(Buffers, PoolReusesOnlyAnExactSize) {
  // A local pool, so regions held in the process-wide pool do not affect the counts.
  BufferPool pool;
  float* first = nullptr;
  {
    std::optional<DeviceBuffer> b = pool.take(10);
    ASSERT_TRUE(b);
    first = b->ptr();
  }
  // Leaving the block dropped the buffer, whose region went back to this pool.
  EXPECT_EQ(pool.entries(), 1u);
  uint64_t before = allocs();
  std::optional<DeviceBuffer> same = pool.take(10);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ptr(), first);
  EXPECT_EQ(allocs(), before);
  EXPECT_EQ(pool.entries(), 0u);
  // No pooled region has length 11, so this needs one fresh allocation.
  std::optional<DeviceBuffer> other = pool.take(11);
  ASSERT_TRUE(other);
  EXPECT_EQ(allocs(), before + 1);
  // A moved-from buffer gives nothing back; its new owner gives the region back once.
  DeviceBuffer moved = std::move(*other);
  // Resetting the optional destroys the empty moved-from buffer; moved still holds the region, so
  // the pool stays empty.
  other.reset();
  EXPECT_EQ(pool.entries(), 0u);
}

TEST_F(Buffers, PoolKeepsAtMostSixtyFourEntries) {
  BufferPool pool;
  std::vector<DeviceBuffer> held;
  // All 64 regions are held at once, so each is a fresh allocation and all come back together at
  // clear.
  for (int i = 0; i < 64; ++i) held.push_back(std::move(*pool.take(3)));
  uint64_t freed = frees();
  held.clear();
  EXPECT_EQ(pool.entries(), 64u);
  EXPECT_EQ(frees(), freed);
  { std::optional<DeviceBuffer> extra = pool.take(5); }  // the 65th release
  EXPECT_EQ(pool.entries(), 64u);
  EXPECT_EQ(frees(), freed + 1);
}

TEST_F(Buffers, PoolKeepsAtMostTheFloatLimit) {
  BufferPool pool;
  {
    // A single region of exactly kMaxFloats is kept, since 0 + kMaxFloats does not exceed the
    // limit.
    std::optional<DeviceBuffer> big = pool.take(BufferPool::kMaxFloats);
    ASSERT_TRUE(big);
  }
  EXPECT_EQ(pool.entries(), 1u);
  EXPECT_EQ(pool.pooled_floats(), BufferPool::kMaxFloats);
  uint64_t freed = frees();
  { std::optional<DeviceBuffer> one = pool.take(1); }
  EXPECT_EQ(frees(), freed + 1);
  EXPECT_EQ(pool.entries(), 1u);
}

TEST_F(Buffers, GuardedOperationsRunWithinTheirSizes) {
  DeviceBuffer a = make(6), b = make(8);
  a.upload(std::vector<float>{1, 2, 3, 4, 5, 6});
  b.upload(std::vector<float>{10, 20, 30, 40, 50, 60, 70, 80});
  gpu_add_prefix(a, b, 6);
  std::vector<float> out(6);
  download_synced(a, out);
  EXPECT_EQ(out, (std::vector<float>{11, 22, 33, 44, 55, 66}));

  DeviceBuffer ids = make(3), emb = make(2 * 4), got = make(3 * 4);
  ids.upload(std::vector<int32_t>{1, 2, -1});
  emb.upload(std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7});
  // The emb rows are [0 1 2 3] and [4 5 6 7]: id 1 picks the second row, doubled to 8 10 12 14,
  // and the ids 2 and -1, outside a vocabulary of 2, give rows of zeros.
  gpu_gather(got, emb, ids, 3, 4, 2, 2.0);
  std::vector<float> rows(12);
  download_synced(got, rows);
  EXPECT_EQ(rows, (std::vector<float>{8, 10, 12, 14, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Buffers, SizeGuardsStopWithTheirMessages) {
  struct Case {
    const char* message;
    std::function<void()> run;
  };
  // Each message is a regular expression matched against the dying program's output, so
  // parentheses and brackets are escaped.
  const Case cases[] = {
      {"gpu_add: length mismatch \\(6 vs 8\\)", [] { gpu_add(make(6), make(8)); }},
      {"gpu_add_prefix: n=7 exceeds a=6 b=8", [] { gpu_add_prefix(make(6), make(8), 7); }},
      {"gpu_axpy: length mismatch \\(8 vs 6\\)", [] { gpu_axpy(make(8), make(6), 0.1); }},
      {"gpu_d2d_copy: n=9 exceeds dst=8 src=10", [] { gpu_d2d_copy(make(8), make(10), 9); }},
      {"GPU upload: data=9 > buf=8", [] { make(8).upload(std::vector<float>(9)); }},
      {"GPU upload: ids=9 > buf=8", [] { make(8).upload(std::vector<int32_t>(9)); }},
      {"GPU download: out=9 > buf=8",
       [] {
         std::vector<float> out(9);
         make(8).download(out);
       }},
      {"gpu_matmul: A\\[m=2,n=3\\] B\\[n=3,p=4\\] but buffers are 5 and 12",
       [] { gpu_matmul(make(8), make(5), make(12), 2, 3, 4); }},
      {"gpu_matmul_t1: A\\[m=2,n=3\\] B\\[m=2,p=4\\] but buffers are 6 and 7",
       [] { gpu_matmul_t1(make(12), make(6), make(7), 3, 2, 4); }},
      {"gpu_matmul_t2: A\\[m=2,p=4\\] B\\[n=3,p=4\\] but buffers are 8 and 11",
       [] { gpu_matmul_nt(make(6), make(8), make(11), 2, 4, 3); }},
      {"gpu_gather: out too small 5 < 2x3", [] { gpu_gather(make(5), make(12), make(2), 2, 3, 4, 1.0); }},
      {"gpu_gather: emb too small 11 < vocab4x3", [] { gpu_gather(make(6), make(11), make(2), 2, 3, 4, 1.0); }},
      {"gpu_scatter_add: out_grad too small 5 < 2x3",
       [] { gpu_scatter_add(make(12), make(2), make(5), 2, 3, 4, 1.0); }},
      {"gpu_scatter_add: emb_grad too small 11 < vocab4x3",
       [] { gpu_scatter_add(make(11), make(2), make(6), 2, 3, 4, 1.0); }},
      {"gpu_cross_entropy_forward: d_logits too small 7 < 2x4",
       [] { gpu_cross_entropy_forward(make(7), make(2), make(8), make(2), make(2), 2, 4); }},
      {"gpu_cross_entropy_forward: row_scale too short 1",
       [] { gpu_cross_entropy_forward(make(8), make(2), make(8), make(2), make(1), 2, 4); }},
  };
  // The threadsafe style runs each death check in a freshly started child instead of a fork of the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) EXPECT_DEATH(c.run(), c.message) << c.message;
}

// Global so that the signal handler, which captures nothing, can read it.
std::vector<float> g_weights;

// Downloads into g_weights through a wait that fails, printing the weights
// when the program stops.
void download_weights_through_failed_sync() {
  DeviceBuffer w = make(3);
  w.upload(std::vector<float>{1, 2, 3});
  g_weights = {7, 7, 7};
  // The handler prints g_weights and exits with code 3, so the parent sees the host values as they
  // were when the program stopped.
  std::signal(SIGABRT, [](int) {
    std::fprintf(stderr, "weights %g %g %g\n", g_weights[0], g_weights[1], g_weights[2]);
    std::_Exit(3);
  });
  // The next wait reports failure, so download_synced stops after the download into staging and
  // before the copy into g_weights.
  emulated::fail_next_sync();
  download_synced(w, g_weights);
}

TEST_F(Buffers, FailedSyncStopsBeforeTheHostIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 700 is the error code that the emulated failed wait reports.
  const char* message = "\\[FATAL\\] CUDA sync error 700 \xE2\x80\x94 aborting to prevent weight/checkpoint corruption";
  EXPECT_DEATH(
      {
        emulated::fail_next_sync();
        sync_or_abort();
      },
      message);
  // The child reports the weights as the program stops: unchanged, since the
  // download only lands after a successful wait. (\s, not .*, spans the line
  // break: it means the same in the regular expressions of every system.)
  EXPECT_EXIT(download_weights_through_failed_sync(), testing::ExitedWithCode(3),
              std::string(message) + "\\s+weights 7 7 7");
}

}  // namespace
}  // namespace q
