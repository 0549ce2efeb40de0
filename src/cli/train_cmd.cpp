#include "cli/train_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "core/text.h"
#include "data/dataset.h"
#include "genome/genome_recipe.h"
#include "store/genome_file.h"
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
  return {};
}

// train --genome FILE: the recipe the file carries (the search's settings for
// its architecture) for every option the command line leaves out. A file that
// cannot be read is reported when the run loads its architecture.
Result<void> apply_genome_recipe(TrainArgs& t, CommandArgs args) {
  if (!t.genome || option_value(args, "--model")) return {};
  auto text = read_genome_text(*t.genome);
  if (!text) return {};
  auto recipe = recipe_from_genome_json(*text);
  if (!recipe) return err(fmt::format("parse {}: {}", *t.genome, recipe.error()));
  if (!*recipe) return {};
  const GenomeRecipe& r = **recipe;
  const auto given = [&](std::string_view flag) { return option_value(args, flag).has_value(); };
  if (!given("--optim")) t.optim = r.optim == "adamw" ? OptimizerKind::AdamW : OptimizerKind::Sgd;
  if (!given("--lr")) t.lr = r.lr;
  if (!given("--batch")) t.batch = r.batch;
  if (!given("--seq")) t.seq = r.seq;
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
  const Command& train = *find_command("train");
  if (auto r = screen_option_values(train, args); !r) return err(r.error());
  TrainArgs t;
  read_settings(train, args, t);
  // Checked in this order: the first problem is the one reported. Without
  // --data, a continued checkpoint's own corpus is chosen when the run has
  // loaded it (data stays empty); a fresh run takes the first dataset.
  if (!option_value(args, "--data") && !option_value(args, "--model")) {
    auto first = default_dataset();
    if (!first) return err(first.error());
    t.data = *first;
  }
  if (auto r = check_seq_option(t.seq); !r) return err(r.error());
  if (t.lr)
    if (auto r = check_rate_option(*t.lr, option_value(args, "--lr").value_or("")); !r) return err(r.error());
  if (t.steps == 0) return err("--steps 至少为 1，收到 0");
  if (t.batch == 0) return err("--batch 至少为 1，收到 0");
  t.eval_every = std::max<uint64_t>(t.eval_every, 1);
  if (auto optim = option_value(args, "--optim")) {
    if (*optim == "sgd") t.optim = OptimizerKind::Sgd;
    else if (*optim == "adamw") t.optim = OptimizerKind::AdamW;
    else return err(fmt::format("--optim 只能是 sgd 或 adamw，收到 '{}'", *optim));
  }
  if (auto budget = option_value(args, "--time")) {
    t.time_budget = parse_duration(*budget);
    if (!t.time_budget) return err(fmt::format("--time 需要时长，例如 90s、5m、1h，收到 '{}'", *budget));
  }
  if (auto r = apply_recipe(t, args); !r) return err(r.error());
  if (auto r = apply_genome_recipe(t, args); !r) return err(r.error());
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
    print_err(fmt::format("train: {}\n", terminal_text(r.error())));
    return 1;
  }
  return 0;
}

}  // namespace q
