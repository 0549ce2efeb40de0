/*
 * Picks the checkpoint to use when none is named, and ranks trained checkpoints by corpus.
 * choose_default_model walks list_models order and notes the first genome path. It loads
 * non-genome files until one succeeds, and records the failures before it. trained_corpus_slug
 * pulls the corpus out of a train-run file name. best_trained_models uses that slug as its key and
 * keeps the lowest finite validation loss from the index's scores.
 */
#include "store/default_model.h"

#include <cmath>
#include <regex>

#include "store/model_store.h"

namespace q {

DefaultModel choose_default_model(std::string_view dir) {
  DefaultModel choice;
  for (const ModelEntry& e : list_models(dir)) {
    if (e.kind == kind_name(ModelKind::Genome)) {
      if (!choice.genome_path) choice.genome_path = e.path;
      continue;
    }
    // After a load succeeds, later non-genome files are neither tried nor listed as skipped, but
    // the loop keeps going to find a genome.
    if (choice.loaded) continue;
    auto loaded = load_checkpoint(e.path);
    if (!loaded) {
      choice.skipped.push_back(SkippedModel{e.path, loaded.error()});
      continue;
    }
    choice.loaded = std::move(*loaded);
    choice.path = e.path;
    choice.kind = e.kind;
  }
  return choice;
}

std::optional<uint64_t> trained_window(const Checkpoint& ck) {
  if (ck.genome.max_seq < 2) return std::nullopt;
  return ck.genome.max_seq;
}

std::optional<std::string> trained_corpus_slug(std::string_view name) {
  // For example, "quorridge-finetuned-my-corpus-d8-l2-h4-v2-20250101-000000-3.json" gives
  // "my-corpus"; the slug may itself contain hyphens.
  static const std::regex pattern(R"(quorridge-(?:trained|finetuned)-(.+)-d\d+-l\d+-h\d+(?:-[^-]+)?-\d{8}-\d{6}(?:-\d+)?\.json)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(name.begin(), name.end(), m, pattern)) return std::nullopt;
  return m[1].str();
}

std::map<std::string, BestTrained> best_trained_models(const std::vector<ModelEntry>& entries, ModelIndex& index) {
  std::map<std::string, BestTrained> best;
  for (const ModelEntry& e : entries) {
    const std::optional<std::string> corpus = trained_corpus_slug(e.name);
    if (!corpus) continue;
    const ModelScore s = index.score(e);
    if (!s.readable || !s.val_loss || !std::isfinite(*s.val_loss)) continue;
    // Listing order is newest first: on equal losses the newer file stays.
    auto [it, fresh] = best.try_emplace(*corpus, BestTrained{e.path, *s.val_loss, 0});
    BestTrained& b = it->second;
    // Starting from 0, compared counts every scored file of the corpus, including the first one.
    ++b.compared;
    // A strict comparison keeps the earlier entry, which is the newer file, on ties.
    if (*s.val_loss < b.val_loss) {
      b.path = e.path;
      b.val_loss = *s.val_loss;
    }
  }
  return best;
}

}  // namespace q
