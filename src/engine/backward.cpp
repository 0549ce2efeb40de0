// Backward pass and the SGD step.
//
// Gradient convention: parameter gradients accumulate (+=) into the record of
// their group, so a group used by several slots sums all its contributions;
// activation gradients (dx, dq, dhidden, ...) are assigned (=).
//
// Shapes: T tokens, d = d_model, f = a group's d_ff, h = its heads, dh = d / h,
// V = vocabulary size.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/error.h"
#include "engine/pass.h"
#include "engine/pool.h"

namespace q {

namespace {

using kern::Epilogue;

// acc[i] += x[i]
void accumulate(float* acc, const float* x, size_t n) { kern::add(acc, acc, x, n); }

// fn(parameters, gradients, n, decays) for every parameter array, in the
// order of for_each_param.
template <class Fn>
void for_each_pair(Model& m, ModelGrads& g, Fn&& fn) {
  fn(m.embed.data.data(), g.embed.data.data(), m.embed.size(), true);
  for (size_t i = 0; i < m.pool.size(); ++i) {
    for_each_block_tensor(m.pool[i], g.pool[i], [&](const BlockTensorInfo& info, auto& p, auto& r) {
      fn(values_of(p).data(), values_of(r).data(), values_of(p).size(), info.role == BlockRole::Weight);
    });
  }
  fn(m.final_gain.data(), g.final_gain.data(), m.final_gain.size(), false);
  fn(m.out_w.data.data(), g.out_w.data.data(), m.out_w.size(), true);
  fn(m.out_b.data.data(), g.out_b.data.data(), m.out_b.size(), false);
}

// One parameter array with its gradient, and where it starts in the flat
// order of for_each_pair.
struct ParamPair {
  float* p;
  float* g;
  size_t n;
  bool decays;
  size_t at;
};

// fn(i, pair) for every array of for_each_pair: its pairs are independent, so
// a model with enough parameters spreads them over the workers (the two
// large ones, embed and out_w, lie at opposite ends of the list).
template <class Fn>
void each_pair_shared(Model& m, ModelGrads& g, Fn&& fn) {
  constexpr size_t SHARE_FROM = size_t{1} << 16;  // parameters; below, waking a worker costs more
  // This thread's list, named here so that the workers read it, not their own.
  thread_local std::vector<ParamPair> list;
  std::vector<ParamPair>& pairs = list;
  pairs.clear();
  size_t at = 0;
  for_each_pair(m, g, [&](float* p, float* gr, size_t n, bool decays) {
    pairs.push_back({p, gr, n, decays, at});
    at += n;
  });
  if (at < SHARE_FROM) {
    for (size_t i = 0; i < pairs.size(); ++i) fn(i, pairs[i]);
    return;
  }
  parallel_tasks(pairs.size(), [&](size_t i) { fn(i, pairs[i]); });
}

// A gradient array shaped like its parameter.
bool same_shape(const Tensor& g, const Tensor& p) { return g.shape == p.shape; }
bool same_shape(const std::vector<float>& g, const std::vector<float>& p) { return g.size() == p.size(); }

bool same_shapes(const BlockGrads& g, const BlockParams& p) {
  bool same = true;
  for_each_block_tensor(g, p, [&](const BlockTensorInfo&, const auto& x, const auto& y) {
    same = same && same_shape(x, y);
  });
  return same;
}

}  // namespace

BlockGrads zero_grads(const BlockParams& p) {
  BlockGrads g;
  for_each_block_tensor(g, p, [](const BlockTensorInfo&, auto& x, const auto& y) {
    if constexpr (GainArray<decltype(x)>) x.assign(y.size(), 0.0f);
    else x = Tensor::zeros(y.shape);
  });
  return g;
}

void BlockT::make(const BlockParams& p, size_t d) {
  const size_t f = p.d_ff;
  auto tr = [](std::vector<float>& out, const Tensor& w, size_t rows, size_t cols) {
    out.resize(rows * cols);
    kern::transpose(out.data(), w.data.data(), rows, cols);
  };
  tr(wq, p.wq, d, d);
  tr(wk, p.wk, d, d);
  tr(wv, p.wv, d, d);
  tr(wo, p.wo, d, d);
  tr(w_gate, p.w_gate, d, f);
  tr(w_up, p.w_up, d, f);
  tr(w_down, p.w_down, f, d);
}

void block_backward_into(float* dx, BlockGrads& rec, const BlockParams& p, const BlockTrace& tr, const float* dy,
                         size_t t, size_t d, Scratch& s, const BlockT* wt, bool fresh) {
  // A fresh record takes each sum as it is; added into zeros it would only
  // differ for a sum of -0, which the batch merge turns into the same +0.
  const Epilogue gepi = fresh ? Epilogue::Store : Epilogue::Accumulate;
  const bool gacc = !fresh;
  auto gain_into = [&](std::vector<float>& out) {
    if (fresh) std::copy_n(s.dgain.data(), d, out.data());
    else accumulate(out.data(), s.dgain.data(), d);
  };
  if (fresh && p.kind != BlockKind::Full) {
    // Members of the half this kind of block never runs stay zero.
    const BlockHalf idle = p.kind == BlockKind::AttnOnly ? BlockHalf::FeedForward : BlockHalf::Attention;
    for_each_block_tensor(rec, [&](const BlockTensorInfo& info, auto& x) {
      if (info.half == idle) std::ranges::fill(values_of(x), 0.0f);
    });
  }
  // out = a W^T for a weight W [n, k]: from the step's transposed copy when
  // there is one.
  auto times_wt = [&](float* out, const float* a, const Tensor& w, const std::vector<float>* w_t, size_t m,
                      size_t k, size_t n, Epilogue epi = Epilogue::Store) {
    if (w_t) mm(s, out, a, w_t->data(), m, k, n, epi);
    else mm_nt(s, out, a, w.data.data(), m, k, n, epi);
  };
  if (p.heads == 0) fatal("block has zero heads");
  const size_t f = p.d_ff;
  const float* g1 = dy;
  grow(s.dn, t * d);
  grow(s.dgain, d);
  if (p.kind != BlockKind::AttnOnly) {
    // y = x1 + (hidden w_down + b_down)
    grow(s.dhidden, t * f);
    // dhidden = dy w_down^T; w_down += hidden^T dy; b_down += column sums of dy
    times_wt(s.dhidden.data(), dy, p.w_down, wt ? &wt->w_down : nullptr, t, d, f);
    mm_t1(s, rec.w_down.data.data(), tr.hidden.data.data(), dy, t, f, d, gepi);
    kern::sum_rows(rec.b_down.data.data(), dy, t, d, gacc);
    // hidden = silu(gate) * up
    grow(s.dgate, t * f);
    grow(s.dup, t * f);
    kern::swiglu_backward(s.dgate.data(), s.dup.data(), s.dhidden.data(), tr.gate.data.data(), tr.up.data.data(),
                          t * f, tr.gate_exp.size() == t * f ? tr.gate_exp.data.data() : nullptr);
    // gate = xn2 w_gate + b_gate; up = xn2 w_up + b_up
    mm_t1(s, rec.w_gate.data.data(), tr.xn2.data.data(), s.dgate.data(), t, d, f, gepi);
    kern::sum_rows(rec.b_gate.data.data(), s.dgate.data(), t, f, gacc);
    mm_t1(s, rec.w_up.data.data(), tr.xn2.data.data(), s.dup.data(), t, d, f, gepi);
    kern::sum_rows(rec.b_up.data.data(), s.dup.data(), t, f, gacc);
    // dxn2 = dgate w_gate^T + dup w_up^T (in g1's buffer until normalised)
    grow(s.g1, t * d);
    times_wt(s.g1.data(), s.dgate.data(), p.w_gate, wt ? &wt->w_gate : nullptr, t, f, d);
    times_wt(s.g1.data(), s.dup.data(), p.w_up, wt ? &wt->w_up : nullptr, t, f, d, Epilogue::Accumulate);
    // xn2 = rmsnorm(x1, norm2_gain); g1 = dy + dn, straight into dx when the
    // block has no attention half
    float* g1_out = p.kind == BlockKind::FfnOnly ? dx : s.dn.data();
    kern::rmsnorm_backward(g1_out, s.dgain.data(), s.g1.data(), tr.x1.data.data(), p.norm2_gain.data(), t, d, dy);
    gain_into(rec.norm2_gain);
    if (p.kind == BlockKind::FfnOnly) return;
    g1 = g1_out;
  }
  const size_t h = p.heads, dh = d / h;
  const float c = 1.0f / std::sqrt(static_cast<float>(dh));
  // x1 = x + (attn wo + bo)
  grow(s.dattn, t * d);
  // dattn = g1 wo^T; wo += attn^T g1; bo += column sums of g1
  times_wt(s.dattn.data(), g1, p.wo, wt ? &wt->wo : nullptr, t, d, d);
  mm_t1(s, rec.wo.data.data(), tr.attn.data.data(), g1, t, d, d, gepi);
  kern::sum_rows(rec.bo.data.data(), g1, t, d, gacc);
  grow(s.dq, t * d);
  grow(s.dk, t * d);
  grow(s.dv, t * d);
  s.rope_for(t, dh, h * dh);
  // The rotated gradients of all heads side by side [T, d] when the rotation
  // takes whole rows, else one head's at a time [T, dh].
  const bool whole = s.rope_whole_rows();
  const size_t ldr = whole ? d : dh;
  grow(s.dqr, t * ldr);
  grow(s.dkr, t * ldr);
  grow(s.dp, t * t);
  // With causal probabilities every term above the diagonal is a zero times
  // a finite value while dattn, v, q_rot and k_rot are finite and dp, its
  // row sums and their differences stay below overflow (|dp| <= dh max|dattn|
  // max|v|): the products then skip that triangle, which changes no bits.
  bool tri = false;
  if (tr.causal) {
    const float bound = kern::max_abs(s.dattn.data(), t * d) * kern::max_abs(tr.v.data.data(), t * d) *
                        static_cast<float>(dh);
    tri = bound < 1e36f && std::isfinite(kern::max_abs(tr.q_rot.data.data(), t * d)) &&
          std::isfinite(kern::max_abs(tr.k_rot.data.data(), t * d));
  }
  using kern::Causal;
  const Causal upto = tri ? Causal::InnerUpToRow : Causal::None;
  const Causal from = tri ? Causal::InnerFromRow : Causal::None;
  // Head i works on columns [i dh, (i + 1) dh) of the [T, d] matrices in place.
  for (size_t i = 0; i < h; ++i) {
    const size_t c0 = i * dh;
    const float* pr = tr.probs[i].data.data();
    const float* da = s.dattn.data() + c0;        // dattn_i
    const float* vi = tr.v.data.data() + c0;      // v_i
    const float* qr = tr.q_rot.data.data() + c0;
    const float* kr = tr.k_rot.data.data() + c0;
    // o_i = p v_i
    // dp = dattn_i v_i^T [T, T]; dv_i = p^T dattn_i [T, dh]
    mm_nt_sub(s, s.dp.data(), t, da, d, vi, d, t, dh, t, Epilogue::Store, 1.0f,
              tri ? Causal::ColsUpToRow : Causal::None);
    mm_t1_sub(s, s.dv.data() + c0, d, pr, t, da, d, t, t, dh, Epilogue::Store, 1.0f, from);
    // p = softmax(scores): ds = (dp - sum_j dp * p) * p; masked entries have p = 0
    float* ds = s.dp.data();
    if (tri) kern::softmax_grad_causal_rows(ds, pr, t);
    else kern::softmax_grad_rows(ds, pr, t);
    // scores = (qr kr^T) * c: dqr = (ds kr) * c, dkr = (ds^T qr) * c
    float* dqr = s.dqr.data() + (whole ? c0 : 0);
    float* dkr = s.dkr.data() + (whole ? c0 : 0);
    mm_sub(s, dqr, ldr, ds, t, kr, d, t, t, dh, Epilogue::StoreScaled, c, upto);
    mm_t1_sub(s, dkr, ldr, ds, t, qr, d, t, t, dh, Epilogue::StoreScaled, c, from);
    // qr = rope(q_i), kr = rope(k_i)
    if (!whole) {
      kern::rope_apply_sub(s.dq.data() + c0, d, dqr, dh, t, dh, s.rope_cos.data(), s.rope_sin.data(), true);
      kern::rope_apply_sub(s.dk.data() + c0, d, dkr, dh, t, dh, s.rope_cos.data(), s.rope_sin.data(), true);
    }
  }
  if (whole) {
    kern::rope_all_heads(s.dq.data(), d, s.dqr.data(), d, t, h * dh, dh, s.rope_a.data(),
                         s.rope_b.data(), true);
    kern::rope_all_heads(s.dk.data(), d, s.dkr.data(), d, t, h * dh, dh, s.rope_a.data(),
                         s.rope_b.data(), true);
  }
  // q = xn1 wq + bq, k = xn1 wk + bk, v = xn1 wv + bv
  mm_t1(s, rec.wq.data.data(), tr.xn1.data.data(), s.dq.data(), t, d, d, gepi);
  kern::sum_rows(rec.bq.data.data(), s.dq.data(), t, d, gacc);
  mm_t1(s, rec.wk.data.data(), tr.xn1.data.data(), s.dk.data(), t, d, d, gepi);
  kern::sum_rows(rec.bk.data.data(), s.dk.data(), t, d, gacc);
  mm_t1(s, rec.wv.data.data(), tr.xn1.data.data(), s.dv.data(), t, d, d, gepi);
  kern::sum_rows(rec.bv.data.data(), s.dv.data(), t, d, gacc);
  // dxn1 = (dq wq^T + dk wk^T) + dv wv^T
  float* dxn1 = s.dattn.data();
  times_wt(dxn1, s.dq.data(), p.wq, wt ? &wt->wq : nullptr, t, d, d);
  times_wt(dxn1, s.dk.data(), p.wk, wt ? &wt->wk : nullptr, t, d, d, Epilogue::Accumulate);
  times_wt(dxn1, s.dv.data(), p.wv, wt ? &wt->wv : nullptr, t, d, d, Epilogue::Accumulate);
  // xn1 = rmsnorm(x, norm1_gain); dx = g1 + dn
  kern::rmsnorm_backward(dx, s.dgain.data(), dxn1, tr.x.data.data(), p.norm1_gain.data(), t, d, g1);
  gain_into(rec.norm1_gain);
}

namespace {

// Averages the gradients over the batch (times r) and clips their global norm,
// computed in double precision, to GRAD_CLIP_NORM. False when the norm is not
// finite: the step is then empty.
bool average_and_clip(Model& m, ModelGrads& gr, float r) {
  // Each array's sum of squares in its own fixed order, then the arrays' sums
  // added in the order of for_each_pair, whichever worker made them.
  thread_local std::vector<double> sums_here;
  std::vector<double>& sums = sums_here;  // the workers write this thread's list
  sums.assign(1 + m.pool.size() * BLOCK_TENSORS.size() + 3, 0.0);  // embed, groups, gain, out_w, out_b
  each_pair_shared(m, gr, [&](size_t i, const ParamPair& x) {
    kern::scale(x.g, r, x.n);
    sums[i] = kern::sum_squares(x.g, x.n);
  });
  double ss = 0.0;
  for (double s : sums) ss += s;
  const double norm = std::sqrt(ss);
  if (!std::isfinite(norm)) return false;
  if (norm > GRAD_CLIP_NORM) {
    const float clip = static_cast<float>(GRAD_CLIP_NORM / norm);
    if (clip != 1.0f) each_pair_shared(m, gr, [&](size_t, const ParamPair& x) { kern::scale(x.g, clip, x.n); });
  }
  return true;
}

}  // namespace

void apply_gradients(Model& m, ModelGrads& gr, float r, float lr) {
  // A non-finite norm empties the step: the weights stay as they are.
  if (!average_and_clip(m, gr, r)) return;
  each_pair_shared(m, gr, [&](size_t, const ParamPair& x) {
    // p = p - g * lr
    for (size_t i = 0; i < x.n; ++i) x.p[i] = x.p[i] - x.g[i] * lr;
  });
}

void adamw_update(float* p, const float* g, float* m, float* v, size_t n, float lr, const AdamWSettings& s, float c1,
                  float c2, bool decay) {
  const float b1 = s.beta1, b2 = s.beta2, a1 = 1.0f - s.beta1, a2 = 1.0f - s.beta2;
  const float keep = 1.0f - lr * s.weight_decay;
  for (size_t i = 0; i < n; ++i) {
    m[i] = b1 * m[i] + a1 * g[i];
    v[i] = b2 * v[i] + a2 * (g[i] * g[i]);
    const float u = (m[i] / c1) / (std::sqrt(v[i] / c2) + s.eps);
    const float q = decay ? p[i] * keep : p[i];
    p[i] = q - lr * u;
  }
}

namespace {

// Averages and clips like the SGD step, then applies one AdamW update with
// the moments (sized on the first update).
void apply_adamw(Model& m, ModelGrads& gr, float r, float lr, const AdamWSettings& s, AdamMoments& mo) {
  if (!average_and_clip(m, gr, r)) return;
  const size_t total = param_count(m);
  if (mo.m.size() != total || mo.v.size() != total) {
    mo = AdamMoments{};
    mo.m.assign(total, 0.0f);
    mo.v.assign(total, 0.0f);
  }
  mo.steps += 1;
  mo.beta1_power *= static_cast<double>(s.beta1);
  mo.beta2_power *= static_cast<double>(s.beta2);
  const float c1 = static_cast<float>(1.0 - mo.beta1_power);
  const float c2 = static_cast<float>(1.0 - mo.beta2_power);
  each_pair_shared(m, gr, [&](size_t, const ParamPair& x) {
    adamw_update(x.p, x.g, mo.m.data() + x.at, mo.v.data() + x.at, x.n, lr, s, c1, c2, x.decays);
  });
}

}  // namespace

void ModelGrads::fit(const Model& m) {
  const bool same = embed.shape == m.embed.shape && out_w.shape == m.out_w.shape && pool.size() == m.pool.size() &&
                    final_gain.size() == m.final_gain.size() && out_wt.size() == m.out_w.size() &&
                    std::equal(pool.begin(), pool.end(), m.pool.begin(), same_shapes);
  if (same) return;
  out_wt.assign(m.out_w.size(), 0.0f);
  embed = Tensor::zeros(m.embed.shape);
  out_w = Tensor::zeros(m.out_w.shape);
  out_b = Tensor::zeros(m.out_b.shape);
  final_gain.assign(m.final_gain.size(), 0.0f);
  pool.clear();
  for (const BlockParams& p : m.pool) pool.push_back(zero_grads(p));
}

void ModelGrads::shape_like(const Model& m) {
  fit(m);
  zero();
}

void ModelGrads::zero() {
  auto z = [](std::vector<float>& v) { std::fill(v.begin(), v.end(), 0.0f); };
  z(embed.data);
  z(out_w.data);
  z(out_wt);
  z(out_b.data);
  z(final_gain);
  for (BlockGrads& g : pool)
    for_each_block_tensor(g, [](const BlockTensorInfo&, auto& x) { std::ranges::fill(values_of(x), 0.0f); });
}

Workspace::Workspace() : impl_(std::make_unique<Impl>()) {}
Workspace::~Workspace() = default;
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;

std::pair<Tensor, BlockGrads> block_backward(const BlockParams& p, const BlockTrace& tr, const Tensor& dy) {
  const size_t t = dy.rows(), d = dy.cols();
  BlockGrads g = zero_grads(p);
  Scratch s;
  Tensor dx = Tensor::zeros({t, d});
  block_backward_into(dx.data.data(), g, p, tr, dy.data.data(), t, d, s);
  return {std::move(dx), std::move(g)};
}

size_t lane_count(const Model& m, size_t batch, size_t t) {
  const size_t threads = pool_threads();
  if (threads < 2 || batch < 2) return 1;
  // Floats one lane holds: a gradient record per slot, the slot's trace, the
  // transposed logits.
  const size_t d = m.d_model;
  size_t per_lane = m.vocab_size * t + 4 * t * d;
  for (size_t k : m.slots) {
    const BlockParams& p = m.pool[k];
    for_each_block_tensor(p, [&](const BlockTensorInfo& info, const auto& x) {
      if (info.role != BlockRole::Gain) per_lane += values_of(x).size();
    });
    per_lane += t * (8 * d + 4 * p.d_ff) + p.heads * t * t;
  }
  // The whole batch in one wave (one synchronisation and one merge per step)
  // while its buffers stay about the size of the shared cache; else waves of
  // one lane per worker within 256 MiB; else one sequence at a time with the
  // products shared out instead. (The default Tang batch, 17 MB, runs in
  // waves: as one wave it took more processor time per step, its sixteen
  // lanes' logits no longer fitting the cores' own caches.)
  constexpr size_t WHOLE_BATCH = size_t{4} << 20;
  constexpr size_t BUDGET = size_t{64} << 20;
  if (per_lane * batch <= WHOLE_BATCH) return batch;
  const size_t lanes = std::min(threads, batch);
  return per_lane * lanes > BUDGET ? 1 : lanes;
}

namespace {

// Member j of a gradient record as a flat array, in the order of BLOCK_TENSORS.
std::span<float> member(BlockGrads& g, size_t j) {
  std::span<float> out;
  size_t i = 0;
  for_each_block_tensor(g, [&](const BlockTensorInfo&, auto& x) {
    if (i++ == j) out = values_of(x);
  });
  return out;
}
constexpr size_t MEMBERS = BLOCK_TENSORS.size();

// Forward, loss and backward of one sequence, leaving its gradient
// contributions in the lane: the loss gradient over the logits (dl), xf, the
// final gain's, one record per slot, and in st.g the gradient of the embedded
// input.
void lane_pass(const Model& m, const Workspace::Impl& w, Lane& ln) {
  const size_t t = ln.seq.size(), d = m.d_model, v = m.vocab_size;
  SeqState& st = ln.st;
  forward_into(m, ln.seq, w.plan, st, w.out_wt.data());
  // Loss and its gradient, written over the transposed logits.         // dl^T [V, T]
  float* dlt = st.lt.data();
  ln.loss = cross_entropy_cols(dlt, dlt, ln.seq, t, v);
  // logits = xf out_w + out_b: dxf = dl out_w^T = (dl^T)^T out_w^T (the
  // out_w and out_b gradients are taken from dl^T and xf when the lane is merged)
  grow(st.dx, t * d);
  mm_t1(st.scratch, st.dx.data(), dlt, w.out_wt.data(), v, t, d);
  // xf = rmsnorm(final hidden, final_gain)
  grow(st.g, t * d);
  ln.gfin.resize(d);
  kern::rmsnorm_backward(st.g.data(), ln.gfin.data(), st.dx.data(), st.trace.final_hidden.data.data(),
                         m.final_gain.data(), t, d);
  // Slots in reverse; a span's gradient is stashed where it closes and added
  // back where it opens.
  if (ln.fresh.size() != m.slots.size()) ln.fresh.resize(m.slots.size());
  for (size_t s = m.slots.size(); s-- > 0;) {
    for (size_t sp : w.plan.close[s]) st.saved[sp].assign(st.g.begin(), st.g.begin() + static_cast<std::ptrdiff_t>(t * d));
    const size_t k = m.slots[s];
    BlockGrads& fr = ln.fresh[s];
    if (!same_shapes(fr, m.pool[k])) fr = zero_grads(m.pool[k]);
    block_backward_into(st.dx.data(), fr, m.pool[k], st.trace.blocks[s], st.g.data(), t, d, st.scratch,
                        &w.pool_t[k], true);
    std::swap(st.g, st.dx);
    for (size_t sp : w.plan.open[s]) kern::add(st.g.data(), st.g.data(), st.saved[sp].data(), t * d);
  }
}

// Adds the contributions of lanes [0, n) into the records, lane by lane so
// that every sum runs in batch order. Different records are independent and
// are filled side by side. The first wave of a step zeroes each record in the
// job that fills it, and the last writes the out_w gradient's bands from their
// transposed form into out_w's layout, so that neither is a pass over a whole
// record on one worker.
void merge_lanes(const Model& m, Workspace::Impl& w, size_t n, bool first, bool last) {
  ModelGrads& gr = w.grads;
  const size_t d = m.d_model, v = m.vocab_size;
  // The out_w gradient, kept transposed, and the out_b gradient in bands of
  // their rows: each band adds every lane's dl^T xf and dl^T's row sums in
  // lane order, so bands are independent jobs.
  constexpr size_t BAND = 64;
  const size_t bands = (v + BAND - 1) / BAND;
  const size_t groups = m.pool.size();
  // One job per member of every group's record, so that a model of one
  // shared group still merges on every worker; each adds the sequences in
  // batch order and, within one, the slots applying the group last first.
  const size_t member_jobs = groups * MEMBERS;
  parallel_tasks(member_jobs + 1 + bands, [&](size_t job) {
    if (job < member_jobs) {
      const size_t k = job / MEMBERS, j = job % MEMBERS;
      const std::span<float> rec = member(gr.pool[k], j);
      if (first) std::ranges::fill(rec, 0.0f);
      for (size_t p = 0; p < n; ++p)
        for (size_t s : w.group_slots[k]) accumulate(rec.data(), member(w.lanes[p].fresh[s], j).data(), rec.size());
    } else if (job > member_jobs) {
      const size_t r0 = (job - member_jobs - 1) * BAND, rows = std::min(BAND, v - r0);
      float* band = gr.out_wt.data() + r0 * d;
      float* bias = gr.out_b.data.data() + r0;
      if (first) {
        std::fill_n(band, rows * d, 0.0f);
        std::fill_n(bias, rows, 0.0f);
      }
      for (size_t p = 0; p < n; ++p) {
        const Lane& ln = w.lanes[p];
        const size_t t = ln.seq.size();
        const float* dlt = ln.st.lt.data() + r0 * t;
        kern::matmul_serial(band, dlt, ln.st.xf.data(), rows, t, d, kern::Epilogue::Accumulate);
        kern::row_sums_acc(bias, dlt, rows, t);
      }
      if (last) {
        float* ow = gr.out_w.data.data() + r0;
        for (size_t c = 0; c < d; ++c)
          for (size_t r = 0; r < rows; ++r) ow[c * v + r] = band[r * d + c];
      }
    } else {
      if (first) {
        std::ranges::fill(gr.final_gain, 0.0f);
        std::ranges::fill(gr.embed.data, 0.0f);
      }
      // x[t] = embed[token] * sqrt(d)
      const float sd = std::sqrt(static_cast<float>(d));
      for (size_t p = 0; p < n; ++p) {
        const Lane& ln = w.lanes[p];
        accumulate(gr.final_gain.data(), ln.gfin.data(), d);
        for (size_t i = 0; i < ln.seq.size(); ++i) {
          if (ln.seq[i] >= v) continue;
          float* row = gr.embed.data.data() + ln.seq[i] * d;
          const float* gi = ln.st.g.data() + i * d;
          for (size_t c = 0; c < d; ++c) row[c] = row[c] + gi[c] * sd;
        }
      }
    }
  });
}

}  // namespace

namespace {

// Forward and backward over the batch into the workspace's gradient records
// (summed in batch order, not yet averaged); returns the sum of the losses.
float accumulate_batch(Model& m, std::span<const std::vector<size_t>> batch, Workspace& ws) {
  if (batch.empty()) fatal("train_step: a batch needs at least one window");
  const size_t t = batch[0].size();
  for (const auto& seq : batch)
    if (seq.size() != t)
      fatal(fmt::format("train_step: the windows of a batch must have one length ({} is not {})", seq.size(), t));
  Workspace::Impl& w = ws.impl();
  const size_t d = m.d_model, v = m.vocab_size;
  w.plan.build(m);
  w.grads.fit(m);  // the merge of the first wave zeroes the records
  w.group_slots.resize(m.pool.size());
  for (auto& gs : w.group_slots) gs.clear();
  for (size_t s = m.slots.size(); s-- > 0;) w.group_slots[m.slots[s]].push_back(s);
  // out_w^T [V, d], for dxf = dl out_w^T
  w.out_wt.resize(v * d);
  kern::transpose(w.out_wt.data(), m.out_w.data.data(), d, v);

  w.pool_t.resize(m.pool.size());
  for (size_t k = 0; k < m.pool.size(); ++k) w.pool_t[k].make(m.pool[k], d);

  const size_t lanes = lane_count(m, batch.size(), t);
  if (w.lanes.size() < lanes) w.lanes.resize(lanes);
  float loss_sum = 0.0f;
  for (size_t b0 = 0; b0 < batch.size(); b0 += lanes) {
    const size_t n = std::min(lanes, batch.size() - b0);
    for (size_t p = 0; p < n; ++p) {
      w.lanes[p].seq = batch[b0 + p];
      w.lanes[p].st.scratch.shared = n == 1;
    }
    if (n == 1) lane_pass(m, w, w.lanes[0]);
    else parallel_tasks(n, [&](size_t p) { lane_pass(m, w, w.lanes[p]); });
    merge_lanes(m, w, n, b0 == 0, b0 + n == batch.size());
    for (size_t p = 0; p < n; ++p) loss_sum = loss_sum + w.lanes[p].loss;
  }
  return loss_sum;
}

}  // namespace

float train_step(Model& m, std::span<const std::vector<size_t>> batch, float lr, Workspace& ws) {
  const float loss_sum = accumulate_batch(m, batch, ws);
  const float r = 1.0f / static_cast<float>(batch.size());
  apply_gradients(m, ws.impl().grads, r, lr);
  return loss_sum * r;
}

float train_step(Model& m, std::span<const std::vector<size_t>> batch, float lr, Workspace& ws, Optimizer& opt) {
  if (opt.kind == OptimizerKind::Sgd) return train_step(m, batch, lr, ws);
  const float loss_sum = accumulate_batch(m, batch, ws);
  const float r = 1.0f / static_cast<float>(batch.size());
  apply_adamw(m, ws.impl().grads, r, lr, opt.adamw, opt.moments);
  return loss_sum * r;
}

float train_step(Model& m, std::span<const std::vector<size_t>> batch, float lr) {
  Workspace ws;
  return train_step(m, batch, lr, ws);
}

}  // namespace q
