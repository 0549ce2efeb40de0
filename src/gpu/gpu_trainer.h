#pragma once
// A device copy of one model that trains and evaluates on the GPU: the same
// model, loss and update as the CPU engine (batch-mean gradient, clipped to a
// global norm of 10, then plain gradient descent or AdamW with the caller's
// learning rate). AdamW's moments stay on the device; they come back to the
// host only when asked for, laid out as the CPU engine keeps them.
// Windows are packed into chunks of up to R tokens that run through the chunk
// pass together. Weights move between the host model and the device only on
// request: the device copy is authoritative from upload_weights until the next
// download_weights, and checkpoints are always written from the host model.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "backend/device_choice.h"
#include "data/corpus.h"
#include "engine/model.h"
#include "gpu/chunk_pass.h"

namespace q {

// Smallest chunk capacity in tokens.
inline constexpr size_t kMinChunkTokens = 2048;

// max(requested length, 8 * expanded layers, 2048): one chunk holds a typical
// batch, and enough rows for a deep model's stashes to be worth a launch.
size_t chunk_capacity(size_t requested_len, uint64_t expanded_layers);

// How a batch is cut into chunks: windows of t ids (cut or padded with PAD),
// k of them side by side per chunk.
struct ChunkShape {
  size_t t = 1;
  size_t per_chunk = 1;
};
ChunkShape chunk_shape(std::span<const Window> batch, size_t capacity);

class GpuTrainer {
 public:
  // A trainer holding a cleared device copy of the model's layout with its
  // weights uploaded, or nothing when no GPU can take this model: no usable
  // device, a head size above 2048, or an allocation that failed (whatever
  // was allocated is released first).
  // With AdamW the two moments of every parameter are allocated as well,
  // cleared: a fresh optimiser.
  static std::unique_ptr<GpuTrainer> create(const Model& model, size_t requested_len,
                                            OptimizerKind optim = OptimizerKind::Sgd, AdamWSettings adamw = {});

  // Copies every parameter of the host model to the device (no waiting).
  void upload_weights(const Model& model);
  // Copies every parameter back into the host model, waiting for the device
  // after each tensor so that a failed kernel stops the program before any
  // corrupt value reaches the model.
  void download_weights(Model& model);
  // One step on the batch: returns its mean loss (0 for an empty batch, which
  // changes nothing). A non-finite gradient norm leaves the weights and the
  // moments as they were.
  float train_step(std::span<const Window> batch, float lr);
  // Mean loss over the windows (0 for none).
  float evaluate(std::span<const Window> batch);

  // AdamW's moments as the CPU engine keeps them (in the order of
  // for_each_param), downloaded; empty with no update counted before the first
  // update, and always so under SGD.
  const AdamMoments& download_moments();
  // Replaces AdamW's moments. Moments not sized for this model mean a fresh
  // optimiser, as the CPU engine treats them. Nothing happens under SGD.
  void upload_moments(const AdamMoments& moments);
  // The gradients the last step applied (batch mean, clipped), in the order of
  // for_each_param.
  std::vector<float> download_gradients();

  size_t capacity() const { return m_.R; }
  OptimizerKind optimizer() const { return optim_; }

 private:
  // One parameter array as the update walks it: the order of for_each_param,
  // its length on the host, whether AdamW's weight decay applies, and where
  // its moments start in the moment buffers.
  struct ParamArray {
    const DeviceBuffer* value = nullptr;
    DeviceBuffer* grad = nullptr;
    size_t n = 0;
    bool decays = false;
    size_t offset = 0;
  };

  GpuTrainer() = default;
  // Runs every chunk of the batch through the chunk pass.
  void run_chunks(std::span<const Window> batch, bool backward);
  void adamw_update(float lr);

  DeviceModel m_;
  std::vector<ParamArray> arrays_;  // every parameter array, in the order of for_each_param
  size_t total_ = 0;                // parameters in all
  OptimizerKind optim_ = OptimizerKind::Sgd;
  AdamWSettings adamw_{};
  DeviceBuffer moment1_, moment2_;  // AdamW: total_ values each, in the order of arrays_
  // The update count and the betas' powers; the host copy of the moments is
  // filled by download_moments. Empty until the first update.
  AdamMoments moments_{};
  bool moments_started_ = false;
  std::vector<int32_t> chunk_ids_;  // the ids of the chunk being packed
};

}  // namespace q
