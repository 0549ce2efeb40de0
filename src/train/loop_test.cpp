// The step loop against a scripted backend: which weights end up in the output
// file, when the loop stops, and what it prints for those endings.
#include "train/loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "store/checkpoint.h"

namespace q {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Returns scripted losses and validation values; the weights carry the number
// of steps taken in embed[0], so a saved file tells which step it came from.
class ScriptedBackend final : public StepBackend {
 public:
  ScriptedBackend(Model m, std::vector<float> losses, std::vector<float> vals)
      : m_(std::move(m)), losses_(std::move(losses)), vals_(std::move(vals)) {}
  float step(std::span<const Window> batch, float) override {
    batch_sizes.push_back(batch.size());
    m_.embed.data[0] = static_cast<float>(++steps);
    return steps <= losses_.size() ? losses_[steps - 1] : 1.0f;
  }
  float evaluate(std::span<const Window>) override { return evals < vals_.size() ? vals_[evals++] : 5.0f; }
  const Model& weights() override { return m_; }

  size_t steps = 0, evals = 0;
  std::vector<size_t> batch_sizes;

 private:
  Model m_;
  std::vector<float> losses_, vals_;
};

struct Outcome {
  std::string out;
  float saved_step;
  std::optional<float> saved_val;
  size_t steps;
};

Outcome run_scripted(TrainArgs args, std::vector<float> losses, std::vector<float> vals) {
  static int counter = 0;
  const auto dir = std::filesystem::temp_directory_path() / ("quorridge-loop-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Corpus corpus = synthetic_corpus(16);
  Genome g = seed_genome(1, 8, 1, 2, 24, corpus.vocab.size());
  g.max_seq = 16;
  ScriptedBackend backend(build_model(g, 7), std::move(losses), std::move(vals));
  RunPlan plan = make_plan(args, corpus.train.size(), false);
  HotkeyInput keys = hotkey_input();
  const std::string out = (dir / ("out" + std::to_string(counter++) + ".json")).string();
  LoopSetup s{args, plan, corpus, g, backend, keys, out, true, "d8-l1-h2"};
  testing::internal::CaptureStdout();
  auto r = run_loop(s);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r) << (r ? "" : r.error());
  auto ck = load_checkpoint(out);
  EXPECT_TRUE(ck) << (ck ? "" : ck.error());
  std::filesystem::remove_all(dir);
  return {printed, ck->model.embed.data[0], ck->checkpoint.val_loss, backend.steps};
}

TEST(Loop, SavesTheBestWeightsAndNeedsMoreThanMinDeltaToImprove) {
  TrainArgs a;
  a.steps = 5;
  a.eval_every = 1;
  // Step 4 is lower than step 2 by less than min_delta, step 5 is worse.
  Outcome r = run_scripted(a, {}, {3.0f, 2.0f, 2.5f, 1.99995f, 2.2f});
  EXPECT_EQ(r.saved_step, 2.0f);
  EXPECT_EQ(r.saved_val, 2.0f);
  EXPECT_NE(r.out.find("  最优 val   2.0000（第 2 步）\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.steps, 5u);
}

TEST(Loop, NonFiniteLossStopsWithBestOrCurrentWeights) {
  TrainArgs a;
  a.steps = 10;
  a.eval_every = 2;
  Outcome early = run_scripted(a, {1, 1, NaN}, {});
  EXPECT_EQ(early.steps, 3u);
  EXPECT_EQ(early.saved_step, 2.0f);  // the validation after step 2 was the best
  EXPECT_NE(early.out.find("错误 第 3 步出现非有限损失（NaN），已停止\n"), std::string::npos) << early.out;
  EXPECT_NE(early.out.find("训练完成"), std::string::npos);

  Outcome first = run_scripted(a, {std::numeric_limits<float>::infinity()}, {});
  EXPECT_EQ(first.steps, 1u);
  EXPECT_EQ(first.saved_step, 1.0f);  // no validation yet: the current weights
  EXPECT_FALSE(first.saved_val);
  EXPECT_NE(first.out.find("第 1 步出现非有限损失（inf），已停止"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("  最优 val   无 —— 中断发生在第一次验证之前\n"), std::string::npos) << first.out;
}

TEST(Loop, NanValidationCountsTowardPatienceAndValidationRunsAtTheEnd) {
  TrainArgs a;
  a.steps = 25;
  a.eval_every = 10;
  Outcome tail = run_scripted(a, {}, {3, 2, 1});
  EXPECT_EQ(tail.steps, 25u);
  EXPECT_EQ(tail.saved_step, 25.0f);  // validations after 10, 20 and 25

  a.steps = 100;
  a.eval_every = 1;
  a.patience = 2;
  Outcome nan = run_scripted(a, {}, {3, NaN, NaN, 1});
  EXPECT_EQ(nan.steps, 3u);
  EXPECT_EQ(nan.saved_step, 1.0f);
  EXPECT_NE(nan.out.find("val NaN  ppl     NaN  train 1.0000"), std::string::npos) << nan.out;
  EXPECT_NE(nan.out.find("早停 连续 2 次验证无改进，提前停止"), std::string::npos) << nan.out;
}

}  // namespace
}  // namespace q
