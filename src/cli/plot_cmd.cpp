// The plot command: a metrics record written by train --log or evolve --log,
// drawn in the terminal (block characters, as wide as the terminal) or
// written as an SVG file.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "cli/commands.h"
#include "cli/handlers.h"
#include "platform/fs.h"
#include "store/metrics_log.h"
#include "ui/chart.h"
#include "ui/screen.h"

namespace q {

namespace {

// Rows of every terminal panel: passed to block_chart as the chart height, the same for every
// panel.
constexpr size_t kPanelHeight = 8;

// Converts each step and value to doubles in record order; an empty series gives an empty chart
// series.
std::vector<ChartPoint> train_points(const std::vector<TrainPoint>& points) {
  std::vector<ChartPoint> out;
  for (const TrainPoint& p : points) out.push_back({static_cast<double>(p.step), static_cast<double>(p.value)});
  return out;
}

// best picks which per-generation figure becomes the y value; panels_of builds both evolve panels
// from the same generations, first with true, then with false.
std::vector<ChartPoint> generation_points(const std::vector<GenerationPoint>& points, bool best) {
  std::vector<ChartPoint> out;
  for (const GenerationPoint& p : points)
    out.push_back({static_cast<double>(p.generation), static_cast<double>(best ? p.best : p.mean)});
  return out;
}

// One chart to draw. total, not points.size(), is the count shown in the panel's heading.
struct Panel {
  std::string title;
  std::vector<ChartPoint> points;
  uint64_t total = 0;  // points in the record (a long series keeps a selection)
};

// An evolve record always gives two panels, even with no generations. Any other record gives only
// its non-empty training and validation series, so with neither the terminal view prints nothing
// and still returns 0.
std::vector<Panel> panels_of(const MetricsSeries& s) {
  if (s.command == "evolve")
    return {{"最优适应度", generation_points(s.generations, true), s.generation_total},
            {"平均适应度", generation_points(s.generations, false), s.generation_total}};
  std::vector<Panel> panels;
  if (!s.train_loss.empty()) panels.push_back({"训练损失", train_points(s.train_loss), s.train_total});
  if (!s.val_loss.empty()) panels.push_back({"验证损失", train_points(s.val_loss), s.val_total});
  return panels;
}

// The one word of the arguments that is neither an option nor an option's value.
std::vector<std::string> words_of(CommandArgs args) {
  // --svg is the one option whose value is skipped with it; any other word starting with "--" is
  // dropped on its own. Example: log.jsonl --svg out.svg --force gives just log.jsonl.
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--svg") {
      ++i;
      continue;
    }
    if (args[i].starts_with("--")) continue;
    words.push_back(args[i]);
  }
  return words;
}

// equivalent fails and sets ec when either path does not exist, so an SVG path not yet written
// counts as a different file.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

int plot_command(CommandArgs args) {
  if (!screen_option_values_or_report("plot", args)) return 1;
  const std::vector<std::string> words = words_of(args);
  // No word gives the usage line; more than one names the second word, the first extra one.
  if (words.size() != 1) {
    print_err(words.empty() ? "plot: 需要一个指标记录文件：quorridge plot FILE [--svg OUT]\n"
                            : fmt::format("plot: 只接受一个文件，多出 '{}'\n", terminal_text(words[1])));
    return 1;
  }
  const std::string& file = words.front();
  auto series = read_metrics(file);
  if (!series) {
    print_err(fmt::format("plot: {}: {}\n", terminal_text(file), terminal_text(series.error())));
    return 1;
  }
  // The record's notes are warnings only: plotting goes on after them.
  for (const std::string& note : series->notes)
    print_err(fmt::format("{} {}：{}\n", yellow("注意"), terminal_text(file), note));
  const std::vector<Panel> panels = panels_of(*series);
  const bool evolve = series->command == "evolve";
  const std::string x_label = evolve ? "gen" : "step";

  // With --svg only the file is written; the terminal charts are skipped.
  if (auto svg = option_value(args, "--svg")) {
    // Checked before --force, so even --force never writes the chart over the record being read.
    if (same_file(*svg, file)) {
      print_err(fmt::format("plot: --svg {} 就是要读的记录文件，不会覆盖它\n", terminal_text(*svg)));
      return 1;
    }
    // An existing file is replaced only when asked; its folder must exist.
    if (file_stat(*svg) && !has_switch(args, "--force")) {
      print_err(fmt::format("plot: --svg {} 已存在，未覆盖；加 --force 可替换它\n", terminal_text(*svg)));
      return 1;
    }
    std::vector<SvgSeries> lines;
    const char* colours[] = {"#1f77b4", "#d62728"};
    // Colours alternate by panel index; panels_of gives at most two panels, so each gets its own
    // colour.
    for (size_t i = 0; i < panels.size(); ++i) lines.push_back({panels[i].title, colours[i % 2], panels[i].points});
    const std::string title = fmt::format("{} · {}", file, evolve ? "evolve" : "train");
    if (auto w = write_file_atomic(*svg, svg_chart(lines, title, x_label), Folders::Existing); !w) {
      print_err(fmt::format("plot: {}\n", terminal_text(w.error())));
      return 1;
    }
    print_out(kv_line("SVG", fmt::format("{} {}", green("已写出"), terminal_text(*svg))) + "\n");
    return 0;
  }

  const size_t width = terminal_width();
  // Leaves the last terminal column unused, e.g. 80 columns give a 79-wide chart; a width of 0 or
  // 1 is used as it is.
  const size_t chart_width = width > 1 ? width - 1 : width;
  for (const Panel& p : panels) {
    print_out(fmt::format("{} {}\n", bold(p.title), dim(fmt::format("（{} 点）", p.total))));
    // Each panel is its heading line with the point count, then the kPanelHeight lines of its
    // block chart.
    for (const std::string& line : block_chart(p.points, chart_width, kPanelHeight, x_label)) print_out(line + "\n");
  }
  return 0;
}

}  // namespace q
