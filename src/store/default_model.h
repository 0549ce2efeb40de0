#pragma once
// The checkpoint chat, sample and inspect use when no file is named: the newest
// file of the models folder that loads, with the newer ones that did not.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/checkpoint.h"
#include "store/model_store.h"

namespace q {

struct SkippedModel {
  std::string path;
  std::string error;  // the loader's error text
};

struct DefaultModel {
  std::optional<LoadedCheckpoint> loaded;  // the newest file that loads
  std::string path;                        // its path, empty without one
  std::vector<SkippedModel> skipped;       // newer files that did not load, newest first
  std::optional<std::string> genome_path;  // the newest genome file, if any
  std::string kind;                        // the chosen file's kind word (or kOtherKind)
};

// Tries the non-genome files of dir newest first (list_models order) until one
// loads as a checkpoint.
DefaultModel choose_default_model(std::string_view dir);

// The window length the checkpoint's model was trained on: its genome's
// max_seq, which training sets to its window. None when the genome records no
// usable window (below 2).
std::optional<uint64_t> trained_window(const Checkpoint& ck);
// The context limit of generation from a checkpoint without a usable window.
inline constexpr uint64_t UNRECORDED_WINDOW_CTX = 256;

// The corpus part of a name the train run writes,
// "quorridge-{trained|finetuned}-{corpus}-d{n}-l{n}-h{n}[-{suffix}]-{stamp}[-{n}].json";
// none for other names.
std::optional<std::string> trained_corpus_slug(std::string_view name);

struct BestTrained {
  std::string path;
  float val_loss = 0;
  size_t compared = 0;  // the corpus's checkpoints with a loss, this one included
};

// Per corpus (keyed by its slug), the trained or finetuned checkpoint with the
// lowest recorded validation loss: losses of different corpora do not compare.
// Scores come through the index; files without a finite loss take no part.
std::map<std::string, BestTrained> best_trained_models(const std::vector<ModelEntry>& entries, ModelIndex& index);

}  // namespace q
