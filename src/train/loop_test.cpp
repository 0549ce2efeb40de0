// The step loop against a scripted backend: which weights it keeps as the best,
// when it stops, and what it reports to its observer on the way.
#include "train/loop.h"

#include "train/budget.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace q {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Returns scripted losses and validation values; the weights carry the number
// of steps taken in embed[0], so kept weights tell which step they came from.
class ScriptedBackend final : public StepBackend {
 public:
  ScriptedBackend(Model m, std::vector<float> losses, std::vector<float> vals)
      : m_(std::move(m)), losses_(std::move(losses)), vals_(std::move(vals)) {
    m_.embed.data[0] = 0.0f;
  }
  float step(std::span<const Window>, float) override {
    m_.embed.data[0] = static_cast<float>(++steps);
    return steps <= losses_.size() ? losses_[steps - 1] : 1.0f;
  }
  float evaluate(std::span<const Window>) override { return evals < vals_.size() ? vals_[evals++] : 5.0f; }
  const Model& weights() override { return m_; }

  size_t steps = 0, evals = 0;

 private:
  Model m_;
  std::vector<float> losses_, vals_;
};

// Writes every event as a short line and answers polls from a script of requests.
class Recorder final : public LoopObserver {
 public:
  std::vector<std::pair<uint64_t, LoopRequest>> requests;  // (step, request)
  std::vector<std::string> events;

  LoopRequest poll(uint64_t n) override {
    for (const auto& [step, r] : requests)
      if (step == n) return r;
    return LoopRequest::None;
  }
  void save_requested(uint64_t n, const Model& w, std::optional<float> best, bool stopping) override {
    events.push_back(fmt::format("{} {} w{} best {}", stopping ? "stop" : "save", n, w.embed.data[0], best.value_or(-1)));
  }
  void stepped(uint64_t, float, float) override {}
  void non_finite(uint64_t n, float) override { events.push_back(fmt::format("non-finite {}", n)); }
  void validated(const Validation& v) override {
    events.push_back(fmt::format("val {}/{} {}{}{}", v.n, v.total, v.val, std::isnan(v.ppl) ? " ppl NaN" : "",
                         v.improved ? " best" : ""));
  }
  void early_stop(uint64_t patience) override { events.push_back(fmt::format("early stop {}", patience)); }
  void snapshot_due(uint64_t n, const Model& w) override { events.push_back(fmt::format("snapshot {} w{}", n, w.embed.data[0])); }

  // A time budget that runs out after step time_up_at; new totals handed out
  // after the validation of the given steps.
  std::optional<uint64_t> time_up_at;
  std::vector<std::pair<uint64_t, uint64_t>> replans;  // (step, new total)
  std::vector<float> lrs;                              // of every step, when recording them
  bool out_of_time(uint64_t n) override { return time_up_at && n >= *time_up_at; }
  std::optional<uint64_t> replan(uint64_t n, uint64_t) override {
    for (const auto& [step, total] : replans)
      if (step == n) return total;
    return std::nullopt;
  }
  void confirmed(float best, float last, bool took_last) override {
    events.push_back(fmt::format("confirmed {:.2f} {}{}", best, last, took_last ? " took last" : ""));
  }
};

struct Outcome {
  LoopResult result;
  std::vector<std::string> events;
  size_t steps;
  float kept_step;  // embed[0] of the best weights, -1 when none were kept
};

Outcome run_scripted(TrainArgs args, std::vector<float> losses, std::vector<float> vals,
                     std::vector<std::pair<uint64_t, LoopRequest>> requests = {}, Recorder rec = {},
                     size_t eval_windows = 0) {
  Corpus corpus = synthetic_corpus(16);
  Genome g = seed_genome(1, 8, 1, 2, 24, corpus.vocab.size());
  g.max_seq = 16;
  ScriptedBackend backend(build_model(g, 7), std::move(losses), std::move(vals));
  RunPlan plan = make_plan(args, corpus.train.size(), false);
  rec.requests = std::move(requests);
  const std::vector<Window> subset = eval_subset(corpus.val, eval_windows);
  LoopResult r = run_loop(args, plan, corpus, backend, rec,
                          eval_windows > 0 ? std::span<const Window>(subset) : std::span<const Window>());
  const float kept = r.best_weights ? r.best_weights->embed.data[0] : -1.0f;
  return {std::move(r), rec.events, backend.steps, kept};
}

using Events = std::vector<std::string>;

TEST(Loop, KeepsTheBestWeightsAndNeedsMoreThanMinDeltaToImprove) {
  TrainArgs a;
  a.steps = 5;
  a.eval_every = 1;
  // Step 4 is lower than step 2 by less than min_delta, step 5 is worse.
  Outcome r = run_scripted(a, {}, {3.0f, 2.0f, 2.5f, 1.99995f, 2.2f});
  EXPECT_EQ(r.kept_step, 2.0f);
  EXPECT_EQ(r.result.best, 2.0f);
  EXPECT_EQ(r.result.best_step, 2u);
  EXPECT_FALSE(r.result.interrupted);
  EXPECT_EQ(r.events, (Events{"val 1/5 3 best", "val 2/5 2 best", "val 3/5 2.5", "val 4/5 1.99995", "val 5/5 2.2"}));
  EXPECT_EQ(r.steps, 5u);
}

TEST(Loop, NonFiniteLossStopsAfterReportingIt) {
  TrainArgs a;
  a.steps = 10;
  a.eval_every = 2;
  Outcome early = run_scripted(a, {1, 1, NaN}, {});
  EXPECT_EQ(early.steps, 3u);
  EXPECT_EQ(early.kept_step, 2.0f);  // the validation after step 2 was the best
  EXPECT_EQ(early.events, (Events{"val 2/10 5 best", "non-finite 3"}));
  EXPECT_FALSE(early.result.interrupted);

  Outcome first = run_scripted(a, {std::numeric_limits<float>::infinity()}, {});
  EXPECT_EQ(first.steps, 1u);
  EXPECT_FALSE(first.result.best_weights);  // no validation yet: the caller writes the current weights
  EXPECT_TRUE(std::isinf(first.result.best));
  EXPECT_EQ(first.events, (Events{"non-finite 1"}));
}

TEST(Loop, NanValidationCountsTowardPatienceAndValidationRunsAtTheEnd) {
  TrainArgs a;
  a.steps = 25;
  a.eval_every = 10;
  Outcome tail = run_scripted(a, {}, {3, 2, 1});
  EXPECT_EQ(tail.steps, 25u);
  EXPECT_EQ(tail.kept_step, 25.0f);
  EXPECT_EQ(tail.events, (Events{"val 10/25 3 best", "val 20/25 2 best", "val 25/25 1 best"}));

  a.steps = 100;
  a.eval_every = 1;
  a.patience = 2;
  Outcome nan = run_scripted(a, {}, {3, NaN, NaN, 1});
  EXPECT_EQ(nan.steps, 3u);
  EXPECT_EQ(nan.kept_step, 1.0f);
  EXPECT_EQ(nan.events, (Events{"val 1/100 3 best", "val 2/100 nan ppl NaN", "val 3/100 nan ppl NaN", "early stop 2"}));
}

TEST(Loop, SaveAndStopRequestsHandTheCurrentWeightsOver) {
  TrainArgs a;
  a.steps = 10;
  a.eval_every = 2;
  a.save_every = 3;
  // Save before step 4 (three steps done, best from step 2), stop before step 7.
  Outcome r = run_scripted(a, {}, {2.0f, 1.0f, 3.0f}, {{4, LoopRequest::Save}, {7, LoopRequest::Stop}});
  EXPECT_EQ(r.steps, 6u);
  EXPECT_TRUE(r.result.interrupted);
  EXPECT_EQ(r.kept_step, 4.0f);
  EXPECT_EQ(r.events, (Events{"val 2/10 2 best", "snapshot 3 w3", "save 4 w3 best 2", "val 4/10 1 best",
                              "val 6/10 3", "snapshot 6 w6", "stop 7 w6 best 1"}));

  // A stop before any validation hands over no best value.
  Outcome at_once = run_scripted(a, {}, {}, {{1, LoopRequest::Stop}});
  EXPECT_EQ(at_once.steps, 0u);
  EXPECT_EQ(at_once.events, (Events{"stop 1 w0 best -1"}));
}

TEST(Loop, TimeBudgetEndsWithAValidationOfTheLastWeights) {
  TrainArgs a;
  a.steps = 100;
  a.eval_every = 4;
  Recorder rec;
  rec.time_up_at = 6;
  Outcome r = run_scripted(a, {}, {3.0f, 2.0f}, {}, rec);
  EXPECT_EQ(r.steps, 6u);
  EXPECT_FALSE(r.result.interrupted);
  EXPECT_EQ(r.kept_step, 6.0f);
  EXPECT_EQ(r.events, (Events{"val 4/100 3 best", "val 6/100 2 best"}));
}

TEST(Loop, ReplanMovesTheEndAndTheDecayWithIt) {
  TrainArgs a;
  a.steps = 100;
  a.eval_every = 5;
  Recorder rec;
  rec.replans = {{10, 12}};
  Outcome r = run_scripted(a, {}, {3.0f, 2.0f, 1.0f}, {}, rec);
  EXPECT_EQ(r.steps, 12u);
  EXPECT_EQ(r.result.total, 12u);
  EXPECT_EQ(r.events, (Events{"val 5/100 3 best", "val 10/100 2 best", "val 12/12 1 best"}));
  // The schedule reaches its floor at the new end.
  RunPlan p = make_plan(a, 100, false);
  p.total = 12;
  EXPECT_FLOAT_EQ(lr_at(p, 11) , p.floor + (p.peak - p.floor) * 0.5f * (1.0f + std::cos(3.1415927f * 1.0f / 2.0f)));
}

TEST(Loop, SubsetValidationsAreConfirmedOverEveryWindow) {
  TrainArgs a;
  a.steps = 4;
  a.eval_every = 2;
  // The best (step 4) is the last: one check over all windows, whose value is kept.
  Outcome last = run_scripted(a, {}, {3.0f, 2.0f, 2.5f}, {}, {}, 3);
  EXPECT_EQ(last.result.best, 2.5f);
  EXPECT_EQ(last.kept_step, 4.0f);
  EXPECT_EQ(last.events, (Events{"val 2/4 3 best", "val 4/4 2 best", "confirmed 2.50 nan"}));
  // The best (step 2) is checked by the engine itself; last weights that do
  // better over all windows replace it, worse ones do not.
  Outcome better = run_scripted(a, {}, {2.0f, 3.0f, 0.5f}, {}, {}, 3);
  EXPECT_EQ(better.result.best, 0.5f);
  EXPECT_EQ(better.kept_step, 4.0f);
  EXPECT_EQ(better.result.best_step, 4u);
  Outcome worse = run_scripted(a, {}, {2.0f, 3.0f, 100.0f}, {}, {}, 3);
  EXPECT_EQ(worse.kept_step, 2.0f);
  EXPECT_LT(worse.result.best, 100.0f);
  EXPECT_GT(worse.result.best, 0.0f);
  ASSERT_EQ(worse.events.size(), 3u);
  EXPECT_TRUE(worse.events[2].ends_with(" 100")) << worse.events[2];
  // Without a subset nothing is checked again.
  Outcome all = run_scripted(a, {}, {2.0f, 3.0f, 0.5f});
  EXPECT_EQ(all.result.best, 2.0f);
  EXPECT_EQ(all.events.size(), 2u);
}

}  // namespace
}  // namespace q
