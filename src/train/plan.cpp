/*
 * Derives a training run's step counts, warm-up and learning-rate peak and floor from the options
 * and the number of training windows. Every count is forced to be at least 1, so a zero option or
 * an empty corpus still yields a runnable plan.
 */
#include "train/plan.h"

#include <algorithm>
#include <limits>

#include "core/saturating.h"

namespace q {

RunPlan make_plan(const TrainArgs& args, uint64_t train_windows, bool continuing) {
  RunPlan p;
  p.batch = std::max<uint64_t>(args.batch, 1);
  // Ceiling division written without adding batch − 1, so a huge batch cannot overflow: 1000
  // windows at batch 16 give 62 + 1 = 63.
  p.epoch_steps = std::max<uint64_t>(train_windows / p.batch + (train_windows % p.batch != 0), 1);
  // Saturates instead of wrapping when epochs is huge. steps is used only when epochs is 0.
  p.total = args.epochs > 0 ? sat_mul(p.epoch_steps, args.epochs) : args.steps;
  p.total = std::max<uint64_t>(p.total, 1);
  p.warmup = std::max<uint64_t>(p.total / 10, 1);
  p.eval_every = std::max<uint64_t>(args.eval_every, 1);
  if (args.lr) p.peak = *args.lr;
  else if (args.optim == OptimizerKind::AdamW) p.peak = continuing ? ADAMW_CONTINUE_PEAK_LR : ADAMW_PEAK_LR;
  else p.peak = continuing ? CONTINUE_PEAK_LR : DEFAULT_PEAK_LR;
  p.floor = 0.1f * p.peak;
  return p;
}

}  // namespace q
