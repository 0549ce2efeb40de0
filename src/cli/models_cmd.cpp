// The models listing: the files of a model directory as a table, newest first,
// with the file chat and sample load by default marked, and on request the
// validation loss each checkpoint records (through the score cache).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "cli/models_table.h"
#include "ui/size_text.h"
#include "core/text.h"
#include "data/dataset.h"
#include "store/default_model.h"
#include "store/model_store.h"
#include "ui/screen.h"

namespace q {

std::string fit_cell(std::string_view text, std::size_t width) {
  std::string out;
  if (display_width_plain(text) <= width) {
    out = std::string(text);
  } else {
    std::size_t cols = 0;
    bool coloured = false;
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '\x1b') {
        const std::size_t m = text.find('m', i);
        const std::size_t end = m == std::string_view::npos ? text.size() : m + 1;
        out.append(text.substr(i, end - i));
        coloured = true;
        i = end;
        continue;
      }
      const unsigned char b = static_cast<unsigned char>(text[i]);
      const std::size_t len =
          std::min<std::size_t>(b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4, text.size() - i);
      const std::vector<char32_t> cp = utf8_decode(text.substr(i, len));
      const std::size_t w = char_width(cp.empty() ? U'\uFFFD' : cp[0]);
      if (cols + w > width) break;
      out.append(text.substr(i, len));
      cols += w;
      i += len;
    }
    if (coloured) out += "\x1b[0m";
  }
  const std::size_t now = display_width_plain(out);
  if (now < width) out.append(width - now, ' ');
  return out;
}

std::string train_hint() {
  const std::vector<DatasetInfo> datasets = discover_datasets();
  return datasets.empty() ? std::string("quorridge train --data <数据集> --steps 300")
                          : "quorridge train --data " + datasets.front().name + " --steps 300";
}

std::string no_model_message(std::string_view dir, bool skipped) {
  return fmt::format("{}/ 中{}，先训练一个：{}（或用 --model 指定检查点）", dir,
                     skipped ? "没有能载入的模型" : "还没有模型", train_hint());
}

namespace {

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// Shrinks the widest columns (the rightmost of equal ones) until the table fits
// budget columns, never below 8 columns each.
void shrink_to(std::vector<std::size_t>& widths, int64_t budget) {
  while (true) {
    int64_t sum = 0;
    for (std::size_t w : widths) sum += static_cast<int64_t>(w);
    if (sum <= budget) return;
    std::size_t widest = 0;
    for (std::size_t c = 1; c < widths.size(); ++c)
      if (widths[c] >= widths[widest]) widest = c;
    const int64_t w = static_cast<int64_t>(widths[widest]);
    if (w <= 8) return;
    widths[widest] = static_cast<std::size_t>(w - std::min(sum - budget, w - 8));
  }
}

}  // namespace

int models_command(CommandArgs args) {
  if (!screen_option_values_or_report("models", args)) return 1;
  const std::optional<std::string> dir_option = option_value(args, "--dir");
  const std::string dir = dir_option.value_or("models");
  const bool score = has_switch(args, "--score");

  section_heading("模型列表");
  // Temporaries of killed runs are swept (in the program's own folder only, as
  // the cache is); those of running ones stay.
  if (!dir_option) (void)remove_stale_temporaries(dir);
  const std::vector<ModelEntry> entries = list_models(dir);
  if (entries.empty()) {
    print_out(fmt::format("  {}/ 中还没有模型，先训练一个：\n", dir));
    print_out("      " + cyan(train_hint()) + "\n");
    return 0;
  }
  print_out(kv_line("目录", dir) + "\n");
  print_out(kv_line("数量", fmt::format("{} 个（最新的在最上面）", entries.size())) + "\n\n");

  // The file chat and sample load by default: the newest one that loads.
  const DefaultModel choice = choose_default_model(dir);
  const ModelEntry* newest = nullptr;
  for (const ModelEntry& e : entries)
    if (!choice.path.empty() && e.path == choice.path) newest = &e;
  const auto skipped = [&](const ModelEntry& e) {
    return std::any_of(choice.skipped.begin(), choice.skipped.end(),
                       [&](const SkippedModel& s) { return s.path == e.path; });
  };
  ModelIndex index = ModelIndex::load(dir);

  std::vector<std::string> headers = {"", "类别", "名称", "大小"};
  if (score) headers.push_back("验证损失");
  headers.push_back("备注");
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ModelEntry& e = entries[i];
    const bool genome = e.kind == "genome";
    std::vector<std::string> cells = {i == 0 ? cyan("›") : "", e.kind, e.name, size_text(e.size)};
    if (score) {
      if (genome) {
        cells.push_back(dim("—"));
      } else {
        const ModelScore s = index.score(e);
        cells.push_back(s.readable && s.val_loss && std::isfinite(*s.val_loss) ? fmt::format("{:.4f}", *s.val_loss)
                                                                               : dim("无"));
      }
    }
    if (&e == newest)
      cells.push_back(green("← 最新，chat/sample 默认用它"));
    else if (skipped(e))
      cells.push_back(yellow("无法载入，默认选择跳过它"));
    else if (genome)
      cells.push_back(dim("仅架构，无权重"));
    else if (e.kind == kOtherKind)
      cells.push_back(dim("旧命名"));
    else
      cells.push_back("");
    rows.push_back(std::move(cells));
  }

  std::vector<std::size_t> widths;
  for (const std::string& h : headers) widths.push_back(display_width(h));
  for (const auto& cells : rows)
    for (std::size_t c = 0; c < cells.size(); ++c) widths[c] = std::max(widths[c], display_width_plain(cells[c]));
  shrink_to(widths, static_cast<int64_t>(terminal_width()) - 2 * static_cast<int64_t>(widths.size()));

  std::vector<std::string> parts;
  for (std::size_t c = 0; c < headers.size(); ++c) parts.push_back(dim(fit_cell(headers[c], widths[c])));
  print_out(trim_end("  " + join(parts, "  ")) + "\n");
  parts.clear();
  for (std::size_t w : widths) {
    std::string rule;
    for (std::size_t k = 0; k < w; ++k) rule += "─";
    parts.push_back(std::move(rule));
  }
  print_out(trim_end("  " + dim(join(parts, "  "))) + "\n");
  for (const auto& cells : rows) {
    parts.clear();
    for (std::size_t c = 0; c < cells.size(); ++c) parts.push_back(fit_cell(cells[c], widths[c]));
    print_out(trim_end("  " + join(parts, "  ")) + "\n");
  }

  if (!score)
    print_out("  " + dim("提示：") + " 加 " + cyan("--score") + " 可显示每个检查点记录的验证损失（会逐个读取文件）\n");
  print_out("\n  " + dim("命名：") + " quorridge-<类别>-<数据集>-<架构>[-stepN]-<时间戳>.json\n");
  print_out("        " + dim("类别： trained / finetuned / manual / snapshot / champion / genome；") +
            " 时间戳在最后，所以按名字排序就是按时间排序。\n");
  if (newest) print_out("\n  " + dim("载入：") + "  quorridge chat --model " + newest->path + "\n");
  // A listing of another folder never writes that folder's cache.
  if (!dir_option) index.save();
  return 0;
}

}  // namespace q
