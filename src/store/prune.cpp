// Pruning of the models directory: per corpus and architecture only the best
// trained and finetuned checkpoints are kept.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "platform/fs.h"
#include "store/model_store.h"

namespace q {

namespace fs = std::filesystem;

namespace {

struct Member {
  const ModelEntry* entry = nullptr;
  std::optional<float> val_loss;  // finite values only
};

// Files of one corpus and architecture: the same name up to the stamp and the
// same genome root (or both without one).
struct Group {
  std::string name_part;
  std::optional<std::string> root_json;
  std::vector<Member> members;  // listing order: newest first
};

float sort_score(const Member& m) { return m.val_loss ? *m.val_loss : std::numeric_limits<float>::infinity(); }

}  // namespace

PruneReport prune_checkpoints(std::string_view best, std::optional<std::string_view> second, uint64_t keep) {
  PruneReport report;
  const fs::path best_path(best);
  const std::string dir = best_path.has_parent_path() ? best_path.parent_path().string() : std::string("models");
  const std::string best_name = best_path.filename().string();
  std::vector<std::string> protected_names = {best_name};
  if (second) protected_names.push_back(fs::path(*second).filename().string());
  if (keep == 0) return report;

  ModelIndex index = ModelIndex::load(dir);
  const std::vector<ModelEntry> entries = list_models(dir);
  std::vector<Group> groups;
  for (const ModelEntry& e : entries) {
    if (!e.stamp || (e.kind != kind_name(ModelKind::Trained) && e.kind != kind_name(ModelKind::Finetuned))) continue;
    // The name without ".json" and without "-" + stamp: kind, corpus, architecture.
    const std::string name_part = e.name.substr(0, e.name.size() - 5 - 1 - e.stamp->size());
    ModelScore s = index.score(e);
    Member m{&e, std::nullopt};
    if (s.readable && s.val_loss && std::isfinite(*s.val_loss)) m.val_loss = s.val_loss;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.name_part == name_part && g.root_json == s.root_json; });
    if (it == groups.end()) {
      groups.push_back(Group{name_part, std::move(s.root_json), {}});
      it = std::prev(groups.end());
    }
    it->members.push_back(m);
  }

  bool best_is_candidate = false;
  bool best_deleted = false;
  std::string best_survivor;
  for (Group& g : groups) {
    if (g.members.size() > keep)
      std::stable_sort(g.members.begin(), g.members.end(),
                       [](const Member& a, const Member& b) { return sort_score(a) < sort_score(b); });
    const std::string& first = g.members.front().entry->name;
    for (size_t i = 0; i < g.members.size(); ++i) {
      const ModelEntry& e = *g.members[i].entry;
      const bool is_best = e.name == best_name;
      if (is_best) best_is_candidate = true;
      if (i < keep) continue;
      if (!remove_file(e.path)) continue;  // a failed deletion keeps the file and is not reported
      const bool this_run =
          std::find(protected_names.begin(), protected_names.end(), e.name) != protected_names.end();
      report.deleted.push_back(PrunedFile{e.name, g.members[i].val_loss, this_run});
      report.this_run_deleted = report.this_run_deleted || this_run;
      if (is_best) {
        best_deleted = true;
        best_survivor = first;
      }
    }
  }
  index.save();

  if (best_deleted) {
    report.kept = (fs::path(dir) / best_survivor).string();
    report.best_replaced = true;
  } else if (best_is_candidate) {
    report.kept = std::string(best);
  }
  return report;
}

}  // namespace q
