#include "engine/decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <cmath>
#include <random>

#include "core/error.h"
#include "core/rng.h"
#include "engine/kernels.h"
#include "engine/pool.h"

namespace q {
namespace {

// Working rows of one token, reused from token to token (they only grow).
struct DecodeScratch {
  std::vector<float> xn, q, k, v, qr, kr, scores, attn, x1, gate, up, hidden, y;
  std::vector<float> x;  // the token's row between slots
  std::vector<std::vector<float>> saved;  // per residual span
  std::vector<const float*> value_rows;  // each head's cached values
  // Rotation table of the last (position, head width) seen: every attention
  // slot of a token shares it.
  std::vector<float> cos, sin;
  size_t rope_pos = SIZE_MAX, rope_dh = 0;
};

DecodeScratch& decode_scratch() {
  thread_local DecodeScratch s;
  return s;
}

// Appends one row of t.cols() values to t ([n, c] -> [n + 1, c]).
void append_row(Tensor& t, const float* row) {
  t.data.insert(t.data.end(), row, row + t.cols());
  t.shape[0] += 1;
}

// Keys per tile: one vector of scores.
constexpr size_t TILE = 16;

void push_key(KeyTiles& kt, const float* key, size_t dh) {
  const size_t index = kt.start + kt.count;
  const size_t need = (index / TILE + 1) * dh * TILE;
  if (kt.data.size() < need) kt.data.resize(std::max(need, 2 * kt.data.size()));
  float* at = kt.data.data() + index / TILE * dh * TILE + index % TILE;
  for (size_t c = 0; c < dh; ++c) at[c * TILE] = key[c];
  kt.count += 1;
}

// Keeps the last keep keys: the tiles wholly before them are dropped.
void trim_keys(KeyTiles& kt, size_t dh, size_t keep) {
  if (kt.count <= keep) return;
  kt.start += kt.count - keep;
  kt.count = keep;
  const size_t tiles = kt.start / TILE;
  kt.data.erase(kt.data.begin(), kt.data.begin() + static_cast<std::ptrdiff_t>(tiles * dh * TILE));
  kt.start -= tiles * TILE;
}

// The tiled copy of keys ([n, dh]) when it has fallen out of step.
void sync_tiles(KeyTiles& kt, const Tensor& keys) {
  if (kt.count == keys.rows()) return;
  const size_t n = keys.rows(), dh = keys.cols();
  kt = KeyTiles{};
  kt.data.reserve((n / TILE + 1) * dh * TILE);
  for (size_t j = 0; j < n; ++j) push_key(kt, keys.data.data() + j * dh, dh);
}

// out [n] = a [k] times b [k, n] plus bias [n] (no bias when null): the
// product of one token's row with a weight matrix.
void matvec(float* out, const float* a, const float* b, size_t k, size_t n, const float* bias) {
  kern::matvec_ld(out, a, b, k, n, n, bias);
}

// The output layer's product, its columns shared between two workers when the
// pool has them and the vocabulary is large: each column is still one sum in
// the same order, so the values do not depend on the split.
void output_matvec(float* out, const float* a, const float* b, size_t k, size_t n, const float* bias) {
  constexpr size_t SPLIT_FROM = 1024;
  if (n < SPLIT_FROM || pool_threads() < 2) {
    matvec(out, a, b, k, n, bias);
    return;
  }
  const size_t half = n / 2 / 16 * 16;
  parallel_tasks(2, [&](size_t part) {
    const size_t c0 = part == 0 ? 0 : half, c1 = part == 0 ? half : n;
    kern::matvec_ld(out + c0, a, b + c0, k, n, c1 - c0, bias ? bias + c0 : nullptr);
  });
}

// Runs slot entry e of group p on the row x (d values), in place. Every
// product, normalisation and rotation is the kernel the full forward pass
// uses, on one row, so both paths give the same values.
void run_slot(const BlockParams& p, std::vector<float>& x, KvSlot& e, size_t d, DecodeScratch& s) {
  using kern::Epilogue;
  if (x.size() != d) fatal("forward_cached expects a single token");
  if (p.heads == 0) fatal("block has zero heads");
  if (e.keys.size() != p.heads || e.values.size() != p.heads) fatal("cache/block head mismatch");
  s.x1.resize(d);
  if (p.kind != BlockKind::FfnOnly) {
    const size_t pos = e.len;
    e.len += 1;
    const size_t h = p.heads, dh = d / h;
    s.xn.resize(d);
    s.q.resize(d);
    s.k.resize(d);
    s.v.resize(d);
    s.kr.resize(dh);
    s.attn.resize(d);
    kern::rmsnorm_forward(s.xn.data(), x.data(), p.norm1_gain.data(), 1, d);
    matvec(s.q.data(), s.xn.data(), p.wq.data.data(), d, d, p.bq.data.data());
    matvec(s.k.data(), s.xn.data(), p.wk.data.data(), d, d, p.bk.data.data());
    matvec(s.v.data(), s.xn.data(), p.wv.data.data(), d, d, p.bv.data.data());
    const float factor = 1.0f / std::sqrt(static_cast<float>(dh));
    if (s.rope_pos != pos || s.rope_dh != dh) {
      s.cos.resize(dh / 2);
      s.sin.resize(dh / 2);
      kern::rope_table(s.cos.data(), s.sin.data(), 1, dh, pos);
      s.rope_pos = pos;
      s.rope_dh = dh;
    }
    e.key_tiles.resize(h);
    s.qr.resize(d);
    for (size_t i = 0; i < h; ++i) {
      Tensor& keys = e.keys[i];
      Tensor& values = e.values[i];
      if (keys.cols() != dh || values.cols() != dh) fatal("cache/block head mismatch");
      KeyTiles& kt = e.key_tiles[i];
      sync_tiles(kt, keys);
      kern::rope_apply(s.qr.data() + i * dh, s.q.data() + i * dh, 1, dh, s.cos.data(), s.sin.data(), false);
      kern::rope_apply(s.kr.data(), s.k.data() + i * dh, 1, dh, s.cos.data(), s.sin.data(), false);
      append_row(keys, s.kr.data());
      push_key(kt, s.kr.data(), dh);
      append_row(values, s.v.data() + i * dh);
      if (values.rows() != keys.rows()) fatal("KV cache keys and values disagree");
    }
    // Scores of each head's query against its cached rows (all at or before
    // this position: no mask), then the weighted sums of the values. When the
    // heads hold the same number of rows (always, unless the cache was edited
    // directly) their softmax runs over all rows at once, so that the rows'
    // sums proceed side by side instead of one chain after another.
    const size_t r = e.keys[0].rows();
    bool same_rows = true;
    for (const Tensor& keys : e.keys) same_rows = same_rows && keys.rows() == r;
    const size_t rows_at_once = same_rows ? h : 1;
    for (size_t i0 = 0; i0 < h; i0 += rows_at_once) {
      const size_t ri = e.keys[i0].rows();
      s.scores.resize(rows_at_once * ri);
      for (size_t i = i0; i < i0 + rows_at_once; ++i) {
        const KeyTiles& kt = e.key_tiles[i];
        kern::key_scores(s.scores.data() + (i - i0) * ri, s.qr.data() + i * dh,
                         kern::KeyTileView{kt.data.data(), kt.start, kt.count}, dh, factor);
      }
      kern::softmax_rows(s.scores.data(), s.scores.data(), rows_at_once, ri);
      s.value_rows.resize(rows_at_once);
      for (size_t i = i0; i < i0 + rows_at_once; ++i) s.value_rows[i - i0] = e.values[i].data.data();
      if (!kern::weighted_values(s.attn.data() + i0 * dh, s.scores.data(), s.value_rows.data(), rows_at_once, ri, dh))
        for (size_t i = i0; i < i0 + rows_at_once; ++i)
          matvec(s.attn.data() + i * dh, s.scores.data() + (i - i0) * ri, e.values[i].data.data(), ri, dh, nullptr);
    }
    matvec(s.x1.data(), s.attn.data(), p.wo.data.data(), d, d, p.bo.data.data());
    kern::add(s.x1.data(), x.data(), s.x1.data(), d);
  } else {
    std::copy(x.begin(), x.end(), s.x1.begin());
  }
  if (p.kind == BlockKind::AttnOnly) {
    x.swap(s.x1);
    return;
  }
  const size_t f = p.d_ff;
  s.xn.resize(d);
  s.gate.resize(f);
  s.up.resize(f);
  s.hidden.resize(f);
  s.y.resize(d);
  kern::rmsnorm_forward(s.xn.data(), s.x1.data(), p.norm2_gain.data(), 1, d);
  matvec(s.gate.data(), s.xn.data(), p.w_gate.data.data(), d, f, p.b_gate.data.data());
  matvec(s.up.data(), s.xn.data(), p.w_up.data.data(), d, f, p.b_up.data.data());
  kern::swiglu_forward(s.hidden.data(), s.gate.data(), s.up.data(), f);
  matvec(s.y.data(), s.hidden.data(), p.w_down.data.data(), f, d, p.b_down.data.data());
  kern::add(x.data(), s.x1.data(), s.y.data(), d);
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

// Rank of a weight slot in the top-k pass: candidate weights are never
// negative, a NaN weight ranks below them, and a slot that is no candidate
// (excluded or a non-finite logit) below that.
constexpr float NAN_RANK = -1.0f;
constexpr float NOT_CANDIDATE = -2.0f;

// A floor for the k heaviest of w: the k-th largest of the maxima of
// disjoint groups of w, since k different groups each hold a value at least
// that large. The floor is lowered to the next float below, so that values
// equal to it still pass a strict comparison. Negative infinity when there
// are fewer groups than k.
float group_floor(const float* w, size_t n, size_t k, std::vector<float>& maxima) {
  maxima.resize(n + 16);
  maxima.resize(kern::lane_group_maxima(maxima.data(), w, n));
  if (k == 0 || maxima.size() < k) return -INFINITY;
  // A NaN weight sends the caller to its exact path anyway; the ordering
  // below needs comparable values.
  for (float x : maxima)
    if (x != x) return -INFINITY;
  const auto kth = maxima.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(maxima.begin(), kth, maxima.end(), std::greater<float>());
  return std::nextafter(*kth, -INFINITY);
}

template <class Draw>
std::optional<size_t> sample_impl(const Tensor& logits, float temperature, size_t top_k,
                                  std::span<const size_t> excluded, Draw&& draw, float top_p = 1.0f) {
  if (logits.shape.empty()) return std::nullopt;
  const size_t v = logits.cols();
  if (v == 0 || logits.data.size() < v) return std::nullopt;
  const float* row = logits.data.data() + (logits.data.size() - v);
  auto is_excluded = [&](size_t id) { return std::find(excluded.begin(), excluded.end(), id) != excluded.end(); };

  if (temperature <= GREEDY_TEMPERATURE) {
    std::optional<size_t> best;
    for (size_t id = 0; id < v; ++id)
      if (std::isfinite(row[id]) && !is_excluded(id) && (!best || row[id] > row[*best])) best = id;
    return best;
  }

  // Weights of every id, the thread's buffer; non-candidates marked.
  thread_local std::vector<float> w;
  w.resize(v);
  kern::finite_or_lowest(w.data(), row, v);
  for (size_t id : excluded)
    if (id < v) w[id] = -INFINITY;
  const float m = kern::largest(w.data(), v);
  if (m == -INFINITY) return std::nullopt;  // no candidate
  // A NaN temperature counts as the smallest one.
  const float inv = 1.0f / std::fmax(temperature, 0.001f);
  kern::weights_from(w.data(), row, v, m, inv, NOT_CANDIDATE);
  for (size_t id : excluded)
    if (id < v) w[id] = NOT_CANDIDATE;
  auto rank = [](float x) { return std::isnan(x) ? NAN_RANK : x; };

  // The k heaviest candidates, heaviest first, equal weights in ascending id
  // order (what a stable sort of the ascending candidates gives).
  const size_t k = std::min<size_t>(std::max<size_t>(top_k, 1), v);
  thread_local std::vector<uint32_t> order;
  order.clear();
  bool exact = k > 64;
  if (!exact) {
    // One pass keeping the best k so far: a later id enters only when strictly
    // heavier than the last kept one, and goes after equal ones. A NaN weight
    // (possible only with an infinite temperature) sends the choice to the
    // general path below, which ranks it.
    const float* wp = w.data();
    // Starting from a floor below the k-th heaviest weight skips most of the
    // ids a running top-k would otherwise insert and drop again.
    thread_local std::vector<float> maxima;
    float floor = group_floor(wp, v, k, maxima);
    for (size_t id = kern::first_above(wp, 0, v, floor); id < v; id = kern::first_above(wp, id + 1, v, floor)) {
      const float x = wp[id];
      if (x != x) {
        exact = true;
        break;
      }
      const auto at = std::upper_bound(order.begin(), order.end(), x, [wp](float y, uint32_t o) { return y > wp[o]; });
      order.insert(at, static_cast<uint32_t>(id));
      if (order.size() > k) order.pop_back();
      if (order.size() == k) floor = wp[order.back()];
    }
  }
  if (exact) {
    order.resize(v);
    for (uint32_t id = 0; id < v; ++id) order[id] = id;
    auto heavier = [&](uint32_t a, uint32_t b) {
      const float ra = rank(w[a]), rb = rank(w[b]);
      return ra != rb ? ra > rb : a < b;
    };
    const auto kth = order.begin() + static_cast<std::ptrdiff_t>(k);
    if (k < order.size()) std::nth_element(order.begin(), kth, order.end(), heavier);
    order.resize(k);
    std::sort(order.begin(), order.end(), heavier);
  }
  // Fewer candidates than k: the rest are no candidates.
  while (!order.empty() && w[order.back()] == NOT_CANDIDATE) order.pop_back();

  float total = 0.0f;
  for (uint32_t id : order) total += w[id];
  if (!std::isfinite(total) || !(total > 0.0f)) return std::nullopt;
  // Nucleus: the shortest heaviest-first run reaching top_p of the total.
  if (top_p < 1.0f) {
    const float want = total * std::fmax(top_p, 0.0f);
    float run = 0.0f;
    size_t keep = 0;
    while (keep < order.size()) {
      run += w[order[keep++]];
      if (run >= want) break;
    }
    order.resize(std::max<size_t>(keep, 1));
    total = 0.0f;
    for (uint32_t id : order) total += w[id];
  }
  const uint32_t u = draw();
  float t = total * (static_cast<float>(u >> 8) * 0x1p-24f);
  for (uint32_t id : order) {
    t -= w[id];
    if (t <= 0.0f) return id;
  }
  return order.front();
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
  cache.spans.build(m);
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
  DecodeScratch& s = decode_scratch();
  const size_t d = m.d_model;
  const size_t id = token < m.vocab_size ? token : 0;
  const float factor = std::sqrt(static_cast<float>(d));
  std::vector<float>& x = s.x;
  x.resize(d);
  for (size_t c = 0; c < d; ++c) x[c] = m.embed.data[id * d + c] * factor;

  // Residual spans as in the full pass: the input saved where a span opens is
  // added back where it closes, inner (later-opened) spans first. A cache put
  // together by hand gets its plan here.
  if (cache.spans.open.size() != m.slots.size()) cache.spans.build(m);
  const SpanPlan& plan = cache.spans;
  s.saved.resize(m.spans.size());
  for (size_t slot = 0; slot < m.slots.size(); ++slot) {
    for (size_t i : plan.open[slot]) s.saved[i] = x;
    run_slot(m.pool[m.slots[slot]], x, cache.slots[slot], d, s);
    for (size_t i : plan.close[slot]) kern::add(x.data(), x.data(), s.saved[i].data(), d);
  }
  s.xn.resize(d);
  kern::rmsnorm_forward(s.xn.data(), x.data(), m.final_gain.data(), 1, d);
  Tensor logits = Tensor::zeros({1, m.vocab_size});
  output_matvec(logits.data.data(), s.xn.data(), m.out_w.data.data(), d, m.vocab_size, m.out_b.data.data());
  return logits;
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
    for (size_t i = 0; i < e.key_tiles.size() && i < e.keys.size(); ++i)
      trim_keys(e.key_tiles[i], e.keys[i].cols(), keep);
  }
}

void clear_kv_cache(KvCache& cache) {
  for (KvSlot& e : cache.slots) {
    for (Tensor& t : e.keys) t = Tensor::zeros({0, t.cols()});
    for (Tensor& t : e.values) t = Tensor::zeros({0, t.cols()});
    for (KeyTiles& kt : e.key_tiles) kt.start = kt.count = 0;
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

bool neutral(const SamplingControls& c) {
  return !(c.top_p < 1.0f) && (c.repeat_penalty == 1.0f || c.recent.empty());
}

namespace {

// The last row of logits with the repeat penalty applied to the recent ids.
Tensor penalised_row(const Tensor& logits, const SamplingControls& c) {
  const size_t v = logits.cols();
  Tensor row = Tensor::zeros({1, v});
  std::copy(logits.data.end() - static_cast<std::ptrdiff_t>(v), logits.data.end(), row.data.begin());
  if (c.repeat_penalty == 1.0f || !(c.repeat_penalty > 0.0f)) return row;
  std::vector<bool> seen(v, false);
  for (size_t id : c.recent) {
    if (id >= v || seen[id]) continue;
    seen[id] = true;
    float& x = row.data[id];
    x = x > 0.0f ? x / c.repeat_penalty : x * c.repeat_penalty;
  }
  return row;
}

template <typename Draw>
std::optional<size_t> sample_controlled(const Tensor& logits, float temperature, size_t top_k,
                                        std::span<const size_t> excluded, const SamplingControls& c, Draw&& draw) {
  if (neutral(c)) return sample_impl(logits, temperature, top_k, excluded, draw);
  if (logits.shape.empty() || logits.cols() == 0 || logits.data.size() < logits.cols()) return std::nullopt;
  return sample_impl(penalised_row(logits, c), temperature, top_k, excluded, draw, c.top_p);
}

}  // namespace

std::optional<size_t> sample_next(const Tensor& logits, float temperature, size_t top_k,
                                  std::span<const size_t> excluded, const SamplingControls& controls,
                                  InitRng* rng) {
  return sample_controlled(logits, temperature, top_k, excluded, controls,
                           [rng] { return rng ? rng->next_u32() : sampling_rng().next_u32(); });
}

std::optional<size_t> sample_next_with_draw(const Tensor& logits, float temperature, size_t top_k,
                                            std::span<const size_t> excluded, const SamplingControls& controls,
                                            uint32_t draw) {
  return sample_controlled(logits, temperature, top_k, excluded, controls, [draw] { return draw; });
}

}  // namespace q
