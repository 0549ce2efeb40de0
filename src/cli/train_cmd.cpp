#include "cli/train_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "core/text.h"
#include "data/dataset.h"
#include "ui/screen.h"

namespace q {

namespace {

// --recipe fast: its settings for every option the command line leaves out.
Result<void> apply_recipe(TrainArgs& t, CommandArgs args) {
  const std::optional<std::string> recipe = option_value(args, "--recipe");
  if (!recipe) return {};
  if (*recipe != "fast") return err(fmt::format("--recipe 只有 fast，收到 '{}'", *recipe));
  const auto given = [&](std::string_view flag) { return option_value(args, flag).has_value(); };
  t.fast_recipe = true;
  if (!given("--optim")) t.optim = FAST_RECIPE.optim;
  if (!given("--lr")) t.lr = FAST_RECIPE.lr;
  if (!given("--d-model")) t.d_model = FAST_RECIPE.d_model;
  if (!given("--layers")) t.layers = FAST_RECIPE.layers;
  if (!given("--heads")) t.heads = FAST_RECIPE.heads;
  if (!given("--batch")) t.batch = FAST_RECIPE.batch;
  if (!given("--seq")) t.seq = FAST_RECIPE.seq;
  t.recipe_sizes_model = !given("--d-model") && !given("--layers");
  return {};
}

}  // namespace

std::optional<double> parse_duration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double unit = 1.0;
  switch (text.back()) {
    case 's': text.remove_suffix(1); break;
    case 'm': unit = 60.0; text.remove_suffix(1); break;
    case 'h': unit = 3600.0; text.remove_suffix(1); break;
    default: break;
  }
  // Digits with at most one decimal point, nothing else.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos ||
      std::count(text.begin(), text.end(), '.') > 1 || text == ".")
    return std::nullopt;
  const std::optional<float> n = parse_f32(text);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  const double seconds = static_cast<double>(*n) * unit;
  // Up to a week; a budget under a second leaves nothing to plan.
  if (seconds < 1.0 || seconds > 7.0 * 86400.0) return std::nullopt;
  return seconds;
}

Result<TrainArgs> parse_train_args(CommandArgs args) {
  if (auto r = screen_option_values(*find_command("train"), args); !r) return err(r.error());
  TrainArgs t;
  if (auto data = option_value(args, "--data")) {
    t.data = *data;
  } else {
    auto first = default_dataset();
    if (!first) return err(first.error());
    t.data = *first;
  }
  t.seq = option_usize_or(args, "--seq", t.seq);
  if (t.seq < 2) return err(fmt::format("--seq 至少为 2（下一个 token 预测需要两个位置），收到 {}", t.seq));
  t.model = option_value(args, "--model");
  t.genome = option_value(args, "--genome");
  t.out = option_value(args, "--out");
  if (auto lr = option_value(args, "--lr")) {
    t.lr = parse_f32(*lr);
    // A NaN or infinite rate turns every weight into NaN on the first step and
    // the run would save a checkpoint that cannot be loaded back.
    if (t.lr && !std::isfinite(*t.lr)) return err(fmt::format("--lr 必须是有限的数，收到 '{}'", *lr));
    // A negative rate climbs the loss instead of descending it.
    if (t.lr && *t.lr < 0.0f) return err(fmt::format("--lr 不能为负数，收到 '{}'", *lr));
  }
  t.steps = option_usize_or(args, "--steps", t.steps);
  if (t.steps == 0) return err("--steps 至少为 1，收到 0");
  t.batch = option_usize_or(args, "--batch", t.batch);
  if (t.batch == 0) return err("--batch 至少为 1，收到 0");
  t.d_model = option_usize_or(args, "--d-model", t.d_model);
  t.layers = option_usize_or(args, "--layers", t.layers);
  t.heads = option_usize_or(args, "--heads", t.heads);
  t.eval_every = std::max<uint64_t>(option_usize_or(args, "--eval-every", t.eval_every), 1);
  t.save_every = option_usize_or(args, "--save-every", t.save_every);
  t.patience = option_usize_or(args, "--patience", t.patience);
  t.min_delta = option_f32_or(args, "--min-delta", t.min_delta);
  t.epochs = option_usize_or(args, "--epochs", t.epochs);
  t.samples = option_usize_or(args, "--samples", t.samples);
  t.keep = option_usize_or(args, "--keep", t.keep);
  t.use_gpu = !has_switch(args, "--cpu") && !has_switch(args, "--no-gpu");
  t.gpu_only = has_switch(args, "--gpu-only");
  t.keep_spaces = has_switch(args, "--keep-spaces");
  t.log = option_value(args, "--log");
  t.sample_every = option_usize_or(args, "--sample-every", 0);
  if (auto optim = option_value(args, "--optim")) {
    if (*optim == "sgd") t.optim = OptimizerKind::Sgd;
    else if (*optim == "adamw") t.optim = OptimizerKind::AdamW;
    else return err(fmt::format("--optim 只能是 sgd 或 adamw，收到 '{}'", *optim));
  }
  if (auto budget = option_value(args, "--time")) {
    t.time_budget = parse_duration(*budget);
    if (!t.time_budget) return err(fmt::format("--time 需要时长，例如 90s、5m、1h，收到 '{}'", *budget));
  }
  t.eval_windows = option_usize_or(args, "--eval-windows", 0);
  if (auto seed = option_value(args, "--seed")) {
    t.seed = parse_u64(*seed);
    if (!t.seed) return err(fmt::format("--seed 需要整数，收到 '{}'", *seed));
  }
  if (auto r = apply_recipe(t, args); !r) return err(r.error());
  return t;
}

int train_command(CommandArgs args) {
  if (!screen_option_values_or_report("train", args)) return 1;
  auto parsed = parse_train_args(args);
  if (!parsed) {
    print_error_line(parsed.error());
    return 1;
  }
  if (auto r = run_training(*parsed); !r) {
    print_err(fmt::format("train: {}\n", r.error()));
    return 1;
  }
  return 0;
}

}  // namespace q
