/*
 * Checks that moments saved beside a checkpoint let a resumed AdamW run match an uninterrupted one
 * bit for bit. It also checks that missing, foreign and damaged moment files each give no moments,
 * with the expected reason. Files live in a TempFolder, and the small genome and file helpers come
 * from the store's test utilities.
 */
#include "store/moments.h"

#include <gtest/gtest.h>

#include "store/checkpoint.h"
#include "store/test_util.h"

namespace q {
namespace {

using testing_store::param_bits;
using testing_store::slurp;
using testing_store::small_genome;
using testing_store::small_itos;
using testing_store::spit;
using testing_store::TempFolder;

// Two batches train before the save; the third is taken by both the resumed and the uninterrupted
// run.
const std::vector<std::vector<size_t>> kBatches[] = {
    {{2, 3, 4, 5, 6}, {6, 7, 8, 9, 2}},
    {{9, 8, 7, 6, 5}, {3, 3, 4, 4, 5}},
    {{2, 6, 9, 3, 7}, {8, 2, 5, 4, 6}},
};

TEST(Moments, ContinuedRunTakesTheStepOfTheUninterruptedOne) {
  TempFolder dir;
  const std::string path = dir.file("m.json");
  Model straight = build_model(small_genome(), 3);
  Optimizer opt{.kind = OptimizerKind::AdamW};
  Workspace ws;
  train_step(straight, kBatches[0], 0.01f, ws, opt);
  train_step(straight, kBatches[1], 0.01f, ws, opt);
  ASSERT_TRUE(save_checkpoint(path, straight, small_genome(), small_itos(), "toy", std::nullopt));
  // Saved after two steps, so the file carries a nonzero step count and beta powers.
  ASSERT_TRUE(save_moments(path, straight, opt.moments));

  auto loaded = load_checkpoint(path);
  ASSERT_TRUE(loaded) << loaded.error();
  MomentsLoad ml = load_moments(path, loaded->model);
  ASSERT_TRUE(ml.moments);
  EXPECT_EQ(*ml.moments, opt.moments);
  Optimizer resumed{.kind = OptimizerKind::AdamW, .moments = *ml.moments};
  Model continued = std::move(loaded->model);
  Workspace ws2;
  // Same batch and rate on both sides; equal results, parameter bits and moments show that the
  // resumed optimiser state matches the uninterrupted one.
  EXPECT_EQ(train_step(continued, kBatches[2], 0.01f, ws2, resumed),
            train_step(straight, kBatches[2], 0.01f, ws, opt));
  EXPECT_EQ(param_bits(continued), param_bits(straight));
  EXPECT_EQ(resumed.moments, opt.moments);

  // Fresh moments would have taken another step: the carried ones matter.
  auto again = load_checkpoint(path);
  Optimizer fresh{.kind = OptimizerKind::AdamW};
  train_step(again->model, kBatches[2], 0.01f, ws2, fresh);
  // Zero moments must give different weights, or the test above could pass without the moments
  // mattering.
  EXPECT_NE(param_bits(again->model), param_bits(straight));
}

TEST(Moments, MissingForeignAndDamagedFilesGiveFreshMoments) {
  TempFolder dir;
  const std::string path = dir.file("m.json");
  Model m = build_model(small_genome(), 5);
  Optimizer opt{.kind = OptimizerKind::AdamW};
  Workspace ws;
  train_step(m, kBatches[0], 0.01f, ws, opt);
  // Checked before any save, so no moments file exists yet.
  EXPECT_EQ(load_moments(path, m).why, MomentsMissing::NoFile);
  ASSERT_TRUE(save_moments(path, m, opt.moments));
  ASSERT_TRUE(load_moments(path, m).moments);

  // Other weights under the same name (another run replaced the checkpoint).
  Model other = build_model(small_genome(), 6);
  // This model has the same parameter count, so it passes the size and count checks and is refused
  // only by the fingerprint.
  MomentsLoad foreign = load_moments(path, other);
  EXPECT_FALSE(foreign.moments);
  EXPECT_EQ(foreign.why, MomentsMissing::OtherWeights);

  // A cut file, a wrong tag and a model of another size are refused before
  // anything is read into moments.
  const std::string whole = slurp(moments_path(path));
  // The files one byte short and one byte long fail the stat size check; the replaced tag keeps
  // the size and fails the tag comparison.
  for (const std::string& bad : {whole.substr(0, whole.size() - 1), "XXXXXXXX" + whole.substr(8), whole + "!"}) {
    spit(moments_path(path), bad);
    MomentsLoad r = load_moments(path, m);
    EXPECT_FALSE(r.moments);
    EXPECT_EQ(r.why, MomentsMissing::Unreadable);
    EXPECT_FALSE(r.detail.empty());
  }
  Model bigger = build_model(seed_genome(1, 16, 2, 2, 48, 10), 5);
  // The intact file is restored, so only the larger model's parameter count, and with it the
  // expected size, is wrong.
  spit(moments_path(path), whole);
  EXPECT_EQ(load_moments(path, bigger).why, MomentsMissing::Unreadable);
}

}  // namespace
}  // namespace q
