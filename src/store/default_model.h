#pragma once
// The checkpoint chat, sample and inspect use when no file is named: the newest
// file of the models folder that loads, with the newer ones that did not.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/checkpoint.h"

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
};

// Tries the non-genome files of dir newest first (list_models order) until one
// loads as a checkpoint.
DefaultModel choose_default_model(std::string_view dir);

}  // namespace q
