#include "train/budget.h"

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

}  // namespace
}  // namespace q
