// The checkpoint, vocabulary and generation loop that sample, chat and serve
// share.
#include "cli/generation.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cli/models_table.h"
#include "core/text.h"
#include "store/default_model.h"
#include "ui/screen.h"

namespace q {

// When --model is given, only that path is tried and any load error ends the call; otherwise the
// default chooser scans "models" and warns about each skipped file before its result is checked,
// so the warnings show even when nothing loads.
std::optional<Generator> load_generator(CommandArgs args) {
  Generator g;
  if (auto named = option_value(args, "--model")) {
    g.path = *named;
    auto loaded = load_checkpoint(g.path);
    if (!loaded) {
      // stdout is flushed before writing to stderr so that buffered normal output reaches the
      // terminal ahead of the error.
      std::fflush(stdout);
      print_err(fmt::format("load checkpoint: {}\n", terminal_text(loaded.error())));
      return std::nullopt;
    }
    g.loaded = std::move(*loaded);
  } else {
    DefaultModel choice = choose_default_model("models");
    std::fflush(stdout);
    for (const SkippedModel& s : choice.skipped)
      print_err(fmt::format("{} 跳过无法载入的 {}：{}\n", yellow("注意"), terminal_text(s.path), terminal_text(s.error)));
    if (!choice.loaded) {
      print_err(no_model_message("models", !choice.skipped.empty()) + "\n");
      return std::nullopt;
    }
    g.choice_lines = default_choice_lines(choice, "models");
    g.path = std::move(choice.path);
    g.loaded = std::move(*choice.loaded);
  }
  // The vocabulary is rebuilt from the checkpoint's own table, so text encodes to the ids the
  // model was saved with.
  g.vocab = Vocab::from_itos(g.loaded.checkpoint.vocab_itos);
  return g;
}

std::string decode_ids(const Vocab& vocab, const std::vector<size_t>& ids) {
  std::string out;
  for (size_t id : ids)
    if (id < vocab.size()) utf8_append(out, vocab.decode(id));
  return out;
}

std::vector<size_t> encode_for(const Generator& g, std::string_view text) {
  std::vector<size_t> ids = g.vocab.encode(text);
  // The vocabulary can hold more entries than the model's vocab_size; those ids are dropped so the
  // model is only fed ids it has rows for.
  std::erase_if(ids, [&](size_t id) { return id >= g.vocab_size(); });
  return ids;
}

size_t empty_prompt_id(const Model& m) {
  // Worked: vocab_size 4 gives 2, 6 gives 0 and 100 gives 6; the max with 1 turns a zero size into
  // 6 % 1, which is 0, rather than a division by zero.
  return m.vocab_size <= 6 ? 6 % std::max<size_t>(m.vocab_size, 1) : 6;
}

void keep_room_for_one(KvCache& cache, uint64_t limit) {
  // Trimming to limit - 1 lets the next forward_cached call bring the length back to at most
  // limit; e.g. with limit 256 and length 256 the cache is trimmed to 255.
  if (kv_cache_length(cache) >= limit) trim_kv_cache(cache, limit > 0 ? limit - 1 : 0);
}

TextEnd generate_ids(const Model& m, Sampling& sampling, std::span<const size_t> input, uint64_t tokens,
                           uint64_t ctx, const std::function<bool(size_t id)>& on_id) {
  // The cache is new on every call, so nothing carries over between generations; after the loop,
  // row holds the output for the last prompt id.
  KvCache cache = new_kv_cache(m);
  Tensor row;
  for (size_t id : input) {
    keep_room_for_one(cache, ctx);
    row = forward_cached(m, id, cache);
    sampling.note(id);
  }
  for (uint64_t i = 0; i < tokens; ++i) {
    const std::optional<size_t> id = sampling.next(row);
    if (!id) return TextEnd::NoCandidate;
    // on_id runs before the stop check, so the caller also sees STOP_ID, and StopId wins over a
    // false return; an id that ends the run is never noted or fed back.
    const bool go_on = on_id(*id);
    if (*id == STOP_ID) return TextEnd::StopId;
    if (!go_on) return TextEnd::Stopped;
    sampling.note(*id);
    keep_room_for_one(cache, ctx);
    row = forward_cached(m, *id, cache);
  }
  return TextEnd::Length;
}

}  // namespace q
