#include "cli/train_cmd.h"

#include <fmt/format.h>

#include <cmath>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "core/text.h"
#include "data/dataset.h"
#include "ui/screen.h"

namespace q {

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
  t.seq = option_usize_or(args, "--seq", 32);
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
  if (auto seed = option_value(args, "--seed")) {
    t.seed = parse_u64(*seed);
    if (!t.seed) return err(fmt::format("--seed 需要整数，收到 '{}'", *seed));
  }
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
