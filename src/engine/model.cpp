#include "engine/model.h"

#include <cmath>
#include <fmt/format.h>
#include <random>

#include "core/error.h"
#include "core/saturating.h"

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

// A group with every weight zero, biases zero and gains one.
BlockParams blank_block(size_t d, size_t heads, size_t d_ff, BlockKind kind) {
  if (heads == 0 || d % heads != 0) fatal(fmt::format("d_model {} not divisible by heads {}", d, heads));
  BlockParams p;
  for_each_block_tensor(p, [&](const BlockTensorInfo& info, auto& x) {
    if constexpr (GainArray<decltype(x)>) x.assign(d, 1.0f);
    else x = Tensor::zeros(info.shape(d, d_ff));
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
// Without a generator the groups are blank (the layout alone).
struct Materialiser {
  size_t d;
  InitRng* rng;
  Model& m;

  void add_group(size_t heads, size_t d_ff, BlockKind kind) {
    m.pool.push_back(rng ? make_block(d, heads, d_ff, kind, *rng) : blank_block(d, heads, d_ff, kind));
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

// The model of a genome; with rng the parameters get their initial draws, without
// it the weights stay zero.
Model materialise_model(const Genome& g, InitRng* rng) {
  Model m;
  const size_t d = g.d_model;
  const size_t v = g.vocab_size;
  m.d_model = d;
  m.vocab_size = v;
  Materialiser mat{d, rng, m};
  mat.walk(g.root);
  if (m.pool.empty()) {
    const size_t heads = default_heads(d), f = default_ffn_width(d);
    m.pool.push_back(rng ? make_block(d, heads, f, BlockKind::Full, *rng) : blank_block(d, heads, f, BlockKind::Full));
    m.slots = {0};
  }
  m.embed = Tensor::zeros({v, d});
  if (rng) {
    const float embed_sigma = 1.0f / std::sqrt(static_cast<float>(d));
    normal_fill(m.embed.data, static_cast<double>(embed_sigma), *rng);
  }
  m.final_gain.assign(d, 1.0f);
  m.out_w = rng ? glorot_normal(d, v, *rng) : Tensor::zeros({d, v});
  m.out_b = Tensor::zeros({v});
  m.root = g.root;
  return m;
}

}  // namespace

Model build_model(const Genome& g, uint64_t seed) {
  InitRng rng(seed);
  return materialise_model(g, &rng);
}

Model build_model_layout(const Genome& g) { return materialise_model(g, nullptr); }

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

struct GroupCount {
  uint64_t values = 0;
  uint64_t groups = 0;
};

GroupCount count_groups(const TransformSpec& s, uint64_t d) {
  return std::visit(
      [&](const auto& n) -> GroupCount {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, tnode::Attention>) {
          return {group_count(d, default_ffn_width(d)), 1};
        } else if constexpr (std::is_same_v<T, tnode::SwiGLU> || std::is_same_v<T, tnode::DecoderBlock>) {
          return {group_count(d, n.d_ff), 1};
        } else if constexpr (std::is_same_v<T, tnode::Residual>) {
          return count_groups(*n.inner, d);
        } else if constexpr (std::is_same_v<T, tnode::Seq>) {
          GroupCount c;
          for (const auto& step : n.steps) {
            const GroupCount s2 = count_groups(step, d);
            c.values = sat_add(c.values, s2.values);
            c.groups = sat_add(c.groups, s2.groups);
          }
          return c;
        } else if constexpr (std::is_same_v<T, tnode::Recursive>) {
          const GroupCount body = count_groups(*n.body, d);
          if (n.tied) return body;
          return {sat_mul(body.values, n.depth), sat_mul(body.groups, n.depth)};
        } else {
          return {};
        }
      },
      s.node);
}

}  // namespace

uint64_t genome_param_values(const Genome& genome) {
  const uint64_t d = genome.d_model;
  const uint64_t v = genome.vocab_size;
  GroupCount c = count_groups(genome.root, d);
  if (c.groups == 0) c.values = group_count(d, default_ffn_width(d));
  // embed and out_w (V x d each), out_b (V), final_gain (d).
  return sat_add(c.values, sat_add(sat_mul(2, sat_mul(v, d)), sat_add(v, d)));
}

}  // namespace q
