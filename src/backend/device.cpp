/*
 * Decides where one model trains. It returns early when the GPU is not wanted or absent. Otherwise
 * it builds a GPU trainer through gpu.create, evaluates the windows once, and keeps the trainer
 * only when that loss clears the caller's floor.
 */
#include "backend/device.h"

#include <cmath>

namespace q {

DeviceChoice choose_device(const Model& model, std::span<const Window> windows, size_t max_len, bool use_gpu,
                           float min_first_loss, const GpuAccess& gpu) {
  DeviceChoice c;
  if (!use_gpu) return c;
  if (!gpu.device_name) {
    c.reason = CpuReason::NoDevice;
    return c;
  }
  c.device_name = *gpu.device_name;
  c.total_memory = gpu.total_memory;
  auto read_free = [&] { return gpu.free_memory ? gpu.free_memory() : 0; };
  Result<std::unique_ptr<StepBackend>> trainer = err("no GPU trainer");
  if (gpu.create) trainer = gpu.create(model, max_len);
  if (!trainer) {
    c.reason = CpuReason::NoTrainer;
    c.free_memory = read_free();
    return c;
  }
  c.first_loss = (*trainer)->evaluate(windows);
  c.free_memory = read_free();
  // Written negated so that a NaN loss, which fails every comparison, also counts as BadLoss.
  if (!(std::isfinite(c.first_loss) && c.first_loss > min_first_loss)) {
    c.reason = CpuReason::BadLoss;
    return c;
  }
  c.reason = CpuReason::None;
  c.gpu = std::move(*trainer);
  return c;
}

}  // namespace q
