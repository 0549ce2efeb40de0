// The GPU trainer behind the StepBackend interface. It exists whenever the
// device layer reports a device (the CUDA one, or the emulated one).
#include "gpu/gpu_backend.h"

#include <utility>

#include "gpu/device_buffer.h"
#include "gpu/gpu_trainer.h"

namespace q {

namespace {

// Trains on the device; the host copy of the weights, and of AdamW's moments,
// is refreshed from the device whenever it is read (best weights, S/Q and
// periodic files, the final checkpoint, an evolution champion).
class GpuStepBackend final : public StepBackend {
 public:
  GpuStepBackend(std::unique_ptr<GpuTrainer> trainer, Model host)
      : trainer_(std::move(trainer)), host_(std::move(host)) {}
  // The buffers go back to the pool; the wait then surfaces any kernel
  // error still pending from this trainer's work.
  ~GpuStepBackend() override {
    trainer_.reset();
    sync_or_abort();
  }
  float step(std::span<const Window> batch, float lr) override { return trainer_->train_step(batch, lr); }
  float evaluate(std::span<const Window> windows) override { return trainer_->evaluate(windows); }
  const Model& weights() override {
    trainer_->download_weights(host_);
    return host_;
  }
  const AdamMoments* moments() override {
    return trainer_->optimizer() == OptimizerKind::AdamW ? &trainer_->download_moments() : nullptr;
  }
  void set_moments(AdamMoments m) override { trainer_->upload_moments(m); }

 private:
  std::unique_ptr<GpuTrainer> trainer_;
  Model host_;
};

}  // namespace

Result<std::unique_ptr<StepBackend>> create_gpu_backend(const Model& model, size_t max_len, OptimizerKind optim) {
  std::unique_ptr<GpuTrainer> trainer = GpuTrainer::create(model, max_len, optim);
  if (!trainer) return err("no GPU trainer for this model");
  trainer->upload_weights(model);
  return std::make_unique<GpuStepBackend>(std::move(trainer), model);
}

}  // namespace q
