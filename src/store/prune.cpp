// Pruning of the models directory: per corpus and architecture only the best
// trained and finetuned checkpoints are kept.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "platform/fs.h"
#include "store/json_read.h"
#include "store/model_store.h"
#include "store/moments.h"

namespace q {

namespace fs = std::filesystem;

namespace {

struct Member {
  const ModelEntry* entry = nullptr;
  std::optional<float> val_loss;  // finite values only
};

// What a validation loss was measured over: the window length and the
// vocabulary size of the file's genome.
struct LossScale {
  uint64_t window = 0;
  uint64_t vocab = 0;
  bool operator==(const LossScale&) const = default;
};

// The loss scale a checkpoint's genome records; none when the file does not
// read that far.
std::optional<LossScale> read_loss_scale(const std::string& path) {
  namespace od = simdjson::ondemand;
  auto text = jsonread::read_padded(path);
  if (!text) return std::nullopt;
  od::parser parser;
  if (parser.allocate(text->size, jsonread::kMaxDepth) != simdjson::SUCCESS) return std::nullopt;
  od::document doc;
  if (parser.iterate(text->data.get(), text->size, text->capacity).get(doc) != simdjson::SUCCESS) return std::nullopt;
  od::object top;
  if (doc.get_object().get(top) != simdjson::SUCCESS) return std::nullopt;
  std::optional<uint64_t> window, vocab;
  bool seen_genome = false;
  const auto walked = jsonread::for_each_member(top, [&](std::string_view key, od::value v) -> simdjson::error_code {
    if (key != "genome" || seen_genome) return simdjson::SUCCESS;
    seen_genome = true;
    od::object genome;
    if (auto e = v.get_object().get(genome)) return e;
    return jsonread::for_each_member(genome, [&](std::string_view name, od::value f) -> simdjson::error_code {
      uint64_t n = 0;
      if (name == "max_seq" && !window) {
        if (auto e = f.get_uint64().get(n)) return e;
        window = n;
      } else if (name == "vocab_size" && !vocab) {
        if (auto e = f.get_uint64().get(n)) return e;
        vocab = n;
      }
      return simdjson::SUCCESS;
    });
  });
  if (walked != simdjson::SUCCESS || !window || !vocab) return std::nullopt;
  return LossScale{*window, *vocab};
}

// Files of one corpus and architecture whose losses compare: the same name up
// to the stamp, the same genome root (or both without one) and the same loss
// scale.
struct Group {
  std::string name_part;
  std::optional<std::string> root_json;
  std::optional<LossScale> scale;
  std::vector<Member> members;  // listing order: newest first
};

float sort_score(const Member& m) { return m.val_loss ? *m.val_loss : std::numeric_limits<float>::infinity(); }

}  // namespace

PruneReport prune_checkpoints(std::string_view best, std::optional<std::string_view> second, uint64_t keep,
                              std::optional<int64_t> started_ns) {
  PruneReport report;
  const fs::path best_path(best);
  const std::string dir = best_path.has_parent_path() ? best_path.parent_path().string() : std::string("models");
  const std::string best_name = best_path.filename().string();
  std::vector<std::string> protected_names = {best_name};
  if (second) protected_names.push_back(fs::path(*second).filename().string());
  if (keep == 0) return report;

  ModelIndex index = ModelIndex::load(dir);
  const std::vector<ModelEntry> entries = list_models(dir);
  // Another running process's files are its own business until it ends.
  const std::vector<std::string> in_use = names_in_use(dir);
  std::vector<Group> groups;
  for (const ModelEntry& e : entries) {
    if (!e.stamp || (e.kind != kind_name(ModelKind::Trained) && e.kind != kind_name(ModelKind::Finetuned))) continue;
    if (std::find(in_use.begin(), in_use.end(), e.name) != in_use.end()) continue;
    const bool ours = std::find(protected_names.begin(), protected_names.end(), e.name) != protected_names.end();
    if (started_ns && !ours && e.mtime_ns >= *started_ns) continue;
    // The name without ".json", number and stamp: kind, corpus, architecture.
    const std::string name_part = entry_group_name(e.name).value_or(e.name);
    ModelScore s = index.score(e);
    Member m{&e, std::nullopt};
    if (s.readable && s.val_loss && std::isfinite(*s.val_loss)) m.val_loss = s.val_loss;
    const std::optional<LossScale> scale = s.readable ? read_loss_scale(e.path) : std::nullopt;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.name_part == name_part && g.root_json == s.root_json && g.scale == scale;
    });
    if (it == groups.end()) {
      groups.push_back(Group{name_part, std::move(s.root_json), scale, {}});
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
      // The optimiser's moments go with their checkpoint (there may be none).
      if (file_stat(moments_path(e.path))) (void)remove_file(moments_path(e.path));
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
