#include "cli/menu.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cli/commands.h"
#include "cli/evolve_command.h"
#include "cli/handlers.h"
#include "ui/size_text.h"
#include "core/version.h"
#include "core/error.h"
#include "core/text.h"
#include "core/char_class.h"
#include "evolve/evolve.h"
#include "cli/probed_device.h"
#include "platform/fs.h"
#include "store/model_store.h"
#include "cli/train_cmd.h"
#include "ui/input.h"
#include "ui/screen.h"

namespace q {

namespace {

// The checkpoint chat and sample fall back to when the models folder holds none.
constexpr std::string_view kFallbackModel = "model_trained.json";

void flush_out() { std::fflush(stdout); }

// Prints the prompt, reads one line (the empty text at end of input) and trims it.
std::string ask(std::string_view prompt) {
  print_out(prompt);
  flush_out();
  const std::string line = read_line();
  return std::string(trim_white_space(line));
}

// Runs a command through the command table, so that the menu reaches exactly
// the handlers the command line reaches. Its status is not the menu's concern.
void run_command_word(std::string_view word, CommandArgs args) {
  const Command* command = find_command(word);
  if (command == nullptr) fatal(fmt::format("menu entry names no command: {}", word));
  (void)command->handler(args);
  std::fflush(stdout);
  std::fflush(stderr);
}

// The dataset for an entry that needs one; none (after saying so) when there is none.
std::optional<std::string> dataset_for_run() {
  std::string name = pick_dataset();
  if (name.empty()) {
    print_out(yellow("!") + " 没有数据集可用，先往 data/ 里放语料\n");
    return std::nullopt;
  }
  return name;
}

void evolve_entry() {
  const std::optional<std::string> name = dataset_for_run();
  if (!name) return;
  // Every setting the menu does not ask for keeps the command's default.
  EvolveArgs args;
  args.data = *name;
  args.pop = prompt_count(fmt::format("种群大小 [{}]", args.pop), args.pop);
  args.gens = prompt_count(fmt::format("进化代数 [{}]", args.gens), args.gens);
  args.steps = prompt_count(fmt::format("每个体训练步数 [{}]", args.steps), args.steps);
  args.d_model = prompt_usize(fmt::format("d_model [{}]", args.d_model), args.d_model);
  // Intended: the menu's search offers windows of 32 by default, where the
  // evolve command's default (EvolveArgs::seq) is 16.
  constexpr uint64_t kMenuSeq = 32;
  args.seq = prompt_usize(fmt::format("序列长度 [{}]", kMenuSeq), kMenuSeq);
  args.use_gpu = ask_use_gpu();
  args.elite = menu_elite(args.pop);
  // The run checks the values itself and reports its own outcome.
  (void)evolve_screen(args);
  std::fflush(stdout);
  std::fflush(stderr);
}

void train_entry() {
  const std::optional<std::string> name = dataset_for_run();
  if (!name) return;
  // Every setting the menu does not ask for keeps the command's default.
  TrainArgs args;
  args.data = *name;
  args.model = prompt_optional_path("从检查点继续训练？输入路径（回车=从头训练）", "models/model_trained.json");
  if (!args.model) {
    args.genome = prompt_optional_path("用 genome JSON 的架构？输入路径（回车=新建种子架构）", "models/genome_best.json");
  }
  // The step count may be given as a time instead ("10m"): the run then takes
  // the fast recipe and plans its steps for that time.
  print_out(dim("  （训练步数也可以填时长，如 10m：按 --recipe fast 的设置训练这么久）") + "\n");
  const uint64_t default_steps = args.steps;
  const std::string steps_answer = ask(fmt::format("训练步数（--epochs 为 0 时生效）[{}] > ", default_steps));
  const std::optional<double> budget =
      !steps_answer.empty() && std::string_view("smh").find(steps_answer.back()) != std::string_view::npos
          ? parse_duration(steps_answer)
          : std::nullopt;
  if (!budget && usize_answer(steps_answer, default_steps) == 0)
    print_out(fmt::format("  (至少为 1，按默认 {} 处理)\n", default_steps));
  args.steps = budget ? default_steps : count_answer(steps_answer, default_steps);
  // A time takes the fast recipe, whose values the questions below then offer.
  if (budget) {
    args.time_budget = budget;
    apply_fast_recipe(args, [](std::string_view) { return false; });
  }
  args.epochs = prompt_usize(fmt::format("跑几遍整个训练池（0=按上面的步数）[{}]", args.epochs), args.epochs);
  args.seq = prompt_usize(fmt::format("序列长度 [{}]", args.seq), args.seq);
  args.layers = prompt_usize(fmt::format("层数（新建架构时生效）[{}]", args.layers), args.layers);
  args.heads = prompt_usize(fmt::format("头数（新建架构时生效）[{}]", args.heads), args.heads);
  args.batch = prompt_count(fmt::format("批大小 [{}]", args.batch), args.batch);
  args.eval_every =
      std::max<uint64_t>(prompt_usize(fmt::format("每多少步评估一次 [{}]", args.eval_every), args.eval_every), 1);
  args.patience = prompt_usize(fmt::format("早停耐心（0=关闭）[{}]", args.patience), args.patience);
  args.use_gpu = ask_use_gpu();
  const Result<void> r = run_training(args);
  std::fflush(stdout);
  if (!r) print_err(fmt::format("train: {}\n", terminal_text(r.error())));
  std::fflush(stderr);
}

// Values are attached with "=" so that a prompt or path beginning with "--"
// stays a value instead of being read as the next option.
void sample_entry() {
  const std::string fallback = newest_model_or(kFallbackModel);
  const std::string path = prompt_text(fmt::format("检查点文件 [{}]", fallback), fallback);
  const std::string text = prompt_text("提示文本（可空）", "");
  const uint64_t tokens = prompt_usize("生成长度 [40]", 40);
  const std::vector<std::string> args = {"--model=" + path, "--prompt=" + text, fmt::format("--tokens={}", tokens)};
  run_command_word("sample", args);
}

void chat_entry() {
  const std::string fallback = newest_model_or(kFallbackModel);
  const std::string path = prompt_optional_path("交互对话使用的检查点", fallback).value_or(fallback);
  const std::vector<std::string> args = {"--model=" + path};
  run_command_word("chat", args);
}

void run_entry(const MenuEntry& entry) {
  if (entry.key == "1") return evolve_entry();
  if (entry.key == "2") return train_entry();
  if (entry.key == "8") return sample_entry();
  if (entry.key == "9") return chat_entry();
  run_command_word(entry.word, {});
}

void start_block() {
  banner_box(fmt::format("Quorridge v{}", kVersion), "递归自我进化的 Transform 架构 · 训练 / 进化 / 对话");
  // The probe's line goes to standard error; keep it after the banner.
  flush_out();
  const std::optional<DeviceInfo>& device = probed_device();
  const std::string value = device ? green("GPU") + " · " + device->name : yellow("CPU（无可用 CUDA 设备）");
  print_out(kv_line("设备", value) + "\n");
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  print_out(kv_line("目录", ec ? std::string() : cwd.string()) + "\n");
}

void draw_menu() {
  section_heading("主菜单");
  for (const MenuEntry& e : MENU_ENTRIES) {
    const size_t width = display_width(e.label);
    const std::string pad(width < 22 ? 22 - width : 0, ' ');
    print_out(fmt::format("   {}  {}{}  {}\n", cyan(fmt::format("[{}]", e.key)), e.label, pad, dim(e.word)));
  }
  print_out("\n  " + dim("输入编号回车，或直接回车重绘 ›") + " ");
  flush_out();
}

}  // namespace

const MenuEntry* menu_entry_for(std::string_view answer) {
  // Aliases of the quit and thanks entries; every other command word is only
  // shown for orientation.
  if (answer == "q" || answer == "quit" || answer == "exit") answer = "0";
  if (answer == "thanks") answer = "t";
  for (const MenuEntry& e : MENU_ENTRIES)
    if (e.key == answer) return &e;
  return nullptr;
}

void run_menu() {
  start_block();
  for (;;) {
    draw_menu();
    // Read directly rather than through read_line so that the end of input is seen.
    const std::optional<std::string> line = read_line_or_eof();
    if (!line) {
      print_out(dim("（输入结束，退出）") + "\n");
      break;
    }
    const std::string_view answer = trim_white_space(*line);
    if (!answer.empty()) {
      const MenuEntry* entry = menu_entry_for(answer);
      if (entry == nullptr) {
        print_out(yellow("!") + " 无效选项\n");
      } else if (entry->key == "0") {
        print_out("bye\n");
        break;
      } else {
        run_entry(*entry);
      }
    }
    print_out("\n");
  }
  flush_out();
}

int menu_command(CommandArgs) {
  run_menu();
  return 0;
}

// ---- prompts ----

uint64_t usize_answer(std::string_view answer, uint64_t fallback) { return parse_u64(answer).value_or(fallback); }

uint64_t prompt_usize(std::string_view label, uint64_t fallback) {
  return usize_answer(ask(fmt::format("{} > ", label)), fallback);
}

uint64_t count_answer(std::string_view answer, uint64_t fallback) {
  const uint64_t n = usize_answer(answer, fallback);
  return n == 0 ? fallback : n;
}

uint64_t prompt_count(std::string_view label, uint64_t fallback) {
  const std::string answer = ask(fmt::format("{} > ", label));
  if (usize_answer(answer, fallback) == 0) print_out(fmt::format("  (至少为 1，按默认 {} 处理)\n", fallback));
  return count_answer(answer, fallback);
}

std::string prompt_text(std::string_view label, std::string_view fallback) {
  std::string answer = ask(fmt::format("{} > ", label));
  return answer.empty() ? std::string(fallback) : answer;
}

std::optional<std::string> prompt_optional_path(std::string_view label, std::string_view hint) {
  std::string answer = ask(fmt::format("{}\n  [{}] > ", label, hint));
  if (answer.empty()) return std::nullopt;
  if (file_stat(answer)) return answer;
  print_out(fmt::format("  (找不到 {}，按未指定处理)\n", answer));
  return std::nullopt;
}

bool gpu_answer(std::string_view answer) {
  std::string lower(answer);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(lower == "n" || lower == "no" || lower == "0");
}

bool ask_use_gpu() { return gpu_answer(ask("使用 GPU? [Y/n] > ")); }

// ---- dataset picker ----

std::string dataset_pick_line(size_t index, const DatasetInfo& info) {
  // Padded to 32 characters (not columns); longer names stay whole.
  std::string name = terminal_text(info.name);
  const size_t chars = utf8_decode(name).size();
  if (chars < 32) name.append(32 - chars, ' ');
  return fmt::format("  [{}] {} {}\n", index, name, dim(info.kind + " · " + size_text(info.total_bytes)));
}

std::string dataset_answer(std::span<const DatasetInfo> list, std::string_view answer) {
  if (answer.empty()) return list.front().name;
  if (const std::optional<uint64_t> n = parse_u64(answer); n && *n < list.size()) return list[*n].name;
  // Anything else, a number out of range included, is a name for the run to resolve.
  return std::string(answer);
}

std::string pick_dataset() {
  section_heading("可用数据集");
  const std::vector<DatasetInfo> list = discover_datasets();
  if (list.empty()) {
    print_out("  data/ 下还没有语料——放进 data/<名字>/ 即可被自动发现。\n");
    return ask("输入 data/ 下的目录名 > ");
  }
  for (size_t i = 0; i < list.size(); ++i) print_out(dataset_pick_line(i, list[i]));
  return dataset_answer(list, ask(fmt::format("选择序号或名称 [默认 0 = {}] > ", list.front().name)));
}

uint64_t menu_elite(uint64_t population) {
  if (population < 2) return 0;
  return std::min(std::max<uint64_t>(population / 3, 1), population - 1);
}

}  // namespace q
