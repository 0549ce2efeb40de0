/*
 * Holds the device policy's functions. choose_device builds a GPU trainer that steps with the
 * given optimiser and keeps it only when its first evaluation clears the caller's floor.
 * no_device_note and gpu_only_refusal then turn the outcome, a CpuReason, into a run's note or its
 * --gpu-only error.
 */
#include "backend/device_choice.h"

#include <fmt/format.h>

#include <cmath>

namespace q {

DeviceChoice choose_device(const Model& model, std::span<const Window> windows, size_t max_len, bool use_gpu,
                           float min_first_loss, const GpuAccess& gpu, OptimizerKind optim) {
  DeviceChoice c;
  if (!use_gpu) return c;
  if (!gpu.device_name) {
    c.reason = CpuReason::NoDevice;
    return c;
  }
  c.device_name = *gpu.device_name;
  c.total_memory = gpu.total_memory;
  auto read_free = [&] { return gpu.free_memory ? gpu.free_memory() : 0; };
  // Starts as an error so that a GpuAccess without a create callback ends in NoTrainer, the same
  // way a refused model does.
  Result<std::unique_ptr<StepBackend>> trainer = err("no GPU trainer");
  if (gpu.create) trainer = gpu.create(model, max_len, optim);
  if (!trainer) {
    c.reason = CpuReason::NoTrainer;
    c.free_memory = read_free();
    return c;
  }
  c.first_loss = (*trainer)->evaluate(windows);
  c.free_memory = read_free();
  if (!(std::isfinite(c.first_loss) && c.first_loss > min_first_loss)) {
    c.reason = CpuReason::BadLoss;
    return c;
  }
  c.reason = CpuReason::None;
  c.gpu = std::move(*trainer);
  return c;
}

std::string no_device_note(std::string_view run_verb) {
  return fmt::format("没有可用的 CUDA 设备，本次在 CPU 上{}（`quorridge gpu` 可查看设备）", run_verb);
}

std::optional<std::string> gpu_only_refusal(const DeviceChoice& choice,
                                            const std::function<std::string(float)>& unusable_loss) {
  // NotRequested shares the no-device text; only BadLoss is worded by the caller, which is handed
  // the first loss.
  switch (choice.reason) {
    case CpuReason::None:
      return std::nullopt;
    case CpuReason::NotRequested:
    case CpuReason::NoDevice:
      return kGpuOnlyNoDevice;
    case CpuReason::NoTrainer:
      return kGpuOnlyNoTrainer;
    case CpuReason::BadLoss:
      return unusable_loss(choice.first_loss);
  }
  return std::nullopt;
}

}  // namespace q
