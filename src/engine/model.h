#pragma once
// The runnable model: a pool of parameter groups, the slots that apply them in
// order, and the residual spans; built from a genome with seeded initial
// weights. Also the forward pass, the loss, evaluation and one SGD step.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/tensor.h"
#include "genome/genome.h"

namespace q {

// Which halves of a group the forward pass runs.
enum class BlockKind { Full, AttnOnly, FfnOnly };

// "Full", "AttnOnly", "FfnOnly".
std::string_view kind_name(BlockKind k);

// One parameter group (d = d_model, f = d_ff). Every group carries all
// fourteen tensors and both gains whatever its kind; the forward pass ignores
// the half its kind does not run.
struct BlockParams {
  Tensor wq, wk, wv, wo;          // [d, d] each
  Tensor bq, bk, bv, bo;          // [d] each
  Tensor w_gate, w_up;            // [d, f] each
  Tensor w_down;                  // [f, d]
  Tensor b_gate, b_up;            // [f] each
  Tensor b_down;                  // [d]
  std::vector<float> norm1_gain;  // d values
  std::vector<float> norm2_gain;  // d values
  size_t heads = 0;
  size_t d_ff = 0;
  BlockKind kind = BlockKind::Full;

  friend bool operator==(const BlockParams&, const BlockParams&) = default;
};

// The fourteen tensors of a group in their fixed order (wq .. b_down): the
// order of the checkpoint's group object and of the device copies.
inline constexpr std::array<std::string_view, 14> BLOCK_TENSOR_NAMES = {
    "wq", "wk", "wv", "wo", "bq", "bk", "bv", "bo", "w_gate", "w_up", "w_down", "b_gate", "b_up", "b_down"};
std::array<Tensor*, 14> block_tensors(BlockParams& p);
std::array<const Tensor*, 14> block_tensors(const BlockParams& p);

// A residual connection around slots [start, end).
struct ResidualSpan {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const ResidualSpan&, const ResidualSpan&) = default;
};

struct Model {
  Tensor embed;                     // [V, d]
  std::vector<BlockParams> pool;    // parameter groups in creation order
  std::vector<size_t> slots;        // group index applied at each step of the forward pass
  std::vector<ResidualSpan> spans;  // in the order they were closed
  std::vector<float> final_gain;    // d values
  Tensor out_w;                     // [d, V]
  Tensor out_b;                     // [V]
  TransformSpec root;               // copy of the genome's tree
  size_t d_model = 0;
  size_t vocab_size = 0;
};

inline constexpr uint64_t DEFAULT_INIT_SEED = 0x9E3779B97F4A7C15ULL;
inline constexpr float MASKED_SCORE = -1e38f;
inline constexpr double GRAD_CLIP_NORM = 10.0;

// A group with fresh weights drawn in the order wq, wk, wv, wo, w_gate, w_up, w_down.
BlockParams make_block(size_t d, size_t heads, size_t d_ff, BlockKind kind, InitRng& rng);
// The genome must have passed validate().
Model build_model(const Genome& g, uint64_t seed);
// Seeds from the thread's entropy-seeded generator (for loading, which
// overwrites every parameter).
Model build_model_unseeded(const Genome& g);
// The layout of build_model (groups, slots, spans, shapes) with the weights left
// zero and the gains one, drawing nothing: for checkpoint loading, which
// replaces every parameter.
Model build_model_layout(const Genome& g);
// Number of f32 parameters: group_values per group, plus 2Vd + V + d.
size_t param_count(const Model& m);

// Parameter values a model of this genome holds (saturating at the largest 64-bit
// value), counted from the layout rules without building it: untied recursion of
// depth 0 makes no group, tied recursion makes its body's once, a tree without
// blocks gets the default group; plus embed, out_w, out_b and final_gain.
uint64_t genome_param_values(const Genome& genome);

// The largest model the commands build (values); anything larger is refused
// before any allocation.
inline constexpr uint64_t MAX_MODEL_VALUES = uint64_t{1} << 30;

// ---- forward pass ----

// Intermediates of one slot kept for the backward pass (T rows). Members of a
// half the group's kind does not run are empty.
struct BlockTrace {
  Tensor x;                   // [T, d] block input
  Tensor xn1;                 // [T, d] rmsnorm(x, norm1_gain)
  Tensor v;                   // [T, d] value projection
  Tensor q_rot;               // [T, d] rotated queries, heads side by side
  Tensor k_rot;               // [T, d] rotated keys, heads side by side
  std::vector<Tensor> probs;  // h x [T, T] attention probabilities
  Tensor attn;                // [T, d] joined head outputs
  Tensor x1;                  // [T, d] input of the feed-forward half
  Tensor xn2;                 // [T, d] rmsnorm(x1, norm2_gain)
  Tensor gate;                // [T, f] gate pre-activation
  Tensor up;                  // [T, f] up projection
  Tensor hidden;              // [T, f] silu(gate) * up
  Tensor gate_exp;            // [T, f] exp(-gate), for the backward pass
  bool causal = false;        // probs are the causal ones (no mask was given)
};

struct ForwardTrace {
  Tensor logits;                    // [T, V]
  std::vector<BlockTrace> blocks;   // one per slot, in slot order
  Tensor final_hidden;              // [T, d] input of the final normalisation
};

// [T, T]: 1 at (i, j) for j <= i, else 0.
Tensor causal_mask(size_t t);
// x is [T, d]; returns (y [T, d], trace).
std::pair<Tensor, BlockTrace> block_forward(const BlockParams& p, const Tensor& x, const Tensor& mask);
ForwardTrace forward(const Model& m, std::span<const size_t> tokens);
// logits is [T, V] with T >= 2; returns (mean loss, dlogits [T, V]).
std::pair<float, Tensor> cross_entropy(const Tensor& logits, std::span<const size_t> tokens);
// Mean over the sequences of their loss (an empty list gives NaN).
float evaluate(const Model& m, std::span<const std::vector<size_t>> sequences);

// ---- backward pass and step ----

// Gradient of one group: same shapes as BlockParams.
struct BlockGrads {
  Tensor wq, wk, wv, wo, bq, bk, bv, bo, w_gate, w_up, w_down, b_gate, b_up, b_down;
  std::vector<float> norm1_gain, norm2_gain;
};
// The fourteen gradient tensors in BLOCK_TENSOR_NAMES order.
std::array<Tensor*, 14> grad_tensors(BlockGrads& g);
std::array<const Tensor*, 14> grad_tensors(const BlockGrads& g);
BlockGrads zero_grads(const BlockParams& p);
// dy is [T, d]; returns (dx [T, d], the group's gradient for this slot).
std::pair<Tensor, BlockGrads> block_backward(const BlockParams& p, const BlockTrace& tr, const Tensor& dy);

// Buffers reused from step to step (traces, gradients, logits); owning one and
// passing it to every step avoids all allocation after the first step. The
// results are bit-identical to the calls without a workspace.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(Workspace&&) noexcept;
  Workspace& operator=(Workspace&&) noexcept;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One SGD step on a non-empty batch of equal-length sequences: gradients summed
// in batch order, averaged, clipped to a global norm of 10 (a non-finite norm
// empties the step), then p -= g * lr. Returns the mean loss. The sequences may
// run side by side on the pool; their contributions are still added in batch
// order, so the result does not depend on the number of workers. evaluate
// likewise sums the sequences' losses in order.
float train_step(Model& m, std::span<const std::vector<size_t>> batch, float lr);
float train_step(Model& m, std::span<const std::vector<size_t>> batch, float lr, Workspace& ws);
float evaluate(const Model& m, std::span<const std::vector<size_t>> sequences, Workspace& ws);

}  // namespace q
