/*
 * Keeps the table of every command with its option rows, and the lookups and readers built on it.
 * The table is built once on first use, and each command's flags are then sorted into text,
 * integer, decimal and switch lists by row kind for screening. read_settings walks a command's
 * rows and writes each given value into the TrainArgs or EvolveArgs member the row names, while
 * setting_text renders such a member back as display text. stray_word_error and the screen
 * functions report words and values the command does not accept.
 */
#include "cli/commands.h"

#include <fmt/format.h>

#include <type_traits>

#include "cli/handlers.h"
#include "core/error.h"
#include "core/text.h"
#include "ui/screen.h"

namespace q {

namespace {

using K = OptionKind;
using T = Sets<TrainArgs>;
using E = Sets<EvolveArgs>;

// How to add an option to a command: add one row below (its flag with the
// dashes, its kind, `.sets` naming the member it fills, `.help` with its help
// line) and add that member, with its default as the member's initial value,
// to the command's settings struct (TrainArgs in train/train.h, EvolveArgs in
// evolve/evolve.h). Parsing, value screening, the menu's defaults, the
// journal (for EvolveArgs, through visit_settings beside the struct) and the
// help screen then follow: a row with a help line that is not in a help
// section's layout (help.cpp) is listed in the help screen's extension section
// ("扩展"), after the lines already there; begin its text with the commands it
// applies to, as those lines do ("（train）…"). A check beyond the kind (a least
// value, say) goes into the command's own check function, in the order its
// messages are reported. Rows are screened in their order here: within each
// kind, the first problem in row order is the one reported.
std::vector<Command> build_table() {
  // find_command scans these entries in order, so a word listed under two commands would always
  // resolve to the earlier one. A row with empty or absent sets, such as evolve's --out, --resume
  // or --budget, is still accepted and screened by kind, but its value is left to the handler. A
  // true second field in Sets is turns_off, so --cpu and --no-gpu both clear use_gpu.
  std::vector<Command> table = {
      {.words = {"menu", "ui"},
       .usage = "quorridge",
       .summary = "进入交互菜单",
       .handler = menu_command},
      {.words = {"evolve"},
       .usage = "quorridge evolve",
       .summary = "架构进化（不训练权重，改结构）",
       .rows = {{"--data", K::text, E{&EvolveArgs::data}},
                {"--pop", K::integer, E{&EvolveArgs::pop},
                 {"--pop --gens --elite", "种群大小 / 代数 / 精英数（pop 至少 1，gens 至少 1，elite 必须小于 pop）"}},
                {"--gens", K::integer, E{&EvolveArgs::gens}},
                {"--elite", K::integer, E{&EvolveArgs::elite}},
                {"--d-model", K::integer, E{&EvolveArgs::d_model}, {"--d-model N", "种子架构宽度（必须能被 --seed-heads 整除）"}},
                {"--steps", K::integer, E{&EvolveArgs::steps}, {"--steps N", "每个个体训练步数"}},
                {"--lr", K::decimal, E{&EvolveArgs::lr}},
                {"--seq", K::integer, E{&EvolveArgs::seq}},
                {"--seed", K::integer, E{&EvolveArgs::seed}, {"--seed N", "随机种子（决定初始化与采样）"}},
                {"--lambda", K::decimal, E{&EvolveArgs::lambda}, {"--lambda F", "复杂度惩罚系数（默认 {}）"}},
                {"--seed-layers", K::integer, E{&EvolveArgs::seed_layers},
                 {"--seed-layers/--seed-heads", "种子架构的层数与头数（默认 {} / {}）"}},
                {"--seed-heads", K::integer, E{&EvolveArgs::seed_heads}},
                {"--pool-train", K::integer, E{&EvolveArgs::pool_train},
                 {"--pool-train/--pool-val N", "适应度池 / 验证池的记录数（默认 {} / {}）；验证池越大，冠军排名越不像噪声"}},
                {"--pool-val", K::integer, E{&EvolveArgs::pool_val}},
                {"--out", K::text, {}, {"--out FILE", "冠军模型路径（默认按命名规范写入 models/）"}},
                {"--cpu", K::flag, E{&EvolveArgs::use_gpu, true}},
                {"--no-gpu", K::flag, E{&EvolveArgs::use_gpu, true}, {"--no-gpu / --gpu-only", "同上"}},
                {"--gpu-only", K::flag, E{&EvolveArgs::gpu_only}},
                {"--keep-spaces", K::flag, E{&EvolveArgs::keep_spaces}},
                {"--resume", K::text},
                {"--log", K::text},
                {"--mpi", K::flag},
                {"--mpi-timeout", K::decimal},
                // Read by the evolve command itself: a time or a number of the default architecture's steps.
                {"--budget", K::text, {},
                 {"--budget T", "（evolve）按算力预算搜索，如 10m 或 5000steps：候选像 train --recipe fast 那样训练、同等算力逐轮淘汰，"
                                "最后与默认架构在 3 个种子上对比并给出结论"}}},
       .word_options = {"--data"},
       .handler = evolve_command},
      {.words = {"train"},
       .usage = "quorridge train",
       .summary = "训练 / 继续训练 / 用进化架构训练",
       .rows = {{"--data", K::text, T{&TrainArgs::data},
                 {"--data NAME", "data/ 下的数据集（省略则用第一个；quorridge datasets 可查看）"}},
                {"--model", K::text, T{&TrainArgs::model}, {"--model FILE", "继续训练该检查点（沿用架构与词表）"}},
                {"--genome", K::text, T{&TrainArgs::genome}, {"--genome FILE", "用该 genome 的架构从头训练"}},
                {"--out", K::text, T{&TrainArgs::out},
                 {"--out FILE", "最优检查点路径（默认按下面的规范命名写入 models/）"}},
                {"--seq", K::integer, T{&TrainArgs::seq}, {"--seq N", "序列长度（默认 {}）"}},
                {"--steps", K::integer, T{&TrainArgs::steps}, {"--steps N", "优化步数（默认 {}；给了 --epochs 时忽略）"}},
                {"--batch", K::integer, T{&TrainArgs::batch},
                 {"--batch N", "每步样本数（默认 {}；实测 batch 4 的每样本成本是它的 3 倍）"}},
                {"--d-model", K::integer, T{&TrainArgs::d_model}, {"--d-model/--layers/--heads", "新建种子架构的形状"}},
                {"--layers", K::integer, T{&TrainArgs::layers}},
                {"--heads", K::integer, T{&TrainArgs::heads}},
                // The rate's default depends on the run (fresh or continued); train/ chooses it.
                {"--lr", K::decimal, T{&TrainArgs::lr}, {"--lr F", "学习率（默认 0.06；继续训练时 0.02）"}},
                {"--eval-every", K::integer, T{&TrainArgs::eval_every}, {"--eval-every N", "每 N 步验证（默认 {}）"}},
                {"--save-every", K::integer, T{&TrainArgs::save_every},
                 {"--save-every N", "周期性存档间隔（默认 {}=仅存最优）"}},
                {"--patience", K::integer, T{&TrainArgs::patience},
                 {"--patience N", "连续 N 次验证无改进则早停（0=关闭）"}},
                // Written as 1e-4 on the help screen, where the default's own text would read 0.0001.
                {"--min-delta", K::decimal, T{&TrainArgs::min_delta},
                 {"--min-delta F", "算作改进的最小验证损失下降（默认 1e-4）"}},
                {"--epochs", K::integer, T{&TrainArgs::epochs},
                 {"--epochs N", "跑 N 遍整个训练池（0=关闭，按 --steps 计）"}},
                {"--samples", K::integer, T{&TrainArgs::samples},
                 {"--samples N", "训练样本数上限；0（默认）= 用整个语料，超出内存预算时整文件均匀抽样"}},
                {"--keep", K::integer, T{&TrainArgs::keep}, {"--keep N", "每个数据集+架构保留的检查点数（默认 {}，0=全留）"}},
                {"--seed", K::integer, T{&TrainArgs::seed},
                 {"--seed N", "初始化种子（默认固定值：与步数/批大小/学习率无关，便于横向对比）"}},
                {"--no-gpu", K::flag, T{&TrainArgs::use_gpu, true}, {"--no-gpu / --gpu-only", "强制 CPU / 禁止回退，失败即报错"}},
                {"--cpu", K::flag, T{&TrainArgs::use_gpu, true}},
                {"--gpu-only", K::flag, T{&TrainArgs::gpu_only}},
                {"--keep-spaces", K::flag, T{&TrainArgs::keep_spaces}},
                {"--log", K::text, T{&TrainArgs::log}},
                {"--sample-every", K::integer, T{&TrainArgs::sample_every}},
                // Read by the train command itself: a choice, a time and a preset.
                {"--optim", K::text, {},
                 {"--optim NAME", "（train）优化器：sgd（默认）或 adamw（默认学习率 0.003；CPU 与 GPU 都可训练，动量存在检查点旁的 .moments 文件，续训时接上）"}},
                {"--time", K::text, {},
                 {"--time T", "（train）按时间训练，如 90s、5m、1h：先实测几步再规划步数、warmup、衰减与验证，到时停止并保存最优权重"}},
                {"--eval-windows", K::integer, T{&TrainArgs::eval_windows},
                 {"--eval-windows N", "（train）定期验证只用固定抽取的 N 个验证窗口（默认全部）；结束时用全部窗口确认最优权重"}},
                {"--recipe", K::text, {},
                 {"--recipe fast", "（train）实测学得最快的设置：--optim adamw --lr 0.003 --d-model 64 --layers 2 --heads 4 --batch 16 --seq 32；同时给出的选项优先；配合 --time 且未给 --d-model、--layers 时，模型随预算变大"}}},
       .word_options = {"--data", "--model", "--genome"},
       .handler = train_command},
      {.words = {"chat"},
       .usage = "quorridge chat",
       .summary = "交互对话（多轮记忆 + 流式输出）",
       .rows = {{"--model", K::text},
                {"--temp", K::decimal},
                {"--top-k", K::integer},
                {"--tokens", K::integer},
                {"--ctx", K::integer},
                {"--top-p", K::decimal},
                {"--seed", K::integer},
                {"--repeat-penalty", K::decimal}},
       .word_options = {"--model"},
       .handler = chat_command},
      {.words = {"sample"},
       .usage = "quorridge sample",
       .summary = "从检查点一次性生成",
       .rows = {{"--model", K::text},
                {"--prompt", K::text},
                {"--tokens", K::integer},
                {"--temp", K::decimal},
                {"--top-k", K::integer},
                {"--top-p", K::decimal},
                {"--seed", K::integer},
                {"--repeat-penalty", K::decimal},
                {"--ctx", K::integer}},
       .word_options = {"--prompt", "--model"},
       .handler = sample_command},
      {.words = {"serve"},
       .rows = {{"--model", K::text,
                 {},
                 {"serve", "（新命令）本地 HTTP 服务：补全与对话补全 API（含流式）、/v1/models、/health 和网页 /；"
                           "--model FILE 选模型（默认同 chat）"}},
                {"--port", K::integer, {}, {"--port N", "（serve）监听端口（默认 8080；0=由系统挑一个空闲端口）"}},
                {"--host", K::text, {}, {"--host ADDR", "（serve）监听地址（默认 127.0.0.1，只有本机能连）"}}},
       .word_options = {"--model", "--host"},
       .handler = serve_command},
      {.words = {"models", "list", "模型"},
       .usage = "quorridge models",
       .summary = "列出已保存的模型（最新的在最上面）",
       .rows = {{"--dir", K::text}, {"--score", K::flag}},
       .word_options = {"--dir"},
       .handler = models_command},
      {.words = {"datasets", "data"},
       .usage = "quorridge datasets",
       .summary = "列出 data/ 下的数据集",
       .handler = datasets_command},
      {.words = {"inspect"},
       .usage = "quorridge inspect",
       .summary = "查看基因组 / 检查点内容",
       .rows = {{"--genome", K::text}, {"--model", K::text}},
       .word_options = {"--model", "--genome"},
       .handler = inspect_command},
      {.words = {"gpu"},
       .usage = "quorridge gpu",
       .summary = "显示 CUDA 设备",
       .rows = {{"--selftest", K::flag}},
       .handler = gpu_command},
      {.words = {"demo"},
       .usage = "quorridge demo",
       .summary = "内置快速演示",
       .handler = demo_command},
      {.words = {"thanks", "赞赏", "gratuity"},
       .usage = "quorridge thanks",
       .summary = "显示赞赏二维码；--open 用系统看图器打开原图",
       .rows = {{"--open", K::flag}},
       .handler = thanks_command},
      {.words = {"plot"},
       .rows = {{"--svg", K::text}, {"--force", K::flag, {}, {"--force", "（plot --svg）替换已有的 SVG 文件（默认不覆盖已有文件）"}}},
       .positional = 1,
       .handler = plot_command},
      {.words = {"version", "--version", "-V"},
       .usage = "quorridge version",
       .summary = "显示版本",
       .handler = version_command},
      {.words = {"help", "-h", "--help"},
       .handler = help_command},
  };
  // Derives each command's kind lists from its rows, keeping row order, which is what makes the
  // first problem in row order the reported one within a kind. The switch list is what
  // stray_word_error hands to stray_word.
  for (Command& c : table) {
    for (const OptionRow& r : c.rows) {
      c.options.push_back(r.flag);
      switch (r.kind) {
        case K::text: c.text_options.push_back(r.flag); break;
        case K::integer: c.integer_options.push_back(r.flag); break;
        case K::decimal: c.decimal_options.push_back(r.flag); break;
        case K::flag: c.switches.push_back(r.flag); break;
      }
    }
  }
  return table;
}

const std::vector<Command>& table() {
  // Built on the first call and kept for the program's life, so the span from commands() and the
  // pointers from find_command and find_option stay valid.
  static const std::vector<Command> kCommands = build_table();
  return kCommands;
}

// Reads one option into the member it fills (see read_settings).
template <class Settings>
void read_row(const OptionRow& row, CommandArgs args, Settings& s) {
  // A row that fills no member, or a member of the other settings struct, holds another
  // alternative of the variant, so get_if gives null and the row is skipped.
  const auto* sets = std::get_if<Sets<Settings>>(&row.sets);
  if (sets == nullptr) return;
  const std::optional<std::string> given = option_value(args, row.flag);
  std::visit(
      [&]<class V>(V Settings::*member) {
        V& value = s.*member;
        // Checked before the value test because a switch carries no value. The member changes only
        // when the flag appears, and then to !turns_off; for example, --cpu (turns_off true) sets
        // use_gpu to false, and an absent switch leaves the initial value.
        if constexpr (std::is_same_v<V, bool>) {
          if (has_switch(args, row.flag)) value = !sets->turns_off;
        } else if (!given) {
          return;
        } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::optional<std::string>>) {
          value = *given;
        } else if constexpr (std::is_same_v<V, uint64_t>) {
          // When the text does not parse, value_or keeps the current value, so --steps abc would
          // leave steps at its default.
          value = parse_u64(*given).value_or(value);
        } else if constexpr (std::is_same_v<V, float>) {
          value = parse_f32(*given).value_or(value);
        } else if constexpr (std::is_same_v<V, std::optional<uint64_t>>) {
          // Optional members are overwritten instead: a given text that fails to parse leaves them
          // empty rather than at their previous value.
          value = parse_u64(*given);
        } else {
          // Any other member type fails to compile, so a member of a new type needs a branch here
          // and in row_text.
          static_assert(std::is_same_v<V, std::optional<float>>);
          value = parse_f32(*given);
        }
      },
      sets->member);
}

// Renders the member a row fills as display text. It gives nothing when the row fills no member of
// these settings or an optional member is empty.
template <class Settings>
std::optional<std::string> row_text(const OptionRow& row, const Settings& s) {
  const auto* sets = std::get_if<Sets<Settings>>(&row.sets);
  if (sets == nullptr) return std::nullopt;
  return std::visit(
      [&]<class V>(V Settings::*member) -> std::optional<std::string> {
        const V& value = s.*member;
        // Shows 开 when the flag is in effect rather than when the member is true; for --cpu
        // (turns_off true), use_gpu false reads 开.
        if constexpr (std::is_same_v<V, bool>) return std::string(value != sets->turns_off ? "开" : "关");
        else if constexpr (std::is_same_v<V, std::string>) return value;
        else if constexpr (std::is_same_v<V, uint64_t>) return std::to_string(value);
        else if constexpr (std::is_same_v<V, float>) return f32_display(value);
        else if constexpr (std::is_same_v<V, std::optional<std::string>>) return value;
        else if constexpr (std::is_same_v<V, std::optional<uint64_t>>) {
          // An empty optional yields nullopt, so a caller can tell "not set" apart from a value.
          if (!value) return std::nullopt;
          return std::to_string(*value);
        } else {
          if (!value) return std::nullopt;
          return f32_display(*value);
        }
      },
      sets->member);
}

}  // namespace

std::span<const Command> commands() { return table(); }

// Linear search in row order; null when the command has no such flag.
const OptionRow* find_option(const Command& command, std::string_view flag) {
  for (const OptionRow& r : command.rows)
    if (r.flag == flag) return &r;
  return nullptr;
}

void read_settings(const Command& command, CommandArgs args, TrainArgs& settings) {
  // Rows filling EvolveArgs are skipped here. Later rows could overwrite earlier ones for one
  // member, but --cpu and --no-gpu both only ever write false, so their order does not matter.
  for (const OptionRow& r : command.rows) read_row(r, args, settings);
}

void read_settings(const Command& command, CommandArgs args, EvolveArgs& settings) {
  for (const OptionRow& r : command.rows) read_row(r, args, settings);
}

std::optional<std::string> setting_text(const OptionRow& row, const EvolveArgs& settings) {
  return row_text(row, settings);
}

std::optional<std::string> setting_text(const OptionRow& row, const TrainArgs& settings) {
  return row_text(row, settings);
}

// Aliases such as "ui", "-h" or "--version" match like the first word; an unknown word gives null.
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
  // Without word options there is nothing to suggest; for example, "datasets foo" only points to
  // --help.
  if (hints.empty()) return message + "；quorridge --help 可查看全部参数";
  // The suggestion is meant to be pasted back: a word with spaces or quotes
  // is shown as one shell word.
  const bool quote = word->find_first_of(" \t'\"\\$`") != std::string::npos;
  std::string shown = *word;
  if (quote) {
    shown = "'";
    // Inside single quotes a quote cannot be escaped, so each ' becomes '\'' (close, escaped
    // quote, reopen); it's becomes 'it'\''s'.
    for (char c : *word) shown += c == '\'' ? std::string("'\\''") : std::string(1, c);
    shown += "'";
  }
  message += "；请用 ";
  for (std::size_t i = 0; i < hints.size(); ++i) {
    // Joins the hints with 、 and puts 或 before the last. For train's three hints and the word x
    // this gives "--data x、--model x 或 --genome x"; with two hints, only 或.
    if (i > 0) message += i + 1 == hints.size() ? " 或 " : "、";
    message += fmt::format("{} {}", hints[i], shown);
  }
  return message;
}

Result<void> screen_option_values(const Command& command, CommandArgs args) {
  // Text values are checked first; when one fails, the numeric options are not looked at, so only
  // that first error comes back.
  if (auto r = check_option_values(args, command.text_options); !r) return r;
  return check_numeric_options(args, command.integer_options, command.decimal_options);
}

bool screen_option_values_or_report(std::string_view word, CommandArgs args) {
  const Command* command = find_command(word);
  // The word must name a table command; any other word ends the program through fatal rather than
  // returning false.
  if (command == nullptr) fatal(fmt::format("no command named {}", word));
  const Result<void> r = screen_option_values(*command, args);
  if (r) return true;
  // A failed screening is printed to the error stream as "<word>: <message>", leaving the caller
  // only to stop.
  print_err(fmt::format("{}: {}\n", word, terminal_text(r.error())));
  return false;
}

}  // namespace q
