// The host layer on the emulated device: launch checks and their messages,
// the rotary operation's refusals and frequency table, launch geometry,
// deferred downloads, and the capability rule of dev_init.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu/kernels/host.h"
#include "gpu/kernels/host_emulated.h"
#include "gpu/kernels/host_ops.h"
#include "gpu/kernels/launch_rules.h"

namespace q {
namespace {

class Host : public testing::Test {
 protected:
  void SetUp() override {
    use_emulated_device();
    emulated::clear_errors();
  }
  void TearDown() override {
    for (float* p : owned_) dev_free(p);
    emulated::clear_errors();
    use_emulated_device(false);
  }
  // A device region holding these values.
  float* device(const std::vector<float>& v) {
    float* p = dev_alloc(v.size());
    EXPECT_NE(p, nullptr);
    owned_.push_back(p);
    EXPECT_EQ(dev_upload(p, v.data(), v.size()), 0);
    return p;
  }
  std::vector<float> host(const float* p, size_t n) {
    std::vector<float> v(n, -7.0f);
    EXPECT_EQ(dev_download(v.data(), p, n), 0);
    EXPECT_EQ(dev_sync(), 0);
    return v;
  }

 private:
  std::vector<float*> owned_;
};

std::string capability_message(int major, int minor) {
  return "[CUDA] compute capability " + std::to_string(major) + "." + std::to_string(minor) +
         " is below the 7.5 this build was compiled for (SASS for 7.5/8.0/8.6, PTX for 8.6) \xE2\x80\x94 using the "
         "CPU instead\n";
}

TEST(Capability, BelowSevenFiveIsRefusedWithItsMessage) {
  struct Case {
    int major, minor, result;
  } cases[] = {{7, 0, -4}, {6, 1, -4}, {7, 5, 0}, {8, 9, 0}, {9, 0, 0}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(launch_rules::check_capability(c.major, c.minor), c.result) << c.major << "." << c.minor;
    std::string err = testing::internal::GetCapturedStderr();
    if (c.result == 0) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, capability_message(c.major, c.minor));
    }
  }
}

TEST_F(Host, DevInitRefusesAnOldDeviceAndAcceptsASupportedOne) {
  emulated::set_capability(7, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dev_init(0), -4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), capability_message(7, 0));
  emulated::set_capability(8, 6);
  EXPECT_EQ(dev_init(0), 0);
  EXPECT_EQ(dev_count(), 1);
  EXPECT_EQ(std::string(dev_name()), "Quorridge emulated GPU (CPU)");
}

TEST_F(Host, RefusedLaunchIsPrintedWithItsLabelAndStaysPendingUntilSync) {
  float* x = device({1, 2, 3});
  testing::internal::CaptureStderr();
  launch_zero(x, 0);  // zero blocks: the configuration is refused
  launch_scale(x, 2.0, 3);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[CUDA_KERNEL_ERR] zero: invalid configuration argument\n"
            "[CUDA_KERNEL_ERR] scale: invalid configuration argument\n");
  std::vector<float> out(3, -1.0f);
  ASSERT_EQ(dev_download(out.data(), x, 3), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dev_sync(), 9);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[CUDA_SYNC_ERR] invalid configuration argument\n");
  // A failed wait hands nothing to the host.
  EXPECT_EQ(out, std::vector<float>(3, -1.0f));
}

TEST_F(Host, FailedSyncNeverWritesTheDownloadDestination) {
  float* w = device({0.5f, 0.25f});
  std::vector<float> weights = {9, 9};
  ASSERT_EQ(dev_download(weights.data(), w, 2), 0);
  emulated::fail_next_sync();
  testing::internal::CaptureStderr();
  EXPECT_EQ(dev_sync(), emulated::kIllegalAddress);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[CUDA_SYNC_ERR] an illegal memory access was encountered\n");
  EXPECT_EQ(weights, (std::vector<float>{9, 9}));
  // The values a download captured are those at its place in the stream.
  ASSERT_EQ(dev_download(weights.data(), w, 2), 0);
  launch_zero(w, 2);
  EXPECT_EQ(weights, (std::vector<float>{9, 9}));
  EXPECT_EQ(dev_sync(), 0);
  EXPECT_EQ(weights, (std::vector<float>{0.5f, 0.25f}));
}

// The expected figures are worked out by hand from the launch shapes, not read
// back from the code: a product covers its m × n output with 64 × 64 tiles of
// 16 × 16 threads (n = 129 → 3 columns of tiles, m = 65 → 2 rows); softmax runs
// one block of 256 threads per row with two floats of shared memory per thread
// (256 × 2 × 4 = 2048 bytes); an element-wise add runs blocks of 256 over its
// 257 elements (2 blocks).
TEST_F(Host, LaunchesUseTheirFixedGeometry) {
  std::vector<float> v(70 * 300, 1.0f);
  float* a = device(v);
  float* b = device(v);
  float* c = device(v);
  launch_matmul(c, a, b, 65, 17, 129);
  emulated::Geometry g = emulated::last_launch("matmul");
  EXPECT_EQ((std::vector<unsigned>{g.grid_x, g.grid_y, g.block_x, g.block_y}), (std::vector<unsigned>{3, 2, 16, 16}));
  launch_softmax(a, 5, 300);
  g = emulated::last_launch("softmax");
  EXPECT_EQ((std::vector<uint64_t>{g.grid_x, g.block_x, g.shared}), (std::vector<uint64_t>{5, 256, 2048}));
  launch_add(a, b, 257);
  g = emulated::last_launch("add");
  EXPECT_EQ((std::vector<unsigned>{g.grid_x, g.block_x}), (std::vector<unsigned>{2, 256}));
  EXPECT_EQ(dev_sync(), 0);
}

TEST_F(Host, SumOfSquaresRunsInOneBlockAndAccumulates) {
  std::vector<float> v(5000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 7) - 3.0f;
  float* x = device(v);
  float* acc = device({10.0f});
  launch_sum_sq_acc(acc, x, static_cast<int>(v.size()));
  emulated::Geometry g = emulated::last_launch("sum_sq_acc");
  EXPECT_EQ(g.grid_x, 1u);
  EXPECT_EQ(g.block_x, 256u);
  double want = 10.0;
  for (float f : v) want += static_cast<double>(f) * f;
  EXPECT_FLOAT_EQ(host(acc, 1)[0], static_cast<float>(want));
}

// The rotation of element pairs (i, i + half) of every head by pos · freq[i].
std::vector<float> rope_reference(std::vector<float> x, int rows, int seq_len, int heads, int head_dim) {
  int half = head_dim / 2;
  for (int r = 0; r < rows; ++r) {
    int pos = seq_len >= 1 ? r % seq_len : r;
    for (int h = 0; h < heads; ++h)
      for (int i = 0; i < half; ++i) {
        double freq = static_cast<float>(std::pow(10000.0, -2.0 * i / head_dim));
        double th = pos * freq;
        size_t ia = static_cast<size_t>(r) * heads * head_dim + h * head_dim + i, ib = ia + half;
        double a = x[ia], b = x[ib];
        x[ia] = static_cast<float>(std::cos(th) * a - std::sin(th) * b);
        x[ib] = static_cast<float>(std::sin(th) * a + std::cos(th) * b);
      }
  }
  return x;
}

TEST_F(Host, RopeWithManyHeadsCapsTheBlockAndRotatesEveryPair) {
  const int rows = 3, heads = 70, hd = 64;
  std::vector<float> v(rows * heads * hd);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 37) % 101) / 50.0f - 1.0f;
  float* x = device(v);
  launch_rope_heads(x, rows, rows, heads * hd, heads, hd, 0);
  emulated::Geometry g = emulated::last_launch("rope_heads");
  EXPECT_EQ(g.grid_x, 3u);
  EXPECT_EQ(g.block_x, 1024u);
  std::vector<float> got = host(x, v.size());
  std::vector<float> want = rope_reference(v, rows, rows, heads, hd);
  int wrong = 0;
  for (size_t i = 0; i < v.size(); ++i) wrong += std::fabs(got[i] - want[i]) > 1e-6f;
  EXPECT_EQ(wrong, 0);
  // Every pair of the last head of the last row moved (position 2).
  for (int i = 0; i < hd / 2; ++i) EXPECT_NE(got[v.size() - hd + i], v[v.size() - hd + i]) << i;
}

TEST_F(Host, RopeUploadsItsTableOnlyWhenTheHeadSizeChanges) {
  float* x = device(std::vector<float>(4 * 12, 0.5f));
  auto uploads = [] { return emulated::counters().uploads; };
  launch_rope_heads(x, 4, 4, 12, 1, 12, 0);
  uint64_t before = uploads();
  launch_rope_heads(x, 4, 4, 12, 1, 12, 1);
  launch_rope_heads(x, 4, 4, 12, 1, 12, 0);
  EXPECT_EQ(uploads(), before);
  for (int hd : {6, 12, 6, 12}) launch_rope_heads(x, 4, 4, 12, 12 / hd, hd, 0);
  EXPECT_EQ(uploads(), before + 4);
  EXPECT_EQ(dev_sync(), 0);
}

// The report count is process-wide, so all refusals are in this one test.
TEST_F(Host, RopeRefusesHugeHeadsFourTimesThenStaysSilent) {
  float* x = device(std::vector<float>(8, 1.0f));
  uint64_t launches = emulated::last_launch("rope_heads").count;
  testing::internal::CaptureStderr();
  launch_rope_heads(x, 8, 8, 1, 1, 1, 0);  // half 0: nothing, silently
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(host(x, 8), std::vector<float>(8, 1.0f));

  testing::internal::CaptureStderr();
  launch_rope_heads(x, 1, 1, 4100, 1, 4100, 0);
  launch_rope_heads(x, 1, 1, 4100, 1, 4100, 1);
  launch_rope_heads(x, 1, 1, 4100, 1, 4100, 0);
  launch_rope_heads(x, 1, 1, 4100, 1, 4100, 0);
  launch_rope_heads(x, 1, 1, 4100, 1, 4100, 1);
  launch_rope_heads(x, 1, 1, 4100, 1, 4100, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[CUDA_KERNEL_ERR] rope: cannot rotate dk=4100 (needs 1..2048)\n"
            "[CUDA_KERNEL_ERR] rope: cannot invert dk=4100 (needs 1..2048)\n"
            "[CUDA_KERNEL_ERR] rope: cannot rotate dk=4100 (needs 1..2048)\n"
            "[CUDA_KERNEL_ERR] rope: cannot rotate dk=4100 (needs 1..2048)\n");
  EXPECT_EQ(emulated::last_launch("rope_heads").count, launches);
  EXPECT_EQ(dev_sync(), 0);
}

TEST_F(Host, EmulatedMemoryIsBoundedAndAccounted) {
  EXPECT_EQ(dev_mem_total(), emulated::kTotalMemory);
  uint64_t free_before = dev_mem_free();
  float* p = dev_alloc(1000);  // rounded up to 4096 bytes
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(dev_mem_free(), free_before - 4096);
  EXPECT_TRUE(std::isnan(host(p, 1000)[999]));  // fresh memory is not zeroed
  EXPECT_EQ(dev_free(p), 0);
  EXPECT_NE(dev_free(p), 0);
  EXPECT_EQ(dev_mem_free(), free_before);
  EXPECT_EQ(dev_alloc(emulated::kTotalMemory), nullptr);
  EXPECT_EQ(dev_alloc(0), nullptr);
  std::vector<float> src(4, 1.0f);
  float* q = device({0, 0});
  EXPECT_NE(dev_upload(q, src.data(), 4), 0);  // past the end of the region
}

TEST(NoDevice, CudaLayerWithoutADeviceReportsNothing) {
  EXPECT_EQ(cuda_host_ops.dev_count(), 0);
  EXPECT_EQ(cuda_host_ops.dev_mem_free(), 0u);
  EXPECT_EQ(cuda_host_ops.dev_mem_total(), 0u);
}

}  // namespace
}  // namespace q
