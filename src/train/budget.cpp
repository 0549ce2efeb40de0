/*
 * Turns measured step and validation times into a step count, a validation period and a subset
 * size that fit a time budget, and measures those times on a backend. plan_for_budget is pure
 * arithmetic over BudgetTimes; measure_budget_times fills BudgetTimes by running
 * zero-learning-rate steps, restoring any optimiser moments, then timing one full validation.
 */
#include "train/budget.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/clock.h"

namespace q {

BudgetPlan plan_for_budget(double seconds, const BudgetTimes& t, uint64_t eval_windows) {
  BudgetPlan p;
  const double full = std::max(t.full_eval, 0.0);
  const double per_window = t.val_windows > 0 ? full / static_cast<double>(t.val_windows) : 0.0;
  // Two full validations come off the top first: with 100 s and 0.25 s each, 99.5 s remain for
  // steps and periodic validation.
  const double loop = std::max(seconds - 2.0 * full, 0.0);
  const double share = BUDGET_VALIDATION_SHARE * loop;
  if (eval_windows > 0) {
    p.eval_windows = eval_windows >= t.val_windows ? 0 : eval_windows;
  } else if (full * static_cast<double>(BUDGET_VALIDATIONS) > share && per_window > 0) {
    const auto fit = static_cast<uint64_t>(share / static_cast<double>(BUDGET_VALIDATIONS) / per_window);
    p.eval_windows = std::max(fit, BUDGET_MIN_WINDOWS);
    if (p.eval_windows >= t.val_windows) p.eval_windows = 0;
  }
  const uint64_t windows = p.eval_windows > 0 ? p.eval_windows : t.val_windows;
  const double eval = per_window * static_cast<double>(windows);
  // As many validations as the share pays for (at least one, at the end).
  uint64_t evals = eval > 0 ? static_cast<uint64_t>(share / eval) : BUDGET_VALIDATIONS;
  evals = std::clamp<uint64_t>(evals, 1, 4 * BUDGET_VALIDATIONS);
  const double steps_time = std::max(loop - static_cast<double>(evals) * eval, 0.0);
  const double step = t.step > 0 ? t.step : 1.0;
  // At least one step runs even when the final checks take the whole budget.
  p.total = std::max<uint64_t>(static_cast<uint64_t>(steps_time / step), 1);
  // Ceiling division, so the validations span the total: 1468 steps over 31 validations gives one
  // every 48 steps.
  p.eval_every = std::max<uint64_t>((p.total + evals - 1) / evals, 1);
  return p;
}

BudgetTimes measure_budget_times(StepBackend& backend, const Corpus& corpus, uint64_t batch) {
  BudgetTimes t;
  t.val_windows = corpus.val.size();
  const std::optional<AdamMoments> saved =
      backend.moments() ? std::optional<AdamMoments>(*backend.moments()) : std::nullopt;
  // The first step sizes the buffers; the timed ones run until about a second
  // has passed (at least three, at most fifty).
  size_t cursor = 0;
  // Kept at least one so that the cursor arithmetic never takes a modulo of zero.
  const size_t n_train = std::max<size_t>(corpus.train.size(), 1);
  auto one = [&] {
    const std::vector<Window> b = make_batch(corpus.train, cursor, batch);
    (void)backend.step(b, 0.0f);
    cursor = (cursor + batch % n_train) % n_train;
  };
  one();
  const MonoTime start = monotonic_now();
  uint64_t n = 0;
  while (n < 3 || (n < 50 && seconds_since(start) < 1.0)) {
    one();
    ++n;
  }
  t.step = seconds_since(start) / static_cast<double>(n);
  if (saved) backend.set_moments(*saved);
  const MonoTime eval_start = monotonic_now();
  (void)backend.evaluate(corpus.val);
  t.full_eval = seconds_since(eval_start);
  return t;
}

}  // namespace q
