#include "gpu/probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace q {
namespace {

// Captures what run_probe writes to its error stream.
std::string capture(const DeviceApi& api, std::optional<DeviceInfo>* out) {
  std::FILE* f = std::tmpfile();
  *out = run_probe(api, f);
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

int zero() { return 0; }
int one() { return 1; }
int init_ok(int) { return 0; }
int init_fail(int) { return 1; }
std::string bad_name() { return std::string("RTX\xff", 4); }
uint64_t total() { return 8ull << 30 | 123; }

TEST(Probe, ReportsEachOutcomeWithItsLine) {
  std::optional<DeviceInfo> info;
  DeviceApi none{zero, init_fail, bad_name, total, total};
  EXPECT_EQ(capture(none, &info), "  [gpu] No CUDA devices found\n");
  EXPECT_FALSE(info);

  DeviceApi failing{one, init_fail, bad_name, total, total};
  EXPECT_EQ(capture(failing, &info), "  [gpu] Failed to init CUDA device\n");
  EXPECT_FALSE(info);

  DeviceApi ok{one, init_ok, bad_name, total, total};
  EXPECT_EQ(capture(ok, &info), "  [gpu] INIT OK: RTX\xEF\xBF\xBD (8192 MB)\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "RTX\xEF\xBF\xBD");
  EXPECT_EQ(info->total_memory, total());
}

TEST(Probe, WithoutCudaFindsNoDeviceAndPrintsOnce) {
  testing::internal::CaptureStderr();
  const auto& first = probe_device();
  const auto& second = probe_device();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "  [gpu] No CUDA devices found\n");
  EXPECT_FALSE(first);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(device_free_memory(), 0u);
}

}  // namespace
}  // namespace q
