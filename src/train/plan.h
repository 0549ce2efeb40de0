#pragma once
// The numbers of a training run that follow from the options and the corpus:
// step counts, the warm-up and cosine learning-rate schedule, the coverage.
#include <cstdint>

#include "train/train.h"

namespace q {

struct RunPlan {
  uint64_t batch = 1;        // b: windows per step (the option 0 is used as 1)
  uint64_t epoch_steps = 1;  // E: steps for one pass over the training windows
  uint64_t total = 1;        // T: steps of the run
  uint64_t warmup = 1;       // U: warm-up steps
  uint64_t eval_every = 1;   // validation interval (the option 0 is stored as 1)
  float peak = 0.06f;        // P
  float floor = 0.006f;      // F = 0.1 * P
};

inline constexpr float DEFAULT_PEAK_LR = 0.06f;
inline constexpr float CONTINUE_PEAK_LR = 0.02f;
// AdamW's steps are about lr in size whatever the gradient's scale.
inline constexpr float ADAMW_PEAK_LR = 0.003f;
inline constexpr float ADAMW_CONTINUE_PEAK_LR = 0.001f;

RunPlan make_plan(const TrainArgs& args, uint64_t train_windows, bool continuing);

// Learning rate of step index i (0-based): linear warm-up from 0, then a cosine
// decay from the peak to the floor, all in 32-bit floats.
float lr_at(const RunPlan& plan, uint64_t i);

}  // namespace q
