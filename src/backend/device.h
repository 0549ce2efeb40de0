#pragma once
// The choice between the CPU and the GPU for one model. choose_device() is the
// single place that decides; the training run and the evolution's scoring call
// it with their own bar for the first evaluation and turn its outcome into
// their own notes and --gpu-only errors.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "backend/step_backend.h"
#include "core/error.h"

namespace q {

// The GPU as the chooser sees it. The default value has no device, and so does
// a run that was told to stay on the CPU.
struct GpuAccess {
  std::optional<std::string> device_name;  // set when the probe found a device
  uint64_t total_memory = 0;               // bytes
  std::function<uint64_t()> free_memory;   // bytes, read fresh
  // A GPU trainer holding a copy of the model's weights, or why there is none.
  std::function<Result<std::unique_ptr<StepBackend>>(const Model& model, size_t max_len)> create;
};

// Why a model stays on the CPU.
enum class CpuReason {
  None,          // the GPU was chosen
  NotRequested,  // the caller asked for the CPU
  NoDevice,      // the probe found no device
  NoTrainer,     // the device did not accept the model
  BadLoss,       // the first evaluation on the device was unusable
};

struct DeviceChoice {
  std::unique_ptr<StepBackend> gpu;  // the GPU trainer when chosen; else the caller trains on the CPU
  CpuReason reason = CpuReason::NotRequested;
  float first_loss = 0.0f;      // the device's first evaluation (NoTrainer and before: 0)
  uint64_t free_memory = 0;     // device memory when the choice was made, bytes (0 without a device)
  uint64_t total_memory = 0;
  std::string device_name;
};

// Chooses where the model trains. With use_gpu and a device, a GPU trainer is
// created for the model and evaluates the windows once; it is kept when that
// loss is finite and above min_first_loss. The model itself is left untouched,
// so a caller that falls back trains its own copy from the same weights.
DeviceChoice choose_device(const Model& model, std::span<const Window> windows, size_t max_len, bool use_gpu,
                           float min_first_loss, const GpuAccess& gpu);

}  // namespace q
