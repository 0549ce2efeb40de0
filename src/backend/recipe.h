#pragma once
// The fast recipe: the training settings measured to lower the validation loss
// fastest at these model sizes. `train --recipe fast` fills every option the
// command line leaves out from it, and the budgeted search trains its
// candidates with it, so a searched architecture is scored the way it will be
// trained.
#include <array>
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

// The model sizes a budgeted run of the recipe grows through, smallest (the
// recipe's own) first. A longer budget or a faster machine trains on more
// characters, which a larger model turns into a lower loss; a model too large
// for its budget sees too few characters per parameter to learn them. The rule
// of thumb for the balance is about twenty training characters per parameter:
// a run takes the largest size whose planned characters reach that many per
// parameter, counting every parameter, so a corpus with a large alphabet (whose
// embedding and output layers already hold most of the model) stays smaller.
struct RecipeSize {
  uint64_t d_model = 0;
  uint64_t layers = 0;
};
inline constexpr std::array<RecipeSize, 5> RECIPE_SIZES{{{64, 2}, {96, 3}, {128, 4}, {192, 4}, {256, 6}}};
inline constexpr double RECIPE_TOKENS_PER_PARAM = 20.0;

}  // namespace q
