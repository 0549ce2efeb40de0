#include "train/budget.h"
#include "train/train.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace q {
namespace {

TEST(Budget, PlansStepsValidationsAndTheSubsetFromMeasuredTimes) {
  struct Row {
    const char* name;
    double seconds;
    BudgetTimes times;
    uint64_t eval_windows;
    BudgetPlan want;
  };
  // Times in powers of two, so that the arithmetic is exact where it matters.
  const Row rows[] = {
      // Every window fits 31 validations in 8% of 99.5 s.
      {"all windows", 100, {0.0625, 0.25, 128}, 0, {1468, 48, 0}},
      // 30 validations over all 1024 windows would take 120 s: 64 windows then.
      {"subset chosen", 100, {0.0625, 4.0, 1024}, 0, {1356, 47, 64}},
      // A subset given by the option is kept; it pays for fewer validations.
      {"subset given", 100, {0.0625, 4.0, 1024}, 256, {1360, 195, 256}},
      {"subset as large as the set", 100, {0.0625, 0.25, 128}, 500, {1468, 48, 0}},
      // A budget smaller than the final check still runs one step.
      {"no time left", 5, {0.0625, 4.0, 1024}, 0, {1, 1, 64}},
  };
  for (const Row& r : rows) {
    const BudgetPlan p = plan_for_budget(r.seconds, r.times, r.eval_windows);
    EXPECT_EQ(p.total, r.want.total) << r.name;
    EXPECT_EQ(p.eval_every, r.want.eval_every) << r.name;
    EXPECT_EQ(p.eval_windows, r.want.eval_windows) << r.name;
  }
}

TEST(Budget, FixedTimesAreThreeSecondCountsOrNothing) {
  const std::optional<FixedBudget> f = parse_fixed_budget("0.025,1.5,2");
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->step, 0.025f);
  EXPECT_DOUBLE_EQ(f->full_eval, 1.5);
  EXPECT_DOUBLE_EQ(f->setup, 2.0);
  for (const char* bad : {"", "0.025", "0.025,1.5", "0.025,1.5,2,3", "0,1,1", "-1,1,1", "0.1,-1,1", "0.1,1,inf",
                          "0.1,1,nan", "0.1,,1", "0.1;1;1", "0.1,1,1 "})
    EXPECT_FALSE(parse_fixed_budget(bad)) << bad;
}

// The largest size whose planned characters reach the per-parameter target,
// each size's step costing the first one's in proportion to its operations.
TEST(Budget, TheRecipeGrowsToTheLargestSizeItsBudgetFeeds) {
  const std::vector<RecipeSizeCost> costs{{100, 1000}, {200, 3000}, {400, 9000}};
  const struct {
    double seconds, first_step;
    size_t want;
  } cases[] = {
      {1, 0.01, 0},    // size 1: 50 steps, 25,600 characters < 20 x 3,000
      {10, 0.01, 1},   // size 1: 500 steps, 256,000; size 2: 250 steps, 128,000 < 180,000
      {100, 0.01, 2},  // size 2: 2,500 steps, 1,280,000
      {100, 0.0, 0},   // no measured step: the first size
      {0, 0.01, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recipe_size_for_budget(costs, c.seconds, c.first_step, 512), c.want) << c.seconds << " " << c.first_step;
  // A size the run cannot build (no operations) is passed over, not chosen.
  const std::vector<RecipeSizeCost> gap{{100, 1000}, {0, 0}, {400, 9000}};
  EXPECT_EQ(recipe_size_for_budget(gap, 100, 0.01, 512), 2u);
  EXPECT_EQ(recipe_size_for_budget(std::vector<RecipeSizeCost>{{100, 1000}, {0, 0}}, 100, 0.01, 512), 0u);
}

}  // namespace
}  // namespace q
