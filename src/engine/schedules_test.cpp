/*
 * Checks the scoring schedule at its first step and last step, and that step 2 of 4 gives exactly
 * three quarters of the rate.
 */
#include "engine/schedules.h"

#include <gtest/gtest.h>

namespace q {
namespace {

TEST(Schedules, ScoringRateDecaysToHalf) {
  EXPECT_EQ(individual_lr(0, 4, 0.08f), 0.08f);
  EXPECT_EQ(individual_lr(3, 4, 0.08f), (1.0f - 0.5f * 3.0f / 4.0f) * 0.08f);
  EXPECT_EQ(individual_lr(2, 4, 0.08f), 0.06f);
}

}  // namespace
}  // namespace q
