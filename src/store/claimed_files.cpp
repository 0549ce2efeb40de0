// Files a run writes under names of its own, the marks that tell other runs a
// file is in use, and the sweep of temporaries left by killed processes.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/process.h"
#include "store/model_store.h"

namespace q {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInUse = ".in-use";
constexpr std::string_view kStaged = ".staged";

// Where a file for path is written before it is published.
std::string staged_path(const std::string& path) {
  return path + std::string(kStaged) + "." + std::to_string(process_id()) + ".tmp";
}

std::string_view without_suffix(std::string_view target) {
  for (std::string_view suffix : {kInUse, kStaged})
    if (target.ends_with(suffix)) return target.substr(0, target.size() - suffix.size());
  return target;
}

// Whether a temporary's target is a file of the models folder: a ".json" file,
// its in-use mark or staged form, or a temporary of these (being written).
bool model_temp_target(std::string_view target) {
  while (auto inner = parse_temp_name(target)) {
    if (target.size() == inner->target.size()) break;
    target = target.substr(0, inner->target.size());
  }
  return without_suffix(target).ends_with(".json");
}

}  // namespace

std::string in_use_marker(std::string_view file_name, uint64_t pid) {
  return std::string(file_name) + std::string(kInUse) + "." + std::to_string(pid) + ".tmp";
}

ClaimedFiles::~ClaimedFiles() {
  for (const std::string& m : markers_) (void)remove_file(m);
}

std::expected<std::string, std::string> ClaimedFiles::write_new(
    const std::string& path, const std::function<std::expected<void, std::string>(const std::string&)>& write) {
  const std::string staged = staged_path(path);
  if (auto r = write(staged); !r) {
    // The writer names the file it wrote; the user knows it by the wanted name.
    std::string error = r.error();
    if (const size_t at = error.find(staged); at != std::string::npos) error.replace(at, staged.size(), path);
    return std::unexpected(std::move(error));
  }
  for (uint64_t n = 1;; ++n) {
    const std::string candidate = numbered_path(path, n);
    auto placed = publish_new(staged, candidate);
    if (!placed) {
      (void)remove_file(staged);
      return std::unexpected("write " + candidate + ": " + placed.error());
    }
    if (*placed == Publish::Taken) continue;
    if (*placed == Publish::Linked) {
      // The staged name becomes the candidate's mark, its second link.
      const fs::path p(candidate);
      const std::string mark = (p.parent_path() / in_use_marker(p.filename().string(), process_id())).string();
      std::error_code ec;
      fs::rename(staged, mark, ec);
      if (ec)
        (void)remove_file(staged);
      else
        markers_.push_back(mark);
    }
    return candidate;
  }
}

std::vector<std::string> names_in_use(std::string_view dir) {
  std::vector<std::string> names;
  auto listing = list_dir(fs::path(dir));
  if (!listing) return names;
  const uint64_t self = process_id();
  for (const DirEntry& e : *listing) {
    auto temp = parse_temp_name(e.name);
    if (!temp || temp->pid == self || !process_alive(temp->pid)) continue;
    names.emplace_back(without_suffix(temp->target));
  }
  return names;
}

std::vector<std::string> remove_stale_temporaries(std::string_view dir) {
  std::vector<std::string> removed;
  auto listing = list_dir(fs::path(dir));
  if (!listing) return removed;
  for (const DirEntry& e : *listing) {
    if (e.type != EntryType::File) continue;
    const auto temp = parse_temp_name(e.name);
    if (!temp || !model_temp_target(temp->target) || process_alive(temp->pid)) continue;
    if (remove_file(e.path)) removed.push_back(e.name);
  }
  return removed;
}

}  // namespace q
