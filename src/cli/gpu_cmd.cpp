// The gpu command: the CUDA device, its memory, the model files and a short self-test.
#include <fmt/format.h>

#include <algorithm>

#include "cli/probed_device.h"
#include "cli/gpu_status.h"
#include "cli/handlers.h"
#include "store/model_store.h"
#include "ui/screen.h"
#include "ui/size_text.h"

namespace q {

bool wants_selftest(std::span<const std::string> args) {
  // An empty argument list also counts as asking, so the bare command runs the self-test; a
  // non-empty list needs the flag itself.
  return args.empty() || std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--selftest"; });
}

void print_gpu_status(const std::optional<DeviceInfo>& device, uint64_t free_bytes, std::string_view models_dir,
                      SelftestResult (*selftest)()) {
  // Without a device, only the warning is printed: no rows, no self-test and no hint.
  if (!device) {
    print_out(fmt::format("  {} 无可用 CUDA 设备，训练将回退 CPU\n", yellow("警告")));
    return;
  }
  auto row = [](std::string_view k, std::string_view v) { print_out(kv_line(k, v) + "\n"); };
  row("设备", device->name);
  // Shifting by 20 gives whole mebibytes, rounded down; e.g. a total of 24 << 30 bytes prints as
  // 24576.
  row("显存", fmt::format("{} MB 可用 / {} MB 总计", free_bytes >> 20, device->total_memory >> 20));
  const auto files = list_models(models_dir);
  // The model-file row is left out when list_models finds nothing.
  if (!files.empty()) {
    uint64_t bytes = 0;
    for (const auto& f : files) bytes += f.size;
    row("模型文件", fmt::format("{} 个 / {}", files.size(), size_text(bytes)));
  }
  // A null selftest skips both the run and its row.
  if (selftest) {
    const SelftestResult r = selftest();
    row("自检", r.ok ? fmt::format("{} 次 {}×{} 矩阵乘 {:.1f} ms（{:.0f} GFLOPS）· {}", kSelftestRuns, kSelftestSize,
                                   kSelftestSize, r.ms, r.gflops, green("内核确实跑了"))
                    : red("内核未能执行——显卡或驱动异常"));
  }
  print_out(fmt::format(
      "\n  {} 任务管理器默认那栏“利用率”是 {} 引擎，消费级驱动把 CUDA 计算记在它上面；\n"
      "        “Compute”通常是 0%。想确认程序有没有用显卡，看“专用 GPU 内存”更直观：\n"
      "        训练 d32 小模型常驻约 70 MB，d256 会到几百 MB。\n",
      dim("提示："), cyan("3D")));
}

int gpu_command(CommandArgs args) {
  section_heading("CUDA 设备");
  const auto& device = probed_device();
  // Free memory is queried only when a device was found; otherwise 0 is passed, and
  // print_gpu_status returns before using it.
  print_gpu_status(device, device ? device_free_memory() : 0, "models", wants_selftest(args) ? gpu_selftest : nullptr);
  return 0;
}

}  // namespace q
