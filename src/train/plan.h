#pragma once
// The numbers of a training run that follow from the options and the corpus:
// step counts, the coverage, and the warm-up and cosine learning-rate schedule
// (engine/schedules, shared with the scoring of evolve) they set.
#include <cstdint>

#include "engine/schedules.h"
#include "train/train.h"

namespace q {

// The schedule's total is T, its warm-up U = max(T / 10, 1), its floor F = 0.1 P.
struct RunPlan : WarmupCosine {
  uint64_t batch = 1;        // b: windows per step (the option 0 is used as 1)
  uint64_t epoch_steps = 1;  // E: steps for one pass over the training windows
  uint64_t eval_every = 1;   // validation interval (the option 0 is stored as 1)
};

inline constexpr float DEFAULT_PEAK_LR = 0.06f;
inline constexpr float CONTINUE_PEAK_LR = 0.02f;
// AdamW's steps are about lr in size whatever the gradient's scale.
inline constexpr float ADAMW_PEAK_LR = 0.003f;
inline constexpr float ADAMW_CONTINUE_PEAK_LR = 0.001f;

RunPlan make_plan(const TrainArgs& args, uint64_t train_windows, bool continuing);

}  // namespace q
