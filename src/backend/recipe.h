#pragma once
// The fast recipe: the training settings measured to lower the validation loss
// fastest at these model sizes. `train --recipe fast` fills every option the
// command line leaves out from it, and the budgeted search trains its
// candidates with it, so a searched architecture is scored the way it will be
// trained.
//
// Windows of 64 characters hold most of a poem or a sentence whole: a window
// starts with no context, and its first characters are guessed blind, so a
// longer window is scored on fewer such starts and the model learns from the
// whole line pattern. Batches of 8 keep a step's characters (8 x 64) as
// before, and with them the number of updates a budget pays for.
#include <cstdint>

#include "engine/model.h"  // OptimizerKind

namespace q {

struct FastRecipe {
  OptimizerKind optim = OptimizerKind::AdamW;
  float lr = 0.003f;
  uint64_t d_model = 64;
  uint64_t layers = 2;
  uint64_t heads = 4;
  uint64_t batch = 8;
  uint64_t seq = 64;
};
inline constexpr FastRecipe FAST_RECIPE{};

}  // namespace q
