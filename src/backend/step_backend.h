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
  // The optimiser's moments when it keeps any (AdamW), else none; laid out as
  // the CPU engine keeps them whatever the device (a device copies them back
  // first).
  virtual const AdamMoments* moments() { return nullptr; }
  // Replaces the moments (a continued run's, or those saved before trial steps).
  virtual void set_moments(AdamMoments) {}
};

// Trains the model with the CPU engine, reusing its buffers from step to step.
class CpuBackend final : public StepBackend {
 public:
  explicit CpuBackend(Model model, Optimizer opt = {}) : model_(std::move(model)), opt_(std::move(opt)) {}
  float step(std::span<const Window> batch, float lr) override { return train_step(model_, batch, lr, ws_, opt_); }
  float evaluate(std::span<const Window> windows) override { return q::evaluate(model_, windows, ws_); }
  const Model& weights() override { return model_; }
  const AdamMoments* moments() override {
    return opt_.kind == OptimizerKind::AdamW ? &opt_.moments : nullptr;
  }
  void set_moments(AdamMoments m) override {
    if (opt_.kind == OptimizerKind::AdamW) opt_.moments = std::move(m);
  }

 private:
  Model model_;
  Workspace ws_;
  Optimizer opt_;
};

}  // namespace q
