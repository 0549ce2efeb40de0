#include "cli/help.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "core/error.h"
#include "core/version.h"
#include "ui/screen.h"

namespace q {

namespace {

struct HelpLine {
  std::string option;
  std::string description;
};

// The lines of the train and evolve sections, in order: each names the
// option whose help line (in the command table) it shows. New options are
// not added here: the extension section lists them.
constexpr std::string_view kTrainLayout[] = {"--model", "--genome",     "--data",       "--steps",    "--epochs",
                                             "--batch", "--lr",         "--seq",        "--d-model",  "--eval-every",
                                             "--save-every", "--patience", "--min-delta", "--samples", "--keep",
                                             "--seed",  "--out",        "--no-gpu"};
constexpr std::string_view kEvolveLayout[] = {"--pop",  "--steps",      "--d-model", "--seed-layers", "--lambda",
                                              "--seed", "--pool-train", "--out",     "--no-gpu"};

std::span<const std::string_view> layout_of(const Command& c) {
  if (c.words.front() == "train") return kTrainLayout;
  if (c.words.front() == "evolve") return kEvolveLayout;
  return {};
}

// The default of an option as the help screen shows it.
std::string default_text(const OptionRow& row) {
  if (auto d = setting_text(row, EvolveArgs{})) return *d;
  if (auto d = setting_text(row, TrainArgs{})) return *d;
  fatal(fmt::format("help line of {} asks for a default it does not have", row.flag));
}

// A row's help line, each "{}" of its text filled with the default of the
// next option its label names ("--seed-layers/--seed-heads": two).
HelpLine help_line(const Command& c, const OptionRow& row) {
  std::string text(row.help.text);
  std::size_t at = text.find("{}");
  std::string_view label = row.help.label;
  while (at != std::string::npos) {
    const std::size_t start = label.find("--");
    if (start == std::string_view::npos) fatal(fmt::format("help line of {} has more {{}} than options", row.flag));
    label.remove_prefix(start);
    const std::size_t end = label.find_first_of(" /");
    const std::string_view flag = label.substr(0, end);
    label.remove_prefix(flag.size());
    const OptionRow* named = find_option(c, flag);
    if (named == nullptr) fatal(fmt::format("help line of {} names {}, no option of {}", row.flag, flag, c.words.front()));
    const std::string value = default_text(*named);
    text.replace(at, 2, value);
    at = text.find("{}", at + value.size());
  }
  return {std::string(row.help.label), std::move(text)};
}

// The section of the named command, in its layout's order.
std::vector<HelpLine> section_lines(std::string_view command) {
  const Command& c = *find_command(command);
  std::vector<HelpLine> lines;
  for (std::string_view flag : layout_of(c)) {
    const OptionRow* row = find_option(c, flag);
    if (row == nullptr || row->help.label.empty()) fatal(fmt::format("help layout names {} without a help line", flag));
    lines.push_back(help_line(c, *row));
  }
  return lines;
}

const HelpLine kChatRows[] = {
    {"--model FILE", "检查点路径"},
    {"--prompt TEXT", "初始文本（sample）"},
    {"--tokens N", "最多生成多少 token"},
    {"--temp F", "采样温度，0=贪心（默认 0.8）"},
    {"--top-k N", "top-k 截断（默认 20；0 等同于 1，也就是只留最大项）"},
    {"--ctx N", "上下文位置上限（chat，默认 256）"},
};

// Commands and options that go beyond the sections above, one row each in the
// same layout. Each row names the commands it applies to at the start of its
// description. The section is drawn only when it has rows, at the very end, so
// the sections above stay exactly as they are.
std::vector<HelpLine> extension_rows() {
  std::vector<HelpLine> rows = {
      {"--resume FILE", "（evolve）从日志（models/journals/）接着跑停下的搜索；设置取自日志，只可再给 --out、--log 与 --mpi"},
      {"--top-p F", "（chat / sample）核采样：只在累计概率达到 F 的最可能字符里抽（默认 1=关闭）"},
      {"--seed N", "（chat / sample）采样种子：同一模型、提示与种子生成同样的文字（默认不设，每次不同）"},
      {"--repeat-penalty F", "（chat / sample）压低最近 64 个字符的再次出现（默认 1=关闭；常用 1.1）"},
      {"--ctx N", "（chat / sample）不给时上下文上限是检查点训练时的窗口（inspect 的“窗口”）；sample 生成更长时丢弃最旧的位置"},
      {"--data NAME", "（train --model）省略时沿用检查点训练时的语料；语料过半字符不在检查点词表里时不续训"},
      {"/topp /seed /regen", "（chat）/topp F 核采样、/seed N 重设种子、/penalty F 重复惩罚、/regen 重新生成上一条回复、/save FILE 把对话存成文本"},
      {"--keep-spaces", "（train / evolve）把空格（U+0020）保留为一个字符（新词表；默认去掉所有空白）"},
      {"--log FILE", "（train / evolve）把进度、验证、每个个体与每代汇总逐行追加为 JSON Lines 指标记录（默认关闭）"},
      {"--sample-every N", "（train）每 N 次验证打印一段贪心续写（提示取验证集第一个窗口的开头）"},
      {"plot FILE", "（新命令）在终端画出指标记录的损失 / 适应度曲线；--svg OUT 另存为 SVG"},
      {"--mpi", "（evolve）在 mpirun 启动的多个进程间分配个体评分：0 号进程负责搜索与文件，结果与单进程相同"},
      {"--mpi-timeout S", "（evolve --mpi）等待其他进程回复的最短秒数（默认 300）；超时或已退出的进程不再使用"},
  };
  // Then every option row with a help line outside the sections' layouts.
  for (const Command& c : commands()) {
    const std::span<const std::string_view> layout = layout_of(c);
    for (const OptionRow& row : c.rows) {
      if (row.help.label.empty() || std::find(layout.begin(), layout.end(), row.flag) != layout.end()) continue;
      HelpLine line = help_line(c, row);
      if (std::none_of(rows.begin(), rows.end(), [&](const HelpLine& l) { return l.option == line.option; }))
        rows.push_back(std::move(line));
    }
  }
  return rows;
}

// Help rows keep their one-line form whenever the output is no terminal of
// known width (a file or a pipe keeps the whole screen as it is); on a terminal
// narrower than a row it wraps at word boundaries, its continuation lines
// indented to the description.
bool wrap_help() { return stdout_is_tty() && terminal_width_known(); }

void add_row(std::string& out, std::string row, std::size_t description_column) {
  const std::size_t width = terminal_width();
  if (!wrap_help()) {
    out += row + "\n";
    return;
  }
  const std::size_t indent = description_column * 2 > width ? 4 : description_column;
  for (const std::string& line : wrap_line(row, width, indent)) out += line + "\n";
}

// On a narrow terminal the other lines wrap too, continuing two columns in
// from where they start; the banner box and the section headings keep their
// own width rules.
std::string fit_narrow(const std::string& text) {
  const std::size_t width = terminal_width();
  if (!wrap_help()) return text;
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    const bool drawn = line.starts_with("╔") || line.starts_with("║") || line.starts_with("╚") ||
                       line.find("──") != std::string_view::npos;
    if (drawn) {
      out.append(line);
      out += '\n';
    } else {
      const std::size_t lead = line.find_first_not_of(' ');
      for (const std::string& part : wrap_line(line, width, lead == std::string_view::npos ? 0 : lead + 2))
        out += part + '\n';
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

void option_rows(std::string& out, std::span<const HelpLine> rows) {
  for (const HelpLine& r : rows)
    add_row(out, fmt::format("  {}  {}", yellow(fmt::format("{:<18}", r.option)), dim(r.description)),
            4 + std::max<std::size_t>(18, display_width(r.option)));
}

}  // namespace

std::string help_text() {
  std::string out = banner_box_text(fmt::format("Quorridge v{}", kVersion), "递归自我进化的 Transform 架构 · Tarn 谱系");

  out += section_heading_text("命令");
  for (const Command& c : commands())
    if (!c.usage.empty()) add_row(out, fmt::format("  {}  {}", cyan(fmt::format("{:<22}", c.usage)), c.summary), 26);

  out += section_heading_text("训练");
  option_rows(out, section_lines("train"));
  out += fmt::format("\n  训练中： {} 立即存档一份当前权重，{} 停止训练并同样存档（都不覆盖最优检查点）。\n", cyan("S"),
                     cyan("Q"));

  out += section_heading_text("进化");
  option_rows(out, section_lines("evolve"));
  out += fmt::format(
      "\n  进化中： {} 立即把当前冠军（架构 + 权重 + 词表）存成 {}，{} 保存并停止；\n"
      "           两者都在每代结束时响应，停止时照常写出冠军与最优 genome。\n",
      cyan("S"), cyan("manual"), cyan("Q"));

  out += section_heading_text("对话 / 采样");
  option_rows(out, kChatRows);
  out += fmt::format("\n  {} {}\n", dim("chat 命令："), dim("/help /clear /info /temp F /topk N /tokens N /ctx N /quit"));

  out += section_heading_text("输出");
  out += "  所有产物都写在 models/ 下（目录不存在会自动创建），文件名自带类别、数据集、架构和时间戳：\n";
  out += "    " + cyan("quorridge-<类别>-<数据集>-<架构>[-stepN]-<YYYYMMDD-HHMMSS>.json") + "\n";
  out += "    类别： " + cyan("trained") + "  从零训练\n";
  const std::string indent(10, ' ');
  out += indent + cyan("finetuned") + "  续训已有检查点\n";
  out += indent + cyan("manual") + "  训练中按 S / Q 存档\n";
  out += indent + cyan("snapshot") + "  --save-every 周期存档\n";
  out += indent + cyan("champion") + "  进化冠军（含权重）\n";
  out += indent + cyan("genome") + "  冠军架构（纯 genome，体积很小）\n";
  out += "\n  " + cyan("trained") + " 与 " + cyan("finetuned") + " 每个数据集+架构只留验证损失最优的那个（" + cyan("--keep") +
         " 可改，0=全留）；\n";
  out += "  手动存档、周期存档、冠军与 genome 都按原样保留，不会被清理。\n";
  out += "\n  时间戳在最末位，所以按名字排序即按时间排序：" + cyan("quorridge models") + " 列出全部，\n";
  out += "  chat / sample / inspect 不指定 --model 时自动载入最新的一个。\n";
  out += "\n  检查点内含架构 + 权重 + 词表，因此采样 / 对话无需再指定 " + dim("--data") + "。\n";
  out += "\n  " + dim("环境变量：") + " " + dim("NO_COLOR=1") + " 可关闭ansi色，" + dim("QUORRIDGE_ASCII=1") +
         " 改用 ASCII 进度条，" + dim("QUORRIDGE_FORCE_TTY=1") + " 强制实时进度条。\n";
  if (const std::vector<HelpLine> extensions = extension_rows(); !extensions.empty()) {
    out += section_heading_text("扩展");
    option_rows(out, extensions);
  }
  out += "\n";
  return fit_narrow(out);
}

void print_help() { print_out(help_text()); }

int help_command(CommandArgs) {
  print_help();
  return 0;
}

int version_command(CommandArgs) {
  print_out(fmt::format("quorridge {}\n", kVersion));
  return 0;
}

}  // namespace q
