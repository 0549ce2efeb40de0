/*
 * Computes the two learning-rate schedules: a linear warm-up followed by a cosine decay for a
 * training run, and a linear taper for scoring.
 */
#include "engine/schedules.h"

#include <cmath>

namespace q {

float lr_at(const WarmupCosine& schedule, uint64_t i) {
  const float P = schedule.peak, F = schedule.floor;
  if (i < schedule.warmup) return P * static_cast<float>(i) / static_cast<float>(schedule.warmup);
  // D falls back to 1 when total <= warmup, so the division never sees zero. Example: U=10, T=110
  // gives D=100, and i=60 gives angle pi/2 and rate (P+F)/2.
  const uint64_t D = schedule.total > schedule.warmup ? schedule.total - schedule.warmup : 1;
  const float pi = 3.1415927f;
  const float angle = pi * static_cast<float>(i - schedule.warmup) / static_cast<float>(D);
  return F + (P - F) * 0.5f * (1.0f + std::cos(angle));
}

float individual_lr(uint64_t i, uint64_t steps, float lr) {
  return (1.0f - 0.5f * static_cast<float>(i) / static_cast<float>(steps)) * lr;
}

}  // namespace q
