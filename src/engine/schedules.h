#pragma once
// The learning-rate schedules: the rate of every step of a training run and
// of the short training that scores an individual. The rate is a 32-bit float
// from here to the update.
#include <cstdint>

namespace q {

// The training run's schedule: a linear warm-up from 0 over `warmup` steps,
// then a cosine decay from `peak` to `floor` over the remaining steps of
// `total`.
struct WarmupCosine {
  uint64_t total = 1;   // T: steps of the run
  uint64_t warmup = 1;  // U: warm-up steps
  float peak = 0.06f;   // P
  float floor = 0.006f; // F
};

// Rate of step index i (0-based), all in 32-bit floats.
float lr_at(const WarmupCosine& schedule, uint64_t i);

// The scoring's schedule: step i of n trains at (1 - 0.5 i / n) * lr, in
// 32-bit floats, so the last step runs at a little over half the rate.
float individual_lr(uint64_t i, uint64_t steps, float lr);

}  // namespace q
