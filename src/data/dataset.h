#pragma once
// Dataset directories under data/: discovery with kind and size, the --data
// lookup, the data files of a dataset and the choice of its training and
// validation files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace q {

// Datasets are the direct subdirectories of this relative directory.
inline constexpr std::string_view DATA_ROOT = "data";

inline const std::vector<std::string_view> TRAIN_FILE_PATTERNS = {"train", "0.5M", "1M", "LCCC-base_train", "jsonl",
                                                                  "json"};
inline const std::vector<std::string_view> VALID_FILE_PATTERNS = {"valid", "val", "test", "LCCC-base_valid"};

struct DatasetInfo {
  std::string name;              // directory name (invalid UTF-8 replaced)
  std::filesystem::path path;    // data/<directory name>
  std::string kind;              // display label, never selects a parser
  uint64_t total_bytes = 0;      // sum of the data files' sizes
};

// Every dataset under data/, sorted by name (byte order), then by path; empty
// when data/ is missing or unreadable.
std::vector<DatasetInfo> discover_datasets();
// The name of the first dataset, or the no-dataset message.
Result<std::string> default_dataset();
// The dataset directory a --data argument names: the argument as a directory,
// data/<argument>, or the first dataset whose lower-cased name contains the
// lower-cased argument; none otherwise.
std::optional<std::filesystem::path> resolve_dataset(std::string_view arg);

// The .txt/.json/.jsonl regular files directly in dir, sorted by name
// ("read_dir {dir}: {error}" when dir cannot be listed).
Result<std::vector<std::filesystem::path>> list_data_files(const std::filesystem::path& dir);
// The kind label of a dataset from the names of its data files.
std::string dataset_kind(const std::vector<std::filesystem::path>& files);

// Lower-cased ASCII letters, cut at every character that is not a Unicode
// letter or digit, empty pieces dropped: "LCCC-base_train" -> lccc, base, train.
std::vector<std::string> name_tokens(std::string_view s);
// The first file (trying patterns in order, files in order) whose name tokens
// cover the pattern's tokens as prefixes.
std::optional<std::filesystem::path> pick_split_file(const std::vector<std::filesystem::path>& files,
                                                     const std::vector<std::string_view>& patterns);

struct SplitFiles {
  std::filesystem::path train;
  std::optional<std::filesystem::path> valid;  // none: validation is split from the training file
};
// The training file (by pattern, else the first file) and a separate
// validation file if one matches; none when files is empty.
std::optional<SplitFiles> choose_split_files(const std::vector<std::filesystem::path>& files);

}  // namespace q
