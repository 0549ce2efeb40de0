// The gpu screen for each outcome of the probe, driven through a scripted
// device layer: what the probe reports on standard error and what the screen
// shows for it.
#include "cli/gpu_status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ui/screen.h"

namespace q {
namespace {

// These stubs fill the DeviceApi slots for device count, init, name and total memory, so run_probe
// can be walked down each branch without hardware.
int none() { return 0; }
int one() { return 1; }
int init_ok(int) { return 0; }
int init_fails(int) { return -1; }
// The host layer prints its capability message itself and returns -4.
int init_too_old(int) {
  std::fputs("[CUDA] compute capability 7.0 is below the 7.5 this build was compiled for\n", stderr);
  return -4;
}
std::string good_name() { return "RTX 4090"; }
// The length is given explicitly so the string holds exactly these bytes.
std::string bad_name() { return std::string("RTX\xff 4090", 9); }
uint64_t total() { return 24ull << 30; }

// The expected row shows 12.34 ms as 12.3 under {:.1f} and 1740.4 GFLOPS as 1740 under {:.0f}.
SelftestResult ran() { return {true, 12.34, 1740.4}; }
// A value-initialised result is not ok, so it selects the failure row.
SelftestResult failed() { return {}; }

const char* const kHint =
    "\n  提示： 任务管理器默认那栏“利用率”是 3D 引擎，消费级驱动把 CUDA 计算记在它上面；\n"
    "        “Compute”通常是 0%。想确认程序有没有用显卡，看“专用 GPU 内存”更直观：\n"
    "        训练 d32 小模型常驻约 70 MB，d256 会到几百 MB。\n";

TEST(GpuStatus, ShowsEachProbeOutcome) {
  // None of the expected screens carry escape sequences, so terminal styling is switched off
  // before anything is printed.
  set_terminal_flags(false, false);
  const std::string no_device = "  警告 无可用 CUDA 设备，训练将回退 CPU\n";
  // The 300 MB matches the 300ull << 20 free bytes passed below, and 24576 MB is total() shifted
  // right by 20.
  const std::string rows = "  设备       RTX 4090\n  显存       300 MB 可用 / 24576 MB 总计\n";
  // Every failing probe expects the same no-device screen even though it is given ran, which shows
  // the self-test is not called without a device.
  struct Case {
    const char* name;
    DeviceApi api;
    SelftestResult (*selftest)();
    std::string probe_err;  // printed while probing
    std::string line;       // the probe's line
    std::string screen;
  } cases[] = {
      {"no device", {none, init_ok, good_name, total, total}, ran, "", "  [gpu] No CUDA devices found\n", no_device},
      {"init fails", {one, init_fails, good_name, total, total}, ran, "", "  [gpu] Failed to init CUDA device\n",
       no_device},
      {"capability 7.0", {one, init_too_old, good_name, total, total}, ran,
       "[CUDA] compute capability 7.0 is below the 7.5 this build was compiled for\n",
       "  [gpu] Failed to init CUDA device\n", no_device},
      {"invalid UTF-8 name", {one, init_ok, bad_name, total, total}, nullptr, "",
       "  [gpu] INIT OK: RTX\xEF\xBF\xBD 4090 (24576 MB)\n",
       "  设备       RTX\xEF\xBF\xBD 4090\n  显存       300 MB 可用 / 24576 MB 总计\n" + std::string(kHint)},
      {"usable, self-test ran", {one, init_ok, good_name, total, total}, ran, "",
       "  [gpu] INIT OK: RTX 4090 (24576 MB)\n",
       rows + "  自检       10 次 1024×1024 矩阵乘 12.3 ms（1740 GFLOPS）· 内核确实跑了\n" + kHint},
      {"usable, self-test failed", {one, init_ok, good_name, total, total}, failed, "",
       "  [gpu] INIT OK: RTX 4090 (24576 MB)\n", rows + "  自检       内核未能执行——显卡或驱动异常\n" + kHint},
      {"usable, no self-test asked", {one, init_ok, good_name, total, total}, nullptr, "",
       "  [gpu] INIT OK: RTX 4090 (24576 MB)\n", rows + kHint},
  };
  // stderr is captured around run_probe alone and stdout around print_gpu_status alone, so the
  // probe's messages and the screen are checked separately.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const ProbeResult probe = run_probe(c.api);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.probe_err);
    EXPECT_EQ(probe.line, c.line);
    testing::internal::CaptureStdout();
    // The folder does not exist, so no expected screen contains a model-file row.
    print_gpu_status(probe.device, 300ull << 20, "no-such-models-folder", c.selftest);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.screen);
  }
}

TEST(GpuStatus, SelftestRunsWithoutArgumentsOrWhenAsked) {
  EXPECT_TRUE(wants_selftest({}));
  EXPECT_TRUE(wants_selftest(std::vector<std::string>{"--selftest"}));
  EXPECT_TRUE(wants_selftest(std::vector<std::string>{"--other", "--selftest"}));
  EXPECT_FALSE(wants_selftest(std::vector<std::string>{"--other"}));
}

}  // namespace
}  // namespace q
