/*
 * Runs training steps on a StepBackend, validates periodically, keeps a copy of the best weights
 * and moments, and reports each event to a LoopObserver whose answers can save, stop, end on time
 * or move the total. When the periodic validations used a subset, a final pass over every
 * validation window compares the best and the last weights and keeps the better.
 */
#include "train/loop.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/clock.h"

namespace q {

namespace {

std::optional<float> finite_or_none(float v) {
  if (std::isfinite(v)) return v;
  return std::nullopt;
}

// Checks the best weights and the last ones over every validation window and
// keeps the better: periodic validations on a subset choose the best, the
// full set confirms it.
void confirm_on_all(LoopResult& r, const Corpus& corpus, StepBackend& backend, LoopObserver& observer, uint64_t last) {
  // With no kept weights, or with weights kept at the last step, the backend already holds the
  // best, so only one full pass runs.
  const bool best_is_last = !r.best_weights || r.best_step == last;
  const float last_val = backend.evaluate(corpus.val);
  float best_val = last_val;
  if (!best_is_last) {
    Workspace ws;
    best_val = evaluate(*r.best_weights, corpus.val, ws);
  }
  // The last weights win only when finite and strictly lower; the negated compare also lets them
  // replace a best whose full loss came out NaN.
  const bool take_last = !best_is_last && std::isfinite(last_val) && !(last_val >= best_val);
  if (take_last) {
    r.best_weights = backend.weights();
    r.best_moments.reset();
    if (const AdamMoments* m = backend.moments()) r.best_moments = *m;
    r.best_step = last;
    r.best = last_val;
  } else {
    r.best = best_val;
  }
  observer.confirmed(best_val, best_is_last ? std::numeric_limits<float>::quiet_NaN() : last_val, take_last);
}

}  // namespace

LoopResult run_loop(const TrainArgs& args, const RunPlan& run_plan, const Corpus& corpus, StepBackend& backend,
                    LoopObserver& observer, std::span<const Window> eval_windows) {
  // A local copy, because replan may change the total that the schedule decays to.
  RunPlan plan = run_plan;
  uint64_t T = plan.total;
  const size_t n_train = corpus.train.size();
  const std::span<const Window> eval_set = eval_windows.empty() ? std::span<const Window>(corpus.val) : eval_windows;

  LoopResult r;
  r.best = std::numeric_limits<float>::infinity();
  size_t cursor = 0;
  uint64_t bad = 0;
  uint64_t last = 0;  // the last step that ran

  for (uint64_t i = 0; i < T; ++i) {
    const uint64_t n = i + 1;
    const LoopRequest request = observer.poll(n);
    if (request != LoopRequest::None) {
      const bool stopping = request == LoopRequest::Stop;
      // The best loss is handed over only when finite, so a request before any finite validation
      // passes none.
      observer.save_requested(n, backend.weights(), finite_or_none(r.best), stopping);
      if (stopping) {
        r.interrupted = true;
        break;
      }
    }

    const std::vector<Window> batch = make_batch(corpus.train, cursor, plan.batch);
    const float lr = lr_at(plan, i);
    const float loss = backend.step(batch, lr);
    last = n;
    observer.stepped(n, loss, lr);

    // Ends before validating, so the kept best stays from an earlier validation, or there is none.
    if (!std::isfinite(loss)) {
      observer.non_finite(n, loss);
      break;
    }

    // A run out of time validates its last weights before it ends.
    const bool time_up = observer.out_of_time(n);
    if (n % plan.eval_every == 0 || n == T || time_up) {
      const MonoTime eval_start = monotonic_now();
      Validation v{n, T, backend.evaluate(eval_set), 0.0f, loss, lr, false};
      v.seconds = seconds_since(eval_start);
      v.ppl = std::isfinite(v.val) ? std::exp(v.val) : std::numeric_limits<float>::quiet_NaN();
      // A NaN validation never improves and so counts toward patience; a finite one must undercut
      // the best by more than min_delta.
      v.improved = std::isfinite(v.val) && v.val < r.best - args.min_delta;
      if (v.improved) {
        r.best = v.val;
        r.best_step = n;
        bad = 0;
        r.best_weights = backend.weights();
        if (const AdamMoments* m = backend.moments()) r.best_moments = *m;
      } else {
        ++bad;
      }
      observer.validated(v);
      if (args.patience > 0 && bad >= args.patience) {
        observer.early_stop(args.patience);
        break;
      }
      if (const std::optional<uint64_t> again = observer.replan(n, T); again && *again != T) {
        T = std::max(*again, n);
        // The total never drops below the steps already run, and the plan's total never below its
        // warmup.
        plan.total = std::max(T, plan.warmup);
      }
    }

    if (args.save_every > 0 && n % args.save_every == 0) observer.snapshot_due(n, backend.weights());

    // The cursor wraps modulo the number of training windows, so the batches cycle through them.
    cursor = (cursor + plan.batch % n_train) % n_train;
    if (time_up) break;
  }
  r.total = T;
  // Skipped when no validation was finite, since best is then still infinite.
  if (eval_set.size() < corpus.val.size() && std::isfinite(r.best)) confirm_on_all(r, corpus, backend, observer, last);
  return r;
}

}  // namespace q
