#include "engine/model.h"

#include <cmath>
#include <fmt/format.h>
#include <random>

#include "core/error.h"
#include "core/saturating.h"
#include "core/text.h"

namespace q {

std::string_view kind_name(BlockKind k) {
  switch (k) {
    case BlockKind::Full: return "Full";
    case BlockKind::AttnOnly: return "AttnOnly";
    case BlockKind::FfnOnly: return "FfnOnly";
  }
  return "Full";
}

namespace {

// How a materialised model's parameters start: drawn, blank (weights and
// biases zero, gains one) or absent (shapes only, no values at all).
enum class Values { Drawn, Blank, Absent };

// A group with every weight zero, biases zero and gains one; with Absent, the
// tensors have their shapes and no values, and the gains are empty.
BlockParams blank_block(size_t d, size_t heads, size_t d_ff, BlockKind kind, Values values = Values::Blank) {
  if (heads == 0 || d % heads != 0) fatal(fmt::format("d_model {} not divisible by heads {}", d, heads));
  BlockParams p;
  for_each_block_tensor(p, [&](const BlockTensorInfo& info, auto& x) {
    if constexpr (GainArray<decltype(x)>) {
      if (values != Values::Absent) x.assign(d, 1.0f);
    } else if (values == Values::Absent) {
      x.shape = info.shape(d, d_ff);
    } else {
      x = Tensor::zeros(info.shape(d, d_ff));
    }
  });
  p.heads = heads;
  p.d_ff = d_ff;
  p.kind = kind;
  return p;
}

}  // namespace

BlockParams make_block(size_t d, size_t heads, size_t d_ff, BlockKind kind, InitRng& rng) {
  BlockParams p = blank_block(d, heads, d_ff, kind);
  // Only the weight matrices draw, in the group's order.
  for_each_block_tensor(p, [&](const BlockTensorInfo& info, auto& x) {
    if constexpr (!GainArray<decltype(x)>)
      if (info.role == BlockRole::Weight) x = glorot_normal(x.rows(), x.cols(), rng);
  });
  return p;
}

namespace {

// Walks the tree depth first, left to right, appending groups, slots and spans.
// Without a generator the groups are blank, or hold shapes alone.
struct Materialiser {
  size_t d;
  InitRng* rng;
  Model& m;
  bool slots_only = false;  // groups without tensors: the slot list alone
  Values values = Values::Blank;

  void add_group(size_t heads, size_t d_ff, BlockKind kind) {
    if (slots_only) m.pool.emplace_back();
    else m.pool.push_back(rng ? make_block(d, heads, d_ff, kind, *rng) : blank_block(d, heads, d_ff, kind, values));
    m.slots.push_back(m.pool.size() - 1);
  }

  void walk(const TransformSpec& s) {
    std::visit([this](const auto& n) { node(n); }, s.node);
  }

  void node(const tnode::Identity&) {}
  void node(const tnode::Attention& n) { add_group(n.heads, default_ffn_width(d), BlockKind::AttnOnly); }
  void node(const tnode::SwiGLU& n) { add_group(default_heads(d), n.d_ff, BlockKind::FfnOnly); }
  void node(const tnode::DecoderBlock& n) { add_group(n.heads, n.d_ff, BlockKind::Full); }
  void node(const tnode::Seq& n) {
    for (const TransformSpec& step : n.steps) walk(step);
  }
  void node(const tnode::Residual& n) {
    const size_t s0 = m.slots.size();
    walk(*n.inner);
    const size_t s1 = m.slots.size();
    // A residual around nothing has no effect and records no span.
    if (s1 > s0) m.spans.push_back({s0, s1});
  }
  void node(const tnode::Recursive& n) {
    if (!n.tied) {
      for (uint64_t i = 0; i < n.depth; ++i) walk(*n.body);
      return;
    }
    // The body's groups are made once; later iterations repeat its slots and
    // its residual structure. Depth 0 or 1 gives the body exactly once.
    const size_t b = m.slots.size();
    const size_t span0 = m.spans.size();
    walk(*n.body);
    const std::vector<size_t> body_slots(m.slots.begin() + static_cast<std::ptrdiff_t>(b), m.slots.end());
    std::vector<ResidualSpan> rel;
    for (size_t i = span0; i < m.spans.size(); ++i) rel.push_back({m.spans[i].start - b, m.spans[i].end - b});
    for (uint64_t it = 2; it <= n.depth; ++it) {
      const size_t at = m.slots.size();
      m.slots.insert(m.slots.end(), body_slots.begin(), body_slots.end());
      for (const ResidualSpan& r : rel) m.spans.push_back({at + r.start, at + r.end});
    }
  }
};

}  // namespace

namespace {

// The model of a genome; with rng the parameters get their initial draws,
// without it they are blank or absent as values says.
Model materialise_model(const Genome& g, InitRng* rng, Values values = Values::Drawn) {
  Model m;
  const size_t d = g.d_model;
  const size_t v = g.vocab_size;
  m.d_model = d;
  m.vocab_size = v;
  Materialiser mat{d, rng, m, false, values};
  mat.walk(g.root);
  if (m.pool.empty()) {
    const size_t heads = default_heads(d), f = default_ffn_width(d);
    m.pool.push_back(rng ? make_block(d, heads, f, BlockKind::Full, *rng)
                         : blank_block(d, heads, f, BlockKind::Full, values));
    m.slots = {0};
  }
  m.root = g.root;
  if (values == Values::Absent) {
    m.embed.shape = {v, d};
    m.out_w.shape = {d, v};
    m.out_b.shape = {v};
    return m;
  }
  m.embed = Tensor::zeros({v, d});
  if (rng) {
    const float embed_sigma = 1.0f / std::sqrt(static_cast<float>(d));
    normal_fill(m.embed.data, static_cast<double>(embed_sigma), *rng);
  }
  m.final_gain.assign(d, 1.0f);
  m.out_w = rng ? glorot_normal(d, v, *rng) : Tensor::zeros({d, v});
  m.out_b = Tensor::zeros({v});
  return m;
}

}  // namespace

Model build_model(const Genome& g, uint64_t seed) {
  InitRng rng(seed);
  return materialise_model(g, &rng);
}

Model build_model_layout(const Genome& g) { return materialise_model(g, nullptr, Values::Absent); }

std::vector<size_t> genome_slots(const Genome& g) {
  Model m;
  Materialiser mat{g.d_model, nullptr, m, true};
  mat.walk(g.root);
  if (m.pool.empty()) m.slots = {0};
  return std::move(m.slots);
}

Model build_model_unseeded(const Genome& g) {
  thread_local std::mt19937_64 gen = [] {
    std::random_device dev;
    return std::mt19937_64((static_cast<uint64_t>(dev()) << 32) | dev());
  }();
  return build_model(g, gen());
}

size_t param_count(const Model& m) {
  size_t n = m.embed.size() + m.out_w.size() + m.out_b.size() + m.final_gain.size();
  for (const BlockParams& p : m.pool)
    for_each_block_tensor(p, [&](const BlockTensorInfo&, const auto& x) { n += values_of(x).size(); });
  return n;
}

}  // namespace q

namespace q {

namespace {

// Values of one group, saturating.
uint64_t group_count(uint64_t d, uint64_t f) { return group_values(SatCount{d}, SatCount{f}).value; }

// The cost of the slots of a subtree: groups made, values they hold, blocks
// applied, and per slot applied its forward operations per token and its
// forward record per sequence of w tokens.
struct SlotCost {
  uint64_t values = 0;
  uint64_t groups = 0;
  uint64_t slots = 0;
  uint64_t flops = 0;
  uint64_t trace = 0;
};

// One group of width d, feed-forward width f and h heads applied once. The
// matrix products take two operations per multiply-add; attention over a causal
// window reads on average half of it for the scores and again for the values.
SlotCost one_group(uint64_t d, uint64_t f, uint64_t h, BlockKind kind, uint64_t w) {
  const bool attn = kind != BlockKind::FfnOnly, ffn = kind != BlockKind::AttnOnly;
  SlotCost c{group_count(d, f), 1, 1, 0, 0};
  uint64_t macs = 0;
  if (attn) macs = sat_add(sat_mul(4, sat_mul(d, d)), sat_mul(w, d));
  if (ffn) macs = sat_add(macs, sat_mul(3, sat_mul(d, f)));
  c.flops = sat_mul(2, macs);
  // [T, d] rows of the block's inputs, norms, projections and outputs, h [T, T]
  // probability tables, four [T, f] feed-forward rows.
  c.trace = sat_mul(8, sat_mul(w, d));
  if (attn) c.trace = sat_add(c.trace, sat_mul(h, sat_mul(w, w)));
  if (ffn) c.trace = sat_add(c.trace, sat_mul(4, sat_mul(w, f)));
  return c;
}

SlotCost times(SlotCost c, uint64_t n, bool new_groups) {
  if (new_groups) {
    c.values = sat_mul(c.values, n);
    c.groups = sat_mul(c.groups, n);
  }
  c.slots = sat_mul(c.slots, n);
  c.flops = sat_mul(c.flops, n);
  c.trace = sat_mul(c.trace, n);
  return c;
}

SlotCost plus(SlotCost a, const SlotCost& b) {
  a.values = sat_add(a.values, b.values);
  a.groups = sat_add(a.groups, b.groups);
  a.slots = sat_add(a.slots, b.slots);
  a.flops = sat_add(a.flops, b.flops);
  a.trace = sat_add(a.trace, b.trace);
  return a;
}

// Walks the tree as the model's layout does: untied recursion applies new
// groups depth times (none for depth 0), tied recursion makes its body's groups
// once and applies them max(depth, 1) times.
SlotCost cost_of(const TransformSpec& s, uint64_t d, uint64_t w) {
  return std::visit(
      [&](const auto& n) -> SlotCost {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, tnode::Attention>) {
          return one_group(d, default_ffn_width(d), n.heads, BlockKind::AttnOnly, w);
        } else if constexpr (std::is_same_v<T, tnode::SwiGLU>) {
          return one_group(d, n.d_ff, default_heads(d), BlockKind::FfnOnly, w);
        } else if constexpr (std::is_same_v<T, tnode::DecoderBlock>) {
          return one_group(d, n.d_ff, n.heads, BlockKind::Full, w);
        } else if constexpr (std::is_same_v<T, tnode::Residual>) {
          return cost_of(*n.inner, d, w);
        } else if constexpr (std::is_same_v<T, tnode::Seq>) {
          SlotCost c;
          for (const auto& step : n.steps) c = plus(c, cost_of(step, d, w));
          return c;
        } else if constexpr (std::is_same_v<T, tnode::Recursive>) {
          const SlotCost body = cost_of(*n.body, d, w);
          if (n.tied) return times(body, std::max<uint64_t>(n.depth, 1), false);
          return times(body, n.depth, true);
        } else {
          return {};
        }
      },
      s.node);
}

}  // namespace

uint64_t ModelCost::step_flops(uint64_t window, uint64_t batch) const {
  return sat_mul(3, sat_mul(token_flops, sat_mul(window, std::max<uint64_t>(batch, 1))));
}

ModelCost model_cost(const Genome& genome, uint64_t window) {
  const uint64_t d = genome.d_model, v = genome.vocab_size, w = window;
  SlotCost c = cost_of(genome.root, d, w);
  if (c.groups == 0)
    c = one_group(d, default_ffn_width(d), default_heads(d), BlockKind::Full, w);
  ModelCost out;
  // embed and out_w (V x d each), out_b (V), final_gain (d).
  out.values = sat_add(c.values, sat_add(sat_mul(2, sat_mul(v, d)), sat_add(v, d)));
  out.slots = c.slots;
  // The output product and its loss: V logits per token from d inputs.
  out.token_flops = sat_add(c.flops, sat_mul(2, sat_mul(d, v)));
  // The logits and their gradient ([V, T] each) and the final norm's rows.
  out.trace_values = sat_add(c.trace, sat_add(sat_mul(2, sat_mul(v, w)), sat_mul(4, sat_mul(w, d))));
  return out;
}

std::optional<std::string> model_size_error(const ModelCost& cost, uint64_t window) {
  if (cost.values > MAX_MODEL_VALUES)
    return fmt::format("模型有 {} 个参数，超过上限 {}；请减小 d_model、层数或前馈宽度", group_thousands(cost.values),
                       group_thousands(MAX_MODEL_VALUES));
  if (cost.trace_values > MAX_TRACE_VALUES)
    return fmt::format(
        "模型在 {} 个位置的窗口上每条序列要为反向传播保存约 {} 个激活值（{} 层），超过上限 {}；请减小 --seq、层数、"
        "heads 或前馈宽度",
        window, group_thousands(cost.trace_values), cost.slots, group_thousands(MAX_TRACE_VALUES));
  return std::nullopt;
}

uint64_t genome_param_values(const Genome& genome) { return model_cost(genome, 0).values; }

}  // namespace q
