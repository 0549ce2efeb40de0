#pragma once
// The loaded corpus: its vocabulary and token windows, loaded from a dataset
// directory within a memory budget or built from the synthetic toy texts, and
// the batches and pool shuffles the runs draw from it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/rng.h"
#include "data/vocab.h"

namespace q {

inline constexpr uint64_t DEFAULT_MEMORY_BUDGET = 2147483648ull;

// What a caller allows the loader.
struct CorpusLimits {
  std::size_t max_samples = 0;   // cap on training samples and windows; 0: derived from the budget
  std::size_t val_samples = 400; // wanted validation samples, at least 1
  uint64_t memory_budget = DEFAULT_MEMORY_BUDGET;
  bool keep_spaces = false;      // keep U+0020 in the samples (a vocabulary with the space)
};

struct Corpus {
  std::string name;               // dataset name, or "toy"
  Vocab vocab;
  std::vector<Window> train;      // in sample order
  std::vector<Window> val;
  std::string source;             // one-line description of the load
  std::size_t window_len = 0;
  std::size_t records_seen = 0;   // samples offered from the training file
  std::size_t records_kept = 0;   // samples the training reservoir kept before the validation split
  uint64_t memory_budget = 0;
  bool sampled = false;           // records_seen > records_kept
  // Share of spaces among the characters of the kept training samples before
  // White_Space removal: word-separated text lands near 0.15, unsegmented
  // text near 0.
  double space_share = 0.0;
  bool spaces_kept = false;       // U+0020 stayed in the samples as a character
};

// Shares of spaces from which a corpus reads as space-separated words.
inline constexpr double WORD_SEPARATED_SPACE_SHARE = 0.08;

// Share of the non-padding ids of windows that are UNK_ID (0 when there are none).
double unknown_share(const std::vector<Window>& windows);

// Loads the dataset in dir into windows of window_len tokens, encoded with
// reuse when given (continued training) or with a vocabulary built from the
// samples.
Result<Corpus> load_corpus(const std::filesystem::path& dir, std::size_t window_len, const CorpusLimits& limits,
                           const Vocab* reuse = nullptr);

// The built-in corpus "toy" of short periodic texts.
Corpus synthetic_corpus(std::size_t window_len, const Vocab* reuse = nullptr);

// Copies of train[(cursor + k) mod n] for k = 0 .. batch-1 (train must not be empty).
std::vector<Window> make_batch(const std::vector<Window>& train, std::size_t cursor, std::size_t batch);

// Fisher-Yates shuffle in place: for i from n-1 down to 1, swap i with j drawn from [0, i].
void shuffle_pool(std::vector<Window>& pool, InitRng& rng);

}  // namespace q
