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
}

}  // namespace q
