#pragma once
// The train run: one model (a fresh seed architecture, a genome file's
// architecture, or a checkpoint to continue) trained on one corpus.
#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "backend/recipe.h"  // FAST_RECIPE: the settings of --recipe fast
#include "core/error.h"
#include "engine/model.h"  // DEFAULT_INIT_SEED: the seed when --seed is absent

namespace q {

// The settings of one training run, filled by the command line or the menu.
struct TrainArgs {
  std::string data;                    // dataset name; "toy" is the synthetic corpus; empty when
                                       // continuing: the checkpoint's own corpus
  std::optional<std::string> model;    // checkpoint to continue
  std::optional<std::string> genome;   // genome file whose architecture is trained from scratch
  std::optional<std::string> out;      // output checkpoint; default: a generated name under models/
  std::optional<float> lr;             // peak learning rate; default 0.06 fresh, 0.02 continuing
  uint64_t steps = 300;                // ignored when epochs > 0
  uint64_t batch = 16;                 // 0 trains with batches of one window
  uint64_t d_model = 32;               // seed architecture only
  uint64_t seq = 32;                   // window length, at least 2
  uint64_t layers = 2;                 // seed architecture only
  uint64_t heads = 4;                  // seed architecture only
  uint64_t eval_every = 10;            // 0 is stored as 1
  uint64_t save_every = 0;             // 0: no periodic snapshots
  uint64_t patience = 0;               // 0: no early stop
  float min_delta = 1e-4f;             // smallest validation-loss drop that counts as improvement
  uint64_t epochs = 0;                 // 0: use steps
  uint64_t samples = 0;                // corpus cap (0: derived from the memory budget)
  uint64_t keep = 1;                   // checkpoints kept per dataset and architecture
  std::optional<uint64_t> seed;        // initialisation seed
  bool use_gpu = true;                 // false with --cpu / --no-gpu
  bool gpu_only = false;               // --gpu-only: no fallback to the CPU
  bool keep_spaces = false;            // --keep-spaces: U+0020 stays in the samples as a character
  std::optional<std::string> log;      // --log: the metrics record (JSON Lines) to append to
  uint64_t sample_every = 0;           // --sample-every: a greedy sample at every N-th validation (0: none)
  OptimizerKind optim = OptimizerKind::Sgd;  // --optim sgd|adamw
  std::optional<double> time_budget;   // --time: seconds the run may take; steps are planned for it
  uint64_t eval_windows = 0;           // --eval-windows: periodic validations use this many windows (0: all)
  bool fast_recipe = false;            // --recipe fast: the settings measured to learn fastest
  bool recipe_sizes_model = false;     // the recipe chose d_model and layers: a time budget may grow them
};

// Takes the fast recipe's settings for every option that `given` (called with
// a flag such as "--lr") does not report as set by the user.
void apply_fast_recipe(TrainArgs& t, const std::function<bool(std::string_view)>& given);

// What one size of the recipe costs: the operations of a training step and
// the parameter values.
struct RecipeSizeCost {
  uint64_t step_flops = 0;
  uint64_t values = 0;
};
// The index into RECIPE_SIZES a budgeted run trains: the largest size whose
// training characters, in the seconds the plan gives the steps of the first
// size (whose measured step takes first_step seconds; the others' steps are
// taken to cost in proportion to their operations), reach
// RECIPE_TOKENS_PER_PARAM per parameter; 0 when none does. costs holds one
// entry per size; an entry with no operations (a size the run cannot use) is
// passed over.
size_t recipe_size_for_budget(std::span<const RecipeSizeCost> costs, double train_seconds, double first_step,
                              uint64_t tokens_per_step);

// Checks that heads divides d_model; the message names the option (for example "--heads").
Result<void> check_heads(uint64_t d_model, uint64_t heads, std::string_view option);

}  // namespace q
