#include "cli/train_cmd.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "core/text.h"
#include "data/dataset.h"
#include "ui/screen.h"

namespace q {

Result<TrainArgs> parse_train_args(CommandArgs args) {
  const Command& train = *find_command("train");
  if (auto r = screen_option_values(train, args); !r) return err(r.error());
  TrainArgs t;
  read_settings(train, args, t);
  // Checked in this order: the first problem is the one reported.
  if (!option_value(args, "--data")) {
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
