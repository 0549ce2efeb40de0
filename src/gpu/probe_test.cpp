/*
 * Checks run_probe against fake device layers assembled from the small functions below, one layer
 * per outcome, then checks probe_device against the layer this test binary links, which must
 * report no device.
 */
#include "gpu/probe.h"

#include <gtest/gtest.h>

#include <string>

namespace q {
namespace {

int zero() { return 0; }
int one() { return 1; }
int init_ok(int) { return 0; }
int init_fail(int) { return 1; }
// The trailing byte is invalid UTF-8, so the probe must replace it with U+FFFD, the three bytes EF
// BF BD expected below.
std::string bad_name() { return std::string("RTX\xff", 4); }
// 8 GiB plus 123 bytes: shifting right by 20 gives 8192 MB, so the odd bytes must vanish from the
// line.
uint64_t total() { return 8ull << 30 | 123; }

TEST(Probe, ReportsEachOutcomeWithItsLine) {
  ProbeResult none = run_probe(DeviceApi{zero, init_fail, bad_name, total, total});
  EXPECT_EQ(none.line, "  [gpu] No CUDA devices found\n");
  EXPECT_FALSE(none.device);

  ProbeResult failing = run_probe(DeviceApi{one, init_fail, bad_name, total, total});
  EXPECT_EQ(failing.line, "  [gpu] Failed to init CUDA device\n");
  EXPECT_FALSE(failing.device);

  ProbeResult ok = run_probe(DeviceApi{one, init_ok, bad_name, total, total});
  EXPECT_EQ(ok.line, "  [gpu] INIT OK: RTX\xEF\xBF\xBD (8192 MB)\n");
  ASSERT_TRUE(ok.device);
  EXPECT_EQ(ok.device->name, "RTX\xEF\xBF\xBD");
  EXPECT_EQ(ok.device->total_memory, total());
}

TEST(Probe, WithoutCudaFindsNoDeviceOnceAndPrintsNothing) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const ProbeResult& first = probe_device();
  const ProbeResult& second = probe_device();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(first.line, "  [gpu] No CUDA devices found\n");
  EXPECT_FALSE(first.device);
  // Equal addresses show the second call returned the stored result rather than probing again.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(device_free_memory(), 0u);
}

}  // namespace
}  // namespace q
