#include "cli/commands.h"

#include <fmt/format.h>

#include "cli/handlers.h"
#include "core/error.h"
#include "ui/screen.h"

namespace q {

namespace {

const std::vector<Command>& table() {
  static const std::vector<Command> kCommands = {
      {.words = {"menu", "ui"},
       .usage = "quorridge",
       .summary = "进入交互菜单",
       .handler = menu_command},
      {.words = {"evolve"},
       .usage = "quorridge evolve",
       .summary = "架构进化（不训练权重，改结构）",
       .options = {"--pop", "--gens", "--elite", "--d-model", "--steps", "--lr", "--seq", "--seed", "--lambda", "--data",
                   "--seed-layers", "--seed-heads", "--pool-train", "--pool-val", "--out", "--no-gpu", "--cpu",
                   "--gpu-only"},
       .switches = {"--no-gpu", "--cpu", "--gpu-only"},
       .text_options = {"--data", "--out"},
       .integer_options = {"--pop", "--gens", "--elite", "--d-model", "--steps", "--seq", "--seed", "--seed-layers",
                           "--seed-heads", "--pool-train", "--pool-val"},
       .decimal_options = {"--lr", "--lambda"},
       .handler = evolve_command},
      {.words = {"train"},
       .usage = "quorridge train",
       .summary = "训练 / 继续训练 / 用进化架构训练",
       .options = {"--data", "--model", "--genome", "--out", "--seq", "--steps", "--batch", "--d-model", "--layers",
                   "--heads", "--lr", "--eval-every", "--save-every", "--patience", "--min-delta", "--epochs",
                   "--samples", "--keep", "--seed", "--no-gpu", "--cpu", "--gpu-only"},
       .switches = {"--no-gpu", "--cpu", "--gpu-only"},
       .text_options = {"--data", "--model", "--genome", "--out"},
       .integer_options = {"--seq", "--steps", "--batch", "--d-model", "--layers", "--heads", "--eval-every",
                           "--save-every", "--patience", "--epochs", "--samples", "--keep", "--seed"},
       .decimal_options = {"--lr", "--min-delta"},
       .handler = train_command},
      {.words = {"chat"},
       .usage = "quorridge chat",
       .summary = "交互对话（多轮记忆 + 流式输出）",
       .options = {"--model", "--temp", "--top-k", "--tokens", "--ctx"},
       .text_options = {"--model"},
       .integer_options = {"--top-k", "--tokens", "--ctx"},
       .decimal_options = {"--temp"},
       .handler = chat_command},
      {.words = {"sample"},
       .usage = "quorridge sample",
       .summary = "从检查点一次性生成",
       .options = {"--model", "--prompt", "--tokens", "--temp", "--top-k"},
       .text_options = {"--model", "--prompt"},
       .integer_options = {"--tokens", "--top-k"},
       .decimal_options = {"--temp"},
       .handler = sample_command},
      {.words = {"models", "list", "模型"},
       .usage = "quorridge models",
       .summary = "列出已保存的模型（最新的在最上面）",
       .options = {"--dir", "--score"},
       .switches = {"--score"},
       .text_options = {"--dir"},
       .handler = models_command},
      {.words = {"datasets", "data"},
       .usage = "quorridge datasets",
       .summary = "列出 data/ 下的数据集",
       .handler = datasets_command},
      {.words = {"inspect"},
       .usage = "quorridge inspect",
       .summary = "查看基因组 / 检查点内容",
       .options = {"--genome", "--model"},
       .text_options = {"--genome", "--model"},
       .handler = inspect_command},
      {.words = {"gpu"},
       .usage = "quorridge gpu",
       .summary = "显示 CUDA 设备",
       .options = {"--selftest"},
       .switches = {"--selftest"},
       .handler = gpu_command},
      {.words = {"demo"},
       .usage = "quorridge demo",
       .summary = "内置快速演示",
       .handler = demo_command},
      {.words = {"thanks", "赞赏", "gratuity"},
       .usage = "quorridge thanks",
       .summary = "显示赞赏二维码；--open 用系统看图器打开原图",
       .options = {"--open"},
       .switches = {"--open"},
       .handler = thanks_command},
      {.words = {"version", "--version", "-V"},
       .usage = "quorridge version",
       .summary = "显示版本",
       .handler = version_command},
      {.words = {"help", "-h", "--help"},
       .handler = help_command},
  };
  return kCommands;
}

}  // namespace

std::span<const Command> commands() { return table(); }

const Command* find_command(std::string_view word) {
  for (const Command& c : table())
    for (std::string_view w : c.words)
      if (w == word) return &c;
  return nullptr;
}

Result<void> screen_option_values(const Command& command, CommandArgs args) {
  if (auto r = check_option_values(args, command.text_options); !r) return r;
  return check_numeric_options(args, command.integer_options, command.decimal_options);
}

bool screen_option_values_or_report(std::string_view word, CommandArgs args) {
  const Command* command = find_command(word);
  if (command == nullptr) fatal(fmt::format("no command named {}", word));
  const Result<void> r = screen_option_values(*command, args);
  if (r) return true;
  print_err(fmt::format("{}: {}\n", word, r.error()));
  return false;
}

}  // namespace q
