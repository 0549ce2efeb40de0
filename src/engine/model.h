#pragma once
// The runnable model: a pool of parameter groups, the slots that apply them in
// order, and the residual spans; built from a genome with seeded initial
// weights. Also the forward pass, the loss, evaluation and one SGD step.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/tensor.h"
#include "genome/genome.h"

namespace q {

// Which halves of a group the forward pass runs.
enum class BlockKind { Full, AttnOnly, FfnOnly };

// "Full", "AttnOnly", "FfnOnly".
std::string_view kind_name(BlockKind k);

// The arrays of one group (d = d_model, f = d_ff), held alike by its parameters
// and by its gradient record. for_each_block_tensor visits them.
struct BlockTensors {
  Tensor wq, wk, wv, wo;          // [d, d] each
  Tensor bq, bk, bv, bo;          // [d] each
  Tensor w_gate, w_up;            // [d, f] each
  Tensor w_down;                  // [f, d]
  Tensor b_gate, b_up;            // [f] each
  Tensor b_down;                  // [d]
  std::vector<float> norm1_gain;  // d values
  std::vector<float> norm2_gain;  // d values

  friend bool operator==(const BlockTensors&, const BlockTensors&) = default;
};

// One parameter group. Every group carries all fourteen tensors and both gains
// whatever its kind; the forward pass ignores the half its kind does not run.
struct BlockParams : BlockTensors {
  size_t heads = 0;
  size_t d_ff = 0;
  BlockKind kind = BlockKind::Full;

  friend bool operator==(const BlockParams&, const BlockParams&) = default;
};

// Gradient of one group: the same arrays as its parameters.
struct BlockGrads : BlockTensors {};

// What an array of a group is: a weight matrix (drawn at creation), a bias
// (zero at creation) or a normalisation gain (one at creation, held as a plain
// vector of d values).
enum class BlockRole : uint8_t { Weight, Bias, Gain };
// The half of a group that uses an array (the gain of each half normalises its
// input).
enum class BlockHalf : uint8_t { Attention, FeedForward };
// An axis of a group's array: the model width d or the group's d_ff.
enum class BlockWidth : uint8_t { Model, Ffn };

struct BlockTensorInfo {
  std::string_view name;  // the name in checkpoints
  BlockRole role;
  BlockHalf half;
  BlockWidth rows;
  BlockWidth cols;  // weights only; biases and gains have one axis
  std::vector<size_t> shape(size_t d, size_t f) const {
    auto n = [&](BlockWidth w) { return w == BlockWidth::Model ? d : f; };
    if (role == BlockRole::Weight) return {n(rows), n(cols)};
    return {n(rows)};
  }
};

namespace block_detail {
// The one list of a group's arrays: f(info, b.member...) for each array of
// every record given, in the fixed order (wq .. b_down, norm1_gain,
// norm2_gain) of checkpoint group objects and of gradient records.
template <class F, class... B>
constexpr void visit(F& f, B&... b) {
  using enum BlockRole;
  using enum BlockHalf;
  constexpr BlockWidth D = BlockWidth::Model, FF = BlockWidth::Ffn;
  f(BlockTensorInfo{"wq", Weight, Attention, D, D}, b.wq...);
  f(BlockTensorInfo{"wk", Weight, Attention, D, D}, b.wk...);
  f(BlockTensorInfo{"wv", Weight, Attention, D, D}, b.wv...);
  f(BlockTensorInfo{"wo", Weight, Attention, D, D}, b.wo...);
  f(BlockTensorInfo{"bq", Bias, Attention, D, D}, b.bq...);
  f(BlockTensorInfo{"bk", Bias, Attention, D, D}, b.bk...);
  f(BlockTensorInfo{"bv", Bias, Attention, D, D}, b.bv...);
  f(BlockTensorInfo{"bo", Bias, Attention, D, D}, b.bo...);
  f(BlockTensorInfo{"w_gate", Weight, FeedForward, D, FF}, b.w_gate...);
  f(BlockTensorInfo{"w_up", Weight, FeedForward, D, FF}, b.w_up...);
  f(BlockTensorInfo{"w_down", Weight, FeedForward, FF, D}, b.w_down...);
  f(BlockTensorInfo{"b_gate", Bias, FeedForward, FF, FF}, b.b_gate...);
  f(BlockTensorInfo{"b_up", Bias, FeedForward, FF, FF}, b.b_up...);
  f(BlockTensorInfo{"b_down", Bias, FeedForward, D, D}, b.b_down...);
  f(BlockTensorInfo{"norm1_gain", Gain, Attention, D, D}, b.norm1_gain...);
  f(BlockTensorInfo{"norm2_gain", Gain, FeedForward, D, D}, b.norm2_gain...);
}
}  // namespace block_detail

// The arrays of a group in their fixed order, without a group.
inline constexpr auto BLOCK_TENSORS = [] {
  std::array<BlockTensorInfo, 16> all{};
  size_t i = 0;
  auto add = [&](const BlockTensorInfo& info) { all[i++] = info; };
  block_detail::visit(add);
  return all;
}();

// f(info, array) for every array of a group (parameters or gradient record,
// const or not), in the order of BLOCK_TENSORS. The array is a Tensor, or for
// a gain a std::vector<float>.
template <class B, class F>
  requires std::derived_from<std::remove_const_t<B>, BlockTensors>
void for_each_block_tensor(B& b, F&& f) {
  block_detail::visit(f, b);
}
// f(info, array of a, the same array of b): parameters with their gradients,
// or two groups side by side.
template <class A, class B, class F>
  requires std::derived_from<std::remove_const_t<A>, BlockTensors> &&
           std::derived_from<std::remove_const_t<B>, BlockTensors>
void for_each_block_tensor(A& a, B& b, F&& f) {
  block_detail::visit(f, a, b);
}

// Whether a group's array is a gain (a plain vector) rather than a Tensor.
template <class X>
concept GainArray = std::same_as<std::remove_cvref_t<X>, std::vector<float>>;

// The values of a group's array as one flat span, tensor or gain alike.
inline std::span<float> values_of(Tensor& t) { return t.data; }
inline std::span<const float> values_of(const Tensor& t) { return t.data; }
inline std::span<float> values_of(std::vector<float>& gain) { return gain; }
inline std::span<const float> values_of(const std::vector<float>& gain) { return gain; }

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

// Where residual spans open and close, slot by slot: the full pass and
// decoding save a slot's input for the spans opening there and add it back
// after the slot where they close.
struct SpanPlan {
  std::vector<std::vector<size_t>> open;   // per slot: spans starting there, in list order
  std::vector<std::vector<size_t>> close;  // per slot: spans ending there, latest start first
  // Stops on a span outside the model's slots.
  void build(const Model& m);
};

inline constexpr uint64_t DEFAULT_INIT_SEED = 0x9E3779B97F4A7C15ULL;
// The shortest window (sequence length) a model is trained or scored on:
// predicting a next token needs two positions.
inline constexpr uint64_t MIN_SEQ = 2;
inline constexpr float MASKED_SCORE = -1e38f;
inline constexpr double GRAD_CLIP_NORM = 10.0;

// A group with fresh weights drawn in the order wq, wk, wv, wo, w_gate, w_up, w_down.
BlockParams make_block(size_t d, size_t heads, size_t d_ff, BlockKind kind, InitRng& rng);
// The genome must have passed validate().
Model build_model(const Genome& g, uint64_t seed);
// Seeds from the thread's entropy-seeded generator (for loading, which
// overwrites every parameter).
Model build_model_unseeded(const Genome& g);
// The layout of build_model (groups, slots, spans, every tensor's shape) with
// no parameter values at all: the tensors' data and the gains are empty, so a
// layout costs no memory for weights. For checkpoint loading, which checks the
// file's shapes against it and then puts every parameter in place.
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
// The largest forward record one sequence may keep for its backward pass
// (values: every slot's activations and attention probabilities, the logits).
inline constexpr uint64_t MAX_TRACE_VALUES = uint64_t{1} << 30;

// What a genome's model costs, counted from the layout rules without building
// it; every figure saturates at the largest 64-bit value instead of wrapping.
struct ModelCost {
  uint64_t values = 0;        // parameter values, as genome_param_values
  uint64_t slots = 0;         // blocks the forward pass applies
  uint64_t trace_values = 0;  // forward record of one sequence of the window
  uint64_t token_flops = 0;   // forward operations per token with a full window
  // Operations of one training step over batch sequences (forward and
  // backward, about three forward passes).
  uint64_t step_flops(uint64_t window, uint64_t batch) const;
};
// The cost of a model of this genome (its vocabulary size included) run on
// windows of window tokens.
ModelCost model_cost(const Genome& genome, uint64_t window);
// Why a model of this cost is refused before anything is allocated (too many
// parameters, or a forward record too large for memory), or none.
std::optional<std::string> model_size_error(const ModelCost& cost, uint64_t window);
// The slot list of the genome's model (the group each forward step applies),
// without allocating any weights.
std::vector<size_t> genome_slots(const Genome& genome);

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

// f(values, decays) for every parameter array of the model, in the order the
// step visits them: embed, each group's arrays in the order of BLOCK_TENSORS,
// final_gain, out_w, out_b. decays is true for the weight matrices (embed,
// out_w and the groups' weights), which AdamW's weight decay applies to.
template <class M, class F>
  requires std::same_as<std::remove_const_t<M>, Model>
void for_each_param(M& m, F&& f) {
  f(values_of(m.embed), true);
  for (auto& p : m.pool)
    for_each_block_tensor(p, [&](const BlockTensorInfo& info, auto& x) { f(values_of(x), info.role == BlockRole::Weight); });
  f(values_of(m.final_gain), false);
  f(values_of(m.out_w), true);
  f(values_of(m.out_b), false);
}

// How the step turns gradients into an update.
enum class OptimizerKind { Sgd, AdamW };

struct AdamWSettings {
  float beta1 = 0.9f;
  float beta2 = 0.95f;
  float eps = 1e-8f;
  float weight_decay = 0.1f;  // decoupled, weight matrices only
};

// AdamW's running state: the first and second moments of every parameter, in
// the order of for_each_param, and the powers of the betas for the bias
// correction (kept as running products so that no pow() is involved).
struct AdamMoments {
  uint64_t steps = 0;         // updates applied so far
  double beta1_power = 1.0;   // beta1^steps
  double beta2_power = 1.0;   // beta2^steps
  std::vector<float> m, v;    // empty before the first update
  friend bool operator==(const AdamMoments&, const AdamMoments&) = default;
};

struct Optimizer {
  OptimizerKind kind = OptimizerKind::Sgd;
  AdamWSettings adamw{};
  AdamMoments moments{};  // AdamW only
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
// The same step with the optimiser's update: SGD as above, or AdamW on the
// averaged and clipped gradients (see adamw_update). A non-finite norm empties
// the step and leaves the moments as they were.
float train_step(Model& m, std::span<const std::vector<size_t>> batch, float lr, Workspace& ws, Optimizer& opt);
// One AdamW update of the parameters p with their gradients g and moments
// m and v (n values each), for a step whose bias corrections are c1 = 1 - beta1^t
// and c2 = 1 - beta2^t:
//   m = beta1 m + (1 - beta1) g;  v = beta2 v + (1 - beta2) g g
//   p = p (1 - lr wd)  (decaying arrays only)
//   p = p - lr (m / c1) / (sqrt(v / c2) + eps)
void adamw_update(float* p, const float* g, float* m, float* v, size_t n, float lr, const AdamWSettings& s, float c1,
                  float c2, bool decay);

}  // namespace q
