/*
 * Tests mutate and its helpers on small trees: the same child id and run seed always breed the
 * same child, every child keeps the lineage and repair rules, operators that leave the signature
 * unchanged lose to ones that change it, grown trees are cut back to the layer limit, and a tree
 * without layers becomes a one-block seed.
 */
#include "genome/mutate.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace q {
namespace {

using TS = TransformSpec;

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// The operator text is everything before the first colon of "<op>: <before> ⇒ <after>".
std::string op_of(const Genome& child) { return child.mutation->substr(0, child.mutation->find(':')); }

// Parent id 5 at generation 3 with both scores set, so the checks can see the child take
// generation 4 and parent 5 and drop the scores.
Genome genome_with(TS root, uint64_t d_model) {
  Genome g = seed_genome(5, d_model, 1, 1, 3 * d_model, 33);
  g.root = std::move(root);
  g.generation = 3;
  g.fitness = 1.5f;
  g.val_loss = 1.25f;
  return g;
}

TEST(Mutate, MaxHeadsIsLargestPowerOfTwoDividingWidthCappedAtEight) {
  // 64 hits the cap of 8; 36 = 4·9 gives 4, 30 = 2·15 gives 2, odd 33 gives 1.
  EXPECT_EQ(max_heads_for(64), 8u);
  EXPECT_EQ(max_heads_for(36), 4u);
  EXPECT_EQ(max_heads_for(30), 2u);
  EXPECT_EQ(max_heads_for(33), 1u);
}

TEST(Mutate, SameChildIdAndSeedGiveSameChild) {
  const Genome parent = seed_genome(1, 32, 2, 4, 96, 33);
  const MutationLimits lim{10, 8, 32};
  std::set<std::string> texts;
  for (uint64_t id = 1000; id < 1040; ++id) {
    const Genome a = mutate(parent, id, 42, lim);
    EXPECT_EQ(a, mutate(parent, id, 42, lim));
    texts.insert(*a.mutation);
  }
  // The choices really depend on the child id.
  EXPECT_GT(texts.size(), 4u);
  // The generator seed XORs child id and run seed, so seed 43 instead of 42 gives another
  // generator for the same child.
  EXPECT_NE(*mutate(parent, 1000, 42, lim).mutation + to_json(mutate(parent, 1000, 42, lim)),
            *mutate(parent, 1000, 43, lim).mutation + to_json(mutate(parent, 1000, 43, lim)));
}

// Invariants every child keeps, over many children of several parents.
TEST(Mutate, ChildrenAreRepairedAndCarryTheirLineage) {
  // Widths 32, 30, 36 and 33 give max_heads_for 8, 2, 4 and 1; the parents cover a depth already
  // at 8, a two-step sequence, a residual with no recursion and nested recursions.
  const std::vector<std::pair<TS, uint64_t>> parents = {
      {TS::recursive(2, false, TS::decoder_block(4, 96)), 32},
      {TS::recursive(8, true, TS::decoder_block(4, 96)), 32},
      {TS::seq({TS::recursive(5, false, TS::decoder_block(2, 60)), TS::attention(2)}), 30},
      {TS::residual(TS::seq({TS::attention(4), TS::swiglu(64)})), 36},
      {TS::recursive(3, false, TS::recursive(3, true, TS::decoder_block(1, 99))), 33},
  };
  for (const auto& [root, d] : parents) {
    const Genome parent = genome_with(root, d);
    const MutationLimits lim{10, max_heads_for(d), d};
    for (uint64_t id = 1000; id < 1300; ++id) {
      const Genome c = mutate(parent, id, 42, lim);
      SCOPED_TRACE(*c.mutation);
      EXPECT_EQ(c.id, id);
      EXPECT_EQ(c.generation, 4u);
      EXPECT_EQ(c.parent_id, std::optional<uint64_t>(5));
      EXPECT_EQ(c.d_model, d);
      EXPECT_EQ(c.vocab_size, 33u);
      EXPECT_EQ(c.max_seq, parent.max_seq);
      EXPECT_FALSE(c.fitness.has_value());
      EXPECT_FALSE(c.val_loss.has_value());
      // Every child here differs in signature from its parent, so for these parents the unchanged
      // fallback never wins.
      EXPECT_NE(arch_signature(c.root), arch_signature(parent.root));
      // Repair keeps the expanded layers between 1 and lim.max_layers and makes every head count
      // divide d.
      EXPECT_GE(expanded_layers(c.root), 1u);
      EXPECT_LE(expanded_layers(c.root), 10u);
      EXPECT_TRUE(heads_divide(c.root, d));
      EXPECT_TRUE(starts_with(*c.mutation, op_of(c) + ": " + display(parent.root) + " ⇒ "));
      // The text ends with the tree that was kept, repairs included.
      EXPECT_TRUE(c.mutation->ends_with(" ⇒ " + display(c.root)));
    }
  }
}

TEST(Mutate, DepthOneParentChoicesStayInTheirRanges) {
  const Genome parent = genome_with(TS::recursive(1, false, TS::decoder_block(4, 96)), 32);
  const MutationLimits lim{10, 8, 32};
  std::set<std::string> ops;
  for (uint64_t id = 1000; id < 1400; ++id) {
    const Genome c = mutate(parent, id, 7, lim);
    const std::string op = op_of(c);
    ops.insert(op);
    // From depth 1 only raising moves it; head candidates are the powers of two up to 8 dividing
    // 32, and widths are 2, 3 or 4 times 32. No wrap_root_recursive appears because the root is
    // already a recursion, and no insert_identity because an Identity step adds nothing to the
    // signature.
    const std::set<std::string> allowed = {"depth→2",  "heads→1", "heads→2", "heads→8", "ffn→64",
                                           "ffn→128", "nest_recursive", "wrap_residual"};
    EXPECT_TRUE(allowed.count(op)) << *c.mutation;
  }
  // heads→4 and ffn→96 keep the signature, and so does tying a depth-1 recursion.
  EXPECT_TRUE(ops.count("depth→2"));
  EXPECT_TRUE(ops.count("heads→8"));
  EXPECT_TRUE(ops.count("ffn→128"));
}

TEST(Mutate, DepthStaysWithinOneToEight) {
  const Genome parent = genome_with(TS::recursive(8, false, TS::decoder_block(4, 96)), 32);
  // A limit of 100 means repair never trims; raising depth 8 saturates at 8 and keeps the
  // signature, so only lowering to 7 can win as a depth move.
  const MutationLimits lim{100, 8, 32};
  bool lowered = false;
  for (uint64_t id = 1000; id < 1400; ++id) {
    const Genome c = mutate(parent, id, 42, lim);
    EXPECT_FALSE(starts_with(*c.mutation, "depth→9"));
    EXPECT_FALSE(starts_with(*c.mutation, "depth→8")) << "an unchanged depth never wins";
    if (starts_with(*c.mutation, "depth→7")) {
      lowered = true;
      // The root stays the recursion: lowering its depth is the whole change.
      EXPECT_EQ(c.root.as<tnode::Recursive>().depth, 7u);
    }
  }
  EXPECT_TRUE(lowered);
}

TEST(Mutate, NoopOperatorsNeverWin) {
  // With no block and no recursion, the head, width and toggle operators find nothing, nesting
  // only wraps blocks, and an Identity step keeps the signature, so only wrapping the root in a
  // recursion or a step in a residual can win.
  const Genome parent = genome_with(TS::seq({TS::attention(4), TS::swiglu(64)}), 32);
  const MutationLimits lim{10, 8, 32};
  std::set<std::string> ops;
  for (uint64_t id = 1000; id < 1400; ++id) ops.insert(op_of(mutate(parent, id, 42, lim)));
  for (const char* never : {"heads_noop", "ffn_noop", "toggle_noop", "nest_recursive", "insert_identity"}) {
    EXPECT_FALSE(ops.count(never)) << never;
  }
  EXPECT_TRUE(ops.count("wrap_root_recursive"));
  EXPECT_TRUE(ops.count("wrap_residual"));
}

TEST(Mutate, TiedToggleTextOnSeedGenome) {
  const Genome parent = seed_genome(1, 64, 2, 4, 192, 100);
  const MutationLimits lim{10, 8, 64};
  bool seen = false;
  for (uint64_t id = 1000; id < 1400 && !seen; ++id) {
    const Genome c = mutate(parent, id, 42, lim);
    if (!starts_with(*c.mutation, "tied→")) continue;
    seen = true;
    // Toggling is the only change and needs no repair, so the text shows the parent's display and
    // then the retied one.
    EXPECT_EQ(*c.mutation, "tied→true: Rec[untied×2](Block(h=4,ff=192)) ⇒ Rec[tied×2](Block(h=4,ff=192))");
    EXPECT_TRUE(c.root.as<tnode::Recursive>().tied);
  }
  EXPECT_TRUE(seen);
}

TEST(Mutate, GrownTreeIsCutBackToTenLayers) {
  // Nine layers; nesting the block or raising the depth would give 11 or more.
  const Genome parent = genome_with(TS::seq({TS::recursive(8, false, TS::decoder_block(4, 96)), TS::swiglu(64)}), 32);
  const MutationLimits lim{10, 8, 32};
  bool cut = false;
  for (uint64_t id = 1000; id < 1400; ++id) {
    const Genome c = mutate(parent, id, 42, lim);
    EXPECT_LE(expanded_layers(c.root), 10u) << *c.mutation;
    if (starts_with(*c.mutation, "nest_recursive")) {
      // Rec8(Rec2|3(B)) + S is 17 or 25 layers: the trailing step goes, then the outer
      // depth drops until at most 10 remain (5 × 2 or 3 × 3).
      cut = true;
      EXPECT_GE(expanded_layers(c.root), 9u) << *c.mutation;
      EXPECT_TRUE(c.root.as<tnode::Seq>().steps.size() == 1) << *c.mutation;
      // The text names the cut-back tree, not the grown one the operator made.
      EXPECT_TRUE(c.mutation->ends_with(" ⇒ " + display(c.root))) << *c.mutation;
    }
  }
  EXPECT_TRUE(cut);
}

TEST(Mutate, RemoveOneLayerTakesTheOutermostPlace) {
  struct Case {
    TS before;
    bool removed;
    std::string after;  // display
  };
  // Removal goes to the outermost recursion with depth above 1 or sequence with more than one
  // step, passing through residuals and depth-1 recursions; depth 0, an empty sequence or a bare
  // block leave nothing to remove.
  const std::vector<Case> cases = {
      {TS::recursive(3, false, TS::decoder_block(4, 96)), true, "Rec[untied×2](Block(h=4,ff=96))"},
      {TS::recursive(1, true, TS::recursive(2, false, TS::attention(2))), true,
       "Rec[tied×1](Rec[untied×1](Attn(h=2)))"},
      {TS::seq({TS::attention(2), TS::swiglu(8), TS::attention(4)}), true, "Seq[Attn(h=2) → SwiGLU(ff=8)]"},
      {TS::residual(TS::seq({TS::recursive(2, true, TS::swiglu(8))})), true, "Res(Seq[Rec[tied×1](SwiGLU(ff=8))])"},
      {TS::seq({}), false, "Seq[]"},
      {TS::recursive(0, false, TS::attention(2)), false, "Rec[untied×0](Attn(h=2))"},
      {TS::decoder_block(4, 96), false, "Block(h=4,ff=96)"},
  };
  for (const auto& c : cases) {
    TS s = c.before;
    EXPECT_EQ(remove_one_layer(s), c.removed) << display(c.before);
    EXPECT_EQ(display(s), c.after);
  }
}

TEST(Mutate, TreeWithoutLayersIsReplacedBySeedBlock) {
  // Every operator on an Identity root leaves zero layers, so repair replaces the tree; the
  // expected heads 4, 1 and 2 with width 3d show the default block, which for width 32 takes 4
  // heads rather than max_heads_for's 8.
  for (auto [d, heads] : std::vector<std::pair<uint64_t, uint64_t>>{{32, 4}, {33, 1}, {30, 2}}) {
    const Genome parent = genome_with(TS::identity(), d);
    const Genome c = mutate(parent, 1000, 42, MutationLimits{10, max_heads_for(d), d});
    EXPECT_EQ(c.root, TS::recursive(1, false, TS::decoder_block(heads, 3 * d))) << *c.mutation;
  }
}

}  // namespace
}  // namespace q
