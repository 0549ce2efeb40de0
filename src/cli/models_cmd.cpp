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
                          : "quorridge train --data " + terminal_text(datasets.front().name) + " --steps 300";
}

std::string no_model_message(std::string_view dir, bool skipped) {
  return fmt::format("{}/ 中{}，先训练一个：{}（或用 --model 指定检查点）", terminal_text(dir),
                     skipped ? "没有能载入的模型" : "还没有模型", train_hint());
}

namespace {

// What a file of this kind holds, for the line naming a default choice.
std::string_view kind_note(std::string_view kind) {
  if (kind == kind_name(ModelKind::Snapshot)) return "（训练中途的周期存档，不一定是最优权重）";
  if (kind == kind_name(ModelKind::Manual)) return "（训练中按 S / Q 存下的当时权重）";
  if (kind == kind_name(ModelKind::Champion)) return "（搜索冠军：只在采样池上短训练过）";
  if (kind == kOtherKind) return "（旧命名的文件）";
  return "";
}

std::string val_text(std::optional<float> v) {
  return v && std::isfinite(*v) ? fmt::format("val {:.4f}", *v) : std::string("无验证损失");
}

}  // namespace

std::string default_choice_lines(const DefaultModel& choice, std::string_view dir) {
  if (!choice.loaded) {
    if (!choice.genome_path) return {};
    return fit_terminal(kv_line("自动选择", fmt::format("{}/ 中最新的 genome 文件（没有可载入的检查点；未给 --model）", dir)),
                        13) +
           "\n";
  }
  const Checkpoint& ck = choice.loaded->checkpoint;
  std::string out = fit_terminal(kv_line("自动选择", fmt::format("{}/ 中最新的可载入文件（未给 --model）· {}{} · {}", dir,
                                                                 choice.kind, kind_note(choice.kind),
                                                                 val_text(ck.val_loss))),
                                 13) +
                    "\n";
  ModelIndex index = ModelIndex::load(dir);
  const auto best = best_trained_models(list_models(dir), index);
  index.save();
  if (auto it = best.find(slug(ck.dataset)); it != best.end() && it->second.path != choice.path &&
                                            (!ck.val_loss || it->second.val_loss < *ck.val_loss)) {
    out += fit_terminal(kv_line("更优", fmt::format("{}（{} 上训练的 {}）：用 --model 指定它", it->second.path,
                                                    ck.dataset, val_text(it->second.val_loss))),
                        13) +
           "\n";
  }
  return out;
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

// On a terminal a listing fits its width: the note column gives way first,
// then the name, whose cell keeps what tells files apart.
void shrink_for_terminal(std::vector<std::size_t>& widths, std::size_t name_col, int64_t budget) {
  auto sum = [&] {
    int64_t total = 0;
    for (std::size_t w : widths) total += static_cast<int64_t>(w);
    return total;
  };
  for (std::size_t col : {widths.size() - 1, name_col}) {
    const int64_t over = sum() - budget;
    const int64_t w = static_cast<int64_t>(widths[col]);
    if (over > 0 && w > 8) widths[col] = static_cast<std::size_t>(w - std::min(over, w - 8));
  }
  shrink_to(widths, budget);
}

}  // namespace

std::string short_model_name(std::string_view name, std::string_view kind, std::size_t width) {
  std::string s(name);
  const std::string lead = "quorridge-" + std::string(kind) + "-";
  if (s.starts_with(lead) && s.size() > lead.size()) s.erase(0, lead.size());
  if (s.ends_with(".json") && s.size() > 5) s.erase(s.size() - 5);
  const std::vector<char32_t> cps = utf8_decode(s);
  if (display_width(s) <= width) return s;
  if (width == 0) return {};
  // The end of the name holds the time stamp, the part that differs most; the
  // start holds the corpus and the architecture. Keep both ends around "…".
  const std::size_t tail_want = std::min<std::size_t>(15, width - 1);
  std::size_t tail = 0, tail_cols = 0;
  while (tail < cps.size() && tail_cols + char_width(cps[cps.size() - 1 - tail]) <= tail_want)
    tail_cols += char_width(cps[cps.size() - 1 - tail++]);
  std::size_t head = 0, head_cols = 0;
  while (head + tail < cps.size() && head_cols + char_width(cps[head]) + tail_cols + 1 <= width)
    head_cols += char_width(cps[head++]);
  std::string out = utf8_encode(std::vector<char32_t>(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(head)));
  out += "…";
  out += utf8_encode(std::vector<char32_t>(cps.end() - static_cast<std::ptrdiff_t>(tail), cps.end()));
  return out;
}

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
    print_out(fmt::format("  {}/ 中还没有模型，先训练一个：\n", terminal_text(dir)));
    print_out("      " + cyan(train_hint()) + "\n");
    return 0;
  }
  print_out(kv_line("目录", terminal_text(dir)) + "\n");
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
  // The best trained checkpoint of each corpus that has several: the one to
  // reach for rather than merely the newest.
  std::vector<std::string> best_paths;
  for (const auto& [corpus, b] : best_trained_models(entries, index))
    if (b.compared >= 2) best_paths.push_back(b.path);
  const auto is_best = [&](const ModelEntry& e) {
    return std::find(best_paths.begin(), best_paths.end(), e.path) != best_paths.end();
  };
  const std::string best_note = "★ 同语料中验证损失最低";

  std::vector<std::string> headers = {"", "类别", "名称", "大小"};
  if (score) headers.push_back("验证损失");
  headers.push_back("备注");
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ModelEntry& e = entries[i];
    const bool genome = e.kind == "genome";
    std::vector<std::string> cells = {i == 0 ? cyan("›") : "", terminal_text(e.kind), terminal_text(e.name), size_text(e.size)};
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
      cells.push_back(green("← 最新，chat/sample 默认用它") + (is_best(e) ? "  " + green(best_note) : ""));
    else if (is_best(e))
      cells.push_back(green(best_note));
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
  const bool fit = stdout_is_tty();
  const int64_t budget = static_cast<int64_t>(terminal_width()) - 2 * static_cast<int64_t>(widths.size());
  if (fit) {
    shrink_for_terminal(widths, 2, budget);
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (display_width_plain(rows[i][2]) > widths[2]) rows[i][2] = short_model_name(rows[i][2], entries[i].kind, widths[2]);
  } else if (terminal_width_known()) {
    shrink_to(widths, budget);
  }
  // A file or a pipe without a stated width gets whole names: cut to a guessed
  // width they would no longer tell the files apart.
  // Lines around the table wrap on a terminal rather than spill past its edge.
  const auto emit = [&](const std::string& text) {
    if (!fit) {
      print_out(text);
      return;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      for (const std::string& part : wrap_line(line, terminal_width(), 4)) print_out(part + "\n");
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  };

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
    emit("  " + dim("提示：") + " 加 " + cyan("--score") + " 可显示每个检查点记录的验证损失（会逐个读取文件）\n");
  emit("\n  " + dim("命名：") + " quorridge-<类别>-<数据集>-<架构>[-stepN]-<时间戳>.json\n");
  emit("        " + dim("类别： trained / finetuned / manual / snapshot / champion / genome；") +
       " 时间戳在最后，所以按名字排序就是按时间排序。\n");
  if (newest) emit("\n  " + dim("载入：") + "  quorridge chat --model " + terminal_text(newest->path) + "\n");
  // A listing of another folder never writes that folder's cache.
  if (!dir_option) index.save();
  return 0;
}

}  // namespace q
