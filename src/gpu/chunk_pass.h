#pragma once
// The device copy of a model and the pass of one chunk over it: windows packed
// side by side into n = k * T rows run forward together (every product covers
// all n rows, attention is one n x n matrix per head with a block-causal mask),
// the loss and its gradient come from per-row weights made on the host, and
// the backward pass adds every parameter gradient into the device gradients.
//
// Gradient convention, as in the CPU engine: parameter gradients accumulate
// (+=), activation gradients are assigned (=).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/model.h"
#include "gpu/device_buffer.h"

namespace q {

// The sixteen device arrays of a group, named as the engine's BlockTensors so
// that the engine's one list of a group's arrays walks them too.
struct DeviceBlockTensors {
  DeviceBuffer wq, wk, wv, wo;
  DeviceBuffer bq, bk, bv, bo;
  DeviceBuffer w_gate, w_up, w_down;
  DeviceBuffer b_gate, b_up, b_down;
  DeviceBuffer norm1_gain, norm2_gain;
};

// f(info, array of each group given) for every array of a group, in the order
// of BLOCK_TENSORS (the order of uploads, downloads, the norm and the update);
// the groups may be device groups and host groups in any mix.
template <class F, class... B>
void for_each_group_array(F&& f, B&... groups) {
  block_detail::visit(f, groups...);
}

// A group's parameters on the device, with its shape.
struct DeviceBlockParams : DeviceBlockTensors {
  size_t heads = 0;
  size_t d_ff = 0;
  BlockKind kind = BlockKind::Full;
};

// A group's gradients: the same arrays, cleared at the start of every step.
struct DeviceBlockGrads : DeviceBlockTensors {};

// Everything on the device that the chunk pass reads and writes.
struct DeviceModel {
  size_t d = 0;  // d_model
  size_t V = 0;  // vocabulary size
  size_t R = 0;  // chunk capacity in tokens
  std::vector<DeviceBlockParams> blocks;  // one per group of the model's pool
  std::vector<DeviceBlockGrads> grads;    // one per group
  std::vector<size_t> slots;              // group applied at each slot
  std::vector<ResidualSpan> spans;
  SpanPlan plan;  // where the spans open and close, slot by slot
  DeviceBuffer embed, out_w, out_b, final_gain;
  DeviceBuffer embed_grad, out_w_grad, out_b_grad, final_gain_grad;
  DeviceBuffer x;         // d * R: the residual stream of the current chunk
  DeviceBuffer dx;        // d * R: its gradient in the backward pass
  DeviceBuffer ids;       // R token ids as 32-bit integers
  DeviceBuffer norm_acc;  // 4 floats; element 0 collects the squared gradient norm
  DeviceBuffer loss_acc;  // 4 floats; element 0 collects the summed row losses
};

// What one slot keeps from its forward pass for its backward pass (n rows).
struct DeviceBlockTrace {
  DeviceBuffer x_in;                // [n, d] block input
  DeviceBuffer h1;                  // [n, d] rmsnorm(x_in, norm1_gain)
  DeviceBuffer v;                   // [n, d] value projection
  DeviceBuffer q_rot, k_rot;        // [n, d] rotated queries and keys, heads side by side
  std::vector<DeviceBuffer> probs;  // h x [n, n] attention probabilities
  DeviceBuffer concat;              // [n, d] head outputs side by side
  DeviceBuffer x_mid;               // [n, d] input of the feed-forward half
  DeviceBuffer h2;                  // [n, d] rmsnorm(x_mid, norm2_gain)
  DeviceBuffer gate, up;            // [n, f] projections after their biases
  DeviceBuffer act;                 // [n, f] silu(gate) * up
};

// Targets and row weights of a chunk of n rows made of windows of t ids: row
// i - 1 predicts ids[i] when i is not the first row of its window and ids[i]
// is neither PAD nor outside the vocabulary; a predicting row's weight is one
// over its window's number of predicting rows, every other row has target 0
// and weight 0. The chunk's weighted loss is then the sum of the windows' mean
// losses, as the CPU averages within a window.
void chunk_targets(std::span<const int32_t> ids, size_t t, size_t vocab, std::vector<int32_t>& targets,
                   std::vector<float>& weights);

// Runs one chunk of n = ids.size() rows (windows of t ids side by side):
// the forward pass and the loss, whose weighted row losses are added into
// loss_acc[0]; with backward, also the backward pass adding every parameter
// gradient into the device gradients.
void gpu_chunk_pass(DeviceModel& m, std::span<const int32_t> ids, size_t t, bool backward);

// The forward pass of one group over the first n * d values of m.x, which it
// replaces by the block's output.
DeviceBlockTrace gpu_block_forward(DeviceModel& m, const DeviceBlockParams& p, size_t n, size_t t);

// The backward pass of one group: reads the first n * d values of m.dx as the
// gradient of the block's output and leaves the gradient of its input there;
// adds into the group's gradients.
void gpu_block_backward(DeviceModel& m, const DeviceBlockParams& p, DeviceBlockGrads& g, const DeviceBlockTrace& tr,
                        size_t n, size_t t);

}  // namespace q
