#include "engine/decode.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "core/error.h"
#include "core/rng.h"
#include "engine/kernels.h"

namespace q {
namespace {

// scores [1, r]: row j is the dot product of qr [1, dh] with keys row j, summed
// in ascending column order from 0.0 (the order of matmul(qr, transpose(keys))
// without building the transpose), then scaled.
Tensor attention_scores(const Tensor& qr, const Tensor& keys, float factor) {
  const size_t r = keys.rows();
  const size_t dh = keys.cols();
  Tensor scores = Tensor::zeros({1, r});
  const float* q = qr.data.data();
  for (size_t j = 0; j < r; ++j) {
    const float* k = keys.data.data() + j * dh;
    float s = 0.0f;
    for (size_t c = 0; c < dh; ++c) s = s + q[c] * k[c];
    scores.data[j] = s * factor;
  }
  return scores;
}

// Runs slot entry e of group p on one row x [1, d].
Tensor run_slot(const BlockParams& p, const Tensor& x, KvSlot& e) {
  if (x.rows() != 1) fatal("forward_cached expects a single token");
  if (p.heads == 0) fatal("block has zero heads");
  if (e.keys.size() != p.heads || e.values.size() != p.heads) fatal("cache/block head mismatch");
  Tensor x1;
  if (p.kind != BlockKind::FfnOnly) {
    const size_t pos = e.len;
    e.len += 1;
    const Tensor xn1 = rmsnorm(x, p.norm1_gain);
    const Tensor q = add_bias(matmul(xn1, p.wq), p.bq.data);
    const Tensor k = add_bias(matmul(xn1, p.wk), p.bk.data);
    const Tensor v = add_bias(matmul(xn1, p.wv), p.bv.data);
    const std::vector<Tensor> qh = split2d(q, p.heads);
    const std::vector<Tensor> kh = split2d(k, p.heads);
    const std::vector<Tensor> vh = split2d(v, p.heads);
    const size_t dh = qh[0].cols();
    const float factor = 1.0f / std::sqrt(static_cast<float>(dh));
    std::vector<Tensor> outs;
    outs.reserve(p.heads);
    for (size_t i = 0; i < p.heads; ++i) {
      const Tensor qr = rope_heads(qh[i], pos);
      push_row(e.keys[i], rope_heads(kh[i], pos));
      push_row(e.values[i], vh[i]);
      // Every cached row is at or before the new position: no mask.
      const Tensor probs = softmax(attention_scores(qr, e.keys[i], factor));
      outs.push_back(matmul(probs, e.values[i]));
    }
    const Tensor attn = concat_heads(outs);
    x1 = add(x, add_bias(matmul(attn, p.wo), p.bo.data));
  } else {
    x1 = x;
  }
  if (p.kind == BlockKind::AttnOnly) return x1;
  const Tensor xn2 = rmsnorm(x1, p.norm2_gain);
  const Tensor gate = add_bias(matmul(xn2, p.w_gate), p.b_gate.data);
  Tensor hidden = add_bias(matmul(xn2, p.w_up), p.b_up.data);
  for (size_t i = 0; i < hidden.data.size(); ++i) hidden.data[i] = kern::silu(gate.data[i]) * hidden.data[i];
  const Tensor down = add_bias(matmul(hidden, p.w_down), p.b_down.data);
  return add(x1, down);
}

// The thread's sampling generator, seeded from the operating system's entropy.
InitRng& sampling_rng() {
  thread_local InitRng rng = [] {
    std::random_device dev;
    const uint64_t seed = (static_cast<uint64_t>(dev()) << 32) | dev();
    return InitRng(seed);
  }();
  return rng;
}

template <class Draw>
std::optional<size_t> sample_impl(const Tensor& logits, float temperature, size_t top_k,
                                  std::span<const size_t> excluded, Draw&& draw) {
  if (logits.shape.empty()) return std::nullopt;
  const size_t v = logits.cols();
  if (v == 0 || logits.data.size() < v) return std::nullopt;
  const float* row = logits.data.data() + (logits.data.size() - v);
  auto allowed = [&](size_t id) {
    return std::isfinite(row[id]) && std::find(excluded.begin(), excluded.end(), id) == excluded.end();
  };

  if (temperature <= GREEDY_TEMPERATURE) {
    std::optional<size_t> best;
    for (size_t id = 0; id < v; ++id)
      if (allowed(id) && (!best || row[id] > row[*best])) best = id;
    return best;
  }

  struct Cand {
    float w;
    size_t id;
  };
  std::vector<Cand> cands;
  cands.reserve(v);
  float m = -INFINITY;
  for (size_t id = 0; id < v; ++id)
    if (allowed(id)) {
      cands.push_back({row[id], id});
      m = std::max(m, row[id]);
    }
  if (cands.empty()) return std::nullopt;
  // A NaN temperature counts as the smallest one.
  const float inv = 1.0f / std::fmax(temperature, 0.001f);
  for (Cand& c : cands) c.w = kern::exp_f32((c.w - m) * inv);
  // Heaviest first, equal weights in ascending id order (what a stable sort of
  // the ascending candidates gives); a NaN weight ranks last. Only the first k
  // are needed, so select them before sorting.
  auto heavier = [](const Cand& a, const Cand& b) {
    const bool an = std::isnan(a.w), bn = std::isnan(b.w);
    if (an != bn) return bn;
    if (!an && a.w != b.w) return a.w > b.w;
    return a.id < b.id;
  };
  const size_t k = std::min(std::max<size_t>(top_k, 1), cands.size());
  if (k < cands.size()) std::nth_element(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(k), cands.end(), heavier);
  std::sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(k), heavier);

  float total = 0.0f;
  for (size_t i = 0; i < k; ++i) total += cands[i].w;
  if (!std::isfinite(total) || !(total > 0.0f)) return std::nullopt;
  const uint32_t u = draw();
  float t = total * (static_cast<float>(u >> 8) * 0x1p-24f);
  for (size_t i = 0; i < k; ++i) {
    t -= cands[i].w;
    if (t <= 0.0f) return cands[i].id;
  }
  return cands[0].id;
}

}  // namespace

KvCache new_kv_cache(const Model& m) {
  KvCache cache;
  cache.slots.reserve(m.slots.size());
  for (size_t g : m.slots) {
    const BlockParams& p = m.pool.at(g);
    if (p.heads == 0) fatal("block has zero heads");
    const size_t dh = m.d_model / p.heads;
    KvSlot e;
    e.keys.assign(p.heads, Tensor::zeros({0, dh}));
    e.values.assign(p.heads, Tensor::zeros({0, dh}));
    cache.slots.push_back(std::move(e));
  }
  return cache;
}

void push_row(Tensor& t, const Tensor& row) {
  if (row.shape.empty() || row.rows() != 1) fatal("push_row expects a single row");
  if (row.cols() != t.cols()) fatal("push_row: column mismatch");
  t.data.insert(t.data.end(), row.data.begin(), row.data.end());
  if (t.shape.empty()) t.shape = {0, row.cols()};
  t.shape[0] += 1;
}

Tensor forward_cached(const Model& m, size_t token, KvCache& cache) {
  if (cache.slots.size() != m.slots.size()) fatal("KV cache was built for a different architecture");
  const size_t d = m.d_model;
  const size_t id = token < m.vocab_size ? token : 0;
  const float s = std::sqrt(static_cast<float>(d));
  Tensor x = Tensor::zeros({1, d});
  for (size_t c = 0; c < d; ++c) x.data[c] = m.embed.data[id * d + c] * s;

  // Residual spans as in the full pass: the input saved where a span opens is
  // added back where it closes, inner (later-opened) spans first.
  std::vector<Tensor> saved(m.spans.size());
  std::vector<size_t> closing;
  for (size_t slot = 0; slot < m.slots.size(); ++slot) {
    for (size_t i = 0; i < m.spans.size(); ++i)
      if (m.spans[i].start == slot) saved[i] = x;
    x = run_slot(m.pool[m.slots[slot]], x, cache.slots[slot]);
    closing.clear();
    for (size_t i = 0; i < m.spans.size(); ++i)
      if (m.spans[i].end == slot + 1) closing.push_back(i);
    std::stable_sort(closing.begin(), closing.end(),
                     [&](size_t a, size_t b) { return m.spans[a].start > m.spans[b].start; });
    for (size_t i : closing) {
      x = add(x, saved[i]);
      saved[i] = Tensor();
    }
  }
  return add_bias(matmul(rmsnorm(x, m.final_gain), m.out_w), m.out_b.data);
}

size_t kv_cache_length(const KvCache& cache) {
  size_t n = 0;
  for (const KvSlot& e : cache.slots)
    for (const Tensor& k : e.keys) n = std::max(n, k.rows());
  return n;
}

void trim_kv_cache(KvCache& cache, size_t keep) {
  auto trim = [keep](Tensor& t) {
    const size_t rows = t.rows();
    if (rows <= keep) return;
    const size_t drop = (rows - keep) * t.cols();
    t.data.erase(t.data.begin(), t.data.begin() + static_cast<std::ptrdiff_t>(drop));
    t.shape[0] = keep;
  };
  for (KvSlot& e : cache.slots) {
    for (Tensor& t : e.keys) trim(t);
    for (Tensor& t : e.values) trim(t);
  }
}

void clear_kv_cache(KvCache& cache) {
  for (KvSlot& e : cache.slots) {
    for (Tensor& t : e.keys) t = Tensor::zeros({0, t.cols()});
    for (Tensor& t : e.values) t = Tensor::zeros({0, t.cols()});
    e.len = 0;
  }
}

std::optional<size_t> sample_next(const Tensor& logits, float temperature, size_t top_k,
                                  std::span<const size_t> excluded) {
  return sample_impl(logits, temperature, top_k, excluded, [] { return sampling_rng().next_u32(); });
}

std::optional<size_t> sample_next_with_draw(const Tensor& logits, float temperature, size_t top_k,
                                            std::span<const size_t> excluded, uint32_t draw) {
  return sample_impl(logits, temperature, top_k, excluded, [draw] { return draw; });
}

}  // namespace q
