/*
 * Exercises the functions over transform trees: layer and parameter-group counts, display and
 * signature text, the parameter estimate, head and width collection, head fitting, validation
 * messages with the order in which checks fire, and the seed genome with value copies. Each table
 * row is one tree with its expected results.
 */
#include "genome/genome.h"

#include <gtest/gtest.h>

#include <limits>

namespace q {
namespace {

using T = TransformSpec;

T attn(uint64_t h) { return T::attention(h); }
T ffn(uint64_t f) { return T::swiglu(f); }
T block(uint64_t h, uint64_t f) { return T::decoder_block(h, f); }
// Short builders so each table below stays one row per tree.
T rec(uint64_t depth, bool tied, T body) { return T::recursive(depth, tied, std::move(body)); }

struct TreeCase {
  const char* name;
  T tree;
  uint64_t layers;
  uint64_t groups;
  const char* display;
  const char* signature;
};

TEST(Genome, CountsDisplayAndSignatureOfTrees) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Depth multiplies layers; a tied recursion counts its body's groups once, an untied one
  // multiplies them. Depths 0 and 1 still count one pass and drop out of the signature, Identity
  // adds nothing to it, and a sequence with one non-empty signature is not bracketed. In the last
  // row the depths multiply to 2^80 layers, which saturates at kMax, while groups stay 2^40
  // because the inner tied recursion has a single group.
  const TreeCase cases[] = {
      {"identity", T::identity(), 0, 0, "Identity", ""},
      {"attention", attn(4), 1, 1, "Attn(h=4)", "A4"},
      {"swiglu", ffn(8), 1, 1, "SwiGLU(ff=8)", "S8"},
      {"block", block(4, 192), 1, 1, "Block(h=4,ff=192)", "B4,192"},
      {"seed", rec(2, false, block(4, 192)), 2, 2, "Rec[untied×2](Block(h=4,ff=192))", "Ux2(B4,192)"},
      {"tied seq", rec(3, true, T::seq({attn(2), ffn(8)})), 6, 2, "Rec[tied×3](Seq[Attn(h=2) → SwiGLU(ff=8)])",
       "Tx3([A2,S8])"},
      {"untied seq", rec(3, false, T::seq({attn(2), ffn(8)})), 6, 6, "Rec[untied×3](Seq[Attn(h=2) → SwiGLU(ff=8)])",
       "Ux3([A2,S8])"},
      {"depth 0", rec(0, false, attn(2)), 1, 1, "Rec[untied×0](Attn(h=2))", "A2"},
      {"depth 1 tied", rec(1, true, attn(2)), 1, 1, "Rec[tied×1](Attn(h=2))", "A2"},
      {"empty seq", T::seq({}), 0, 0, "Seq[]", ""},
      {"residual identity", T::residual(T::identity()), 0, 0, "Res(Identity)", ""},
      {"residual attention", T::residual(attn(4)), 1, 1, "Res(Attn(h=4))", "R(A4)"},
      {"single signature unbracketed", T::seq({T::identity(), attn(4)}), 1, 1, "Seq[Identity → Attn(h=4)]", "A4"},
      {"two signatures", T::seq({attn(4), ffn(8)}), 2, 2, "Seq[Attn(h=4) → SwiGLU(ff=8)]", "[A4,S8]"},
      {"recursion over nothing", rec(5, false, T::seq({})), 0, 0, "Rec[untied×5](Seq[])", ""},
      {"overflowing depths saturate", rec(1ull << 40, false, rec(1ull << 40, true, attn(1))), kMax, 1ull << 40,
       "Rec[untied×1099511627776](Rec[tied×1099511627776](Attn(h=1)))", "Ux1099511627776(Tx1099511627776(A1))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expanded_layers(c.tree), c.layers);
    EXPECT_EQ(param_groups(c.tree), c.groups);
    EXPECT_EQ(display(c.tree), c.display);
    EXPECT_EQ(arch_signature(c.tree), c.signature);
  }
}

TEST(Genome, ParamEstimate) {
  struct Case { const char* name; T tree; uint64_t d; float want; };
  // Attention, SwiGLU and a block are each estimated as one full group 4d² + 3d·ff + 7d + 2ff,
  // with attention using ff = 3d and heads never entering: at d=8, ff=24 gives 256 + 576 + 56 + 48
  // = 936, and ff=8 gives 256 + 192 + 56 + 16 = 520.
  const Case cases[] = {
      {"attention is a full group of width 3d", attn(4), 8, 936.0f},
      {"block", block(2, 24), 8, 936.0f},
      {"swiglu", ffn(8), 8, 520.0f},
      {"identity", T::identity(), 8, 0.0f},
      {"residual passes through", T::residual(ffn(8)), 8, 520.0f},
      {"seq sums", T::seq({attn(4), ffn(8)}), 8, 1456.0f},
      {"untied multiplies", rec(3, false, ffn(8)), 8, 1560.0f},
      {"tied counts the body once", rec(3, true, ffn(8)), 8, 520.0f},
      {"depth 0 counts once", rec(0, false, ffn(8)), 8, 520.0f},
      {"seed at d=64", rec(2, false, block(4, 192)), 64, 2.0f * (4 * 4096 + 3 * 64 * 192 + 7 * 64 + 2 * 192)},
  };
  for (const auto& c : cases) EXPECT_EQ(param_estimate(c.tree, c.d), c.want) << c.name;
  // Per node exact in integers, then one rounding to f32: 5·3355442 + 11 = 2^24 + 5 is no f32.
  const T wide = ffn(3355442);
  EXPECT_EQ(param_estimate(wide, 1), static_cast<float>(16777221ull));
  // Sums over steps are f32 additions of the rounded values, not a rounded integer sum.
  EXPECT_EQ(param_estimate(T::seq({wide, wide, wide}), 1), 50331660.0f);
  EXPECT_NE(param_estimate(T::seq({wide, wide, wide}), 1), static_cast<float>(3 * 16777221ull));
  // Widths that overflow 64 bits still give a finite, huge estimate instead of wrapping.
  EXPECT_GT(param_estimate(ffn(std::numeric_limits<uint64_t>::max()), 65536), 1e24f);
  EXPECT_GT(param_estimate(ffn(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max()), 1e38f);
}

TEST(Genome, CollectsHeadsAndWidthsInTreeOrder) {
  // The recursion's body is visited once, so depth 7 adds a single 2 and a single 9; attention and
  // blocks give heads, SwiGLU and blocks give widths.
  const T tree = T::seq({block(4, 100), rec(7, false, T::seq({attn(2), ffn(9)})), T::residual(block(8, 3)), attn(1)});
  EXPECT_EQ(collect_heads(tree), (std::vector<uint64_t>{4, 2, 8, 1}));
  EXPECT_EQ(collect_ffn_widths(tree), (std::vector<uint64_t>{100, 9, 3}));
  EXPECT_TRUE(heads_divide(tree, 8));
  EXPECT_FALSE(heads_divide(tree, 12));
  // With no head counts every width is accepted; a count of 0 never divides.
  EXPECT_TRUE(heads_divide(ffn(3), 7));
  EXPECT_FALSE(heads_divide(attn(0), 8));
}

TEST(Genome, FitHeadsLowersEachCountToADivisor) {
  T tree = T::seq({attn(0), block(7, 10), T::residual(attn(5)), rec(3, true, attn(64)), attn(4), ffn(3)});
  // Each count becomes the largest divisor of 12 not above it, and 0 becomes 1: 7→6, 5→4, 64→12;
  // SwiGLU widths are left alone.
  fit_heads(tree, 12);
  EXPECT_EQ(tree, T::seq({attn(1), block(6, 10), T::residual(attn(4)), rec(3, true, attn(12)), attn(4), ffn(3)}));
  T prime = attn(10);
  fit_heads(prime, 13);
  EXPECT_EQ(prime, attn(1));
  // Huge counts settle at d without counting down one at a time.
  T huge = attn(std::numeric_limits<uint64_t>::max());
  fit_heads(huge, 64);
  EXPECT_EQ(huge, attn(64));
}

TEST(Genome, ValidationMessagesInOrder) {
  // Builds a seed genome of width d and vocabulary vocab, swaps in the given root and returns
  // validate's message, empty when the genome passes.
  auto with = [](uint64_t d, T root, uint64_t vocab = 100) {
    Genome g = seed_genome(1, d, 1, 1, 3, vocab);
    g.root = std::move(root);
    return validate(g);
  };
  const std::string layers_msg = "基因组展开后的层数超过上限 4096（或 depth 相乘溢出）——请把 Recursive 的 depth 调小";
  struct Case { const char* name; std::optional<std::string> got; std::optional<std::string> want; };
  // Only the first failing check is reported: width 0 before heads, heads before widths, the
  // d_model cap before the layer count. The caps are inclusive: d_model 65536, vocab 16777216 and
  // 4096 expanded layers pass. A depth product of 2^66 and a 4097-step sequence both give the
  // layer message.
  const Case cases[] = {
      {"seed passes", validate(seed_genome(1, 64, 2, 4, 192, 100)), std::nullopt},
      {"identity root passes", with(1, T::identity()), std::nullopt},
      {"vocab 0 and max_seq are not checked", with(8, attn(2), 0), std::nullopt},
      {"d_model 0 first", with(0, attn(0)), "基因组的 d_model 必须 ≥ 1（收到 0）"},
      {"heads not dividing", with(64, T::seq({attn(4), attn(3)})),
       "基因组里的 heads 3 不能整除 d_model 64（每头维度必须是整数）；d_model 64 可用的 heads：1、2、4、8、16"},
      {"zero heads", with(12, attn(0)),
       "基因组里的 heads 0 不能整除 d_model 12（每头维度必须是整数）；d_model 12 可用的 heads：1、2、3、4、6、12"},
      {"heads before widths", with(12, T::seq({ffn(0), block(5, 0)})),
       "基因组里的 heads 5 不能整除 d_model 12（每头维度必须是整数）；d_model 12 可用的 heads：1、2、3、4、6、12"},
      {"d_model limit before layers", with(65537, rec(5000, false, attn(1))), "基因组的 d_model 65537 超过上限 65536"},
      {"vocab limit", with(8, attn(2), 16777217), "基因组的 vocab_size 16777217 超过上限 16777216"},
      {"vocab at the limit passes", with(65536, attn(16), 16777216), std::nullopt},
      {"too many layers", with(8, rec(4097, false, attn(1))), layers_msg},
      {"4096 layers pass", with(8, rec(4096, true, attn(1))), std::nullopt},
      {"depth product overflows", with(8, rec(1ull << 33, false, rec(1ull << 33, false, attn(1)))), layers_msg},
      {"long seq", with(8, T::seq(std::vector<T>(4097, ffn(1)))), layers_msg},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  const auto widths = with(8, T::seq({attn(2), ffn(0)}));
  ASSERT_TRUE(widths);
  // Only the opening clause of the width message is fixed; more than 30 further bytes must follow
  // it, since size counts UTF-8 bytes.
  EXPECT_TRUE(widths->starts_with("基因组里的前馈宽度 d_ff 必须 ≥ 1（收到 0）；")) << *widths;
  EXPECT_GT(widths->size(), std::string("基因组里的前馈宽度 d_ff 必须 ≥ 1（收到 0）；").size() + 30);
}

TEST(Genome, SeedAndCopies) {
  // The arguments are id, width, depth, heads, feed-forward width and vocabulary, as the root
  // checked below shows.
  const Genome g = seed_genome(9, 32, 0, 2, 96, 50);
  EXPECT_EQ(g.id, 9u);
  EXPECT_EQ(g.generation, 0u);
  EXPECT_EQ(g.max_seq, 64u);
  EXPECT_EQ(g.root, rec(1, false, block(2, 96)));  // layers 0 still gives one layer
  EXPECT_FALSE(g.fitness || g.val_loss || g.parent_id);
  EXPECT_EQ(g.mutation, "seed");

  // Trees are values: changing a copy leaves the original alone.
  Genome copy = g;
  EXPECT_EQ(copy, g);
  // Changing heads through the copy's root must leave g untouched, so copying a Genome copies its
  // whole tree.
  copy.root.as<tnode::Recursive>().body->as<tnode::DecoderBlock>().heads = 4;
  EXPECT_EQ(g.root, rec(1, false, block(2, 96)));
  EXPECT_NE(copy, g);
  T assigned;
  // Copy assignment into a default-built spec must also give an equal tree.
  assigned = copy.root;
  EXPECT_EQ(assigned, copy.root);
}

}  // namespace
}  // namespace q
