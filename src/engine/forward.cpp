// Forward pass and loss. Shapes: T tokens, d = d_model, f = a group's d_ff,
// h = its heads, dh = d / h, V = vocabulary size.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/error.h"
#include "engine/pass.h"
#include "engine/pool.h"

namespace q {

using kern::Epilogue;

void Scratch::rope_for(size_t t, size_t dh, size_t d) {
  if (rope_t == t && rope_dh == dh && rope_d == d) return;
  rope_cos.resize(t * (dh / 2));
  rope_sin.resize(t * (dh / 2));
  kern::rope_table(rope_cos.data(), rope_sin.data(), t, dh, 0);
  rope_a.clear();
  rope_b.clear();
  if (dh >= 2 && dh % 2 == 0 && d % dh == 0) {
    rope_a.resize(t * d);
    rope_b.resize(t * d);
    kern::rope_all_heads_table(rope_a.data(), rope_b.data(), rope_cos.data(), rope_sin.data(), t, d, dh);
  }
  rope_t = t;
  rope_dh = dh;
  rope_d = d;
}

void SpanPlan::build(const Model& m) {
  const size_t n = m.slots.size();
  open.resize(n);
  close.resize(n);
  for (size_t s = 0; s < n; ++s) {
    open[s].clear();
    close[s].clear();
  }
  for (size_t i = 0; i < m.spans.size(); ++i) {
    const ResidualSpan& sp = m.spans[i];
    if (sp.start >= n || sp.end == 0 || sp.end > n || sp.start >= sp.end) fatal("residual span out of range");
    open[sp.start].push_back(i);
    close[sp.end - 1].push_back(i);
  }
  for (auto& c : close)
    std::stable_sort(c.begin(), c.end(), [&](size_t a, size_t b) { return m.spans[a].start > m.spans[b].start; });
}

void block_forward_into(float* y, BlockTrace& tr, const BlockParams& p, const float* x, size_t t, size_t d,
                        Scratch& s, const float* mask) {
  if (p.heads == 0) fatal("block has zero heads");
  const size_t f = p.d_ff;
  tr.x.resize(t, d);
  std::copy_n(x, t * d, tr.x.data.data());
  tr.x1.resize(t, d);
  if (p.kind != BlockKind::FfnOnly) {
    const size_t h = p.heads, dh = d / h;
    // xn1 = rmsnorm(x, norm1_gain)
    tr.xn1.resize(t, d);
    kern::rmsnorm_forward(tr.xn1.data.data(), x, p.norm1_gain.data(), t, d);
    // q = xn1 wq + bq, k = xn1 wk + bk, v = xn1 wv + bv          // [T, d]
    grow(s.q, t * d);
    grow(s.k, t * d);
    tr.v.resize(t, d);
    mm(s, s.q.data(), tr.xn1.data.data(), p.wq.data.data(), t, d, d, Epilogue::StoreBias, p.bq.data.data());
    mm(s, s.k.data(), tr.xn1.data.data(), p.wk.data.data(), t, d, d, Epilogue::StoreBias, p.bk.data.data());
    mm(s, tr.v.data.data(), tr.xn1.data.data(), p.wv.data.data(), t, d, d, Epilogue::StoreBias, p.bv.data.data());
    tr.q_rot.resize(t, d);
    tr.k_rot.resize(t, d);
    tr.attn.resize(t, d);
    tr.probs.resize(h);
    const float c = 1.0f / std::sqrt(static_cast<float>(dh));
    // Causal scores need only their lower triangle, and p v only the values
    // up to each row (the rest are zeros times values, which add nothing
    // while the values are finite).
    tr.causal = mask == nullptr;
    const kern::Causal tri_scores = tr.causal ? kern::Causal::ColsUpToRow : kern::Causal::None;
    const kern::Causal tri_pv = tr.causal && std::isfinite(kern::max_abs(tr.v.data.data(), t * d))
                                    ? kern::Causal::InnerUpToRow
                                    : kern::Causal::None;
    s.rope_for(t, dh, h * dh);
    // qr = rope(q_i), kr = rope(k_i), every head at once when they tile the row
    if (s.rope_whole_rows()) {
      kern::rope_all_heads(tr.q_rot.data.data(), d, s.q.data(), d, t, h * dh, dh, s.rope_a.data(),
                           s.rope_b.data(), false);
      kern::rope_all_heads(tr.k_rot.data.data(), d, s.k.data(), d, t, h * dh, dh, s.rope_a.data(),
                           s.rope_b.data(), false);
    }
    // Head i works on columns [i dh, (i + 1) dh) of q, k, v and attn in place.
    for (size_t i = 0; i < h; ++i) {
      const size_t c0 = i * dh;
      float* qr = tr.q_rot.data.data() + c0;                          // [T, dh]
      float* kr = tr.k_rot.data.data() + c0;
      if (!s.rope_whole_rows()) {
        kern::rope_apply_sub(qr, d, s.q.data() + c0, d, t, dh, s.rope_cos.data(), s.rope_sin.data(), false);
        kern::rope_apply_sub(kr, d, s.k.data() + c0, d, t, dh, s.rope_cos.data(), s.rope_sin.data(), false);
      }
      // scores = (qr kr^T) * c, masked above the diagonal            // [T, T]
      Tensor& pr = tr.probs[i];
      pr.resize(t, t);
      float* sc = pr.data.data();
      mm_nt_sub(s, sc, t, qr, d, kr, d, t, dh, t, Epilogue::StoreScaled, c, tri_scores);
      // p_i = softmax(scores); o_i = p_i v_i                          // [T, dh]
      if (mask) {
        for (size_t e = 0; e < t * t; ++e)
          if (mask[e] == 0.0f) sc[e] = MASKED_SCORE;
        kern::softmax_rows(sc, sc, t, t);
      } else {
        kern::softmax_causal_rows(sc, sc, t);
      }
      mm_sub(s, tr.attn.data.data() + c0, d, sc, t, tr.v.data.data() + c0, d, t, t, dh, Epilogue::Store, 1.0f,
             tri_pv);
    }
    // x1 = x + (attn wo + bo)
    mm(s, tr.x1.data.data(), tr.attn.data.data(), p.wo.data.data(), t, d, d, Epilogue::StoreBiasResidual,
       p.bo.data.data(), x);
  } else {
    std::copy_n(x, t * d, tr.x1.data.data());
  }
  if (p.kind == BlockKind::AttnOnly) {
    std::copy_n(tr.x1.data.data(), t * d, y);
    return;
  }
  // xn2 = rmsnorm(x1, norm2_gain)
  tr.xn2.resize(t, d);
  kern::rmsnorm_forward(tr.xn2.data.data(), tr.x1.data.data(), p.norm2_gain.data(), t, d);
  // gate = xn2 w_gate + b_gate, up = xn2 w_up + b_up                  // [T, f]
  tr.gate.resize(t, f);
  tr.up.resize(t, f);
  tr.hidden.resize(t, f);
  tr.gate_exp.resize(t, f);
  mm(s, tr.gate.data.data(), tr.xn2.data.data(), p.w_gate.data.data(), t, d, f, Epilogue::StoreBias,
     p.b_gate.data.data());
  mm(s, tr.up.data.data(), tr.xn2.data.data(), p.w_up.data.data(), t, d, f, Epilogue::StoreBias,
     p.b_up.data.data());
  // hidden = silu(gate) * up
  kern::swiglu_forward(tr.hidden.data.data(), tr.gate.data.data(), tr.up.data.data(), t * f,
                       tr.gate_exp.data.data());
  // y = x1 + (hidden w_down + b_down)
  mm(s, y, tr.hidden.data.data(), p.w_down.data.data(), t, f, d, Epilogue::StoreBiasResidual, p.b_down.data.data(),
     tr.x1.data.data());
}

void forward_into(const Model& m, std::span<const size_t> tokens, const SpanPlan& plan, SeqState& st,
                  const float* out_wt, bool keep_trace) {
  const size_t t = tokens.size(), d = m.d_model, v = m.vocab_size;
  ForwardTrace& tr = st.trace;
  // x[t] = embed[token] * sqrt(d); ids outside the vocabulary use row 0
  Tensor& x = tr.final_hidden;
  x.resize(t, d);
  const float sd = std::sqrt(static_cast<float>(d));
  for (size_t i = 0; i < t; ++i) {
    const size_t id = tokens[i] < v ? tokens[i] : 0;
    const float* e = m.embed.data.data() + id * d;
    for (size_t c = 0; c < d; ++c) x.data[i * d + c] = e[c] * sd;
  }
  // A forward-only pass keeps the records a step made (they are reused by the
  // next step) and writes every slot into the first.
  if (keep_trace) tr.blocks.resize(m.slots.size());
  else if (tr.blocks.empty()) tr.blocks.resize(1);
  st.saved.resize(m.spans.size());
  grow(st.g, t * d);
  for (size_t s = 0; s < m.slots.size(); ++s) {
    for (size_t sp : plan.open[s]) st.saved[sp].assign(x.data.begin(), x.data.end());
    block_forward_into(st.g.data(), tr.blocks[keep_trace ? s : 0], m.pool[m.slots[s]], x.data.data(), t, d,
                       st.scratch);
    std::copy_n(st.g.data(), t * d, x.data.data());
    for (size_t sp : plan.close[s]) kern::add(x.data.data(), x.data.data(), st.saved[sp].data(), t * d);
  }
  // logits = rmsnorm(x, final_gain) out_w + out_b                       // [T, V]
  st.xf.resize(t * d);
  kern::rmsnorm_forward(st.xf.data(), x.data.data(), m.final_gain.data(), t, d);
  if (out_wt) {
    // logits^T = out_w^T xf^T + out_b (per row)                        // [V, T]
    st.xft.resize(d * t);
    kern::transpose(st.xft.data(), st.xf.data(), t, d);
    st.lt.resize(v * t);
    mm(st.scratch, st.lt.data(), out_wt, st.xft.data(), v, d, t, Epilogue::StoreRowBias, m.out_b.data.data());
    return;
  }
  tr.logits.resize(t, v);
  mm(st.scratch, tr.logits.data.data(), st.xf.data(), m.out_w.data.data(), t, d, v, Epilogue::StoreBias,
     m.out_b.data.data());
}

float cross_entropy_cols(float* dlt, const float* lt, std::span<const size_t> tokens, size_t t, size_t v) {
  if (t < 2) fatal("need at least 2 tokens");
  thread_local std::vector<size_t> targets;
  thread_local std::vector<float> terms;
  thread_local std::vector<char> bad;
  targets.assign(t, v);
  size_t n = 0;
  for (size_t i = 0; i + 1 < t; ++i) {
    const size_t y = tokens[i + 1];
    if (y != 0 && y < v) targets[i] = y, ++n;
  }
  const float r = 1.0f / static_cast<float>(std::max<size_t>(n, 1));
  terms.assign(t, 0.0f);
  bad.assign(t, 0);
  kern::xent_cols(dlt, lt, targets.data(), t, v, r, terms.data(), reinterpret_cast<bool*>(bad.data()));
  float sum = 0.0f;
  for (size_t i = 0; i < t; ++i)
    if (targets[i] < v) sum = bad[i] ? std::numeric_limits<float>::quiet_NaN() : sum - terms[i];
  return sum * r;
}

float cross_entropy_rows(float* dl, const float* logits, std::span<const size_t> tokens, size_t t, size_t v) {
  if (t < 2) fatal("need at least 2 tokens");
  // Scored positions: the target tokens[i + 1] is neither PAD nor outside the
  // vocabulary; the last position has no target.
  thread_local std::vector<size_t> rows, targets;
  thread_local std::vector<float> terms, e;
  thread_local std::vector<char> bad;
  rows.clear();
  targets.clear();
  for (size_t i = 0; i + 1 < t; ++i) {
    const size_t y = tokens[i + 1];
    if (y != 0 && y < v) rows.push_back(i), targets.push_back(y);
  }
  const size_t n = rows.size();
  const float r = 1.0f / static_cast<float>(std::max<size_t>(n, 1));
  terms.resize(n);
  bad.resize(n);
  if (e.size() < 8 * v) e.resize(8 * v);
  static_assert(sizeof(bool) == sizeof(char));
  kern::xent_rows(dl, e.data(), logits, rows.data(), targets.data(), n, v, r, terms.data(),
                  reinterpret_cast<bool*>(bad.data()));
  // Unscored rows and rows holding a non-finite value get no gradient.
  if (dl) {
    size_t next = 0;
    for (size_t i = 0; i < t; ++i) {
      const bool scored = next < n && rows[next] == i;
      if (!scored || bad[next]) std::fill_n(dl + i * v, v, 0.0f);
      next += scored;
    }
  }
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum = bad[i] ? std::numeric_limits<float>::quiet_NaN() : sum - terms[i];
  return sum * r;
}

// ---- public wrappers ----

Tensor causal_mask(size_t t) {
  Tensor m = Tensor::zeros({t, t});
  for (size_t i = 0; i < t; ++i)
    for (size_t j = 0; j <= i; ++j) m.data[i * t + j] = 1.0f;
  return m;
}

std::pair<Tensor, BlockTrace> block_forward(const BlockParams& p, const Tensor& x, const Tensor& mask) {
  const size_t t = x.rows(), d = x.cols();
  if (mask.shape.size() != 2 || mask.rows() != t || mask.cols() != t)
    fatal(fmt::format("block_forward: mask {} for {} rows", shape_text(mask.shape), t));
  Scratch s;
  BlockTrace tr;
  Tensor y = Tensor::zeros({t, d});
  block_forward_into(y.data.data(), tr, p, x.data.data(), t, d, s, mask.data.data());
  return {std::move(y), std::move(tr)};
}

ForwardTrace forward(const Model& m, std::span<const size_t> tokens) {
  SpanPlan plan;
  plan.build(m);
  SeqState st;
  forward_into(m, tokens, plan, st);
  return std::move(st.trace);
}

std::pair<float, Tensor> cross_entropy(const Tensor& logits, std::span<const size_t> tokens) {
  const size_t t = logits.shape.empty() ? 0 : logits.rows();
  const size_t v = logits.cols();
  if (t < 2) fatal("need at least 2 tokens");
  if (tokens.size() < t) fatal("cross_entropy: fewer tokens than logit rows");
  Tensor dl = Tensor::zeros({t, v});
  const float loss = cross_entropy_rows(dl.data.data(), logits.data.data(), tokens, t, v);
  return {loss, std::move(dl)};
}

float evaluate(const Model& m, std::span<const std::vector<size_t>> sequences, Workspace& ws) {
  Workspace::Impl& w = ws.impl();
  w.plan.build(m);
  w.out_wt.resize(m.vocab_size * m.d_model);
  kern::transpose(w.out_wt.data(), m.out_w.data.data(), m.d_model, m.vocab_size);
  const size_t n = sequences.size();
  w.losses.resize(n);
  // A forward-only pass of one sequence into its loss; the products stay on
  // the calling thread unless a single lane runs.
  auto score = [&](Lane& ln, size_t i, bool shared) {
    const std::vector<size_t>& seq = sequences[i];
    ln.st.scratch.shared = shared;
    forward_into(m, seq, w.plan, ln.st, w.out_wt.data(), false);
    w.losses[i] = cross_entropy_cols(nullptr, ln.st.lt.data(), seq, seq.size(), m.vocab_size);
  };
  // One lane per worker, each pulling the next few sequences until none are
  // left: the workers meet once per call rather than once per wave, and a
  // worker the machine holds back delays the end by a few sequences at most.
  // lane_count says one lane when a lane's buffers are too large to repeat;
  // the products then share their rows out instead.
  const size_t lanes =
      std::min(pool_threads(), lane_count(m, n, n == 0 ? 0 : sequences[0].size()));
  if (w.lanes.size() < std::max<size_t>(lanes, 1)) w.lanes.resize(std::max<size_t>(lanes, 1));
  if (lanes < 2) {
    for (size_t i = 0; i < n; ++i) score(w.lanes[0], i, true);
  } else {
    constexpr size_t CHUNK = 4;
    std::atomic<size_t> next{0};
    parallel_tasks(lanes, [&](size_t p) {
      for (size_t i0; (i0 = next.fetch_add(CHUNK, std::memory_order_relaxed)) < n;)
        for (size_t i = i0; i < std::min(n, i0 + CHUNK); ++i) score(w.lanes[p], i, false);
    });
  }
  // The losses are summed in sequence order, whichever lane made them.
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum = sum + w.losses[i];
  return sum / static_cast<float>(n);
}

float evaluate(const Model& m, std::span<const std::vector<size_t>> sequences) {
  Workspace ws;
  return evaluate(m, sequences, ws);
}

}  // namespace q
