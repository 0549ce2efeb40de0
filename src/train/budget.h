#pragma once
// Time budgets: the plan of a run that must end within a given time, made
// from step and evaluation times measured on this machine. Its periodic
// validations use the seeded subset of data/eval_subset.h.
#include <cstdint>
#include <vector>

#include "backend/step_backend.h"
#include "data/corpus.h"
#include "data/eval_subset.h"

namespace q {

// Times measured by trial steps before the run (seconds).
struct BudgetTimes {
  double step = 0;       // one training step
  double full_eval = 0;  // one validation over every validation window
  uint64_t val_windows = 0;
};

// The largest share of a budgeted run that periodic validation may take.
inline constexpr double BUDGET_VALIDATION_SHARE = 0.08;
// Validations a budgeted run aims for, and the smallest subset it shrinks to.
inline constexpr uint64_t BUDGET_VALIDATIONS = 30;
inline constexpr uint64_t BUDGET_MIN_WINDOWS = 64;

struct BudgetPlan {
  uint64_t total = 1;         // steps
  uint64_t eval_every = 1;    // steps between validations
  uint64_t eval_windows = 0;  // windows a periodic validation uses (0: all)
};

// Plans a run of seconds: a final check of the best weights over every
// validation window (twice: the best and the last weights) comes off the top;
// periodic validation takes at most BUDGET_VALIDATION_SHARE of the rest, over a
// subset small enough for BUDGET_VALIDATIONS of them unless eval_windows fixes
// the subset (0: chosen here); the steps fill what is left.
BudgetPlan plan_for_budget(double seconds, const BudgetTimes& times, uint64_t eval_windows);

// Times a few training steps of the backend (at learning rate 0, with its
// moments restored afterwards, so that the weights and the optimiser are as
// before) and one validation over every window.
BudgetTimes measure_budget_times(StepBackend& backend, const Corpus& corpus, uint64_t batch);

}  // namespace q
