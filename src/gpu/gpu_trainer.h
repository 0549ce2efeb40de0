#pragma once
// A device copy of one model that trains and evaluates on the GPU: the same
// model, loss and update as the CPU engine (batch-mean gradient, clipped to a
// global norm of 10, plain gradient descent with the caller's learning rate).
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
  static std::unique_ptr<GpuTrainer> create(const Model& model, size_t requested_len);

  // Copies every parameter of the host model to the device (no waiting).
  void upload_weights(const Model& model);
  // Copies every parameter back into the host model, waiting for the device
  // after each tensor so that a failed kernel stops the program before any
  // corrupt value reaches the model.
  void download_weights(Model& model);
  // One step on the batch: returns its mean loss (0 for an empty batch, which
  // changes nothing).
  float train_step(std::span<const Window> batch, float lr);
  // Mean loss over the windows (0 for none).
  float evaluate(std::span<const Window> batch);

  size_t capacity() const { return m_.R; }

 private:
  GpuTrainer() = default;
  // Runs every chunk of the batch through the chunk pass.
  void run_chunks(std::span<const Window> batch, bool backward);
  // Every gradient buffer: the sixteen of every group in group order, then
  // those of embed, out_w, out_b and final_gain.
  std::vector<DeviceBuffer*> gradients();

  DeviceModel m_;
  std::vector<int32_t> chunk_ids_;  // the ids of the chunk being packed
};

}  // namespace q
