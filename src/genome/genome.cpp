/*
 * Builds, copies, compares, measures, prints and checks the transform tree that describes a model,
 * and the genome that holds it with the model's sizes. Every operation recurses over the node
 * variant with std::visit. Residual and Recursive own their single child through unique_ptr, so
 * copying rebuilds the subtree and equality compares children by content. Layer, group and
 * parameter counts walk the tree with Recursive depths as factors, and the signature and display
 * strings render it as text. validate runs its checks in a fixed order and stops at the first
 * failure; fit_heads rewrites head counts in place so that they divide a given width.
 */
#include "genome/genome.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/saturating.h"
#include "core/text.h"
#include "genome/visit.h"

namespace q {

namespace {

using genome_detail::child;
using genome_detail::Overload;

// A null child stays null; otherwise a new heap node is built through TransformSpec's copy
// constructor, which recurses into that subtree in turn.
std::unique_ptr<TransformSpec> clone(const std::unique_ptr<TransformSpec>& p) {
  return p ? std::make_unique<TransformSpec>(*p) : nullptr;
}

// unique_ptr cannot be copied, so Residual and Recursive rebuild their child with clone. Every
// other kind is copied by value, and a Seq's vector copies each step through the copy constructor,
// so the whole subtree is duplicated and nothing is shared with n.
TransformSpec::Node copy_node(const TransformSpec::Node& n) {
  return std::visit(Overload{
                        [](const tnode::Residual& r) -> TransformSpec::Node { return tnode::Residual{clone(r.inner)}; },
                        [](const tnode::Recursive& r) -> TransformSpec::Node {
                          return tnode::Recursive{r.depth, r.tied, clone(r.body)};
                        },
                        [](const auto& other) -> TransformSpec::Node { return other; },
                    },
                    n);
}

// Two null children are equal, and one null against one present is unequal. Two present children
// compare their subtrees, not their pointers.
bool same_child(const std::unique_ptr<TransformSpec>& a, const std::unique_ptr<TransformSpec>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Counts shared by expanded_layers and param_groups: one per block, summed over
// steps, multiplied by max(depth, 1) (for param_groups only when untied).
// Saturates at the largest 64-bit value instead of wrapping.
uint64_t count_blocks(const TransformSpec& s, bool groups) {
  return std::visit(Overload{
                        [](const tnode::Identity&) -> uint64_t { return 0; },
                        [](const tnode::Attention&) -> uint64_t { return 1; },
                        [](const tnode::SwiGLU&) -> uint64_t { return 1; },
                        [](const tnode::DecoderBlock&) -> uint64_t { return 1; },
                        [&](const tnode::Residual& r) { return count_blocks(child(r.inner), groups); },
                        [&](const tnode::Seq& q) {
                          uint64_t total = 0;
                          for (const auto& step : q.steps) total = sat_add(total, count_blocks(step, groups));
                          return total;
                        },
                        [&](const tnode::Recursive& r) {
                          const uint64_t body = count_blocks(child(r.body), groups);
                          // Example: an untied Recursive of depth 3 around a Seq of two blocks
                          // gives 6 for both counts; when tied, param_groups gives 2 while
                          // expanded_layers stays 6. A depth of 0 counts like 1.
                          if (groups && r.tied) return body;
                          return sat_mul(std::max<uint64_t>(r.depth, 1), body);
                        },
                    },
                    s.node);
}

// Parameters of one group with feed-forward width f, exact and then rounded to
// f32. 128-bit arithmetic is exact for every width when d < 2^32 (far past the
// validated limit); beyond that, only for trees that never passed validation,
// the sum is approximated instead of wrapping.
using Wide = unsigned __int128;
// Example with d=4 and f=12: 4·16 + 3·4·12 + 7·4 + 2·12 = 64 + 144 + 28 + 24 = 260 values.
float group_params(Wide d, Wide f) {
  if (d >> 32 != 0) return static_cast<float>(group_values<long double>(d, f));
  return static_cast<float>(group_values(d, f));
}

// Appends entries in pre-order, left to right: head counts when heads is true, feed-forward widths
// otherwise. A DecoderBlock contributes to both lists. A Recursive body is visited once whatever
// its depth, so there is one entry per node, not one per expanded layer.
void collect(const TransformSpec& s, std::vector<uint64_t>& out, bool heads) {
  std::visit(Overload{
                 [&](const tnode::Attention& a) {
                   if (heads) out.push_back(a.heads);
                 },
                 [&](const tnode::SwiGLU& w) {
                   if (!heads) out.push_back(w.d_ff);
                 },
                 [&](const tnode::DecoderBlock& b) { out.push_back(heads ? b.heads : b.d_ff); },
                 [&](const tnode::Residual& r) { collect(child(r.inner), out, heads); },
                 [&](const tnode::Seq& q) {
                   for (const auto& step : q.steps) collect(step, out, heads);
                 },
                 [&](const tnode::Recursive& r) { collect(child(r.body), out, heads); },
                 [](const tnode::Identity&) {},
             },
             s.node);
}

// The largest count not above h that divides d (h >= 1, d >= 1).
uint64_t fit_one(uint64_t h, uint64_t d) {
  if (h == 0) return 1;
  if (d == 0) return h;  // every count divides 0
  // Example: h=8 and d=6 give 6; h=6 and d=20 step down to 5, which divides 20. The loop stops at
  // 1, which divides every d.
  if (h >= d) return d;
  while (h > 1 && d % h != 0) --h;
  return h;
}

// Lists the head counts from 1 to 16 that divide d for the validation message. For example, d=12
// gives 1, 2, 3, 4, 6 and 12, joined with an ideographic comma.
std::string head_choices(uint64_t d) {
  std::vector<std::string> parts;
  for (uint64_t h = 1; h <= 16 && h <= d; ++h)
    if (d % h == 0) parts.push_back(std::to_string(h));
  return join(parts, "、");
}

// Upper limits that validate enforces: the model width, the vocabulary size, and the layer count
// after Recursive depths are multiplied out.
constexpr uint64_t kMaxDModel = 65536;
constexpr uint64_t kMaxVocab = 16777216;
constexpr uint64_t kMaxLayers = 4096;

}  // namespace

// The copy shares no children with o, because copy_node duplicates the whole subtree.
TransformSpec::TransformSpec(const TransformSpec& o) : node(copy_node(o.node)) {}

TransformSpec& TransformSpec::operator=(const TransformSpec& o) {
  // Assigning an object to itself leaves its node untouched.
  if (this != &o) node = copy_node(o.node);
  return *this;
}

// The inner tree moves into a new heap node, so the Residual's inner pointer is set.
TransformSpec TransformSpec::residual(TransformSpec inner) {
  return TransformSpec(tnode::Residual{std::make_unique<TransformSpec>(std::move(inner))});
}

TransformSpec TransformSpec::recursive(uint64_t depth, bool tied, TransformSpec body) {
  return TransformSpec(tnode::Recursive{depth, tied, std::make_unique<TransformSpec>(std::move(body))});
}

bool operator==(const TransformSpec& a, const TransformSpec& b) {
  // Nodes of different kinds are unequal. Equal indices also ensure that each b.as call below
  // names the alternative b actually holds, so std::get does not throw.
  if (a.node.index() != b.node.index()) return false;
  return std::visit(Overload{
                        [](const tnode::Identity&) { return true; },
                        [&](const tnode::Attention& x) { return x.heads == b.as<tnode::Attention>().heads; },
                        [&](const tnode::SwiGLU& x) { return x.d_ff == b.as<tnode::SwiGLU>().d_ff; },
                        [&](const tnode::DecoderBlock& x) {
                          const auto& y = b.as<tnode::DecoderBlock>();
                          return x.heads == y.heads && x.d_ff == y.d_ff;
                        },
                        [&](const tnode::Residual& x) { return same_child(x.inner, b.as<tnode::Residual>().inner); },
                        [&](const tnode::Seq& x) { return x.steps == b.as<tnode::Seq>().steps; },
                        [&](const tnode::Recursive& x) {
                          const auto& y = b.as<tnode::Recursive>();
                          return x.depth == y.depth && x.tied == y.tied && same_child(x.body, y.body);
                        },
                    },
                    a.node);
}

// Every member takes part, including the scores, parent and mutation. Two genomes with the same
// tree but different fitness are therefore unequal.
bool operator==(const Genome& a, const Genome& b) {
  return a.id == b.id && a.generation == b.generation && a.d_model == b.d_model && a.vocab_size == b.vocab_size &&
         a.max_seq == b.max_seq && a.root == b.root && a.fitness == b.fitness && a.val_loss == b.val_loss &&
         a.parent_id == b.parent_id && a.mutation == b.mutation;
}

// For example, d_model 512 gives 1536.
uint64_t default_ffn_width(uint64_t d_model) { return sat_mul(DEFAULT_FFN_FACTOR, d_model); }

uint64_t default_heads(uint64_t d_model) {
  // Each result divides d_model, so these defaults pass validate's head check: 12 gives 4, 6 gives
  // 2 and 7 gives 1.
  if (d_model % 4 == 0) return 4;
  if (d_model % 2 == 1) return 1;
  return 2;
}

uint64_t expanded_layers(const TransformSpec& s) { return count_blocks(s, false); }

uint64_t param_groups(const TransformSpec& s) { return count_blocks(s, true); }

// An Attention node counts as a whole group with feed-forward width 3·d. A tied Recursive counts
// its body once and an untied one max(depth, 1) times. Residual adds nothing, and Identity is 0.
float param_estimate(const TransformSpec& s, uint64_t d) {
  return std::visit(Overload{
                        [](const tnode::Identity&) { return 0.0f; },
                        [&](const tnode::Attention&) { return group_params(d, DEFAULT_FFN_FACTOR * Wide{d}); },
                        [&](const tnode::SwiGLU& w) { return group_params(d, w.d_ff); },
                        [&](const tnode::DecoderBlock& b) { return group_params(d, b.d_ff); },
                        [&](const tnode::Residual& r) { return param_estimate(child(r.inner), d); },
                        [&](const tnode::Seq& q) {
                          float total = 0.0f;
                          for (const auto& step : q.steps) total += param_estimate(step, d);
                          return total;
                        },
                        [&](const tnode::Recursive& r) {
                          const float body = param_estimate(child(r.body), d);
                          if (r.tied) return body;
                          return static_cast<float>(std::max<uint64_t>(r.depth, 1)) * body;
                        },
                    },
                    s.node);
}

// Example: an untied Recursive of depth 2 around a DecoderBlock with 4 heads and width 12 prints
// as Rec[untied×2](Block(h=4,ff=12)).
std::string display(const TransformSpec& s) {
  return std::visit(Overload{
                        [](const tnode::Identity&) -> std::string { return "Identity"; },
                        [](const tnode::Attention& a) { return fmt::format("Attn(h={})", a.heads); },
                        [](const tnode::SwiGLU& w) { return fmt::format("SwiGLU(ff={})", w.d_ff); },
                        [](const tnode::DecoderBlock& b) { return fmt::format("Block(h={},ff={})", b.heads, b.d_ff); },
                        [](const tnode::Residual& r) { return "Res(" + display(child(r.inner)) + ")"; },
                        [](const tnode::Seq& q) {
                          std::vector<std::string> parts;
                          for (const auto& step : q.steps) parts.push_back(display(step));
                          return "Seq[" + join(parts, " → ") + "]";
                        },
                        [](const tnode::Recursive& r) {
                          return fmt::format("Rec[{}×{}]({})", r.tied ? "tied" : "untied", r.depth,
                                             display(child(r.body)));
                        },
                    },
                    s.node);
}

// Leaves out structure that adds no blocks. Identity prints as empty, a Residual around an empty
// signature stays empty, a Seq keeps only its non-empty parts, and depth 0 or 1 drops the
// Recursive wrapper. Example: a tied depth-3 Recursive around Seq[Identity, Attn 4, SwiGLU 12]
// gives Tx3([A4,S12]).
std::string arch_signature(const TransformSpec& s) {
  return std::visit(Overload{
                        [](const tnode::Identity&) -> std::string { return ""; },
                        [](const tnode::Attention& a) { return fmt::format("A{}", a.heads); },
                        [](const tnode::SwiGLU& w) { return fmt::format("S{}", w.d_ff); },
                        [](const tnode::DecoderBlock& b) { return fmt::format("B{},{}", b.heads, b.d_ff); },
                        [](const tnode::Residual& r) {
                          std::string inner = arch_signature(child(r.inner));
                          return inner.empty() ? inner : "R(" + inner + ")";
                        },
                        [](const tnode::Seq& q) {
                          std::vector<std::string> parts;
                          for (const auto& step : q.steps)
                            if (auto sig = arch_signature(step); !sig.empty()) parts.push_back(std::move(sig));
                          // A Seq with one non-empty part returns that part without brackets, so
                          // Seq[Identity, Attn 4] and Attn 4 share the signature A4.
                          if (parts.size() <= 1) return parts.empty() ? std::string() : parts[0];
                          return "[" + join(parts, ",") + "]";
                        },
                        [](const tnode::Recursive& r) {
                          std::string body = arch_signature(child(r.body));
                          if (body.empty() || r.depth <= 1) return body;
                          return fmt::format("{}x{}({})", r.tied ? 'T' : 'U', r.depth, body);
                        },
                    },
                    s.node);
}

std::vector<uint64_t> collect_heads(const TransformSpec& s) {
  std::vector<uint64_t> out;
  collect(s, out, true);
  return out;
}

std::vector<uint64_t> collect_ffn_widths(const TransformSpec& s) {
  std::vector<uint64_t> out;
  collect(s, out, false);
  return out;
}

// Fails on the first head count that is zero or leaves a remainder. A tree with no heads passes.
bool heads_divide(const TransformSpec& s, uint64_t d) {
  for (uint64_t h : collect_heads(s))
    if (h == 0 || d % h != 0) return false;
  return true;
}

// Replaces each head count in place with the largest divisor of d that is not above it, and leaves
// SwiGLU and Identity nodes alone. Null children are skipped. For any d ≥ 1, heads_divide(s, d)
// holds afterwards, because fit_one always returns a divisor of d.
void fit_heads(TransformSpec& s, uint64_t d) {
  std::visit(Overload{
                 [&](tnode::Attention& a) { a.heads = fit_one(a.heads, d); },
                 [&](tnode::DecoderBlock& b) { b.heads = fit_one(b.heads, d); },
                 [&](tnode::Residual& r) {
                   if (r.inner) fit_heads(*r.inner, d);
                 },
                 [&](tnode::Seq& q) {
                   for (auto& step : q.steps) fit_heads(step, d);
                 },
                 [&](tnode::Recursive& r) {
                   if (r.body) fit_heads(*r.body, d);
                 },
                 [](auto&) {},
             },
             s.node);
}

// Checks run in this order: zero width, heads that do not divide the width, zero feed-forward
// width, the width and vocabulary limits, then the expanded layer count. The head check therefore
// runs before the width limit. The messages are user-facing text.
std::optional<std::string> validate(const Genome& g) {
  const uint64_t d = g.d_model;
  if (d == 0) return "基因组的 d_model 必须 ≥ 1（收到 0）";
  for (uint64_t h : collect_heads(g.root)) {
    if (h == 0 || d % h != 0)
      return fmt::format("基因组里的 heads {} 不能整除 d_model {}（每头维度必须是整数）；d_model {} 可用的 heads：{}", h, d,
                         d, head_choices(d));
  }
  for (uint64_t f : collect_ffn_widths(g.root)) {
    if (f == 0)
      return std::string(
          "基因组里的前馈宽度 d_ff 必须 ≥ 1（收到 0）；宽度为 0 时前馈层的矩阵乘法要在长度为零的分块上运算，"
          "构建模型时会在线程池里触发内部断言而中止，却给不出原因");
  }
  if (d > kMaxDModel) return fmt::format("基因组的 d_model {} 超过上限 {}", d, kMaxDModel);
  if (g.vocab_size > kMaxVocab) return fmt::format("基因组的 vocab_size {} 超过上限 {}", g.vocab_size, kMaxVocab);
  // The count only grows on the way up and saturates instead of wrapping, so
  // exceeding the limit anywhere (or overflowing) shows at the root.
  if (expanded_layers(g.root) > kMaxLayers)
    return fmt::format("基因组展开后的层数超过上限 {}（或 depth 相乘溢出）——请把 Recursive 的 depth 调小", kMaxLayers);
  return std::nullopt;
}

// The seed is an untied Recursive that repeats one DecoderBlock max(layers, 1) times, with context
// length 64. The heads and d_ff are taken as given and are neither fitted nor validated here.
// fitness, val_loss and parent_id stay empty.
Genome seed_genome(uint64_t id, uint64_t d_model, uint64_t layers, uint64_t heads, uint64_t d_ff,
                   uint64_t vocab_size) {
  Genome g;
  g.id = id;
  g.generation = 0;
  g.d_model = d_model;
  g.vocab_size = vocab_size;
  g.max_seq = 64;
  // A layers value of 0 still yields one block, so the seed's expanded layer count is never 0.
  g.root = TransformSpec::recursive(std::max<uint64_t>(layers, 1), false, TransformSpec::decoder_block(heads, d_ff));
  g.mutation = "seed";
  return g;
}

}  // namespace q
