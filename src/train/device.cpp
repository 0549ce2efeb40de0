/*
 * Picks the backend for a run in a fixed order: the flags, a device probe, building a GPU trainer,
 * then one validation pass on it. At each failed stage it returns an error under --gpu-only, or
 * else prints a note and hands back the CPU engine with the model as built.
 */
#include <fmt/format.h>

#include <cmath>

#include "core/text.h"
#include "gpu/probe.h"
#include "train/backend.h"
#include "ui/screen.h"

namespace q {

namespace {

constexpr const char* kNoDevice = "--gpu-only was requested but no CUDA device is available";

void note(std::string_view text) { print_err(fmt::format(fmt::runtime(text), yellow("注意"))); }

}  // namespace

Result<DeviceChoice> choose_device(const TrainArgs& args, Model model, const Corpus& corpus) {
  // The model is moved only when this lambda runs, and the GPU trainer is built from a const
  // reference, so every fallback still owns the original weights.
  auto cpu = [&model] { return DeviceChoice{std::make_unique<CpuBackend>(std::move(model)), "CPU"}; };
  if (!args.use_gpu) {
    if (args.gpu_only) return err(kNoDevice);
    return cpu();
  }
  const auto& device = probe_device();
  if (!device) {
    if (args.gpu_only) return err(kNoDevice);
    note("{} 没有可用的 CUDA 设备，本次在 CPU 上训练（`quorridge gpu` 可查看设备）\n");
    return cpu();
  }
  const uint64_t total_mb = device->total_memory >> 20;
  auto gpu = create_gpu_backend(model, corpus.window_len);
  if (!gpu) {
    if (args.gpu_only) return err("--gpu-only was requested but no GPU trainer could be created");
    print_err(fmt::format(
        "{} 无法创建 GPU 训练器（显存 {} MB 可用 / {} MB），本次改用 CPU；常见原因是显存不足或头维度超过内核上限（dk > "
        "2048），`quorridge gpu` 可查看设备与自检\n",
        yellow("注意"), device_free_memory() >> 20, total_mb));
    return cpu();
  }
  const float loss = (*gpu)->evaluate(corpus.val);
  // Written negated so that NaN, infinity and a zero or negative loss all count as unusable.
  if (!(std::isfinite(loss) && loss > 0.0f)) {
    if (args.gpu_only) return err(fmt::format("--gpu-only: GPU evaluation produced an unusable loss ({})", f32_display(loss)));
    print_err(fmt::format("{} GPU 评估数值异常（{}），本次改用 CPU（`quorridge gpu` 可自检设备）\n", yellow("注意"), f32_display(loss)));
    return cpu();
  }
  return DeviceChoice{std::move(*gpu),
                      fmt::format("GPU · {}（显存 {} MB 可用 / {} MB）", device->name, device_free_memory() >> 20, total_mb)};
}

}  // namespace q
