#pragma once
// Where the steps of a training run execute. The run talks to one StepBackend:
// the CPU engine, or a GPU trainer when a usable device accepted the model.
// choose_device() is the single place that decides between them.
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "data/corpus.h"
#include "engine/model.h"
#include "train/train.h"

namespace q {

class StepBackend {
 public:
  virtual ~StepBackend() = default;
  // One optimisation step on the batch; returns the batch's mean loss (possibly non-finite).
  virtual float step(std::span<const Window> batch, float lr) = 0;
  // Mean loss over the windows (NaN for none).
  virtual float evaluate(std::span<const Window> windows) = 0;
  // The current weights on the host (a device copies them back first).
  virtual const Model& weights() = 0;
};

// Trains the model with the CPU engine, reusing its buffers from step to step.
class CpuBackend final : public StepBackend {
 public:
  explicit CpuBackend(Model model) : model_(std::move(model)) {}
  float step(std::span<const Window> batch, float lr) override { return train_step(model_, batch, lr, ws_); }
  float evaluate(std::span<const Window> windows) override { return q::evaluate(model_, windows, ws_); }
  const Model& weights() override { return model_; }

 private:
  Model model_;
  Workspace ws_;
};

struct DeviceChoice {
  std::unique_ptr<StepBackend> backend;
  std::string label;  // the plan's "设备" value
};

// Decides CPU or GPU for the run: honours --cpu/--no-gpu and --gpu-only, probes the
// device, tries a GPU trainer and one validation pass on it, and prints the
// fallback notes to standard error. Falling back keeps the model's weights as built.
Result<DeviceChoice> choose_device(const TrainArgs& args, Model model, const Corpus& corpus);

// A GPU trainer for the model behind the StepBackend interface, or why there is
// none. Builds without CUDA have no trainer.
Result<std::unique_ptr<StepBackend>> create_gpu_backend(const Model& model, size_t max_len);

}  // namespace q
