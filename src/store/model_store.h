#pragma once
// The models directory: how artefacts are named, listed and ordered, which
// checkpoint is the newest, the score cache kept beside the files, and the
// pruning that keeps only the best checkpoints of each corpus and architecture.
//
// Names look like quorridge-<kind>-<dataset>-<arch>[-<suffix>]-YYYYMMDD-HHMMSS.json,
// so sorting names by their stamp sorts them by creation time. A run that finds
// its name taken (another run of the same second) adds a number: -YYYYMMDD-HHMMSS-2.json.
#include <array>
#include <cstdint>
#include <functional>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q {

// The kind of an artefact, the second word of its name. The enumerator order is
// the kind's index.
enum class ModelKind { Trained, Finetuned, Champion, Genome, Manual, Snapshot };

inline constexpr std::array<std::string_view, 6> kModelKindNames = {"trained", "finetuned", "champion",
                                                                    "genome",  "manual",    "snapshot"};

std::string_view kind_name(ModelKind kind);
// The kind for one of the six exact words; none ("unknown") for anything else.
std::optional<ModelKind> kind_from_str(std::string_view text);

// The kind text of listed files whose name carries no known kind.
inline constexpr std::string_view kOtherKind = "其他";
// The score cache's file name inside a models directory.
inline constexpr std::string_view kIndexFileName = ".quorridge-index.json";

// Letters and digits (any script), '+', '-' and '_' are kept; every run of other
// characters becomes one '-'; leading and trailing '-' are dropped; an empty
// result is "unknown".
std::string slug(std::string_view text);

// "quorridge-{kind}-{slug(dataset)}-{slug(arch)}[-{slug(suffix)}]-{stamp}.json".
// Without a stamp the current local time is used; a given stamp is used unchanged.
std::string model_file_name(ModelKind kind, std::string_view dataset, std::string_view arch,
                            std::optional<std::string_view> suffix = std::nullopt,
                            std::optional<std::string_view> stamp = std::nullopt);

// "models/{name}", creating the folder "models" (with parents) first; a failure
// to create it is ignored.
std::string models_path(std::string_view name);

// A generated name placed in the folder of base (the bare name when base has no
// folder part).
std::string sibling_path(std::string_view base, ModelKind kind, std::string_view dataset, std::string_view arch,
                         std::optional<std::string_view> suffix = std::nullopt);

// The --out value when it is not blank after trimming (its parent folders are
// created, failures ignored); otherwise models_path(default_name), numbered when
// a file of that name exists already (free_model_path).
std::string resolve_out(std::optional<std::string_view> out, std::string_view default_name);

// path itself for n 1, else path with "-{n}" before its ".json" (at its end
// when it has none).
std::string numbered_path(std::string_view path, uint64_t n);
// The first of path, numbered_path(path, 2), ... that names no file yet.
std::string free_model_path(std::string_view path);

// The files one run writes under names nobody else may take: each is written
// whole under a temporary name of this process and then published under the
// wanted name, or the next free numbered name when that one is taken; two runs
// can never end with the same file. While this object lives, a hard link
// "{name}.in-use.{pid}.tmp" beside each published file tells other runs'
// pruning that the file belongs to a running process; the links are removed
// with the object (those of a killed run are swept as stale temporaries).
class ClaimedFiles {
 public:
  ClaimedFiles() = default;
  ClaimedFiles(const ClaimedFiles&) = delete;
  ClaimedFiles& operator=(const ClaimedFiles&) = delete;
  ~ClaimedFiles();

  // write(staged) writes the whole file at staged. The published path, or the
  // writer's error (its staged file is then gone).
  std::expected<std::string, std::string> write_new(
      const std::string& path, const std::function<std::expected<void, std::string>(const std::string&)>& write);

 private:
  std::vector<std::string> markers_;
};

// The name under which ClaimedFiles marks the file name as in use by pid.
std::string in_use_marker(std::string_view file_name, uint64_t pid);

// File names in dir that a running process other than this one is writing or
// holds as its published result (from the atomic writer's temporaries and the
// in-use marks).
std::vector<std::string> names_in_use(std::string_view dir);

// Removes the atomic writer's temporaries ("{name}.{pid}.tmp") in dir whose
// process no longer runs; those of running processes stay. The removed names.
std::vector<std::string> remove_stale_temporaries(std::string_view dir);

// One listed file of a models directory.
struct ModelEntry {
  std::string name;                  // file name
  std::string path;                  // directory joined with the name
  std::string kind;                  // a kind word, or kOtherKind
  std::optional<std::string> stamp;  // "YYYYMMDD-HHMMSS" from the name
  int64_t mtime_ns = 0;              // last modification, nanoseconds since the epoch
  uint64_t size = 0;                 // bytes
};

// The kind text of a file name: the word after "quorridge-" when it is a known
// kind, else kOtherKind.
std::string entry_kind(std::string_view name);
// The stamp of a file name ending in "-YYYYMMDD-HHMMSS.json" or
// "-YYYYMMDD-HHMMSS-N.json", if any.
std::optional<std::string> entry_stamp(std::string_view name);
// N of a name ending in "-YYYYMMDD-HHMMSS-N.json", 1 for a stamped name without
// one, 0 without a stamp.
uint64_t entry_number(std::string_view name);
// A stamped name without ".json", its number and its stamp: the part shared by
// the files of one corpus and architecture; none without a stamp.
std::optional<std::string> entry_group_name(std::string_view name);

// The ".json" files of dir (except the index files), newest first: stamped
// entries by stamp descending, then unstamped ones; ties by number descending,
// then by name descending.
// A missing or unreadable directory lists as empty.
std::vector<ModelEntry> list_models(std::string_view dir);

// The newest non-genome file of "models" (the newest genome file when there is
// nothing else), else models_path(fallback).
std::string newest_model_or(std::string_view fallback);

// The score of one file as the cache records it.
struct CachedScore {
  bool readable = false;
  std::optional<float> val_loss;
  std::optional<std::string> root_json;  // the genome's root in compact JSON
  uint64_t bytes = 0;
  int64_t mtime = 0;  // nanoseconds since the epoch
};

struct ModelScore {
  bool readable = false;
  std::optional<float> val_loss;
  std::optional<std::string> root_json;
};

// The score cache ".quorridge-index.json" of one models directory. It only
// saves re-reading checkpoints; deleting it is harmless. File-system failures
// are silent.
class ModelIndex {
 public:
  static constexpr uint64_t kVersion = 3;

  // A missing, unreadable or unparsable index, or one of another version,
  // gives an empty index.
  static ModelIndex load(std::string_view dir);

  // The cached score when the file's size and time are unchanged; otherwise the
  // file is read again and the cache updated.
  ModelScore score(const ModelEntry& entry);

  // Writes the cache back when a score was refreshed, dropping entries whose
  // file is gone.
  void save();

  const std::map<std::string, CachedScore>& entries() const { return entries_; }
  bool changed() const { return changed_; }

 private:
  std::string dir_;
  std::map<std::string, CachedScore> entries_;
  bool changed_ = false;
};

// Reads a file's score: whether it parses as JSON, and for a checkpoint its
// top-level val_loss and its genome's root.
ModelScore read_score(const std::string& path);

// One file deleted by pruning.
struct PrunedFile {
  std::string name;
  std::optional<float> val_loss;  // finite values only
  bool this_run = false;          // best or second: this run's own result
};

struct PruneReport {
  std::vector<PrunedFile> deleted;  // in the order they were deleted
  bool this_run_deleted = false;    // some deleted file was this run's
  // The surviving best checkpoint of best's group (best itself when it stayed),
  // or none when best is no candidate.
  std::optional<std::string> kept;
  bool best_replaced = false;       // best was deleted and kept names the better file
};

// Keeps the keep best checkpoints (lowest val_loss) of every group of trained or
// finetuned files with the same name part and architecture in best's folder,
// deleting the others. Only losses measured alike are compared: a group's files
// also share their window length and vocabulary size. Files another running
// process is writing or holds as its result (names_in_use) are neither deleted
// nor counted, and so are other files changed at or after started_ns (wall
// clock, nanoseconds since the epoch; the start of this run): a run that ran
// alongside this one wrote them, and a later run judges them. The names of best
// and second are marked as this run's in the report. keep 0 touches nothing.
PruneReport prune_checkpoints(std::string_view best, std::optional<std::string_view> second, uint64_t keep,
                              std::optional<int64_t> started_ns = std::nullopt);

}  // namespace q
