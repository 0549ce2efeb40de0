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
                   "--gpu-only",
                   "--resume", "--log", "--mpi", "--mpi-timeout"},
       .switches = {"--no-gpu", "--cpu", "--gpu-only", "--mpi"},
       .text_options = {"--data", "--out",
                        "--resume", "--log"},
       .integer_options = {"--pop", "--gens", "--elite", "--d-model", "--steps", "--seq", "--seed", "--seed-layers",
                           "--seed-heads", "--pool-train", "--pool-val"},
       .decimal_options = {"--lr", "--lambda", "--mpi-timeout"},
       .word_options = {"--data"},
       .handler = evolve_command},
      {.words = {"train"},
       .usage = "quorridge train",
       .summary = "训练 / 继续训练 / 用进化架构训练",
       .options = {"--data", "--model", "--genome", "--out", "--seq", "--steps", "--batch", "--d-model", "--layers",
                   "--heads", "--lr", "--eval-every", "--save-every", "--patience", "--min-delta", "--epochs",
                   "--samples", "--keep", "--seed", "--no-gpu", "--cpu", "--gpu-only",
                   "--keep-spaces", "--log", "--sample-every", "--optim", "--time", "--eval-windows", "--recipe"},
       .switches = {"--no-gpu", "--cpu", "--gpu-only", "--keep-spaces"},
       .text_options = {"--data", "--model", "--genome", "--out", "--log", "--optim", "--time", "--recipe"},
       .integer_options = {"--seq", "--steps", "--batch", "--d-model", "--layers", "--heads", "--eval-every",
                           "--save-every", "--patience", "--epochs", "--samples", "--keep", "--seed",
                           "--sample-every", "--eval-windows"},
       .decimal_options = {"--lr", "--min-delta"},
       .word_options = {"--data", "--model", "--genome"},
       .handler = train_command},
      {.words = {"chat"},
       .usage = "quorridge chat",
       .summary = "交互对话（多轮记忆 + 流式输出）",
       .options = {"--model", "--temp", "--top-k", "--tokens", "--ctx",
                   "--top-p", "--seed", "--repeat-penalty"},
       .text_options = {"--model"},
       .integer_options = {"--top-k", "--tokens", "--ctx", "--seed"},
       .decimal_options = {"--temp", "--top-p", "--repeat-penalty"},
       .word_options = {"--model"},
       .handler = chat_command},
      {.words = {"sample"},
       .usage = "quorridge sample",
       .summary = "从检查点一次性生成",
       .options = {"--model", "--prompt", "--tokens", "--temp", "--top-k",
                   "--top-p", "--seed", "--repeat-penalty", "--ctx"},
       .text_options = {"--model", "--prompt"},
       .integer_options = {"--tokens", "--top-k", "--seed", "--ctx"},
       .decimal_options = {"--temp", "--top-p", "--repeat-penalty"},
       .word_options = {"--prompt", "--model"},
       .handler = sample_command},
      {.words = {"models", "list", "模型"},
       .usage = "quorridge models",
       .summary = "列出已保存的模型（最新的在最上面）",
       .options = {"--dir", "--score"},
       .switches = {"--score"},
       .text_options = {"--dir"},
       .word_options = {"--dir"},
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
       .word_options = {"--model", "--genome"},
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
      {.words = {"plot"},
       .options = {"--svg"},
       .text_options = {"--svg"},
       .positional = 1,
       .handler = plot_command},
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

std::optional<std::string> stray_word_error(const Command& command, CommandArgs args) {
  // A command that takes words of its own checks them itself.
  if (command.positional > 0) return std::nullopt;
  const std::optional<std::string> word = stray_word(args, command.switches);
  if (!word) return std::nullopt;
  std::string message = fmt::format("{}: 不接受位置参数 '{}'", command.words.front(), *word);
  const std::vector<std::string_view>& hints = command.word_options;
  if (hints.empty()) return message + "；quorridge --help 可查看全部参数";
  // The suggestion is meant to be pasted back: a word with spaces or quotes
  // is shown as one shell word.
  const bool quote = word->find_first_of(" \t'\"\\$`") != std::string::npos;
  std::string shown = *word;
  if (quote) {
    shown = "'";
    for (char c : *word) shown += c == '\'' ? std::string("'\\''") : std::string(1, c);
    shown += "'";
  }
  message += "；请用 ";
  for (std::size_t i = 0; i < hints.size(); ++i) {
    if (i > 0) message += i + 1 == hints.size() ? " 或 " : "、";
    message += fmt::format("{} {}", hints[i], shown);
  }
  return message;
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
