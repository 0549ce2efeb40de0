#pragma once
// The fast recipe: the training settings measured to lower the validation loss
// fastest at these model sizes. `train --recipe fast` fills every option the
// command line leaves out from it, and the budgeted search trains its
// candidates with it, so a searched architecture is scored the way it will be
// trained.
#include <cstdint>

#include "engine/model.h"  // OptimizerKind

namespace q {

struct FastRecipe {
  OptimizerKind optim = OptimizerKind::AdamW;
  float lr = 0.003f;
  uint64_t d_model = 64;
  uint64_t layers = 2;
  uint64_t heads = 4;
  uint64_t batch = 16;
  uint64_t seq = 32;
};
inline constexpr FastRecipe FAST_RECIPE{};

}  // namespace q
