/*
 * Tests for the train command's option reading and its progress lines. Each case passes an
 * argument vector to parse_train_args or parse_duration and checks either the parsed fields or the
 * exact error text, so a change in the wording of a message breaks the matching case. The fast
 * recipe is checked in two places: once for how it fills options left unset, and once against the
 * --recipe help row, so that the help text keeps up with FAST_RECIPE. The validation-line tests
 * pin how numbers are spelled and the order in which columns are dropped as the width shrinks.
 */
#include "cli/train_cmd.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "core/text.h"

namespace q {
namespace {

using Args = std::vector<std::string>;

TEST(ParseTrainArgs, DefaultsAndEveryOption) {
  // --data is given so that parsing never depends on which datasets default_dataset can find.
  auto d = parse_train_args(Args{"--data", "toy"});
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->data, "toy");
  EXPECT_FALSE(d->model || d->genome || d->out || d->lr || d->seed);
  // The two vectors must list the fields in the same order; the values compare by position.
  EXPECT_EQ(std::vector<uint64_t>({d->steps, d->batch, d->d_model, d->seq, d->layers, d->heads, d->eval_every,
                                   d->save_every, d->patience, d->epochs, d->samples, d->keep}),
            std::vector<uint64_t>({300, 16, 32, 32, 2, 4, 10, 0, 0, 0, 0, 1}));
  EXPECT_EQ(d->min_delta, 1e-4f);
  EXPECT_TRUE(d->use_gpu);
  EXPECT_FALSE(d->gpu_only);

  // The seed is 2^64−1 with a leading plus, the largest value accepted; --gpu-only and --no-gpu
  // set separate fields, so both hold at once.
  auto a = parse_train_args(Args{"--data=x", "--model", "m.json", "--genome", "g.json", "--out", "o.json", "--lr",
                                 "0.5", "--steps", "7", "--batch", "1", "--d-model", "64", "--seq", "2", "--layers",
                                 "3", "--heads", "8", "--eval-every", "0", "--save-every", "5", "--patience", "4",
                                 "--min-delta", "0.25", "--epochs", "2", "--samples", "100", "--keep", "0", "--seed",
                                 "+18446744073709551615", "--gpu-only", "--no-gpu"});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->data, "x");
  EXPECT_EQ(a->model, "m.json");
  EXPECT_EQ(a->genome, "g.json");
  EXPECT_EQ(a->out, "o.json");
  EXPECT_EQ(a->lr, 0.5f);
  EXPECT_EQ(std::vector<uint64_t>({a->steps, a->batch, a->d_model, a->seq, a->layers, a->heads, a->eval_every,
                                   a->save_every, a->patience, a->epochs, a->samples, a->keep}),
            std::vector<uint64_t>({7, 1, 64, 2, 3, 8, 1, 5, 4, 2, 100, 0}));  // eval-every 0 is stored as 1
  EXPECT_EQ(a->min_delta, 0.25f);
  EXPECT_EQ(a->seed, 18446744073709551615ull);
  EXPECT_FALSE(a->use_gpu);
  EXPECT_TRUE(a->gpu_only);
  // --cpu clears use_gpu just as --no-gpu does.
  EXPECT_FALSE(parse_train_args(Args{"--data", "toy", "--cpu"})->use_gpu);
  // A zero rate and a negative zero are not negative.
  for (const char* lr : {"0", "-0"}) EXPECT_TRUE(parse_train_args(Args{"--data", "toy", "--lr", lr})) << lr;
}

// Each case holds exactly one problem, since parse_train_args reports only the first one it meets.
TEST(ParseTrainArgs, Errors) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"--data", "toy", "--seq", "1"}, "--seq 至少为 2（下一个 token 预测需要两个位置），收到 1"},
      {{"--data", "toy", "--seq", "0"}, "--seq 至少为 2（下一个 token 预测需要两个位置），收到 0"},
      {{"--data", "toy", "--seed", "18446744073709551616"}, "--seed 需要一个非负整数，收到 '18446744073709551616'"},
      {{"--data", "toy", "--lr", "-inf"}, "--lr 必须是有限的数，收到 '-inf'"},
      {{"--data"}, "--data 缺少取值"},
      // Values that parse but cannot mean anything: a rate that climbs the
      // loss, and steps or batches of nothing (they used to run as one).
      {{"--data", "toy", "--lr", "-1"}, "--lr 不能为负数，收到 '-1'"},
      {{"--data", "toy", "--lr=-1e-9"}, "--lr 不能为负数，收到 '-1e-9'"},
      {{"--data", "toy", "--steps", "0"}, "--steps 至少为 1，收到 0"},
      {{"--data", "toy", "--batch=+0"}, "--batch 至少为 1，收到 0"},
  };
  // ASSERT_FALSE comes first because r.error() may only be read when r holds an error.
  for (const auto& c : cases) {
    auto r = parse_train_args(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(ParseTrainArgs, OptimiserBudgetWindowsAndRecipe) {
  auto d = parse_train_args(Args{"--data", "toy"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->optim, OptimizerKind::Sgd);
  EXPECT_FALSE(d->time_budget);
  EXPECT_EQ(d->eval_windows, 0u);

  // "5m" becomes 5 × 60 = 300 seconds.
  auto a = parse_train_args(Args{"--data", "toy", "--optim", "adamw", "--time", "5m", "--eval-windows", "200"});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->optim, OptimizerKind::AdamW);
  EXPECT_EQ(a->time_budget, 300.0);
  EXPECT_EQ(a->eval_windows, 200u);

  // The recipe fills what the options leave open.
  auto r = parse_train_args(Args{"--data", "toy", "--recipe", "fast", "--d-model", "48"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->optim, FAST_RECIPE.optim);
  EXPECT_EQ(r->lr, FAST_RECIPE.lr);
  EXPECT_EQ(r->d_model, 48u);
  EXPECT_EQ(std::vector<uint64_t>({r->layers, r->heads, r->batch, r->seq}),
            std::vector<uint64_t>({FAST_RECIPE.layers, FAST_RECIPE.heads, FAST_RECIPE.batch, FAST_RECIPE.seq}));
  // A size given by hand is kept; without one a time budget may grow the model.
  EXPECT_FALSE(r->recipe_sizes_model);
  auto sized = parse_train_args(Args{"--data", "toy", "--recipe", "fast"});
  ASSERT_TRUE(sized) << sized.error();
  EXPECT_TRUE(sized->recipe_sizes_model);

  // An empty --optim value is refused and quoted as '' rather than treated as if the option were
  // absent.
  for (const char* bad : {"sgd2", "Adam", ""}) {
    auto e = parse_train_args(Args{"--data", "toy", "--optim", bad});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), fmt::format("--optim 只能是 sgd 或 adamw，收到 '{}'", bad));
  }
  auto e = parse_train_args(Args{"--data", "toy", "--recipe", "slow"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "--recipe 只有 fast，收到 'slow'");
}

// The expected text spells the optimiser as "adamw", so the ASSERT guards that literal against a
// change in FAST_RECIPE.
TEST(ParseTrainArgs, TheRecipeHelpLineNamesTheRecipeValues) {
  const Command* train = find_command("train");
  ASSERT_TRUE(train);
  const auto row = std::find_if(train->rows.begin(), train->rows.end(), [](const OptionRow& r) { return r.flag == "--recipe"; });
  ASSERT_NE(row, train->rows.end());
  ASSERT_EQ(FAST_RECIPE.optim, OptimizerKind::AdamW);
  const std::string values = fmt::format("--optim adamw --lr {} --d-model {} --layers {} --heads {} --batch {} --seq {}；",
                                         f32_display(FAST_RECIPE.lr), FAST_RECIPE.d_model, FAST_RECIPE.layers,
                                         FAST_RECIPE.heads, FAST_RECIPE.batch, FAST_RECIPE.seq);
  EXPECT_NE(row->help.text.find(values), std::string_view::npos) << row->help.text;
}

// "1.5h" gives 1.5 × 3600 = 5400; "168h" is exactly a week and passes, while "169h" is past it;
// "0.5s" is under a second; "1e3s" and "nanm" fail the digits-and-one-dot rule before any float
// parsing.
TEST(ParseDuration, UnitsAndBounds) {
  const struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"90s", 90.0}, {"5m", 300.0}, {"1h", 3600.0}, {"1.5h", 5400.0}, {"45", 45.0}, {"168h", 604800.0},
      {"0s", std::nullopt}, {"0.5s", std::nullopt}, {"169h", std::nullopt}, {"5 m", std::nullopt},
      {"-5m", std::nullopt}, {"5d", std::nullopt}, {"m", std::nullopt}, {"", std::nullopt},
      {"1e3s", std::nullopt}, {"1..5m", std::nullopt}, {"nanm", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
}

// A Validation is given as step, total, validation loss, perplexity, training loss, rate and the
// best flag, as the step counter [   10/300] in the narrow-screen test shows.
TEST(ValidationLine, SpellsNonFiniteValuesAndMarksTheBest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Validation v;
    std::string want;  // the line after its step counter
  } cases[] = {
      {{7, 25, 1.23456f, 3.4368f, 1.5f, 0.06f, false}, " val 1.2346  ppl    3.44  train 1.5000  lr 0.06000"},
      {{3, 100, nan, nan, 1.0f, 0.0f, false}, " val NaN  ppl     NaN  train 1.0000  lr 0.00000"},
      {{3, 100, 2.0f, 7.389f, std::numeric_limits<float>::infinity(), 0.001f, false},
       " val 2.0000  ppl    7.39  train inf  lr 0.00100"},
  };
  // Only the tail after the step counter is compared, and none of these lines may carry the best
  // marker.
  for (const auto& c : cases) {
    const std::string line = validation_line(c.v);
    EXPECT_TRUE(line.ends_with(c.want)) << line;
    EXPECT_EQ(line.find("最优"), std::string::npos);
  }
  Validation best{10, 10, 1.0f, 2.718f, 1.0f, 0.006f, true};
  EXPECT_NE(validation_line(best).find("lr 0.00600  "), std::string::npos);
  EXPECT_TRUE(validation_line(best).find("← 最优") != std::string::npos);
}

TEST(ValidationLine, NarrowScreensDropThePerplexityFirst) {
  const Validation best{10, 300, 1.0f, 2.718f, 1.5f, 0.006f, true};
  const std::string full = "  [   10/300] val 1.0000  ppl    2.72  train 1.5000  lr 0.00600  ← 最优";
  const struct {
    size_t budget;
    std::string want;
  } cases[] = {
      {119, full},
      {71, full},  // 71 columns wide
      {70, "  [   10/300] val 1.0000  train 1.5000  lr 0.00600  ← 最优"},
      {58, "  [   10/300] val 1.0000  train 1.5000  lr 0.00600  ← 最优"},
      {57, "  [   10/300] val 1.0000  train 1.5000  ← 最优"},
      // Narrower than the shortest form: that form (the terminal wraps it).
      {30, "  [   10/300] val 1.0000  ← 最优"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_line_within(best, c.budget), c.want) << c.budget;
}

}  // namespace
}  // namespace q
