#pragma once
// Where the steps of a training run execute. A run talks to one StepBackend:
// the CPU engine, or a GPU trainer when a usable device accepted the model.
#include <span>

#include "data/corpus.h"
#include "engine/model.h"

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

}  // namespace q
