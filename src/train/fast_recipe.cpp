/*
 * Fills the training options the user did not give from the fast recipe, and picks the largest
 * model size whose budget reaches a tokens-per-parameter target.
 */
#include <cmath>

#include "train/train.h"

namespace q {

void apply_fast_recipe(TrainArgs& t, const std::function<bool(std::string_view)>& given) {
  t.fast_recipe = true;
  if (!given("--optim")) t.optim = FAST_RECIPE.optim;
  if (!given("--lr")) t.lr = FAST_RECIPE.lr;
  if (!given("--d-model")) t.d_model = FAST_RECIPE.d_model;
  if (!given("--layers")) t.layers = FAST_RECIPE.layers;
  if (!given("--heads")) t.heads = FAST_RECIPE.heads;
  if (!given("--batch")) t.batch = FAST_RECIPE.batch;
  if (!given("--seq")) t.seq = FAST_RECIPE.seq;
  // The budget may size the model only when neither the width nor the depth was given.
  t.recipe_sizes_model = !given("--d-model") && !given("--layers");
}

size_t recipe_size_for_budget(std::span<const RecipeSizeCost> costs, double train_seconds, double first_step,
                              uint64_t tokens_per_step) {
  if (costs.empty() || costs[0].step_flops == 0 || !(first_step > 0) || !(train_seconds > 0)) return 0;
  size_t chosen = 0;
  for (size_t i = 1; i < costs.size(); ++i) {
    if (costs[i].step_flops == 0) continue;
    // Scales the first size's measured step time by the ratio of operations: twice the operations
    // at 0.01 s costs 0.02 s, so 10 s buys 500 steps of tokens_per_step each.
    const double step = first_step * static_cast<double>(costs[i].step_flops) / static_cast<double>(costs[0].step_flops);
    const double tokens = std::floor(train_seconds / step) * static_cast<double>(tokens_per_step);
    if (tokens >= RECIPE_TOKENS_PER_PARAM * static_cast<double>(costs[i].values)) chosen = i;
  }
  return chosen;
}

}  // namespace q
