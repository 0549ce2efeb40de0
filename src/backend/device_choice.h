#pragma once
// The one device policy: the choice between the CPU and the GPU for one model,
// the bars its first evaluation must pass, the largest head size the device
// takes, and what a run that stays on the CPU says (its note, or with
// --gpu-only its error). The training run and the evolution's scoring both
// decide through choose_device() and word the outcome through the texts here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/step_backend.h"
#include "core/error.h"

namespace q {

// The GPU as the chooser sees it. The default value has no device, and so does
// a run that was told to stay on the CPU.
struct GpuAccess {
  std::optional<std::string> device_name;  // set when the probe found a device
  uint64_t total_memory = 0;               // bytes
  std::function<uint64_t()> free_memory;   // bytes, read fresh
  // A GPU trainer holding a copy of the model's weights and stepping with the
  // optimiser, or why there is none.
  std::function<Result<std::unique_ptr<StepBackend>>(const Model& model, size_t max_len, OptimizerKind optim)> create;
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

// The bar a trainer on the device must pass with its first evaluation of the
// validation windows: a finite loss above it.
// - The training run may continue a checkpoint whose loss is already small, so
//   any positive loss is accepted; zero or less means the device produced
//   nothing usable.
inline constexpr float kTrainingFirstLossFloor = 0.0f;
// - Scoring always starts from freshly initialised weights, whose loss is near
//   ln(vocabulary size), at least ln 2 ≈ 0.69; a first loss of 0.05 or less can
//   only come from a device that did not compute the model.
inline constexpr float kScoringFirstLossFloor = 0.05f;

// The largest head size the device takes: its rotary kernels hold a frequency
// table of 1024 floats, one per pair of a head. A model with larger heads
// gets no GPU trainer and stays on the CPU.
inline constexpr size_t kMaxGpuHeadDim = 2048;

// The note of a run that wanted the GPU but found no device; run_verb names
// what the run does on the CPU instead ("训练", "进化").
std::string no_device_note(std::string_view run_verb);

// The error of a --gpu-only run that the choice leaves on the CPU, none when
// the GPU was chosen. unusable_loss words a first evaluation that did not pass
// its bar (the scoring names the genome).
std::optional<std::string> gpu_only_refusal(const DeviceChoice& choice,
                                            const std::function<std::string(float)>& unusable_loss);
// The --gpu-only refusals' texts, for the checks that come before a choice.
inline constexpr const char* kGpuOnlyNoDevice = "--gpu-only was requested but no CUDA device is available";
inline constexpr const char* kGpuOnlyNoTrainer = "--gpu-only was requested but no GPU trainer could be created";

// Chooses where the model trains. With use_gpu and a device, a GPU trainer
// stepping with optim is created for the model and evaluates the windows once;
// it is kept when that loss is finite and above min_first_loss (one of the
// floors above). The model itself is left untouched, so a caller that falls
// back trains its own copy from the same weights.
DeviceChoice choose_device(const Model& model, std::span<const Window> windows, size_t max_len, bool use_gpu,
                           float min_first_loss, const GpuAccess& gpu, OptimizerKind optim = OptimizerKind::Sgd);

}  // namespace q
