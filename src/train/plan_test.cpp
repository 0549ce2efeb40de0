/*
 * Pins make_plan's arithmetic on defaults, epochs, continuation, zero options and overflow-sized
 * options. It also checks the warm-up and cosine shape that lr_at produces from a plan.
 */
#include "train/plan.h"

#include <gtest/gtest.h>

#include <limits>

namespace q {
namespace {

TEST(RunPlan, StepsEpochsWarmupAndPeak) {
  TrainArgs a;
  // Defaults (300 steps, batch 16): ⌈9/16⌉ = 1 epoch step, and warm-up is 300/10 = 30.
  RunPlan p = make_plan(a, 9, false);  // toy corpus at --seq 16
  EXPECT_EQ(p.total, 300u);
  EXPECT_EQ(p.warmup, 30u);
  EXPECT_EQ(p.epoch_steps, 1u);
  EXPECT_FLOAT_EQ(p.peak, 0.06f);
  EXPECT_EQ(p.floor, 0.1f * 0.06f);

  a.epochs = 2;
  a.steps = 5;  // ignored with epochs
  // ⌈1000/16⌉ = 63 steps an epoch, × 2 epochs = 126 steps, and 126/10 = 12 warm-up steps.
  p = make_plan(a, 1000, false);
  EXPECT_EQ(p.epoch_steps, 63u);
  EXPECT_EQ(p.total, 126u);
  EXPECT_EQ(p.warmup, 12u);

  TrainArgs c;
  p = make_plan(c, 10, true);
  EXPECT_EQ(p.peak, 0.02f);
  EXPECT_EQ(p.floor, 0.1f * 0.02f);
  c.lr = 0.5f;
  EXPECT_EQ(make_plan(c, 10, true).peak, 0.5f);

  TrainArgs z;
  z.batch = 0;
  z.steps = 0;
  z.eval_every = 0;
  p = make_plan(z, 0, false);
  EXPECT_EQ(p.batch, 1u);
  EXPECT_EQ(p.epoch_steps, 1u);
  EXPECT_EQ(p.total, 1u);
  EXPECT_EQ(p.warmup, 1u);
  EXPECT_EQ(p.eval_every, 1u);

  TrainArgs huge;
  // 63 × the maximum saturates to the maximum instead of wrapping to a small total.
  huge.epochs = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(make_plan(huge, 1000, false).total, std::numeric_limits<uint64_t>::max());
  huge.epochs = 0;
  huge.batch = std::numeric_limits<uint64_t>::max();
  // max/max = 1 with no remainder, so the ceiling stays 1 without overflowing.
  EXPECT_EQ(make_plan(huge, std::numeric_limits<uint64_t>::max(), false).epoch_steps, 1u);
}

TEST(RunPlan, WarmupThenCosineToTheFloor) {
  TrainArgs a;
  RunPlan p = make_plan(a, 9, false);
  // The expectations describe a linear ramp from 0 over the 30 warm-up steps, so index 15 gives
  // half of 0.06.
  EXPECT_EQ(lr_at(p, 0), 0.0f);             // step 1
  EXPECT_EQ(lr_at(p, 15), 0.03f);           // half-way through warm-up
  EXPECT_EQ(lr_at(p, 30), p.peak);          // step 31: the peak
  float last = lr_at(p, 299);               // step 300
  EXPECT_GT(last, p.floor);
  EXPECT_LT(last - p.floor, 1e-5f);
  for (uint64_t i = 31; i < 300; ++i) EXPECT_LE(lr_at(p, i), lr_at(p, i - 1)) << i;

  // A total of 1 gives 1/10 = 0, which is raised to 1, so the only step has rate 0.
  RunPlan one = make_plan([] { TrainArgs t; t.steps = 1; return t; }(), 9, false);
  EXPECT_EQ(one.warmup, 1u);
  EXPECT_EQ(lr_at(one, 0), 0.0f);  // a one-step run never moves the weights
}

}  // namespace
}  // namespace q
