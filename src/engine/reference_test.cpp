// The engine against a plain, independent transcription of the model: the
// forward pass, the loss and one SGD step written as naive loops in the
// documented order of operations. Any reordering, a missed term or a wrong
// residual must show as a bit difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "engine/kernels.h"
#include "engine/model.h"
#include "engine/pool.h"
#include "engine/test_trees.h"

namespace q {
namespace {

// Dense row-major matrix for the reference: element (i, j) lives at v[i * c + j], and every helper
// below builds a new M rather than changing its inputs.
struct M {
  size_t r = 0, c = 0;
  std::vector<float> v;
  float& at(size_t i, size_t j) { return v[i * c + j]; }
  float at(size_t i, size_t j) const { return v[i * c + j]; }
};
M mz(size_t r, size_t c) { return {r, c, std::vector<float>(r * c, 0.0f)}; }
// A 2-D tensor keeps its row count; any other shape becomes a single row of t.cols() values, so
// bias vectors and weight matrices both fit.
M of(const Tensor& t) { return {t.shape.size() == 2 ? t.shape[0] : 1, t.cols(), t.data}; }
// Each output is summed over the inner index j in ascending order, one product at a time, which
// fixes the order of additions the engine's products are compared against.
M mm(const M& a, const M& b) {
  M o = mz(a.r, b.c);
  for (size_t i = 0; i < a.r; ++i)
    for (size_t j = 0; j < a.c; ++j)
      for (size_t c = 0; c < b.c; ++c) o.at(i, c) = o.at(i, c) + a.at(i, j) * b.at(j, c);
  return o;
}
M tr(const M& a) {
  M o = mz(a.c, a.r);
  for (size_t i = 0; i < a.r; ++i)
    for (size_t j = 0; j < a.c; ++j) o.at(j, i) = a.at(i, j);
  return o;
}
// Computes aᵀ·b without forming the transpose: a is r×p and b is r×q, the result p×q, summed over
// the shared row index in ascending order; used for every weight gradient (inputᵀ·output
// gradient).
M mmt1(const M& a, const M& b) {
  M o = mz(a.c, b.c);
  for (size_t i = 0; i < a.c; ++i)
    for (size_t j = 0; j < a.r; ++j)
      for (size_t c = 0; c < b.c; ++c) o.at(i, c) = o.at(i, c) + a.at(j, i) * b.at(j, c);
  return o;
}
M madd(const M& a, const M& b) {
  M o = a;
  for (size_t i = 0; i < o.v.size(); ++i) o.v[i] = a.v[i] + b.v[i];
  return o;
}
M bias(const M& a, const std::vector<float>& b) {
  M o = a;
  for (size_t i = 0; i < a.r; ++i)
    for (size_t j = 0; j < a.c; ++j) o.at(i, j) = a.at(i, j) + b[j];
  return o;
}
M scl(const M& a, float s) {
  M o = a;
  for (float& x : o.v) x = x * s;
  return o;
}
// Column sums over all rows, taken row by row from the top; this is each bias gradient.
std::vector<float> sumr(const M& a) {
  std::vector<float> o(a.c, 0.0f);
  for (size_t i = 0; i < a.r; ++i)
    for (size_t j = 0; j < a.c; ++j) o[j] = o[j] + a.at(i, j);
  return o;
}
// Row softmax. A row with any non-finite entry, or whose largest entry is at most -1e38, stays all
// zeros instead of being normalised.
M softm(const M& a) {
  M o = mz(a.r, a.c);
  for (size_t i = 0; i < a.r; ++i) {
    bool fin = true;
    float mx = -std::numeric_limits<float>::infinity();
    for (size_t j = 0; j < a.c; ++j) fin = fin && std::isfinite(a.at(i, j)), mx = std::max(mx, a.at(i, j));
    if (!fin || mx <= -1e38f) continue;
    float s = 0.0f;
    for (size_t j = 0; j < a.c; ++j) s = s + kern::exp_f32(a.at(i, j) - mx);
    for (size_t j = 0; j < a.c; ++j) o.at(i, j) = kern::exp_f32(a.at(i, j) - mx) / (s + 1e-9f);
  }
  return o;
}
// RMS norm of each row: inv = 1 / sqrt(mean of squares + 1e-6), then (x * inv) * g in that order.
M rms(const M& x, const std::vector<float>& g) {
  M o = mz(x.r, x.c);
  for (size_t i = 0; i < x.r; ++i) {
    float ss = 0.0f;
    for (size_t j = 0; j < x.c; ++j) ss = ss + x.at(i, j) * x.at(i, j);
    const float inv = 1.0f / std::sqrt(ss / static_cast<float>(x.c) + 1e-6f);
    for (size_t j = 0; j < x.c; ++j) o.at(i, j) = (x.at(i, j) * inv) * g[j];
  }
  return o;
}
// Backward of rms with v = inv: since dv/dx_k = -v³·x_k / u, dx_k = g_k·dy_k·v − x_k·t·v³ / u,
// where t = Σ g·dy·x over the row; the gain gradient sums dy·x·v over all rows.
std::pair<M, std::vector<float>> rmsb(const M& dy, const M& x, const std::vector<float>& g) {
  M dx = mz(x.r, x.c);
  std::vector<float> dg(x.c, 0.0f);
  const float u = static_cast<float>(x.c);
  for (size_t i = 0; i < x.r; ++i) {
    float ss = 0.0f, t = 0.0f;
    for (size_t j = 0; j < x.c; ++j) ss = ss + x.at(i, j) * x.at(i, j);
    for (size_t j = 0; j < x.c; ++j) t = t + g[j] * dy.at(i, j) * x.at(i, j);
    const float v = 1.0f / std::sqrt(ss / u + 1e-6f), w = v * v * v;
    for (size_t j = 0; j < x.c; ++j) {
      dx.at(i, j) = g[j] * dy.at(i, j) * v - x.at(i, j) * t * w / u;
      dg[j] = dg[j] + dy.at(i, j) * x.at(i, j) * v;
    }
  }
  return {dx, dg};
}
// Rotary positions: column j is rotated with column j + half by angle i / 10000^(2j / c), the row
// index i being the position, so rows must be in sequence order; inv turns by the negative angle
// to carry gradients back. With c = 5, half is 2 and column 4 passes through unrotated.
M rope(const M& x, bool inv) {
  M y = x;
  const size_t half = x.c / 2;
  if (x.c < 2) return y;
  for (size_t i = 0; i < x.r; ++i)
    for (size_t j = 0; j < half; ++j) {
      const float fr = std::pow(10000.0f, static_cast<float>(2 * j) / static_cast<float>(x.c));
      const float an = static_cast<float>(i) / fr, co = std::cos(an), si = std::sin(an);
      const float a = x.at(i, j), b = x.at(i, j + half);
      y.at(i, j) = inv ? co * a + si * b : co * a - si * b;
      y.at(i, j + half) = inv ? co * b - si * a : si * a + co * b;
    }
  return y;
}
// Head k takes the column block [k·(c/h), (k+1)·(c/h)); concat below puts the blocks back side by
// side.
std::vector<M> split(const M& x, size_t h) {
  std::vector<M> o(h, mz(x.r, x.c / h));
  for (size_t k = 0; k < h; ++k)
    for (size_t i = 0; i < x.r; ++i)
      for (size_t j = 0; j < x.c / h; ++j) o[k].at(i, j) = x.at(i, k * (x.c / h) + j);
  return o;
}
M concat(const std::vector<M>& p) {
  M o = mz(p[0].r, p[0].c * p.size());
  for (size_t k = 0; k < p.size(); ++k)
    for (size_t i = 0; i < o.r; ++i)
      for (size_t j = 0; j < p[0].c; ++j) o.at(i, k * p[0].c + j) = p[k].at(i, j);
  return o;
}
// SiLU with the same saturation the backward mirrors: the input itself above 20, zero below -20,
// otherwise v / (exp(-v) + 1).
float rsilu(float v) { return v > 20.0f ? v : (v < -20.0f ? 0.0f : v / (kern::exp_f32(-v) + 1.0f)); }

// Everything rblock saves for rblock_back: the block input, the normed inputs, projections, the
// per-head rotated q and k, the value heads and the attention probabilities.
struct RTrace {
  M x, xn1, q, k, v, attn, x1, xn2, gate, up, hidden;
  std::vector<M> qr, kr, vh, p;
};

// Pre-norm block: an attention sublayer unless the kind is FfnOnly, then a gated SiLU feed-forward
// unless it is AttnOnly, each added onto its own input.
M rblock(const BlockParams& bp, const M& x, RTrace& t) {
  t.x = x;
  M x1 = x;
  if (bp.kind != BlockKind::FfnOnly) {
    const size_t dh = x.c / bp.heads;
    t.xn1 = rms(x, bp.norm1_gain);
    const M q = bias(mm(t.xn1, of(bp.wq)), bp.bq.data), k = bias(mm(t.xn1, of(bp.wk)), bp.bk.data);
    t.v = bias(mm(t.xn1, of(bp.wv)), bp.bv.data);
    const auto qh = split(q, bp.heads), kh = split(k, bp.heads);
    t.vh = split(t.v, bp.heads);
    std::vector<M> outs;
    for (size_t i = 0; i < bp.heads; ++i) {
      t.qr.push_back(rope(qh[i], false));
      t.kr.push_back(rope(kh[i], false));
      // Scores are qr·krᵀ scaled by 1 / sqrt(dh), the per-head width.
      M s = scl(mm(t.qr[i], tr(t.kr[i])), 1.0f / std::sqrt(static_cast<float>(dh)));
      // Causal mask: every entry right of the diagonal becomes -1e38 before softm, so row a gives
      // its weight to columns 0..a.
      for (size_t a = 0; a < s.r; ++a)
        for (size_t b = a + 1; b < s.c; ++b) s.at(a, b) = -1e38f;
      t.p.push_back(softm(s));
      outs.push_back(mm(t.p[i], t.vh[i]));
    }
    t.attn = concat(outs);
    x1 = madd(x, bias(mm(t.attn, of(bp.wo)), bp.bo.data));
  }
  t.x1 = x1;
  // An AttnOnly block leaves xn2, gate, up and hidden empty in the trace; rblock_back never reads
  // them for that kind.
  if (bp.kind == BlockKind::AttnOnly) return x1;
  t.xn2 = rms(x1, bp.norm2_gain);
  t.gate = bias(mm(t.xn2, of(bp.w_gate)), bp.b_gate.data);
  t.up = bias(mm(t.xn2, of(bp.w_up)), bp.b_up.data);
  t.hidden = t.gate;
  for (size_t i = 0; i < t.hidden.v.size(); ++i) t.hidden.v[i] = rsilu(t.gate.v[i]) * t.up.v[i];
  return madd(x1, bias(mm(t.hidden, of(bp.w_down)), bp.b_down.data));
}

// Gradients keyed like the parameters: 14 tensors then the two gains.
using G = std::vector<std::vector<float>>;
// One zero vector per block tensor, in the order for_each_block_tensor visits them; that order is
// what the enum in rblock_back indexes.
G gzero(const BlockParams& p) {
  G g;
  for_each_block_tensor(p, [&](const BlockTensorInfo&, const auto& x) { g.emplace_back(values_of(x).size(), 0.0f); });
  return g;
}
void gadd(std::vector<float>& a, const std::vector<float>& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] = a[i] + b[i];
}

// Runs the block backwards: feed-forward first because it ran last, then attention. This call's
// gradients are gathered in fresh and only added to g at the end, so a block used in several slots
// gets one whole contribution per call.
M rblock_back(const BlockParams& bp, const RTrace& t, const M& dy, G& g) {
  // Positions must match gzero's order: the fourteen tensors, then the two gains.
  enum { WQ, WK, WV, WO, BQ, BK, BV, BO, WG, WU, WD, BG, BU, BD, N1, N2 };
  G fresh = gzero(bp);
  M g1 = dy;
  if (bp.kind != BlockKind::AttnOnly) {
    const M dh = mm(dy, tr(of(bp.w_down)));
    fresh[WD] = mmt1(t.hidden, dy).v;
    fresh[BD] = sumr(dy);
    M dgate = dh, dup = dh;
    for (size_t i = 0; i < dh.v.size(); ++i) {
      const float v = t.gate.v[i];
      float s, ds;
      // SiLU slope: s' = sg + v·sg·(1 − sg) = ((1 − sg)·v + 1)·sg; the saturated branches give
      // slope 1 above 20 and 0 below -20, as rsilu does.
      if (v > 20.0f) s = v, ds = 1.0f;
      else if (v < -20.0f) s = 0.0f, ds = 0.0f;
      else {
        const float e = kern::exp_f32(-v);
        s = v / (e + 1.0f);
        const float sg = 1.0f / (e + 1.0f);
        ds = ((1.0f - sg) * v + 1.0f) * sg;
      }
      // hidden = s·up, so the gate gets s'·dh·up and up gets s·dh.
      dgate.v[i] = ds * dh.v[i] * t.up.v[i];
      dup.v[i] = s * dh.v[i];
    }
    fresh[WG] = mmt1(t.xn2, dgate).v;
    fresh[BG] = sumr(dgate);
    fresh[WU] = mmt1(t.xn2, dup).v;
    fresh[BU] = sumr(dup);
    const M dxn2 = madd(mm(dgate, tr(of(bp.w_gate))), mm(dup, tr(of(bp.w_up))));
    // The second norm was applied to x1, the block's value after attention, so that is the input
    // its backward needs.
    auto [dn, dg2] = rmsb(dxn2, t.x1, bp.norm2_gain);
    gadd(fresh[N2], dg2);
    // The residual passes dy straight through; the feed-forward path adds its share of the
    // gradient on top.
    g1 = madd(dy, dn);
  }
  M dx = g1;
  if (bp.kind != BlockKind::FfnOnly) {
    // Same 1 / sqrt(dh) scale as the forward scores, with dh taken from the gradient's width.
    const float c = 1.0f / std::sqrt(static_cast<float>(dy.c / bp.heads));
    const M dattn = mm(g1, tr(of(bp.wo)));
    fresh[WO] = mmt1(t.attn, g1).v;
    fresh[BO] = sumr(g1);
    const auto da = split(dattn, bp.heads);
    std::vector<M> dq, dk, dv;
    for (size_t i = 0; i < bp.heads; ++i) {
      const M& p = t.p[i];
      // out = p·v per head, so dp = da·vᵀ and dv = pᵀ·da.
      M dp = mm(da[i], tr(t.vh[i]));
      dv.push_back(mmt1(p, da[i]));
      // Softmax backward per row: dp_j ← (dp_j − Σ_k dp_k·p_k)·p_j, so entries where p is zero get
      // zero gradient.
      for (size_t r = 0; r < dp.r; ++r) {
        float sg = 0.0f;
        for (size_t j = 0; j < dp.c; ++j) sg = sg + dp.at(r, j) * p.at(r, j);
        for (size_t j = 0; j < dp.c; ++j) dp.at(r, j) = (dp.at(r, j) - sg) * p.at(r, j);
      }
      // scores = c·qr·krᵀ gives d qr = c·dp·kr and d kr = c·dpᵀ·qr; the inverse rotation then maps
      // them onto the q and k before rope.
      dq.push_back(rope(scl(mm(dp, t.kr[i]), c), true));
      dk.push_back(rope(scl(mmt1(dp, t.qr[i]), c), true));
    }
    const M DQ = concat(dq), DK = concat(dk), DV = concat(dv);
    fresh[WQ] = mmt1(t.xn1, DQ).v, fresh[BQ] = sumr(DQ);
    fresh[WK] = mmt1(t.xn1, DK).v, fresh[BK] = sumr(DK);
    fresh[WV] = mmt1(t.xn1, DV).v, fresh[BV] = sumr(DV);
    // xn1 fed all three projections, so its gradient is the sum of the three back-projections,
    // added in q, k, v order.
    const M dxn1 = madd(madd(mm(DQ, tr(of(bp.wq))), mm(DK, tr(of(bp.wk)))), mm(DV, tr(of(bp.wv))));
    auto [dn, dg1] = rmsb(dxn1, t.x, bp.norm1_gain);
    gadd(fresh[N1], dg1);
    dx = madd(g1, dn);
  }
  for (size_t i = 0; i < g.size(); ++i) gadd(g[i], fresh[i]);
  return dx;
}

struct RForward {
  M logits, hidden;
  std::vector<RTrace> traces;
};

// Embeddings are scaled by sqrt(d) (about 2.83 for d = 8); an id at or beyond the vocabulary reads
// row 0.
RForward rforward(const Model& m, const std::vector<size_t>& tok) {
  const size_t d = m.d_model;
  M x = mz(tok.size(), d);
  for (size_t i = 0; i < tok.size(); ++i)
    for (size_t c = 0; c < d; ++c)
      x.at(i, c) = m.embed.data[(tok[i] < m.vocab_size ? tok[i] : 0) * d + c] * std::sqrt(static_cast<float>(d));
  RForward f;
  // saved[i] holds x as it enters slot spans[i].start and is added back after slot spans[i].end −
  // 1, giving a skip over that run of slots.
  std::vector<M> saved(m.spans.size());
  for (size_t s = 0; s < m.slots.size(); ++s) {
    for (size_t i = 0; i < m.spans.size(); ++i)
      if (m.spans[i].start == s) saved[i] = x;
    f.traces.emplace_back();
    // Slots index into the pool, so several slots can run the same block parameters.
    x = rblock(m.pool[m.slots[s]], x, f.traces.back());
    std::vector<size_t> closing;
    for (size_t i = 0; i < m.spans.size(); ++i)
      if (m.spans[i].end - 1 == s) closing.push_back(i);
    // Spans closing together are added innermost first (latest start first), with stable_sort
    // keeping index order among equal starts; spans [0,3) and [2,3) both closing at slot 2 add
    // [2,3) first, then [0,3).
    std::stable_sort(closing.begin(), closing.end(),
                     [&](size_t a, size_t b) { return m.spans[a].start > m.spans[b].start; });
    for (size_t i : closing) x = madd(x, saved[i]);
  }
  f.hidden = x;
  // Logits are rms(x, final_gain)·out_w + out_b.
  f.logits = bias(mm(rms(x, m.final_gain), of(m.out_w)), m.out_b.data);
  return f;
}

// Next-token cross entropy: row t is scored against tok[t + 1], so the last row never is; targets
// 0 and ids at or above the logit width are skipped. The gradient is softmax minus one-hot; loss
// and gradient are both divided by the count of scored rows.
std::pair<float, M> rce(const M& lg, const std::vector<size_t>& tok) {
  M dl = mz(lg.r, lg.c);
  float sum = 0.0f;
  size_t n = 0;
  for (size_t t = 0; t + 1 < lg.r; ++t) {
    const size_t y = tok[t + 1];
    if (y == 0 || y >= lg.c) continue;
    ++n;
    bool fin = true;
    float mx = -std::numeric_limits<float>::infinity();
    for (size_t k = 0; k < lg.c; ++k) fin = fin && std::isfinite(lg.at(t, k)), mx = std::max(mx, lg.at(t, k));
    // A non-finite row still counts in n but makes the loss NaN for good and leaves its gradient
    // row zero.
    if (!fin) {
      sum = NAN;
      continue;
    }
    float s = 0.0f;
    for (size_t k = 0; k < lg.c; ++k) s = s + kern::exp_f32(lg.at(t, k) - mx);
    for (size_t k = 0; k < lg.c; ++k) dl.at(t, k) = kern::exp_f32(lg.at(t, k) - mx) / (s + 1e-9f);
    sum = sum - std::log(std::max(dl.at(t, y), 1e-9f));
    dl.at(t, y) = dl.at(t, y) - 1.0f;
  }
  // With no scored rows r is 1, so the loss is 0 and the gradient all zeros.
  const float r = 1.0f / static_cast<float>(std::max<size_t>(n, 1));
  return {sum * r, scl(dl, r)};
}

// Plain AdamW state for the reference: moments per parameter array, keyed by
// the array, and the number of updates so far.
struct RAdam {
  // Moments are keyed by the address of each parameter vector, so the same Model must be stepped
  // each time; they are sized and zeroed on first use.
  std::map<const std::vector<float>*, std::pair<std::vector<float>, std::vector<float>>> mv;
  int t = 0;
  float b1 = 0.9f, b2 = 0.95f, eps = 1e-8f, wd = 0.1f;
};

// Sums each sequence's gradients, averages over the batch, clips the global norm to 10, then takes
// a plain SGD step, or an AdamW step when adam is given; returns the mean loss.
float rtrain_step(Model& m, const std::vector<std::vector<size_t>>& batch, float lr, RAdam* adam = nullptr) {
  const size_t d = m.d_model, V = m.vocab_size;
  std::vector<float> gemb(m.embed.size(), 0.0f), gout(m.out_w.size(), 0.0f), gb(V, 0.0f), gfin(d, 0.0f);
  std::vector<G> gp;
  // One gradient set per pool block, shared by every slot that uses it.
  for (const auto& p : m.pool) gp.push_back(gzero(p));
  float loss_sum = 0.0f;
  for (const auto& seq : batch) {
    const RForward f = rforward(m, seq);
    const auto [loss, dl] = rce(f.logits, seq);
    loss_sum += loss;
    // The forward keeps only the un-normalised hidden state, so the final norm is recomputed for
    // the output-weight gradient.
    const M xf = rms(f.hidden, m.final_gain);
    gadd(gout, mmt1(xf, dl).v);
    gadd(gb, sumr(dl));
    const M dxf = mm(dl, tr(of(m.out_w)));
    auto [g, dg] = rmsb(dxf, f.hidden, m.final_gain);
    gadd(gfin, dg);
    std::vector<M> stash(m.spans.size());
    std::vector<bool> has(m.spans.size(), false);
    // Slots in reverse. A span's gradient is stashed at its closing slot before that block's
    // backward and added back after the backward of its starting slot, mirroring the forward skip;
    // a one-slot span stashes and adds in the same pass.
    for (size_t s = m.slots.size(); s-- > 0;) {
      for (size_t i = 0; i < m.spans.size(); ++i)
        if (m.spans[i].end - 1 == s) stash[i] = g, has[i] = true;
      g = rblock_back(m.pool[m.slots[s]], f.traces[s], g, gp[m.slots[s]]);
      for (size_t i = 0; i < m.spans.size(); ++i)
        if (m.spans[i].start == s && has[i]) g = madd(g, stash[i]), has[i] = false;
    }
    // Only ids below V receive embedding gradient, scaled by sqrt(d) as in the forward.
    for (size_t t = 0; t < seq.size(); ++t)
      if (seq[t] < V)
        for (size_t c = 0; c < d; ++c)
          gemb[seq[t] * d + c] = gemb[seq[t] * d + c] + g.at(t, c) * std::sqrt(static_cast<float>(d));
  }
  // (parameters, gradient, is a matrix)
  std::vector<std::tuple<std::vector<float>*, std::vector<float>*, bool>> all = {
      {&m.embed.data, &gemb, true}, {&m.out_w.data, &gout, true}, {&m.out_b.data, &gb, false},
      {&m.final_gain, &gfin, false}};
  // Block parameters are listed in the same order gzero used, so j walks gp[k] in step; gains and
  // 1-D tensors are flagged as non-matrices and get no weight decay.
  for (size_t k = 0; k < m.pool.size(); ++k) {
    size_t j = 0;
    for_each_block_tensor(m.pool[k], [&](const BlockTensorInfo&, auto& x) {
      if constexpr (GainArray<decltype(x)>) all.push_back({&x, &gp[k][j++], false});
      else all.push_back({&x.data, &gp[k][j++], x.shape.size() == 2});
    });
  }
  // Gradients are averaged over the batch first; the norm is taken over the averaged values,
  // summed in double.
  const float r = 1.0f / static_cast<float>(batch.size());
  double ss = 0.0;
  for (auto& [p, g, mat] : all)
    for (float& x : *g) x = x * r, ss += static_cast<double>(x) * x;
  const double n = std::sqrt(ss);
  // The AdamW step count advances only when the norm is finite.
  if (adam && std::isfinite(n)) adam->t += 1;
  for (auto& [p, g, mat] : all)
    for (size_t i = 0; i < g->size(); ++i) {
      float gi = (*g)[i];
      // A non-finite norm zeroes the update: SGD then leaves every parameter unchanged, and AdamW
      // skips both parameters and moments.
      if (!std::isfinite(n)) gi = 0.0f;
      else if (n > 10.0 && static_cast<float>(10.0 / n) != 1.0f) gi = gi * static_cast<float>(10.0 / n);
      if (!adam) {
        (*p)[i] = (*p)[i] - gi * lr;
        continue;
      }
      if (!std::isfinite(n)) continue;
      auto& [mo, ve] = adam->mv[p];
      mo.resize(p->size(), 0.0f);
      ve.resize(p->size(), 0.0f);
      mo[i] = adam->b1 * mo[i] + (1.0f - adam->b1) * gi;
      ve[i] = adam->b2 * ve[i] + (1.0f - adam->b2) * (gi * gi);
      // Bias corrections from the step count; at t = 1, c1 = 0.1 and c2 = 0.05.
      const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(adam->b1), adam->t));
      const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(adam->b2), adam->t));
      float w = (*p)[i];
      // Decoupled weight decay on matrices only: w·(1 − lr·0.1) before the moment update is
      // subtracted.
      if (mat) w = w * (1.0f - lr * adam->wd);
      (*p)[i] = w - lr * ((mo[i] / c1) / (std::sqrt(ve[i] / c2) + adam->eps));
    }
  return loss_sum * r;
}

// ---- the trees ----

using namespace test;

// A named tree with its model width d and vocabulary size.
struct Case {
  const char* name;
  size_t d, vocab;
  TransformSpec root;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"FullSeed", 8, 11, rec(2, false, blk(2, 24))});
  c.push_back({"AttnOnly", 8, 11, att(4)});
  c.push_back({"FfnOnly", 8, 11, ffn(10)});
  c.push_back({"TiedWithSpans", 8, 13, rec(3, true, res(seq({att(2), ffn(12)})))});
  c.push_back({"NestedSpans", 12, 9, seq({res(res(att(3))), res(seq({blk(1, 7), res(ffn(5))}))})});
  c.push_back({"IdentityRoot", 6, 10, TransformSpec::identity()});
  c.push_back({"OddWidth", 5, 7, seq({blk(5, 9), att(1)})});
  return c;
}

// The same seed gives the same model, so a copy of it can follow the reference path from identical
// parameters.
Model model_for(const Case& c, uint64_t seed) { return build_model(genome(c.d, c.vocab, c.root), seed); }

// Token windows with padding, a repeated token and an id outside the vocabulary.
std::vector<std::vector<size_t>> batch_for(size_t vocab, size_t t, size_t count, uint64_t seed) {
  InitRng rng(seed);
  std::vector<std::vector<size_t>> b(count, std::vector<size_t>(t));
  for (auto& s : b)
    for (size_t& id : s) id = rng.below(vocab);
  // An id three past the vocabulary: the forward reads embedding row 0 for it and the loss never
  // scores it as a target.
  b[0][2] = vocab + 3;
  b[0][3] = b[0][1];
  // The last two targets of the second window are 0, so the loss skips them; t must be at least 4
  // for these writes.
  if (count > 1) b[1][t - 1] = 0, b[1][t - 2] = 0;
  return b;
}

// Tensors and gains are compared for exact equality, so any bit difference fails.
void expect_same_params(const Model& a, const Model& b, const char* what) {
  ASSERT_EQ(a.embed, b.embed) << what;
  ASSERT_EQ(a.out_w, b.out_w) << what;
  ASSERT_EQ(a.out_b, b.out_b) << what;
  ASSERT_EQ(a.final_gain, b.final_gain) << what;
  ASSERT_EQ(a.pool.size(), b.pool.size());
  for (size_t i = 0; i < a.pool.size(); ++i) {
    for_each_block_tensor(a.pool[i], b.pool[i], [&](const BlockTensorInfo& info, const auto& x, const auto& y) {
      EXPECT_EQ(x, y) << what << " group " << i << " " << info.name;
    });
  }
}

TEST(Reference, ForwardLossAndStepsMatchBitForBit) {
  // 21 positions: a full block of sixteen and a narrower one in the loss.
  for (size_t len : {7, 21})
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(len);
    Model m = model_for(c, 1234);
    Model ref = m;
    const auto batch = batch_for(c.vocab, len, 3, 99);
    // Forward and loss of one sequence.
    const ForwardTrace f = forward(m, batch[0]);
    const RForward rf = rforward(ref, batch[0]);
    ASSERT_EQ(f.logits.data, rf.logits.v);
    ASSERT_EQ(f.final_hidden.data, rf.hidden.v);
    const auto [loss, dl] = cross_entropy(f.logits, batch[0]);
    const auto [rloss, rdl] = rce(rf.logits, batch[0]);
    EXPECT_EQ(loss, rloss);
    EXPECT_EQ(dl.data, rdl.v);
    // Three steps with a reused workspace, one of them clipped (large lr makes
    // later gradients large).
    Workspace ws;
    for (float lr : {0.05f, 2.0f, 0.5f}) {
      const float got = train_step(m, batch, lr, ws);
      const float want = rtrain_step(ref, batch, lr);
      ASSERT_EQ(got, want);
      expect_same_params(m, ref, c.name);
    }
    // The reference losses are summed in sequence order and divided by the batch size, 3.
    float rsum = 0.0f;
    for (const auto& s : batch) rsum = rsum + rce(rforward(ref, s).logits, s).first;
    EXPECT_EQ(evaluate(m, batch), rsum / 3.0f);
  }
}

TEST(Reference, AdamWStepsMatchBitForBit) {
  // Four steps with the moments carried, one of them clipped, on every tree.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Model m = model_for(c, 4321);
    Model ref = m;
    const auto batch = batch_for(c.vocab, 9, 2, 7);
    // The engine's optimizer carries its moments across the four steps, as RAdam does for the
    // reference.
    Optimizer opt{.kind = OptimizerKind::AdamW};
    RAdam radam;
    Workspace ws;
    for (float lr : {0.01f, 0.003f, 5.0f, 0.001f}) {
      const float got = train_step(m, batch, lr, ws, opt);
      ASSERT_EQ(got, rtrain_step(ref, batch, lr, &radam));
      expect_same_params(m, ref, c.name);
    }
    // Four counted steps means no step hit a non-finite norm, matching the reference's step count.
    EXPECT_EQ(opt.moments.steps, 4u);
  }
}

TEST(Reference, SameBitsWithOneOrSeveralWorkers) {
  // Large enough for the products to be shared out.
  Genome g = seed_genome(1, 64, 2, 4, 192, 300);
  const auto batch = batch_for(300, 40, 4, 5);
  // Worker counts are changed only between products; both models are built from the same seed so
  // only the worker count differs.
  set_pool_threads(1);
  Model one = build_model(g, 77);
  const float l1 = train_step(one, batch, 0.1f);
  const float e1 = evaluate(one, batch);
  set_pool_threads(2);
  Model two = build_model(g, 77);
  const float l2 = train_step(two, batch, 0.1f);
  EXPECT_EQ(l1, l2);
  expect_same_params(one, two, "threads");
  EXPECT_EQ(e1, evaluate(two, batch));
  // Back to the configured worker count so later tests see the default pool.
  set_pool_threads(0);
}

// Evaluation shares many sequences out over the workers in pieces; the mean
// is still the reference losses summed in sequence order, for any worker
// count, and a step after it (on the same workspace) is the step without it.
TEST(Reference, EvaluationSumsInOrderWithAnyWorkersAndLeavesStepsAlone) {
  Genome g = seed_genome(1, 32, 2, 4, 96, 200);
  // 23 sequences, not a multiple of 2 or 3, so the evaluation pieces cannot divide evenly between
  // workers.
  const auto batch = batch_for(200, 16, 23, 9);
  const Model m = build_model(g, 5);
  float rsum = 0.0f;
  for (const auto& s : batch) rsum = rsum + rce(rforward(m, s).logits, s).first;
  for (size_t workers : {1, 2, 3}) {
    set_pool_threads(workers);
    Workspace ws;
    EXPECT_EQ(evaluate(m, batch, ws), rsum / 23.0f) << workers << " workers";
  }
  set_pool_threads(2);
  const std::vector<std::vector<size_t>> step_batch(batch.begin(), batch.begin() + 4);
  Model a = m, b = m;
  Workspace wa, wb;
  train_step(a, step_batch, 0.1f, wa);
  train_step(b, step_batch, 0.1f, wb);
  // An evaluation on a's workspace between two steps; the following step must still match b's,
  // which had none.
  evaluate(a, batch, wa);
  EXPECT_EQ(train_step(a, step_batch, 0.1f, wa), train_step(b, step_batch, 0.1f, wb));
  expect_same_params(a, b, "after evaluation");
  set_pool_threads(0);
}

}  // namespace
}  // namespace q
