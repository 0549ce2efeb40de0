#pragma once
// The step loop of a training run and its finish: schedule, hot keys,
// validation with best-weights tracking, early stop, snapshots, the final
// checkpoint, the summary, pruning and the suggested next commands.
#include <string>

#include "data/corpus.h"
#include "genome/genome.h"
#include "train/backend.h"
#include "train/plan.h"
#include "train/train.h"
#include "ui/input.h"

namespace q {

struct LoopSetup {
  const TrainArgs& args;
  const RunPlan& plan;
  const Corpus& corpus;
  const Genome& genome;   // the architecture saved with every checkpoint
  StepBackend& backend;
  HotkeyInput& keys;
  std::string out;        // the run's output checkpoint
  bool out_given;         // --out named it (no pruning then)
  std::string tag;        // architecture tag of generated file names
};

Result<void> run_loop(const LoopSetup& s);

// Fixed-point text of a float with the given decimals, right-aligned in width;
// non-finite values read "NaN", "inf", "-inf".
std::string fixed(float v, int decimals, int width = 0);

}  // namespace q
