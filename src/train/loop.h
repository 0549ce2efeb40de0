#pragma once
// The step loop of a training run: schedule, batches, validation with
// best-weights tracking and early stop. What happens around it (hot keys,
// files, the screen) is the observer's: the loop reports each event and asks
// between steps whether to save or stop.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "backend/step_backend.h"
#include "data/corpus.h"
#include "engine/model.h"
#include "train/plan.h"
#include "train/train.h"

namespace q {

enum class LoopRequest { None, Save, Stop };

// One validation: after step n of total, loss v (ppl e^v, NaN when v is not
// finite), the step's training loss and learning rate.
struct Validation {
  uint64_t n = 0, total = 0;
  float val = 0, ppl = 0, loss = 0, lr = 0;
  bool improved = false;
  double seconds = 0;  // time the evaluation took
};

class LoopObserver {
 public:
  virtual ~LoopObserver() = default;
  // Asked before step n runs: Save writes the current weights and the step
  // runs; Stop writes them and ends the loop.
  virtual LoopRequest poll(uint64_t n) = 0;
  // The current weights for a Save or Stop before step n; best is the best
  // validation loss so far when finite.
  virtual void save_requested(uint64_t n, const Model& weights, std::optional<float> best, bool stopping) = 0;
  virtual void stepped(uint64_t n, float loss, float lr) = 0;
  // Step n's loss was not finite; the loop ends.
  virtual void non_finite(uint64_t n, float loss) = 0;
  virtual void validated(const Validation& v) = 0;
  // patience validations in a row did not improve; the loop ends.
  virtual void early_stop(uint64_t patience) = 0;
  // A periodic snapshot of the current weights is due after step n.
  virtual void snapshot_due(uint64_t n, const Model& weights) = 0;
  // Asked after step n ran: true validates its weights and ends the loop (a
  // time budget that ran out; not an interruption).
  virtual bool out_of_time(uint64_t) { return false; }
  // Asked after each validation at step n of total: a new total for the rest
  // of the run (at least n; the schedule's decay stretches or shrinks to it),
  // or none to keep it.
  virtual std::optional<uint64_t> replan(uint64_t, uint64_t) { return std::nullopt; }
  // The periodic validations used a subset of the windows: the best weights
  // and the last ones were checked over all of them (last_val is NaN when they
  // are the best ones), and the better of the two was kept.
  virtual void confirmed(float, float, bool) {}
};

struct LoopResult {
  float best;                        // +inf when no validation was finite
  uint64_t best_step = 0;
  std::optional<Model> best_weights; // the weights at best_step
  std::optional<AdamMoments> best_moments;  // the optimiser's moments at best_step (AdamW)
  bool interrupted = false;          // ended by Stop
  uint64_t total = 0;                // the run's total steps, as last planned
};

// eval_windows are the windows of the periodic validations (all validation
// windows when empty); when they are fewer, the result's best is the loss over
// every validation window.
LoopResult run_loop(const TrainArgs& args, const RunPlan& plan, const Corpus& corpus, StepBackend& backend,
                    LoopObserver& observer, std::span<const Window> eval_windows = {});

}  // namespace q
