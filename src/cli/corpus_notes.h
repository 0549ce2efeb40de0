#pragma once
// Notes on what a loaded corpus does to the text, printed after its summary:
// word-separated text whose spaces are removed, and, when training continues a
// checkpoint, the characters that only its unknown id can stand for.
#include "data/corpus.h"

namespace q {

// Shares of unknown characters above this get a warning.
inline constexpr double UNKNOWN_WARN_SHARE = 0.05;

// continuing: the corpus is encoded with a checkpoint's vocabulary.
void print_corpus_notes(const Corpus& corpus, bool continuing);

}  // namespace q
