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

using Vec16 = float __attribute__((vector_size(64)));

// out[j] = (sum over c ascending of q[c] * key j's component c, from 0.0, a
// multiply then an add) times factor: the order of matmul(q, transpose(keys))
// followed by scale, vectorised across keys. Four tiles run side by side so
// that their sums proceed in parallel. The first and last tiles may hold lanes
// outside the kept keys; their scores are dropped.
__attribute__((target_clones("avx512f", "avx2", "default")))
void key_scores(float* out, const float* q, const KeyTiles& kt, size_t dh, float factor) {
  if (kt.count == 0) return;
  const size_t first = kt.start / TILE, end = (kt.start + kt.count + TILE - 1) / TILE;
  const float* data = kt.data.data();
  const size_t stride = dh * TILE;
  // The scores of tile t belong at out[t * TILE - start ..].
  auto store = [&](size_t t, const Vec16& sum) {
    const Vec16 acc = sum * factor;
    const ptrdiff_t at = static_cast<ptrdiff_t>(t * TILE) - static_cast<ptrdiff_t>(kt.start);
    if (at >= 0 && static_cast<size_t>(at) + TILE <= kt.count) {
      std::memcpy(out + at, &acc, sizeof acc);
      return;
    }
    float lanes[TILE];
    std::memcpy(lanes, &acc, sizeof acc);
    for (size_t u = 0; u < TILE; ++u) {
      const ptrdiff_t j = at + static_cast<ptrdiff_t>(u);
      if (j >= 0 && static_cast<size_t>(j) < kt.count) out[j] = lanes[u];
    }
  };
  size_t t = first;
  for (; t + 4 <= end; t += 4) {
    const float* b0 = data + t * stride;
    const float* b1 = b0 + stride;
    const float* b2 = b1 + stride;
    const float* b3 = b2 + stride;
    Vec16 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (size_t c = 0; c < dh; ++c) {
      const float qc = q[c];
      Vec16 k0, k1, k2, k3;
      std::memcpy(&k0, b0 + c * TILE, sizeof k0);
      std::memcpy(&k1, b1 + c * TILE, sizeof k1);
      std::memcpy(&k2, b2 + c * TILE, sizeof k2);
      std::memcpy(&k3, b3 + c * TILE, sizeof k3);
      a0 = a0 + qc * k0;
      a1 = a1 + qc * k1;
      a2 = a2 + qc * k2;
      a3 = a3 + qc * k3;
    }
    store(t, a0);
    store(t + 1, a1);
    store(t + 2, a2);
    store(t + 3, a3);
  }
  for (; t < end; ++t) {
    const float* b0 = data + t * stride;
    Vec16 a0 = {};
    for (size_t c = 0; c < dh; ++c) {
      Vec16 k0;
      std::memcpy(&k0, b0 + c * TILE, sizeof k0);
      a0 = a0 + q[c] * k0;
    }
    store(t, a0);
  }
}

// out[i * dh + c] = sum over j ascending of p[i * r + j] * values[i][j * dh + c],
// from 0.0, a multiply then an add, for G heads side by side: their sums stay
// in registers and their chains of additions overlap. A row of a head is NV
// vectors (dh = 16 NV).
template <int NV, int G>
inline __attribute__((always_inline)) void weighted_rows(float* out, const float* p, const float* const* values,
                                                         size_t r) {
  constexpr size_t dh = 16 * NV;
  Vec16 acc[G][NV];
  for (int g = 0; g < G; ++g)
    for (int v = 0; v < NV; ++v) acc[g][v] = Vec16{};
  for (size_t j = 0; j < r; ++j)
    for (int g = 0; g < G; ++g) {
      const float pj = p[g * r + j];
      const float* row = values[g] + j * dh;
      for (int v = 0; v < NV; ++v) {
        Vec16 w;
        std::memcpy(&w, row + 16 * v, sizeof w);
        acc[g][v] = acc[g][v] + pj * w;
      }
    }
  for (int g = 0; g < G; ++g)
    for (int v = 0; v < NV; ++v) std::memcpy(out + g * dh + 16 * v, &acc[g][v], sizeof acc[g][v]);
}

template <int NV>
inline __attribute__((always_inline)) void weighted_heads(float* out, const float* p, const float* const* values,
                                                          size_t h, size_t r) {
  constexpr int G = 8 / NV;
  constexpr size_t dh = 16 * NV;
  size_t i = 0;
  for (; i + G <= h; i += G) weighted_rows<NV, G>(out + i * dh, p + i * r, values + i, r);
  if constexpr (G > 2)
    for (; i + 2 <= h; i += 2) weighted_rows<NV, 2>(out + i * dh, p + i * r, values + i, r);
  for (; i < h; ++i) weighted_rows<NV, 1>(out + i * dh, p + i * r, values + i, r);
}

// The weighted value sums of h heads of width dh over r rows each (p holds
// the heads' probabilities one row after another): true when dh is a
// multiple of 16 up to 64, false (nothing done) otherwise.
__attribute__((target_clones("avx512f", "avx2", "default")))
bool weighted_values(float* out, const float* p, const float* const* values, size_t h, size_t r, size_t dh) {
  switch (dh) {
    case 16: weighted_heads<1>(out, p, values, h, r); return true;
    case 32: weighted_heads<2>(out, p, values, h, r); return true;
    case 48: weighted_heads<3>(out, p, values, h, r); return true;
    case 64: weighted_heads<4>(out, p, values, h, r); return true;
    default: return false;
  }
}

// out [n] = a [k] times b [k, n] plus bias [n] (no bias when null): the product of one token's
// row with a weight matrix. Each output element is summed over j ascending from
// 0.0, a multiply then an add per term, and the bias added last, exactly as
// the general product does it. The product is limited by how fast the weights
// arrive from memory, not by arithmetic, so both ways below read b front to
// back in one pass.

// Rows of up to 128 columns: every sum stays in a register from the first row
// to the last while the rows stream past.
template <int NV>
inline __attribute__((always_inline)) void matvec_narrow(float* out, const float* a, const float* b, size_t k,
                                                          size_t ldb) {
  Vec16 acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = Vec16{};
  for (size_t j = 0; j < k; ++j) {
    const float s = a[j];
    const float* row = b + j * ldb;
    for (int v = 0; v < NV; ++v) {
      Vec16 w;
      std::memcpy(&w, row + 16 * v, sizeof w);
      acc[v] = acc[v] + s * w;
    }
  }
  for (int v = 0; v < NV; ++v) std::memcpy(out + 16 * v, &acc[v], sizeof acc[v]);
}

// Wider rows: R rows at a time are added into the partial sums held in out,
// sixteen columns after another.
template <int R>
inline __attribute__((always_inline)) void matvec_rows(float* out, const float* a, const float* b, size_t ldb,
                                                        size_t n) {
  const size_t nv = n / 16 * 16;
  float s[R];
  for (int u = 0; u < R; ++u) s[u] = a[u];
  for (size_t c = 0; c < nv; c += 16) {
    Vec16 x;
    std::memcpy(&x, out + c, sizeof x);
    for (int u = 0; u < R; ++u) {
      Vec16 w;
      std::memcpy(&w, b + u * ldb + c, sizeof w);
      x = x + s[u] * w;
    }
    std::memcpy(out + c, &x, sizeof x);
  }
  for (size_t c = nv; c < n; ++c) {
    float x = out[c];
    for (int u = 0; u < R; ++u) x = x + s[u] * b[u * ldb + c];
    out[c] = x;
  }
}

// The columns [0, n) of b's rows, which lie ldb floats apart.
__attribute__((target_clones("avx512f", "avx2", "default")))
void matvec_ld(float* out, const float* a, const float* b, size_t k, size_t ldb, size_t n, const float* bias) {
  if (n <= 128) {
    switch (n / 16) {
      case 1: matvec_narrow<1>(out, a, b, k, ldb); break;
      case 2: matvec_narrow<2>(out, a, b, k, ldb); break;
      case 3: matvec_narrow<3>(out, a, b, k, ldb); break;
      case 4: matvec_narrow<4>(out, a, b, k, ldb); break;
      case 5: matvec_narrow<5>(out, a, b, k, ldb); break;
      case 6: matvec_narrow<6>(out, a, b, k, ldb); break;
      case 7: matvec_narrow<7>(out, a, b, k, ldb); break;
      case 8: matvec_narrow<8>(out, a, b, k, ldb); break;
      default: break;
    }
    for (size_t c = n / 16 * 16; c < n; ++c) {
      float x = 0.0f;
      for (size_t j = 0; j < k; ++j) x = x + a[j] * b[j * ldb + c];
      out[c] = x;
    }
  } else {
    std::fill_n(out, n, 0.0f);
    size_t j = 0;
    for (; j + 16 <= k; j += 16) matvec_rows<16>(out, a + j, b + j * ldb, ldb, n);
    for (; j + 4 <= k; j += 4) matvec_rows<4>(out, a + j, b + j * ldb, ldb, n);
    for (; j < k; ++j) matvec_rows<1>(out, a + j, b + j * ldb, ldb, n);
  }
  if (bias)
    for (size_t c = 0; c < n; ++c) out[c] = out[c] + bias[c];
}

void matvec(float* out, const float* a, const float* b, size_t k, size_t n, const float* bias) {
  matvec_ld(out, a, b, k, n, n, bias);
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
    matvec_ld(out + c0, a, b + c0, k, n, c1 - c0, bias ? bias + c0 : nullptr);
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
      for (size_t i = i0; i < i0 + rows_at_once; ++i)
        key_scores(s.scores.data() + (i - i0) * ri, s.qr.data() + i * dh, e.key_tiles[i], dh, factor);
      kern::softmax_rows(s.scores.data(), s.scores.data(), rows_at_once, ri);
      s.value_rows.resize(rows_at_once);
      for (size_t i = i0; i < i0 + rows_at_once; ++i) s.value_rows[i - i0] = e.values[i].data.data();
      if (!weighted_values(s.attn.data() + i0 * dh, s.scores.data(), s.value_rows.data(), rows_at_once, ri, dh))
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

// The largest of x (no NaN among them), sixteen lanes at a time.
__attribute__((target_clones("avx512f", "avx2", "default")))
float largest(const float* x, size_t n) {
  float lane[16];
  for (float& l : lane) l = -INFINITY;
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (size_t l = 0; l < 16; ++l) lane[l] = x[i + l] > lane[l] ? x[i + l] : lane[l];
  float m = -INFINITY;
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  for (float l : lane) m = l > m ? l : m;
  return m;
}

// The first index from i on whose value is above floor or NaN; n when none.
// Sixteen values are screened at a time, since most fall below the floor.
using Lanes16 = float __attribute__((vector_size(64)));
using Mask16 = int __attribute__((vector_size(64)));

__attribute__((target_clones("avx512f", "avx2", "default")))
size_t first_above(const float* w, size_t i, size_t n, float floor) {
  for (; i + 16 <= n; i += 16) {
    Lanes16 x;
    std::memcpy(&x, w + i, sizeof x);
    // Lanes at or below the floor are all ones; a NaN lane compares false.
    const Mask16 low = x <= floor;
    uint64_t words[8];
    std::memcpy(words, &low, sizeof words);
    uint64_t all = ~uint64_t{0};
    for (uint64_t word : words) all &= word;
    if (all != ~uint64_t{0}) break;
  }
  for (; i < n; ++i)
    if (!(w[i] <= floor)) return i;
  return n;
}

// A floor for the k heaviest of w: the k-th largest of
// the maxima of disjoint groups of w, since k different groups each hold a
// value at least that large. A group is one vector lane across up to sixteen
// consecutive vectors (the ids i, i + 16, .., i + 240 of a stretch of 256),
// so that the maxima come out of plain lane-wise comparisons; ids after the
// last whole vector form groups of one. The floor is lowered to the next
// float below, so that values equal to it still pass a strict comparison.
// Negative infinity when there are fewer groups than k.
__attribute__((target_clones("avx512f", "avx2", "default")))
float group_floor(const float* w, size_t n, size_t k, std::vector<float>& maxima) {
  const size_t whole = n / 16 * 16;
  maxima.clear();
  for (size_t i = 0; i < whole; i += 256) {
    const size_t end = std::min(whole, i + 256);
    Vec16 m;
    std::memcpy(&m, w + i, sizeof m);
    for (size_t j = i + 16; j < end; j += 16) {
      Vec16 x;
      std::memcpy(&x, w + j, sizeof x);
      m = x > m ? x : m;
    }
    float lanes[16];
    std::memcpy(lanes, &m, sizeof lanes);
    maxima.insert(maxima.end(), lanes, lanes + 16);
  }
  maxima.insert(maxima.end(), w + whole, w + n);
  if (k == 0 || maxima.size() < k) return -INFINITY;
  // A NaN weight sends the caller to its exact path anyway; the ordering
  // below needs comparable values.
  for (float x : maxima)
    if (x != x) return -INFINITY;
  const auto kth = maxima.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(maxima.begin(), kth, maxima.end(), std::greater<float>());
  return std::nextafter(*kth, -INFINITY);
}

// w = row with every non-finite value replaced by negative infinity.
__attribute__((target_clones("avx512f", "avx2", "default")))
void finite_or_lowest(float* w, const float* row, size_t n) {
  for (size_t i = 0; i < n; ++i) w[i] = std::isfinite(row[i]) ? row[i] : -INFINITY;
}

// w = exp((row - m) * inv) for finite logits, NOT_CANDIDATE for the others.
__attribute__((target_clones("avx512f", "avx2", "default")))
void weights_from(float* w, const float* row, size_t n, float m, float inv) {
  for (size_t i = 0; i < n; ++i) w[i] = std::isfinite(row[i]) ? (row[i] - m) * inv : 0.0f;
  kern::exp_row(w, w, n);
  for (size_t i = 0; i < n; ++i) w[i] = std::isfinite(row[i]) ? w[i] : NOT_CANDIDATE;
}

template <class Draw>
std::optional<size_t> sample_impl(const Tensor& logits, float temperature, size_t top_k,
                                  std::span<const size_t> excluded, Draw&& draw) {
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
  finite_or_lowest(w.data(), row, v);
  for (size_t id : excluded)
    if (id < v) w[id] = -INFINITY;
  const float m = largest(w.data(), v);
  if (m == -INFINITY) return std::nullopt;  // no candidate
  // A NaN temperature counts as the smallest one.
  const float inv = 1.0f / std::fmax(temperature, 0.001f);
  weights_from(w.data(), row, v, m, inv);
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
    for (size_t id = first_above(wp, 0, v, floor); id < v; id = first_above(wp, id + 1, v, floor)) {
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

}  // namespace q
