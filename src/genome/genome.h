#pragma once
// The architecture genome: a tree of transform nodes plus the model's width,
// vocabulary size and context length.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace q {

class JsonWriter;
struct TransformSpec;

// The node kinds of the transform tree, one struct per variant.
namespace tnode {
struct Identity {};
struct Attention {
  uint64_t heads = 0;
};
struct SwiGLU {
  uint64_t d_ff = 0;
};
struct Residual {
  // Never null: a node owns its child; copying copies the subtree.
  std::unique_ptr<TransformSpec> inner;
};
struct Seq {
  std::vector<TransformSpec> steps;
};
struct Recursive {
  uint64_t depth = 0;
  bool tied = false;
  std::unique_ptr<TransformSpec> body;
};
struct DecoderBlock {
  uint64_t heads = 0;
  uint64_t d_ff = 0;
};
}  // namespace tnode

// A node of the architecture tree. The variant order is the order of the kinds
// in error messages about unknown variants.
struct TransformSpec {
  using Node = std::variant<tnode::Identity, tnode::Attention, tnode::SwiGLU, tnode::Residual, tnode::Seq,
                            tnode::Recursive, tnode::DecoderBlock>;
  Node node;

  TransformSpec() = default;
  TransformSpec(Node n) : node(std::move(n)) {}
  TransformSpec(const TransformSpec& o);
  TransformSpec& operator=(const TransformSpec& o);
  TransformSpec(TransformSpec&&) noexcept = default;
  TransformSpec& operator=(TransformSpec&&) noexcept = default;

  static TransformSpec identity() { return TransformSpec(tnode::Identity{}); }
  static TransformSpec attention(uint64_t heads) { return TransformSpec(tnode::Attention{heads}); }
  static TransformSpec swiglu(uint64_t d_ff) { return TransformSpec(tnode::SwiGLU{d_ff}); }
  static TransformSpec residual(TransformSpec inner);
  static TransformSpec seq(std::vector<TransformSpec> steps) { return TransformSpec(tnode::Seq{std::move(steps)}); }
  static TransformSpec recursive(uint64_t depth, bool tied, TransformSpec body);
  static TransformSpec decoder_block(uint64_t heads, uint64_t d_ff) {
    return TransformSpec(tnode::DecoderBlock{heads, d_ff});
  }

  template <class T> bool is() const { return std::holds_alternative<T>(node); }
  template <class T> T& as() { return std::get<T>(node); }
  template <class T> const T& as() const { return std::get<T>(node); }

  friend bool operator==(const TransformSpec& a, const TransformSpec& b);
};

struct Genome {
  uint64_t id = 0;
  uint64_t generation = 0;  // search generation it was made for (0: a seed); mutate gives parent's + 1
  uint64_t d_model = 0;
  uint64_t vocab_size = 0;
  uint64_t max_seq = 0;
  TransformSpec root;
  std::optional<float> fitness;
  std::optional<float> val_loss;
  std::optional<uint64_t> parent_id;
  std::optional<std::string> mutation;

  friend bool operator==(const Genome& a, const Genome& b);
};

// Feed-forward width of a group whose node names none (an attention node, the
// default group of a tree without blocks) and of seed models: this factor
// times the model width. The width saturates instead of wrapping.
inline constexpr uint64_t DEFAULT_FFN_FACTOR = 3;
uint64_t default_ffn_width(uint64_t d_model);
// Head count of a group whose node names none (a SwiGLU node, the default
// group, the block that replaces a tree left without layers): 4 when d_model
// is divisible by 4, 1 when it is odd, otherwise 2.
uint64_t default_heads(uint64_t d_model);
// Parameter values of one group of width d and feed-forward width f: four
// [d, d] attention matrices with their biases, three feed-forward matrices
// ([d, f], [d, f], [f, d]) with theirs, and two gains of d. N is the arithmetic
// the caller counts in (exact wide integers, saturating counts, floats).
template <class N>
N group_values(N d, N f) {
  return 4 * d * d + 3 * d * f + 7 * d + 2 * f;
}

// JSON forms: compact (inside checkpoints) and pretty (genome files, no final newline).
std::string to_json(const Genome& g);
std::string to_json_pretty(const Genome& g);
// Reads either form (or the array of the ten values); the error names the
// member or variant and the position ("... at line L column C").
Result<Genome> genome_from_json(std::string_view text);
// The same forms streamed into a writer that is already under way (the
// checkpoint writer embeds the genome this way; the writer's style decides
// compact or pretty).
void write_genome_json(JsonWriter& w, const Genome& g);
// The genome object's members alone, for a writer inside an object of its own.
void write_genome_members(JsonWriter& w, const Genome& g);
void write_spec_json(JsonWriter& w, const TransformSpec& s);
// A tree on its own in the compact form, and back (the score cache keeps trees).
std::string spec_to_json(const TransformSpec& s);
Result<TransformSpec> spec_from_json(std::string_view text);

// First validation failure, or nothing.
std::optional<std::string> validate(const Genome& g);

// Blocks the forward pass applies and distinct parameter groups; both saturate
// at UINT64_MAX instead of wrapping when depths multiply past 64 bits.
uint64_t expanded_layers(const TransformSpec& s);
uint64_t param_groups(const TransformSpec& s);
// Parameters of the groups (embedding and output layer excluded), as the f32
// complexity: exact per node, sums and depth factors in f32.
float param_estimate(const TransformSpec& s, uint64_t d_model);
std::string display(const TransformSpec& s);
std::string arch_signature(const TransformSpec& s);
std::vector<uint64_t> collect_heads(const TransformSpec& s);
std::vector<uint64_t> collect_ffn_widths(const TransformSpec& s);
bool heads_divide(const TransformSpec& s, uint64_t d);
void fit_heads(TransformSpec& s, uint64_t d);
Genome seed_genome(uint64_t id, uint64_t d_model, uint64_t layers, uint64_t heads, uint64_t d_ff,
                   uint64_t vocab_size);

}  // namespace q
