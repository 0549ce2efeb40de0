// The inspect screen: one file of the model directory, shown as a genome (an
// architecture without weights) or as a checkpoint, decided on its content.
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "core/text.h"
#include "engine/model.h"
#include "genome/genome.h"
#include "platform/fs.h"
#include "cli/models_table.h"
#include "store/checkpoint.h"
#include "store/default_model.h"
#include "ui/screen.h"

namespace q {
namespace {

// What inspect decides on before it reads the file as one or the other: the
// file read through a buffer (its size does not matter), checked to be UTF-8
// text and searched for the checkpoint format tag. The error text is the
// whole message; a failed read wins, as when the file was read whole.
Result<bool> read_is_checkpoint(const std::string& path) {
  auto file = ReadFile::open(path);
  if (!file) return err(fmt::format("read {}: {}", path, file.error()));
  const std::string_view tag = CHECKPOINT_FORMAT;
  std::vector<char> buf(size_t{1} << 20);
  Utf8Check utf8;
  bool tagged = false;
  std::string tail;  // the last bytes of the text before, where a tag may start
  for (;;) {
    auto got = file->read_full(buf.data(), buf.size());
    if (!got) return err(fmt::format("read {}: {}", path, got.error()));
    const std::string_view piece(buf.data(), *got);
    utf8.add(piece);
    if (!tagged) {
      const std::string seam = tail + std::string(piece.substr(0, tag.size() - 1));
      tagged = seam.find(tag) != std::string::npos || piece.find(tag) != std::string_view::npos;
      tail.append(piece.substr(piece.size() - std::min(piece.size(), tag.size() - 1)));
      if (tail.size() > tag.size() - 1) tail.erase(0, tail.size() - (tag.size() - 1));
    }
    if (*got < buf.size()) break;
  }
  if (!utf8.valid()) return err(fmt::format("read {}: the file is not valid UTF-8 text", path));
  return tagged;
}

void row(std::string_view key, std::string_view value) { print_out(kv_line(key, value) + "\n"); }

int fail(std::string_view message) {
  std::fflush(stdout);
  print_err(terminal_text(message) + "\n");
  return 1;
}

int show_genome(const std::string& path, std::string_view text) {
  Result<Genome> parsed = genome_from_json(text);
  if (!parsed) return fail(fmt::format("parse {}: {}", path, parsed.error()));
  const Genome& g = *parsed;
  banner_box("基因组 · " + display(g.root), "纯架构，未训练");
  row("文件", terminal_text(path));
  row("展开层数", std::to_string(expanded_layers(g.root)));
  row("参数组", std::to_string(param_groups(g.root)));
  row("复杂度", fmt::format("{:.0f}", param_estimate(g.root, g.d_model)));
  if (g.mutation) row("突变", terminal_text(*g.mutation));
  if (const auto bad = validate(g)) {
    print_error_line(*bad);
    return 1;
  }
  // Counted from the tree: the screen needs no weights, and a small file can
  // describe a model far too large to allocate.
  const uint64_t values = genome_param_values(g);
  if (values > MAX_MODEL_VALUES) {
    row("物化", fmt::format("params≈{}（过大，未物化）", values));
    return 0;
  }
  row("物化", fmt::format("params≈{}", values));
  std::vector<std::string> slots;
  for (size_t s : genome_slots(g)) slots.push_back(std::to_string(s));
  row("slots", "[" + join(slots, ", ") + "]");
  return 0;
}

int show_checkpoint(const std::string& path) {
  Result<LoadedCheckpoint> loaded = load_checkpoint(path);
  if (!loaded) {
    print_error_line(fmt::format("加载检查点 {}: {}", path, loaded.error()));
    return 1;
  }
  const Model& m = loaded->model;
  const Checkpoint& ck = loaded->checkpoint;
  banner_box("检查点 · " + display(ck.genome.root), std::nullopt);
  row("文件", terminal_text(path));
  row("架构", display(ck.genome.root));
  row("数据集", fmt::format("{}（词表 {}）", terminal_text(ck.dataset), ck.vocab_itos.size()));
  row("参数组", fmt::format("pool={}  slots={}", m.pool.size(), m.slots.size()));
  row("参数量", fmt::format("约 {}", param_count(m)));
  if (ck.val_loss && std::isfinite(*ck.val_loss))
    row("验证损失", fmt::format("{:.4f}  (困惑度 {:.2f})", *ck.val_loss, std::exp(*ck.val_loss)));
  else
    row("验证损失", "—");
  // The window length it was trained on: chat and sample keep their context
  // within it unless --ctx says otherwise.
  if (const std::optional<uint64_t> window = trained_window(ck))
    row("窗口", fmt::format("{} 个位置（训练时的序列长度，chat / sample 默认的上下文上限）", *window));
  else
    row("窗口", fmt::format("未记录（chat / sample 默认的上下文上限为 {}）", UNRECORDED_WINDOW_CTX));
  return 0;
}

}  // namespace

int inspect_command(CommandArgs args) {
  if (!screen_option_values_or_report("inspect", args)) return 1;
  std::string path;
  std::string choice_lines;
  if (auto v = option_value(args, "--genome"))
    path = *v;
  else if (auto m = option_value(args, "--model"))
    path = *m;
  else {
    // The newest checkpoint that loads, else the newest genome file.
    const DefaultModel choice = choose_default_model("models");
    for (const SkippedModel& s : choice.skipped)
      print_err(fmt::format("{} 跳过无法载入的 {}：{}\n", yellow("注意"), terminal_text(s.path), terminal_text(s.error)));
    choice_lines = default_choice_lines(choice, "models");
    if (!choice.path.empty())
      path = choice.path;
    else if (choice.genome_path)
      path = *choice.genome_path;
    else
      return fail(no_model_message("models", !choice.skipped.empty()));
  }
  // Decided on the content alone, whichever option named the file. A
  // checkpoint is then read by the loader, through a buffer; a genome file
  // (small) is read whole.
  const Result<bool> checkpoint = read_is_checkpoint(path);
  if (!checkpoint) return fail(checkpoint.error());
  int status = 0;
  if (*checkpoint) {
    status = show_checkpoint(path);
  } else {
    auto text = read_file(path);
    if (!text) return fail(fmt::format("read {}: {}", path, text.error()));
    status = show_genome(path, *text);
  }
  if (status == 0) print_out(choice_lines);
  return status;
}

}  // namespace q
