#include "engine/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/pass.h"
#include "engine/test_trees.h"

namespace q {
namespace {

using namespace test;

using Spans = std::vector<ResidualSpan>;
using Slots = std::vector<size_t>;

// Element (r, c).
float at(const Tensor& t, size_t r, size_t c) { return t.data[r * t.cols() + c]; }

// Element-wise a + b (shapes equal).
Tensor sum(const Tensor& a, const Tensor& b) {
  Tensor y = a;
  for (size_t i = 0; i < y.data.size(); ++i) y.data[i] = a.data[i] + b.data[i];
  return y;
}

TEST(Layout, SlotsSpansAndGroups) {
  struct Row {
    const char* name;
    TransformSpec root;
    size_t groups;
    Slots slots;
    Spans spans;
  };
  std::vector<Row> rows;
  rows.push_back({"identity gets the default group", TransformSpec::identity(), 1, {0}, {}});
  rows.push_back({"tied x3", rec(3, true, seq({att(2), ffn(8)})), 2, {0, 1, 0, 1, 0, 1}, {}});
  rows.push_back({"untied x3", rec(3, false, seq({att(2), ffn(8)})), 6, {0, 1, 2, 3, 4, 5}, {}});
  rows.push_back({"tied residual body", rec(2, true, res(seq({att(2), ffn(8)}))), 2, {0, 1, 0, 1}, {{0, 2}, {2, 4}}});
  rows.push_back({"nested residuals close together", res(res(att(2))), 1, {0}, {{0, 1}, {0, 1}}});
  rows.push_back({"residual around nothing", seq({res(TransformSpec::identity()), att(2)}), 1, {0}, {}});
  rows.push_back({"untied depth 0", seq({rec(0, false, att(2)), ffn(4)}), 1, {0}, {}});
  rows.push_back({"tied depth 0", seq({rec(0, true, att(2)), ffn(4)}), 2, {0, 1}, {}});
  rows.push_back({"untied residual body", rec(2, false, res(att(2))), 2, {0, 1}, {{0, 1}, {1, 2}}});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Model m = build_model(genome(8, 10, r.root), 1);
    EXPECT_EQ(m.pool.size(), r.groups);
    EXPECT_EQ(m.slots, r.slots);
    EXPECT_EQ(m.spans, r.spans);
    EXPECT_EQ(m.root, r.root);
    // Counted from the tree without building, the layout agrees.
    EXPECT_EQ(genome_slots(genome(8, 10, r.root)), r.slots);
    EXPECT_EQ(model_cost(genome(8, 10, r.root), 16).slots, r.slots.size());
    EXPECT_EQ(genome_param_values(genome(8, 10, r.root)), param_count(m));
  }
  const Model id = build_model(genome(8, 10, TransformSpec::identity()), 1);
  EXPECT_EQ(id.pool[0].kind, BlockKind::Full);
  EXPECT_EQ(id.pool[0].heads, 4u);
  EXPECT_EQ(id.pool[0].d_ff, 24u);
}

TEST(Layout, GroupShapesKindsAndCounts) {
  const Model m = build_model(genome(6, 10, seq({att(3), ffn(10), blk(2, 7)})), 5);
  EXPECT_EQ(m.pool[0].kind, BlockKind::AttnOnly);
  EXPECT_EQ(m.pool[0].d_ff, 18u);
  EXPECT_EQ(m.pool[0].w_down.shape, (std::vector<size_t>{18, 6}));
  EXPECT_EQ(m.pool[1].kind, BlockKind::FfnOnly);
  EXPECT_EQ(m.pool[1].heads, 2u);
  EXPECT_EQ(m.pool[2].kind, BlockKind::Full);
  EXPECT_EQ(m.pool[2].w_up.shape, (std::vector<size_t>{6, 7}));
  EXPECT_EQ(m.embed.shape, (std::vector<size_t>{10, 6}));
  EXPECT_EQ(m.out_w.shape, (std::vector<size_t>{6, 10}));
  EXPECT_EQ(default_heads(12), 4u);
  EXPECT_EQ(default_heads(7), 1u);
  EXPECT_EQ(default_heads(6), 2u);
  EXPECT_EQ(param_count(build_model(genome(8, 10, blk(2, 24)), 3)), 1114u);
  // Tied groups are counted once: 2 groups of 4d^2 + 3df + 2f + 7d, plus 2Vd + V + d.
  const size_t per = 4 * 64 + 3 * 8 * 24 + 2 * 24 + 7 * 8;
  EXPECT_EQ(param_count(build_model(genome(8, 10, rec(5, true, seq({blk(2, 24), att(4)}))), 3)),
            2 * per + 2 * 10 * 8 + 10 + 8);
  // Counted from the genome alone, a group too large for 64 bits saturates
  // instead of wrapping to a small count.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(genome_param_values(genome(8, 10, ffn(kMax))), kMax);
  EXPECT_EQ(genome_param_values(genome(size_t{1} << 32, 10, att(1))), kMax);
  EXPECT_DEATH(make_block(8, 3, 4, BlockKind::Full, *std::make_unique<InitRng>(1)),
               "d_model 8 not divisible by heads 3");
}

// Values held by one forward record.
size_t trace_values(const ForwardTrace& t) {
  size_t n = t.logits.size() + t.final_hidden.size();
  for (const BlockTrace& b : t.blocks) {
    for (const Tensor* x : {&b.x, &b.xn1, &b.v, &b.q_rot, &b.k_rot, &b.attn, &b.x1, &b.xn2, &b.gate, &b.up, &b.hidden,
                            &b.gate_exp})
      n += x->size();
    for (const Tensor& p : b.probs) n += p.size();
  }
  return n;
}

TEST(Cost, TheForwardRecordEstimateCoversARealPass) {
  // Every kind of group, tied and untied repetition, a window long enough for
  // the attention tables to dominate.
  const TransformSpec trees[] = {blk(4, 24), rec(3, true, seq({att(2), ffn(40)})),
                                 rec(2, false, res(seq({blk(8, 16), ffn(8)})))};
  for (const TransformSpec& root : trees) {
    for (size_t w : {2, 40}) {
      SCOPED_TRACE(display(root) + " W=" + std::to_string(w));
      const Genome g = genome(8, 10, root);
      std::vector<size_t> tokens(w);
      for (size_t i = 0; i < w; ++i) tokens[i] = i % 10;
      const size_t actual = trace_values(forward(build_model(g, 1), tokens));
      const uint64_t estimate = model_cost(g, w).trace_values;
      EXPECT_GE(estimate, actual);
      EXPECT_LE(estimate, 3 * actual);
    }
  }
}

TEST(Cost, HugeGenomesSaturateAndAreRefusedWithTheirFigures) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // A deep tied recursion holds one group but applies it every time.
  const ModelCost deep = model_cost(genome(256, 33, rec(200, true, blk(4, 1024))), 32);
  const ModelCost once = model_cost(genome(256, 33, blk(4, 1024)), 32);
  EXPECT_EQ(deep.values, once.values);
  EXPECT_EQ(deep.slots, 200u);
  EXPECT_GT(deep.token_flops, 150 * once.token_flops);
  EXPECT_EQ(deep.step_flops(32, 16), 3 * deep.token_flops * 32 * 16);
  EXPECT_EQ(deep.step_flops(32, 0), deep.step_flops(32, 1));  // batch 0 trains with one window
  EXPECT_FALSE(model_size_error(deep, 32));

  // Depths that multiply past 64 bits, and widths that do, saturate.
  const ModelCost wide = model_cost(genome(8, 10, rec(kMax, false, rec(kMax, true, ffn(kMax)))), 32);
  EXPECT_EQ(wide.values, kMax);
  EXPECT_EQ(wide.slots, kMax);
  EXPECT_EQ(wide.token_flops, kMax);
  EXPECT_EQ(wide.step_flops(32, 16), kMax);

  const struct {
    const char* name;
    Genome g;
    uint64_t window;
    const char* error;
  } refused[] = {
      // d = 65536, f = 196608, vocabulary v = 10, one block:
      //   attention 4·d² + 4·d (wq, wk, wv, wo and their biases)
      //   + feed-forward 3·d·f + 2·f + d (w_gate, w_up, w_down and biases)
      //   + two norm gains 2·d = 55,835,426,816,
      //   plus embed v·d, out_w d·v, final gain d, out_b v = 1,376,266;
      //   55,836,803,082 in all (the same sum gives 1,114 for d 8, f 24 above).
      {"parameters", genome(65536, 10, blk(4, 196608)), 32,
       "模型有 55,836,803,082 个参数，超过上限 1,073,741,824；请减小 d_model、层数或前馈宽度"},
      {"many heads on a long window", genome(64, 33, rec(8, false, blk(8, 192))), 4096,
       "模型在 4096 个位置的窗口上每条序列要为反向传播保存约 1,117,003,776 个激活值（8 层），超过上限 "
       "1,073,741,824；请减小 --seq、层数、heads 或前馈宽度"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const auto error = model_size_error(model_cost(r.g, r.window), r.window);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, r.error);
  }
}

TEST(Layout, InitialValuesFollowTheDrawOrder) {
  const Model m = build_model(genome(8, 10, seq({blk(2, 6), ffn(4)})), 42);
  EXPECT_EQ(m.pool, build_model(genome(8, 10, seq({blk(2, 6), ffn(4)})), 42).pool);
  InitRng rng(42);
  // Each group: wq, wk, wv, wo, w_gate, w_up, w_down; then embed, out_w.
  for (const BlockParams& p : m.pool) {
    for (const Tensor* t : {&p.wq, &p.wk, &p.wv, &p.wo})
      EXPECT_EQ(t->data, glorot_normal(8, 8, rng).data);
    EXPECT_EQ(p.w_gate.data, glorot_normal(8, p.d_ff, rng).data);
    EXPECT_EQ(p.w_up.data, glorot_normal(8, p.d_ff, rng).data);
    EXPECT_EQ(p.w_down.data, glorot_normal(p.d_ff, 8, rng).data);
    for (const Tensor* t : {&p.bq, &p.bk, &p.bv, &p.bo, &p.b_gate, &p.b_up, &p.b_down})
      for (float v : t->data) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(p.norm1_gain, std::vector<float>(8, 1.0f));
    EXPECT_EQ(p.norm2_gain, std::vector<float>(8, 1.0f));
  }
  std::vector<float> embed(80);
  normal_fill(embed, static_cast<double>(1.0f / std::sqrt(8.0f)), rng);
  EXPECT_EQ(m.embed.data, embed);
  EXPECT_EQ(m.out_w.data, glorot_normal(8, 10, rng).data);
  EXPECT_EQ(m.final_gain, std::vector<float>(8, 1.0f));
  EXPECT_EQ(m.out_b.data, std::vector<float>(10, 0.0f));
  // The default group draws before the embedding, like any other group.
  const Model id = build_model(genome(8, 10, TransformSpec::identity()), 42);
  InitRng r2(42);
  EXPECT_EQ(id.pool[0].wq.data, glorot_normal(8, 8, r2).data);
}

// ---- loss ----

TEST(Loss, PaddingLastPositionAndOutOfVocabulary) {
  const Model m = build_model(genome(8, 10, blk(2, 24)), 7);
  // All targets PAD: loss 0 and no gradient.
  const std::vector<size_t> pad = {4, 0, 0, 0};
  const auto [l0, g0] = cross_entropy(forward(m, pad).logits, pad);
  EXPECT_EQ(l0, 0.0f);
  for (float v : g0.data) EXPECT_EQ(v, 0.0f);
  // The last token is never a target; it changes the loss only as a target of T-2.
  std::vector<size_t> a = {3, 4, 5, 6}, b = a;
  b[3] = 7;
  const auto la = cross_entropy(forward(m, a).logits, a);
  const auto lb = cross_entropy(forward(m, b).logits, b);
  EXPECT_NE(la.first, lb.first);
  for (size_t c = 0; c < 10; ++c) EXPECT_EQ(at(la.second, 3, c), 0.0f);
  // An id at or above V embeds as row 0 and is never scored.
  const std::vector<size_t> big = {12, 4, 5, 99};
  const std::vector<size_t> zero = {0, 4, 5, 99};
  EXPECT_EQ(forward(m, big).logits, forward(m, zero).logits);
  const auto [lbig, gbig] = cross_entropy(forward(m, big).logits, big);
  for (size_t c = 0; c < 10; ++c) EXPECT_EQ(at(gbig, 2, c), 0.0f);
  EXPECT_TRUE(std::isfinite(lbig));
  // A non-finite logit row makes the loss NaN and gets no gradient.
  Tensor lg = forward(m, a).logits;
  lg.data[1 * lg.cols() + 3] = std::numeric_limits<float>::infinity();
  const auto [ln, gn] = cross_entropy(lg, a);
  EXPECT_TRUE(std::isnan(ln));
  for (size_t c = 0; c < 10; ++c) EXPECT_EQ(at(gn, 1, c), 0.0f);
  EXPECT_DEATH(cross_entropy(Tensor::zeros({1, 10}), std::vector<size_t>{1}), "need at least 2 tokens");
  EXPECT_TRUE(std::isnan(evaluate(m, std::vector<std::vector<size_t>>{})));
}

TEST(Forward, ResidualsAndAttentionProbabilities) {
  // Residual around Identity: the model is the default group only when nothing
  // else exists, so check the block instead: x + block(x) with one span.
  const Model plain = build_model(genome(8, 10, blk(2, 24)), 3);
  const Model wrapped = build_model(genome(8, 10, res(blk(2, 24))), 3);
  const std::vector<size_t> toks = {2, 3, 4, 5, 6};
  const ForwardTrace fp = forward(plain, toks), fw = forward(wrapped, toks);
  const Tensor& x = fp.blocks[0].x;
  const Tensor y = block_forward(plain.pool[0], x, causal_mask(5)).first;
  EXPECT_EQ(fp.final_hidden, y);
  EXPECT_EQ(fw.final_hidden, sum(y, x));
  // Masked entries are exactly 0; the first query attends only to itself.
  for (const Tensor& p : fp.blocks[0].probs) {
    for (size_t i = 0; i < 5; ++i)
      for (size_t j = i + 1; j < 5; ++j) EXPECT_EQ(at(p, i, j), 0.0f);
    EXPECT_NEAR(at(p, 0, 0), 1.0f, 1e-6f);
  }
  // AttnOnly leaves the feed-forward members empty; FfnOnly ignores norm1_gain.
  Model a = build_model(genome(8, 10, att(2)), 3);
  EXPECT_TRUE(forward(a, toks).blocks[0].hidden.data.empty());
  Model f = build_model(genome(8, 10, ffn(6)), 3);
  const Tensor before = forward(f, toks).logits;
  f.pool[0].norm1_gain.assign(8, 5.0f);
  EXPECT_EQ(forward(f, toks).logits, before);
}

TEST(Forward, CausalShortcutsKeepTheNaNsOfTheFullProducts) {
  // v is infinite in row 9 only; the full products give NaN (0 * inf) in the
  // rows before it, which skipping the masked half would turn finite (rows
  // 0-7 form one register block of the products).
  Model m = build_model(genome(8, 10, blk(2, 24)), 3);
  BlockParams& p = m.pool[0];
  for (size_t c = 0; c < 8; ++c) p.wv.data[c] = 3e38f;
  const size_t t = 12, d = 8;
  Tensor x = Tensor::zeros({t, d});
  for (size_t i = 0; i < t; ++i)
    for (size_t c = 1; c < d; ++c) x.data[i * d + c] = 0.1f * static_cast<float>(i + c);
  x.data[9 * d] = 10.0f;
  auto same = [](const Tensor& a, const std::vector<float>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < b.size(); ++i) {
      if (std::isnan(a.data[i]) || std::isnan(b[i])) EXPECT_TRUE(std::isnan(a.data[i]) && std::isnan(b[i])) << what << " " << i;
      else EXPECT_EQ(a.data[i], b[i]) << what << " " << i;
    }
  };
  const auto [want_y, want_tr] = block_forward(p, x, causal_mask(t));
  ASSERT_TRUE(std::isnan(want_tr.attn.data[0]));
  std::vector<float> y(t * d);
  BlockTrace tr;
  Scratch s;
  block_forward_into(y.data(), tr, p, x.data.data(), t, d, s);
  same(want_tr.attn, tr.attn.data, "attn");
  same(want_y, y, "y");
  Tensor dy = Tensor::zeros({t, d});
  for (float& v : dy.data) v = 0.5f;
  const auto [want_dx, want_g] = block_backward(p, want_tr, dy);
  std::vector<float> dx(t * d);
  BlockGrads g = zero_grads(p);
  block_backward_into(dx.data(), g, p, tr, dy.data.data(), t, d, s);
  same(want_dx, dx, "dx");
  same(want_g.wq, g.wq.data, "wq");
  same(want_g.wv, g.wv.data, "wv");

  // A finite forward pass and an infinite attention gradient in row 3 only:
  // the full dv = p^T dattn is NaN in every later row (0 * inf), which the
  // backward shortcut would skip from row 8 on.
  Model a = build_model(genome(8, 10, att(2)), 3);
  BlockParams& pa = a.pool[0];
  std::fill(pa.wo.data.begin(), pa.wo.data.end(), 1.0f);
  const size_t ta = 24;
  Tensor xa = Tensor::zeros({ta, d});
  for (size_t i = 0; i < xa.size(); ++i) xa.data[i] = 0.01f * static_cast<float>(i % 13) - 0.05f;
  Tensor dya = Tensor::zeros({ta, d});
  for (size_t c = 0; c < d; ++c) dya.data[3 * d + c] = 3e38f;
  const BlockTrace full_tr = block_forward(pa, xa, causal_mask(ta)).second;
  const auto [want_dxa, want_ga] = block_backward(pa, full_tr, dya);
  ASSERT_TRUE(std::isnan(want_dxa.data[20 * d]));
  std::vector<float> ya(ta * d), dxa(ta * d);
  BlockTrace tra;
  block_forward_into(ya.data(), tra, pa, xa.data.data(), ta, d, s);
  BlockGrads ga = zero_grads(pa);
  block_backward_into(dxa.data(), ga, pa, tra, dya.data.data(), ta, d, s);
  same(want_dxa, dxa, "dx of an infinite gradient");
  same(want_ga.wv, ga.wv.data, "wv of an infinite gradient");
}

// ---- step ----

std::vector<const float*> all_params(const Model& m, std::vector<size_t>* sizes) {
  std::vector<const float*> out = {m.embed.data.data(), m.out_w.data.data(), m.out_b.data.data(), m.final_gain.data()};
  *sizes = {m.embed.size(), m.out_w.size(), m.out_b.size(), m.final_gain.size()};
  for (const BlockParams& p : m.pool) {
    for_each_block_tensor(p, [&](const BlockTensorInfo&, const auto& x) {
      out.push_back(values_of(x).data()), sizes->push_back(values_of(x).size());
    });
  }
  return out;
}

bool same_params(const Model& a, const Model& b) {
  std::vector<size_t> sa, sb;
  const auto pa = all_params(a, &sa), pb = all_params(b, &sb);
  for (size_t i = 0; i < pa.size(); ++i)
    if (!std::equal(pa[i], pa[i] + sa[i], pb[i])) return false;
  return true;
}

TEST(Step, ZeroRateAndAllPadding) {
  const Genome g = genome(8, 10, rec(2, false, blk(2, 24)));
  const std::vector<std::vector<size_t>> batch = {{2, 3, 4, 5}, {5, 6, 7, 8}};
  Model m = build_model(g, 11);
  const Model before = m;
  EXPECT_EQ(train_step(m, batch, 0.0f), evaluate(before, batch));
  EXPECT_TRUE(same_params(m, before));
  const std::vector<std::vector<size_t>> pads = {{3, 0, 0, 0}};
  EXPECT_EQ(train_step(m, pads, 1.0f), 0.0f);
  EXPECT_TRUE(same_params(m, before));
  EXPECT_DEATH(train_step(m, std::vector<std::vector<size_t>>{}, 0.1f),
               "train_step: a batch needs at least one window");
  EXPECT_DEATH(train_step(m, std::vector<std::vector<size_t>>{{1, 2, 3}, {1, 2}}, 0.1f),
               "train_step: the windows of a batch must have one length \\(2 is not 3\\)");
}

TEST(Step, UnseenEmbeddingRowsStayAndTiedGroupsMoveOnce) {
  Model m = build_model(genome(8, 10, rec(3, true, blk(2, 8))), 4);
  const Model before = m;
  // Row 2 occurs twice; the last token (5) only feeds an unscored position.
  train_step(m, std::vector<std::vector<size_t>>{{2, 3, 2, 4, 5}}, 0.1f);
  for (size_t row : {0, 1, 5, 6, 7, 8, 9})
    for (size_t c = 0; c < 8; ++c) EXPECT_EQ(at(m.embed, row, c), at(before.embed, row, c));
  for (size_t row : {2, 3, 4}) EXPECT_NE(at(m.embed, row, 0), at(before.embed, row, 0));
  EXPECT_EQ(m.pool.size(), 1u);
  EXPECT_NE(m.pool[0].wq, before.pool[0].wq);
}

TEST(Step, WorkspaceServesModelsOfOtherShapes) {
  // One workspace used in turn by two layouts gives what fresh buffers give.
  Model a = build_model(genome(8, 10, rec(2, true, res(blk(2, 8)))), 1);
  Model b = build_model(genome(12, 7, seq({ffn(5), att(3)})), 2);
  Model a2 = a, b2 = b;
  const std::vector<std::vector<size_t>> ba = {{2, 3, 4, 5}, {5, 6, 7, 8}, {1, 2, 3, 4}};
  const std::vector<std::vector<size_t>> bb = {{1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}};
  Workspace ws;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(train_step(a, ba, 0.1f, ws), train_step(a2, ba, 0.1f));
    EXPECT_EQ(train_step(b, bb, 0.1f, ws), train_step(b2, bb, 0.1f));
    EXPECT_EQ(evaluate(a, ba, ws), evaluate(a2, ba));
  }
  EXPECT_TRUE(same_params(a, a2));
  EXPECT_TRUE(same_params(b, b2));
}

// Clipping on a gradient record with chosen values.
TEST(Step, ClipAtTenAndTwentyAndNonFinite) {
  const Model base = build_model(genome(4, 6, ffn(3)), 2);
  auto run = [&](float g0, float g1) {
    Model m = base;
    ModelGrads gr;
    gr.shape_like(m);
    gr.out_b.data[0] = g0;
    gr.final_gain[1] = g1;
    apply_gradients(m, gr, 1.0f, 0.5f);
    return m;
  };
  // Norm exactly 10 (6, 8): not scaled.
  Model ten = run(6.0f, 8.0f);
  EXPECT_EQ(ten.out_b.data[0], base.out_b.data[0] - 6.0f * 0.5f);
  EXPECT_EQ(ten.final_gain[1], base.final_gain[1] - 8.0f * 0.5f);
  // Norm 20 (12, 16): every element halved.
  Model twenty = run(12.0f, 16.0f);
  EXPECT_EQ(twenty.out_b.data[0], base.out_b.data[0] - 6.0f * 0.5f);
  EXPECT_EQ(twenty.final_gain[1], base.final_gain[1] - 8.0f * 0.5f);
  // Infinity or NaN anywhere: nothing moves.
  EXPECT_TRUE(same_params(run(std::numeric_limits<float>::infinity(), 1.0f), base));
  EXPECT_TRUE(same_params(run(std::numeric_limits<float>::quiet_NaN(), 1.0f), base));
  // The batch mean comes first: r = 1/2 turns (12, 16) into a norm of 10.
  Model m = base;
  ModelGrads gr;
  gr.shape_like(m);
  gr.out_b.data[0] = 12.0f;
  gr.final_gain[1] = 16.0f;
  apply_gradients(m, gr, 0.5f, 1.0f);
  EXPECT_EQ(m.out_b.data[0], base.out_b.data[0] - 6.0f);
}

// ---- gradients against central differences ----

float loss_of(const Model& m, const std::vector<size_t>& s) {
  return evaluate(m, std::vector<std::vector<size_t>>{s});
}

void check_gradients(const Genome& g, uint64_t seed) {
  const std::vector<size_t> toks = {2, 5, 3, 7, 2, 6};
  // The step's gradient, read back from a step with lr 1 on a batch of one
  // (unclipped: the norm is checked below).
  Model m = build_model(g, seed);
  Model after = m;
  train_step(after, std::vector<std::vector<size_t>>{toks}, 1.0f);
  std::vector<size_t> sizes, sizes2;
  const auto p0 = all_params(m, &sizes);
  const auto p1 = all_params(after, &sizes2);
  std::vector<float*> mutable_p;
  {
    std::vector<size_t> s;
    for (const float* p : all_params(m, &s)) mutable_p.push_back(const_cast<float*>(p));
  }
  double norm = 0;
  for (size_t t = 0; t < p0.size(); ++t)
    for (size_t i = 0; i < sizes[t]; ++i) norm += std::pow(static_cast<double>(p0[t][i]) - p1[t][i], 2);
  ASSERT_LT(std::sqrt(norm), 9.0) << "gradient would be clipped";
  InitRng pick(seed);
  size_t checked = 0;
  for (size_t t = 0; t < p0.size(); ++t) {
    for (int probe = 0; probe < 3 && sizes[t] > 0; ++probe) {
      const size_t i = pick.below(sizes[t]);
      const float grad = p0[t][i] - p1[t][i];
      float* p = mutable_p[t] + i;
      const float keep = *p;
      const float eps = 1e-2f;
      *p = keep + eps;
      const float up = loss_of(m, toks);
      *p = keep - eps;
      const float down = loss_of(m, toks);
      *p = keep;
      const double fd = (static_cast<double>(up) - down) / (2.0 * eps);
      EXPECT_NEAR(grad, fd, 2e-3 + 3e-2 * std::fabs(fd)) << "tensor " << t << " element " << i;
      ++checked;
    }
  }
  EXPECT_GT(checked, 20u);
}

TEST(Gradients, AgreeWithCentralDifferences) {
  struct Row {
    const char* name;
    size_t d;
    TransformSpec root;
  };
  std::vector<Row> rows;
  rows.push_back({"one Full group, d 8", 8, blk(2, 24)});
  rows.push_back({"AttnOnly", 8, att(2)});
  rows.push_back({"FfnOnly", 8, ffn(12)});
  rows.push_back({"tied recursion with a residual body", 8, rec(3, true, res(seq({att(4), ffn(6)})))});
  rows.push_back({"nested spans, untied", 6, seq({res(res(blk(3, 5))), rec(2, false, res(att(2)))})});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    check_gradients(genome(r.d, 9, r.root), 17);
  }
}

}  // namespace
}  // namespace q
