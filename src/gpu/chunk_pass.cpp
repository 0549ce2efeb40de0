#include "gpu/chunk_pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "engine/kernels.h"
#include "gpu/kernels/host.h"

namespace q {

namespace {

int i32(size_t v) { return static_cast<int>(v); }

// A buffer of max(n, 1) elements from the pool; running out of device memory
// in the middle of a chunk stops the program.
DeviceBuffer fresh(size_t n) {
  const size_t len = std::max<size_t>(n, 1);
  std::optional<DeviceBuffer> b = DeviceBuffer::alloc(len);
  if (!b) fatal(fmt::format("GPU alloc failed ({} floats)", len));
  return std::move(*b);
}

DeviceBuffer cleared(size_t n) {
  DeviceBuffer b = fresh(n);
  launch_zero(b.ptr(), i32(b.len()));
  return b;
}

// A cleared buffer of n elements holding the first n elements of src.
DeviceBuffer copy_of(const DeviceBuffer& src, size_t n) {
  DeviceBuffer b = cleared(n);
  gpu_d2d_copy(b, src, n);
  return b;
}

// c [m, n] = a [m, k] . b [k, n]
DeviceBuffer matmul(const DeviceBuffer& a, const DeviceBuffer& b, size_t m, size_t k, size_t n) {
  DeviceBuffer c = fresh(m * n);
  gpu_matmul(c, a, b, m, k, n);
  return c;
}
// c [m, n] = a^T . b with a [k, m], b [k, n]
DeviceBuffer matmul_t1(const DeviceBuffer& a, const DeviceBuffer& b, size_t m, size_t k, size_t n) {
  DeviceBuffer c = fresh(m * n);
  gpu_matmul_t1(c, a, b, m, k, n);
  return c;
}
// c [m, n] = a . b^T with a [m, k], b [n, k]
DeviceBuffer matmul_nt(const DeviceBuffer& a, const DeviceBuffer& b, size_t m, size_t k, size_t n) {
  DeviceBuffer c = fresh(m * n);
  gpu_matmul_nt(c, a, b, m, k, n);
  return c;
}

size_t head_count(const DeviceBlockParams& p) { return std::max<size_t>(p.heads, 1); }

}  // namespace

void chunk_targets(std::span<const int32_t> ids, size_t t, size_t vocab, std::vector<int32_t>& targets,
                   std::vector<float>& weights) {
  const size_t n = ids.size();
  targets.assign(n, 0);
  weights.assign(n, 0.0f);
  std::vector<char> valid(n, 0);
  for (size_t i = 1; i < n; ++i) {
    if (i % t == 0) continue;  // the first row of a window is no row's target
    const int32_t id = ids[i];
    if (id > 0 && static_cast<size_t>(id) < vocab) {  // PAD (0) and outside ids are no target
      targets[i - 1] = id;
      valid[i - 1] = 1;
    }
  }
  for (size_t w0 = 0; w0 < n; w0 += t) {
    const size_t w1 = std::min(n, w0 + t);
    size_t count = 0;
    for (size_t i = w0; i < w1; ++i) count += valid[i];
    if (count == 0) continue;
    const float scale = 1.0f / static_cast<float>(count);
    for (size_t i = w0; i < w1; ++i)
      if (valid[i]) weights[i] = scale;
  }
}

DeviceBlockTrace gpu_block_forward(DeviceModel& m, const DeviceBlockParams& p, size_t n, size_t t) {
  const size_t d = m.d, f = p.d_ff, nd = n * d;
  DeviceBlockTrace tr;
  tr.x_in = copy_of(m.x, nd);
  if (p.kind != BlockKind::FfnOnly) {
    const size_t h = head_count(p), dh = d / h;
    const float c = 1.0f / std::sqrt(static_cast<float>(dh));
    tr.h1 = cleared(nd);
    launch_rmsnorm(tr.h1.ptr(), m.x.ptr(), p.norm1_gain.ptr(), i32(n), i32(d), kern::kRmsNormEps);
    DeviceBuffer q = matmul(tr.h1, p.wq, n, d, d);
    launch_add_bias(q.ptr(), p.bq.ptr(), i32(n), i32(d));
    DeviceBuffer k = matmul(tr.h1, p.wk, n, d, d);
    launch_add_bias(k.ptr(), p.bk.ptr(), i32(n), i32(d));
    tr.v = matmul(tr.h1, p.wv, n, d, d);
    launch_add_bias(tr.v.ptr(), p.bv.ptr(), i32(n), i32(d));
    // Row r is rotated as position r mod t: every window restarts at 0.
    tr.q_rot = copy_of(q, nd);
    tr.k_rot = copy_of(k, nd);
    launch_rope_heads(tr.q_rot.ptr(), i32(n), i32(t), i32(d), i32(h), i32(dh), 0);
    launch_rope_heads(tr.k_rot.ptr(), i32(n), i32(t), i32(d), i32(h), i32(dh), 0);
    std::vector<DeviceBuffer> heads_out;
    heads_out.reserve(h);
    tr.probs.reserve(h);
    for (size_t i = 0; i < h; ++i) {
      DeviceBuffer qh = cleared(n * dh), kh = cleared(n * dh), vh = cleared(n * dh);
      launch_extract_heads(qh.ptr(), tr.q_rot.ptr(), i32(n), i32(d), i32(dh), i32(i * dh));
      launch_extract_heads(kh.ptr(), tr.k_rot.ptr(), i32(n), i32(d), i32(dh), i32(i * dh));
      launch_extract_heads(vh.ptr(), tr.v.ptr(), i32(n), i32(d), i32(dh), i32(i * dh));
      // Scores of every row against every row of the chunk; the mask leaves
      // each row its own window up to itself.
      DeviceBuffer s = matmul_nt(qh, kh, n, dh, n);
      launch_scale(s.ptr(), c, i32(n * n));
      launch_block_causal_mask(s.ptr(), i32(n), i32(t));
      launch_softmax(s.ptr(), i32(n), i32(n));
      heads_out.push_back(matmul(s, vh, n, n, dh));
      tr.probs.push_back(std::move(s));
    }
    tr.concat = cleared(nd);
    for (size_t i = 0; i < h; ++i)
      launch_write_heads(tr.concat.ptr(), heads_out[i].ptr(), i32(n), i32(d), i32(dh), i32(i * dh));
    heads_out.clear();
    DeviceBuffer proj = matmul(tr.concat, p.wo, n, d, d);
    launch_add_bias(proj.ptr(), p.bo.ptr(), i32(n), i32(d));
    tr.x_mid = copy_of(m.x, nd);
    gpu_add(tr.x_mid, proj);
    if (p.kind == BlockKind::AttnOnly) {
      gpu_d2d_copy(m.x, tr.x_mid, nd);
      tr.h2 = cleared(nd);
      tr.gate = cleared(n * f);
      tr.up = cleared(n * f);
      tr.act = cleared(n * f);
      return tr;
    }
  } else {
    tr.h1 = cleared(nd);
    tr.v = cleared(nd);
    tr.q_rot = cleared(nd);
    tr.k_rot = cleared(nd);
    tr.concat = cleared(nd);
    tr.x_mid = copy_of(m.x, nd);
  }
  tr.h2 = cleared(nd);
  launch_rmsnorm(tr.h2.ptr(), tr.x_mid.ptr(), p.norm2_gain.ptr(), i32(n), i32(d), kern::kRmsNormEps);
  tr.gate = matmul(tr.h2, p.w_gate, n, d, f);
  launch_add_bias(tr.gate.ptr(), p.b_gate.ptr(), i32(n), i32(f));
  tr.up = matmul(tr.h2, p.w_up, n, d, f);
  launch_add_bias(tr.up.ptr(), p.b_up.ptr(), i32(n), i32(f));
  tr.act = cleared(n * f);
  launch_swiglu_forward(tr.act.ptr(), tr.gate.ptr(), tr.up.ptr(), i32(n * f));
  DeviceBuffer down = matmul(tr.act, p.w_down, n, f, d);
  launch_add_bias(down.ptr(), p.b_down.ptr(), i32(n), i32(d));
  gpu_d2d_copy(m.x, tr.x_mid, nd);
  launch_add(m.x.ptr(), down.ptr(), i32(nd));
  return tr;
}

void gpu_block_backward(DeviceModel& m, const DeviceBlockParams& p, DeviceBlockGrads& g, const DeviceBlockTrace& tr,
                        size_t n, size_t t) {
  const size_t d = m.d, f = p.d_ff, nd = n * d;
  DeviceBuffer gy = copy_of(m.dx, nd);  // dy: the gradient of the block's output
  // g1: the gradient at the output of the attention half (x_mid).
  DeviceBuffer g1;
  if (p.kind != BlockKind::AttnOnly) {
    // down = act . w_down + b_down, x = x_mid + down
    DeviceBuffer dact = matmul_nt(gy, p.w_down, n, d, f);
    gpu_add(g.w_down, matmul_t1(tr.act, gy, f, n, d));
    launch_accum_bias_grad(g.b_down.ptr(), gy.ptr(), i32(n), i32(d));
    // act = silu(gate) * up
    DeviceBuffer dgate = fresh(n * f), dup = fresh(n * f);
    launch_swiglu_backward_full(dgate.ptr(), dup.ptr(), dact.ptr(), tr.gate.ptr(), tr.up.ptr(), i32(n * f));
    // gate = h2 . w_gate + b_gate, up = h2 . w_up + b_up
    gpu_add(g.w_gate, matmul_t1(tr.h2, dgate, d, n, f));
    launch_accum_bias_grad(g.b_gate.ptr(), dgate.ptr(), i32(n), i32(f));
    gpu_add(g.w_up, matmul_t1(tr.h2, dup, d, n, f));
    launch_accum_bias_grad(g.b_up.ptr(), dup.ptr(), i32(n), i32(f));
    DeviceBuffer dh2 = copy_of(matmul_nt(dgate, p.w_gate, n, f, d), nd);
    gpu_add(dh2, matmul_nt(dup, p.w_up, n, f, d));
    // h2 = rmsnorm(x_mid, norm2_gain)
    DeviceBuffer dn = cleared(nd);
    launch_rmsnorm_backward(dn.ptr(), g.norm2_gain.ptr(), dh2.ptr(), tr.x_mid.ptr(), p.norm2_gain.ptr(), i32(n), i32(d),
                            kern::kRmsNormEps);
    gpu_add(gy, dn);
    g1 = std::move(gy);
    if (p.kind == BlockKind::FfnOnly) {
      gpu_d2d_copy(m.dx, g1, nd);
      return;
    }
  } else {
    g1 = std::move(gy);
  }
  const size_t h = head_count(p), dh = d / h;
  const float c = 1.0f / std::sqrt(static_cast<float>(dh));
  // proj = concat . wo + bo, x_mid = x_in + proj
  DeviceBuffer dconcat = matmul_nt(g1, p.wo, n, d, d);
  gpu_add(g.wo, matmul_t1(tr.concat, g1, d, n, d));
  launch_accum_bias_grad(g.bo.ptr(), g1.ptr(), i32(n), i32(d));
  DeviceBuffer dq = cleared(nd), dk = cleared(nd), dv = cleared(nd);
  for (size_t i = 0; i < h; ++i) {
    const int off = i32(i * dh);
    DeviceBuffer doh = cleared(n * dh), qh = cleared(n * dh), kh = cleared(n * dh), vh = cleared(n * dh);
    launch_extract_heads(doh.ptr(), dconcat.ptr(), i32(n), i32(d), i32(dh), off);
    launch_extract_heads(qh.ptr(), tr.q_rot.ptr(), i32(n), i32(d), i32(dh), off);
    launch_extract_heads(kh.ptr(), tr.k_rot.ptr(), i32(n), i32(d), i32(dh), off);
    launch_extract_heads(vh.ptr(), tr.v.ptr(), i32(n), i32(d), i32(dh), off);
    // oh = probs . vh
    DeviceBuffer dp = matmul_nt(doh, vh, n, dh, n);
    DeviceBuffer dvh = matmul_t1(tr.probs[i], doh, n, n, dh);
    // probs = softmax(mask(c * qh . kh^T)); masked entries have probability 0
    // and so get gradient 0.
    DeviceBuffer ds = cleared(n * n);
    launch_softmax_backward(ds.ptr(), dp.ptr(), tr.probs[i].ptr(), i32(n), i32(n));
    DeviceBuffer dqh = matmul(ds, kh, n, n, dh);
    launch_scale(dqh.ptr(), c, i32(n * dh));
    DeviceBuffer dkh = matmul_t1(ds, qh, n, n, dh);
    launch_scale(dkh.ptr(), c, i32(n * dh));
    launch_write_heads(dq.ptr(), dqh.ptr(), i32(n), i32(d), i32(dh), off);
    launch_write_heads(dk.ptr(), dkh.ptr(), i32(n), i32(d), i32(dh), off);
    launch_write_heads(dv.ptr(), dvh.ptr(), i32(n), i32(d), i32(dh), off);
  }
  // The gradient of a rotation is the inverse rotation.
  launch_rope_heads(dq.ptr(), i32(n), i32(t), i32(d), i32(h), i32(dh), 1);
  launch_rope_heads(dk.ptr(), i32(n), i32(t), i32(d), i32(h), i32(dh), 1);
  // q = h1 . wq + bq, and likewise k and v
  gpu_add(g.wq, matmul_t1(tr.h1, dq, d, n, d));
  launch_accum_bias_grad(g.bq.ptr(), dq.ptr(), i32(n), i32(d));
  gpu_add(g.wk, matmul_t1(tr.h1, dk, d, n, d));
  launch_accum_bias_grad(g.bk.ptr(), dk.ptr(), i32(n), i32(d));
  gpu_add(g.wv, matmul_t1(tr.h1, dv, d, n, d));
  launch_accum_bias_grad(g.bv.ptr(), dv.ptr(), i32(n), i32(d));
  DeviceBuffer dh1 = copy_of(matmul_nt(dq, p.wq, n, d, d), nd);
  gpu_add(dh1, matmul_nt(dk, p.wk, n, d, d));
  gpu_add(dh1, matmul_nt(dv, p.wv, n, d, d));
  // h1 = rmsnorm(x_in, norm1_gain)
  DeviceBuffer dn = cleared(nd);
  launch_rmsnorm_backward(dn.ptr(), g.norm1_gain.ptr(), dh1.ptr(), tr.x_in.ptr(), p.norm1_gain.ptr(), i32(n), i32(d),
                          kern::kRmsNormEps);
  gpu_add(g1, dn);
  gpu_d2d_copy(m.dx, g1, nd);
}

void gpu_chunk_pass(DeviceModel& m, std::span<const int32_t> ids, size_t t, bool backward) {
  const size_t n = ids.size(), d = m.d, V = m.V, nd = n * d;
  m.ids.upload(ids);
  gpu_gather(m.x, m.embed, m.ids, n, d, V, std::sqrt(static_cast<float>(d)));

  const size_t slots = m.slots.size();
  std::vector<std::optional<DeviceBuffer>> stash(m.spans.size());
  std::vector<DeviceBlockTrace> traces;
  traces.reserve(slots);
  for (size_t s = 0; s < slots; ++s) {
    for (size_t sp : m.plan.open[s]) stash[sp] = copy_of(m.x, nd);
    traces.push_back(gpu_block_forward(m, m.blocks[m.slots[s]], n, t));
    // Spans closing here, the latest opened first.
    for (size_t sp : m.plan.close[s]) {
      if (!stash[sp]) continue;
      gpu_add_prefix(m.x, *stash[sp], nd);
      stash[sp].reset();
    }
  }

  DeviceBuffer hn = cleared(nd);
  launch_rmsnorm(hn.ptr(), m.x.ptr(), m.final_gain.ptr(), i32(n), i32(d), kern::kRmsNormEps);
  std::optional<DeviceBuffer> logits = DeviceBuffer::alloc(std::max<size_t>(n * V, 1));
  if (!logits) fatal("logits matmul");
  gpu_matmul(*logits, hn, m.out_w, n, d, V);
  launch_add_bias(logits->ptr(), m.out_b.ptr(), i32(n), i32(V));

  std::vector<int32_t> target_ids;
  std::vector<float> row_weights;
  chunk_targets(ids, t, V, target_ids, row_weights);
  DeviceBuffer targets = fresh(n);
  targets.upload(std::span<const int32_t>(target_ids));
  DeviceBuffer weights = cleared(n);
  weights.upload(std::span<const float>(row_weights));
  DeviceBuffer dlogits = cleared(std::max<size_t>(n * V, 1));
  DeviceBuffer row_loss = cleared(n);
  gpu_cross_entropy_forward(dlogits, row_loss, *logits, targets, weights, n, V);
  launch_sum_acc(m.loss_acc.ptr(), row_loss.ptr(), i32(n));
  if (!backward) return;  // traces, stashes and temporaries go back to the pool

  // logits = hn . out_w + out_b
  gpu_add(m.out_w_grad, matmul_t1(hn, dlogits, d, n, V));
  launch_accum_bias_grad(m.out_b_grad.ptr(), dlogits.ptr(), i32(n), i32(V));
  DeviceBuffer dhn = matmul_nt(dlogits, m.out_w, n, V, d);
  // hn = rmsnorm(x, final_gain)
  DeviceBuffer g = cleared(nd);
  launch_rmsnorm_backward(g.ptr(), m.final_gain_grad.ptr(), dhn.ptr(), m.x.ptr(), m.final_gain.ptr(), i32(n), i32(d),
                          kern::kRmsNormEps);
  gpu_d2d_copy(m.dx, g, nd);

  for (size_t s = slots; s-- > 0;) {
    // A span closing after this slot added its input to the output: the
    // output's gradient also flows straight to the span's input.
    for (size_t sp : m.plan.close[s]) stash[sp] = copy_of(m.dx, nd);
    const size_t group = m.slots[s];
    gpu_block_backward(m, m.blocks[group], m.grads[group], traces[s], n, t);
    for (size_t sp : m.plan.open[s]) {
      if (!stash[sp]) continue;
      gpu_add_prefix(m.dx, *stash[sp], nd);
      stash[sp].reset();
    }
    traces[s] = DeviceBlockTrace{};
  }
  // x = embed[ids] * sqrt(d)
  gpu_scatter_add(m.embed_grad, m.ids, m.dx, n, d, V, std::sqrt(static_cast<float>(d)));
}

}  // namespace q
