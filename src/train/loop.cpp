#include "train/loop.h"

#include <cmath>
#include <limits>

#include "platform/clock.h"

namespace q {

namespace {

std::optional<float> finite_or_none(float v) {
  if (std::isfinite(v)) return v;
  return std::nullopt;
}

}  // namespace

LoopResult run_loop(const TrainArgs& args, const RunPlan& plan, const Corpus& corpus, StepBackend& backend,
                    LoopObserver& observer) {
  const uint64_t T = plan.total;
  const size_t n_train = corpus.train.size();

  LoopResult r;
  r.best = std::numeric_limits<float>::infinity();
  size_t cursor = 0;
  uint64_t bad = 0;

  for (uint64_t i = 0; i < T; ++i) {
    const uint64_t n = i + 1;
    const LoopRequest request = observer.poll(n);
    if (request != LoopRequest::None) {
      const bool stopping = request == LoopRequest::Stop;
      observer.save_requested(n, backend.weights(), finite_or_none(r.best), stopping);
      if (stopping) {
        r.interrupted = true;
        break;
      }
    }

    const std::vector<Window> batch = make_batch(corpus.train, cursor, plan.batch);
    const float lr = lr_at(plan, i);
    const float loss = backend.step(batch, lr);
    observer.stepped(n, loss, lr);

    if (!std::isfinite(loss)) {
      observer.non_finite(n, loss);
      break;
    }

    if (n % plan.eval_every == 0 || n == T) {
      const MonoTime eval_start = monotonic_now();
      Validation v{n, T, backend.evaluate(corpus.val), 0.0f, loss, lr, false};
      v.seconds = seconds_since(eval_start);
      v.ppl = std::isfinite(v.val) ? std::exp(v.val) : std::numeric_limits<float>::quiet_NaN();
      v.improved = std::isfinite(v.val) && v.val < r.best - args.min_delta;
      if (v.improved) {
        r.best = v.val;
        r.best_step = n;
        bad = 0;
        r.best_weights = backend.weights();
      } else {
        ++bad;
      }
      observer.validated(v);
      if (args.patience > 0 && bad >= args.patience) {
        observer.early_stop(args.patience);
        break;
      }
    }

    if (args.save_every > 0 && n % args.save_every == 0) observer.snapshot_due(n, backend.weights());

    cursor = (cursor + plan.batch % n_train) % n_train;
  }
  return r;
}

}  // namespace q
