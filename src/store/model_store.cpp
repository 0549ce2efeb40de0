/*
 * Names, lists and scores the model files kept in a models folder. A name is built from the kind,
 * the slugged dataset and architecture, an optional suffix and a timestamp, with "-N" added when
 * the plain name is already taken. stamp_parts takes such names apart again so that listings can
 * be sorted newest first. read_score streams a checkpoint with simdjson on-demand to get its
 * validation loss and the compact form of its genome root. ModelIndex caches those scores per file
 * name in an index file keyed by size and mtime, so a file is read again only when it has changed.
 * load drops the whole index on any structural fault and drops single entries that are repeated or
 * impossible, and save rewrites it atomically only after a score was recomputed.
 */
#include "store/model_store.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "core/char_class.h"
#include "core/json_number.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "genome/genome.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "store/json_read.h"

namespace q {

namespace fs = std::filesystem;

std::string_view kind_name(ModelKind kind) { return kModelKindNames[static_cast<size_t>(kind)]; }

// A linear search over the name table; the position of the first match is the enum value, which
// makes this the inverse of kind_name.
std::optional<ModelKind> kind_from_str(std::string_view text) {
  for (size_t i = 0; i < kModelKindNames.size(); ++i)
    if (kModelKindNames[i] == text) return static_cast<ModelKind>(i);
  return std::nullopt;
}

namespace {

// Returns true for an empty string; stamp_parts checks sizes or emptiness before relying on it.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Also false when the path cannot be stat'ed at all.
bool has_type(const fs::path& p, EntryType type) {
  const auto st = file_stat(p);
  return st && st->type == type;
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return (fs::path(dir) / fs::path(name)).string();
}

}  // namespace

// Keeps characters that is_alphanumeric accepts, plus '+', '-' and '_', and turns each run of
// other characters into one '-'. For example, "tiny shakespeare (v2)" becomes
// "tiny-shakespeare-v2". A literal '-' ends a run, so "a - b" gives "a---b".
std::string slug(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char32_t c : utf8_decode(text)) {
    if (is_alphanumeric(c) || c == '+' || c == '-' || c == '_') {
      utf8_append(out, c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  // Leading and trailing dashes are trimmed; text that leaves nothing but dashes, or nothing at
  // all, is named "unknown".
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "unknown";
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Builds "quorridge-{kind}-{dataset}-{arch}[-{suffix}]-{stamp}.json", with the stamp defaulting to
// the current local timestamp. stamp_parts depends on the stamp being the last dash-separated
// part.
std::string model_file_name(ModelKind kind, std::string_view dataset, std::string_view arch,
                            std::optional<std::string_view> suffix, std::optional<std::string_view> stamp) {
  std::string name = "quorridge-";
  name += kind_name(kind);
  name += '-';
  name += slug(dataset);
  name += '-';
  name += slug(arch);
  if (suffix) {
    name += '-';
    name += slug(*suffix);
  }
  name += '-';
  name += stamp ? std::string(*stamp) : local_timestamp();
  name += ".json";
  return name;
}

std::string models_path(std::string_view name) {
  (void)create_dirs("models");
  return join_path("models", name);
}

std::string sibling_path(std::string_view base, ModelKind kind, std::string_view dataset, std::string_view arch,
                         std::optional<std::string_view> suffix) {
  // The new name lands in base's folder and gets a fresh timestamp, because no stamp is passed on.
  const std::string dir = fs::path(base).parent_path().string();
  return join_path(dir, model_file_name(kind, dataset, arch, suffix));
}

// An out that is empty or only whitespace counts as absent. Otherwise it is used as given, with no
// numbering even if the file exists, after its parent folder is created. The default name is
// placed in models/ and numbered to a free path.
std::string resolve_out(std::optional<std::string_view> out, std::string_view default_name) {
  if (out) {
    const auto first = out->find_first_not_of(" \t\r\n\f\v");
    if (first != std::string_view::npos) {
      const fs::path parent = fs::path(*out).parent_path();
      if (!parent.empty()) (void)create_dirs(parent);
      return std::string(*out);
    }
  }
  return free_model_path(models_path(default_name));
}

// An n of 0 or 1 means the plain path. Otherwise "-N" goes before ".json": "a.json" with 3 gives
// "a-3.json", and a path without ".json" gets "-3" at its end.
std::string numbered_path(std::string_view path, uint64_t n) {
  if (n <= 1) return std::string(path);
  const std::string mark = "-" + std::to_string(n);
  if (path.ends_with(".json")) return std::string(path.substr(0, path.size() - 5)) + mark + ".json";
  return std::string(path) + mark;
}

// Tries the plain path, then -2, -3 and so on, returning the first one file_stat cannot find. The
// UINT64_MAX check ends the loop even if every candidate is taken.
std::string free_model_path(std::string_view path) {
  for (uint64_t n = 1;; ++n) {
    std::string candidate = numbered_path(path, n);
    if (!file_stat(candidate) || n == UINT64_MAX) return candidate;
  }
}

// The word between "quorridge-" and the next dash must be a known kind name; any other name falls
// under kOtherKind.
std::string entry_kind(std::string_view name) {
  constexpr std::string_view prefix = "quorridge-";
  if (name.starts_with(prefix)) {
    std::string_view rest = name.substr(prefix.size());
    rest = rest.substr(0, rest.find('-'));
    if (kind_from_str(rest)) return std::string(rest);
  }
  return std::string(kOtherKind);
}

namespace {

// The parts of a name ending in "-YYYYMMDD-HHMMSS[-N].json".
struct StampParts {
  std::string_view head;  // everything before "-" + stamp
  std::string stamp;
  // 1 for a plain stamped name, 2 and up for a numbered one.
  uint64_t number = 1;
};

// The stem without ".json" is first read as ending in the stamp. Only when that fails is a
// trailing "-N" split off and the rest read again. For example, "x-12345678-123456-2.json" gives
// the head "x", the stamp "12345678-123456" and the number 2.
std::optional<StampParts> stamp_parts(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  const std::string_view full = name.substr(0, name.size() - 5);
  const auto split = [](std::string_view stem) -> std::optional<StampParts> {
    const size_t last = stem.rfind('-');
    if (last == std::string_view::npos) return std::nullopt;
    const std::string_view time = stem.substr(last + 1);
    const std::string_view head = stem.substr(0, last);
    const size_t prev = head.rfind('-');
    // With no dash before the date, the head is empty: "12345678-123456.json" has no head.
    const std::string_view date = prev == std::string_view::npos ? head : head.substr(prev + 1);
    // Only the digit counts and the digits themselves are checked, not calendar values.
    if (date.size() != 8 || time.size() != 6 || !all_digits(date) || !all_digits(time)) return std::nullopt;
    return StampParts{prev == std::string_view::npos ? std::string_view() : head.substr(0, prev),
                      std::string(date) + "-" + std::string(time), 1};
  };
  if (auto parts = split(full)) return parts;
  // A number the run added when the plain name was taken: 2 and up, no leading zero.
  const size_t dash = full.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = full.substr(dash + 1);
  // At most 9 digits keeps stoull from overflowing. Refusing a leading zero gives every number one
  // spelling, so "-02" is not read as 2.
  if (digits.empty() || digits.size() > 9 || digits[0] == '0' || !all_digits(digits)) return std::nullopt;
  auto parts = split(full.substr(0, dash));
  if (!parts) return std::nullopt;
  parts->number = std::stoull(std::string(digits));
  // "-1" is refused, since numbered_path never writes it.
  if (parts->number < 2) return std::nullopt;
  return parts;
}

}  // namespace

std::optional<std::string> entry_stamp(std::string_view name) {
  if (auto parts = stamp_parts(name)) return std::move(parts->stamp);
  return std::nullopt;
}

// 0 marks a name without a stamp, as distinct from 1 for a plain stamped name.
uint64_t entry_number(std::string_view name) {
  const auto parts = stamp_parts(name);
  return parts ? parts->number : 0;
}

std::optional<std::string> entry_group_name(std::string_view name) {
  if (auto parts = stamp_parts(name)) return std::string(parts->head);
  return std::nullopt;
}

// A missing or unreadable folder yields an empty list.
std::vector<ModelEntry> list_models(std::string_view dir) {
  std::vector<ModelEntry> out;
  auto listing = list_dir(fs::path(dir));
  if (!listing) return out;
  for (const DirEntry& e : *listing) {
    // A folder is never a model file, whatever its name.
    if (e.type == EntryType::Directory) continue;
    const std::string& name = e.name;
    const size_t dot = name.rfind('.');
    // The extension must be exactly "json", with matching case. A name that is only ".json" is
    // skipped.
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json") != 0) continue;
    if (name == "index.json" || name == kIndexFileName) continue;
    ModelEntry m;
    m.name = name;
    m.path = join_path(dir, name);
    m.kind = entry_kind(name);
    m.stamp = entry_stamp(name);
    m.mtime_ns = e.mtime_ns;
    m.size = e.size;
    out.push_back(std::move(m));
  }
  // Stamped names come before unstamped ones. The fixed-width digit stamps compare as strings in
  // time order, newest first; within one stamp the higher number comes first, then names in
  // descending order.
  std::stable_sort(out.begin(), out.end(), [](const ModelEntry& a, const ModelEntry& b) {
    if (a.stamp.has_value() != b.stamp.has_value()) return a.stamp.has_value();
    if (a.stamp && *a.stamp != *b.stamp) return *a.stamp > *b.stamp;
    if (a.stamp) {
      const uint64_t na = entry_number(a.name), nb = entry_number(b.name);
      if (na != nb) return na > nb;
    }
    return a.name > b.name;
  });
  return out;
}

// Prefers the newest entry that is not a genome, falls back to the newest genome, and with no
// models folder or an empty one returns models/fallback.
std::string newest_model_or(std::string_view fallback) {
  if (has_type("models", EntryType::Directory)) {
    const auto entries = list_models("models");
    for (const ModelEntry& e : entries)
      if (e.kind != kind_name(ModelKind::Genome)) return e.path;
    if (!entries.empty()) return entries.front().path;
  }
  return models_path(fallback);
}

// ---- score cache ----

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

// current_location fails once the document has been consumed, so false means something is left
// after the value.
bool at_document_end(od::document& doc) {
  const char* loc = nullptr;
  return doc.current_location().get(loc) != SUCCESS;
}

// The compact form of a genome root given as raw JSON text: the tree's own
// compact form when it reads as a tree, else the minified JSON; none when it is
// not valid JSON.
std::optional<std::string> compact_spec(std::string_view raw) {
  // minify does not fully validate its input, so the minified copy is parsed and walked to make
  // sure it is one valid JSON value with nothing after it.
  if (auto tree = spec_from_json(raw)) return spec_to_json(*tree);
  std::string text(raw.size(), '\0');
  size_t len = 0;
  if (simdjson::minify(raw.data(), raw.size(), text.data(), len) != SUCCESS) return std::nullopt;
  text.resize(len);
  // A separate padded copy is parsed, so that text keeps exactly the minified bytes that are
  // returned.
  std::string padded = text;
  const size_t n = jsonread::pad(padded);
  od::parser parser;
  if (parser.allocate(n, jsonread::kMaxDepth) != SUCCESS) return std::nullopt;
  od::document doc;
  if (parser.iterate(padded.data(), n, padded.size()).get(doc) != SUCCESS) return std::nullopt;
  if (jsonread::validate_document(doc) != SUCCESS || !at_document_end(doc)) return std::nullopt;
  return text;
}

// Reads the genome member of a checkpoint: its root as compact text.
error_code read_genome_root(od::value v, std::optional<std::string>& root_json, bool& ok) {
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  return jsonread::for_each_member(obj, [&](std::string_view key, od::value rv) -> error_code {
    if (key != "root" || root_json) return jsonread::validate_value(rv);
    od::json_type type;
    if (auto e = rv.type().get(type)) return e;
    std::string_view raw;
    if (type == od::json_type::object) {
      od::object o;
      if (auto e = rv.get_object().get(o)) return e;
      if (auto e = o.raw_json().get(raw)) return e;
    } else if (type == od::json_type::array) {
      od::array a;
      if (auto e = rv.get_array().get(a)) return e;
      if (auto e = a.raw_json().get(raw)) return e;
    } else {
      // A scalar has no raw_json; its trimmed token is used and then checked by validation.
      raw = trim_json_token(rv.raw_json_token());
      if (auto e = jsonread::validate_value(rv)) return e;
    }
    root_json = compact_spec(raw);
    if (!root_json) ok = false;
    return SUCCESS;
  });
}

}  // namespace

// Any failure returns the default ModelScore. A top-level value that is not an object can be
// readable, but it never has a score.
ModelScore read_score(const std::string& path) {
  ModelScore s;
  auto text = jsonread::read_padded(path);
  if (!text) return s;
  if (!jsonread::check_structure(std::string_view(text->data.get(), text->size))) return s;
  od::parser parser;
  if (parser.allocate(text->size, jsonread::kMaxDepth) != SUCCESS) return s;
  od::document doc;
  if (parser.iterate(text->data.get(), text->size, text->capacity).get(doc) != SUCCESS) return s;
  od::json_type type;
  if (doc.type().get(type) != SUCCESS) return s;
  if (type != od::json_type::object) {
    s.readable = jsonread::validate_document(doc) == SUCCESS && at_document_end(doc);
    return s;
  }
  od::object obj;
  if (doc.get_object().get(obj) != SUCCESS) return s;
  bool has_genome = false;
  bool ok = true;
  std::optional<float> val_loss;
  std::optional<std::string> root_json;
  const error_code walked = jsonread::for_each_member(obj, [&](std::string_view key, od::value v) -> error_code {
    od::json_type vt;
    if (auto e = v.type().get(vt)) return e;
    // A second genome member, or one that is not an object, falls through to plain validation.
    if (key == "genome" && vt == od::json_type::object && !has_genome) {
      has_genome = true;
      return read_genome_root(v, root_json, ok);
    }
    if (key == "val_loss" && vt == od::json_type::number) {
      const std::string_view tok = trim_json_token(v.raw_json_token());
      // A number token that breaks JSON number grammar makes the whole walk fail, so the file
      // reads as unreadable.
      if (!is_json_number(tok)) return simdjson::NUMBER_ERROR;
      // Each val_loss number overwrites the one before, so the last one in the file is kept.
      val_loss = json_number_to_f32(tok);
      return SUCCESS;
    }
    return jsonread::validate_value(v);
  });
  if (walked != SUCCESS) return s;
  // A bad genome root or trailing text after the object leaves the file unreadable.
  if (!ok || !at_document_end(doc)) return s;
  s.readable = true;
  // Without a genome member, the file is readable but carries no score or spec.
  if (has_genome) {
    // A cross-entropy is never negative: such a loss is damage, not a score.
    if (val_loss && std::isfinite(*val_loss) && *val_loss >= 0.0f) s.val_loss = val_loss;
    s.root_json = std::move(root_json);
  }
  return s;
}

namespace {

// The largest validation loss a cached score may claim. A cross-entropy in
// nats is never negative, and a model starts near ln V (near-uniform guesses
// over its V ids) and training brings it down; the largest vocabulary a genome
// may have is 2^24 ids, so ln 2^24 ≈ 16.6 is the loss of guessing over any
// vocabulary. The bound is twice that, so that even a run that diverged well
// past uniform guessing keeps its cached score. Distrusting a true score only
// costs reading its file again, so the margin is a matter of speed, never of
// which file pruning keeps.
constexpr float kMaxCachedLoss = 2.0f * 16.6355323f;

// A cached score that a real file cannot have: a loss that is not a
// cross-entropy, or a loss recorded for a file that could not be read.
bool impossible(const CachedScore& c) {
  // A missing loss is never impossible, even for an unreadable file.
  if (!c.val_loss) return false;
  const float v = *c.val_loss;
  return !c.readable || !std::isfinite(v) || v < 0.0f || v > kMaxCachedLoss;
}

// One cached score; every member is required. Malformed JSON is an error; an
// entry that parses but cannot be true (a repeated member or an impossible
// value) clears trusted, so that its file is read again.
error_code read_cached_score(od::value v, CachedScore& c, bool& trusted) {
  // Each of the five members sets one bit; seen must reach 31, meaning all five are present. A
  // repeat clears trusted, and the last value read stays in c.
  od::object rec;
  if (auto e = v.get_object().get(rec)) return e;
  unsigned seen = 0;
  trusted = true;
  auto first = [&](unsigned bit) {
    if (seen & bit) trusted = false;
    seen |= bit;
  };
  const error_code walked = jsonread::for_each_member(rec, [&](std::string_view key, od::value m) -> error_code {
    bool null = false;
    // If is_null itself fails, the value is treated as non-null so that the typed getter reports
    // the problem.
    if (m.is_null().get(null) != SUCCESS) null = false;
    if (key == "readable") {
      first(1);
      return m.get_bool().get(c.readable);
    }
    if (key == "val_loss") {
      first(2);
      c.val_loss.reset();
      if (null) return SUCCESS;
      // A number that does not convert fails the whole index rather than just this entry.
      c.val_loss = json_number_to_f32(trim_json_token(m.raw_json_token()));
      return c.val_loss ? SUCCESS : simdjson::NUMBER_ERROR;
    }
    if (key == "spec") {
      first(4);
      c.root_json.reset();
      if (null) return SUCCESS;
      std::string_view text;
      if (auto e = m.get_string().get(text)) return e;
      c.root_json = std::string(text);
      return SUCCESS;
    }
    if (key == "bytes") {
      first(8);
      return m.get_uint64().get(c.bytes);
    }
    if (key == "mtime") {
      first(16);
      return m.get_int64().get(c.mtime);
    }
    return jsonread::validate_value(m);
  });
  if (walked != SUCCESS) return walked;
  if (seen != 31) return simdjson::NO_SUCH_FIELD;
  if (impossible(c)) trusted = false;
  return SUCCESS;
}

// The cached scores of an index file, or none when anything in it is off.
std::optional<std::map<std::string, CachedScore>> parse_index(std::string& text) {
  if (!jsonread::check_structure(text)) return std::nullopt;
  const size_t n = jsonread::pad(text);
  od::parser parser;
  if (parser.allocate(n, jsonread::kMaxDepth) != SUCCESS) return std::nullopt;
  od::document doc;
  if (parser.iterate(text.data(), n, text.size()).get(doc) != SUCCESS) return std::nullopt;
  od::object top;
  if (doc.get_object().get(top) != SUCCESS) return std::nullopt;
  std::optional<uint64_t> version;
  std::optional<std::map<std::string, CachedScore>> entries;
  const error_code walked = jsonread::for_each_member(top, [&](std::string_view key, od::value v) -> error_code {
    if (key == "version") {
      uint64_t number = 0;
      if (version) return simdjson::TAPE_ERROR;
      if (auto e = v.get_uint64().get(number)) return e;
      version = number;
      return SUCCESS;
    }
    if (key != "entries") return jsonread::validate_value(v);
    if (entries) return simdjson::TAPE_ERROR;
    entries.emplace();
    od::object obj;
    if (auto e = v.get_object().get(obj)) return e;
    // Names given twice are dropped whole: which of the two is true is unknown.
    std::set<std::string> distrusted;
    const error_code read = jsonread::for_each_member(obj, [&](std::string_view name, od::value rec) -> error_code {
      CachedScore c;
      bool trusted = true;
      std::string file(name);
      if (auto e = read_cached_score(rec, c, trusted)) return e;
      // A repeated name or an untrusted entry is listed for removal. After the walk, this also
      // erases an earlier trusted copy stored under the same name.
      if (!trusted || !entries->emplace(file, std::move(c)).second) distrusted.insert(std::move(file));
      return SUCCESS;
    });
    for (const std::string& file : distrusted) entries->erase(file);
    return read;
  });
  if (walked != SUCCESS || !at_document_end(doc) || version != ModelIndex::kVersion || !entries) return std::nullopt;
  return entries;
}

}  // namespace

// A missing or rejected index silently leaves the cache empty.
ModelIndex ModelIndex::load(std::string_view dir) {
  ModelIndex index;
  index.dir_ = std::string(dir);
  if (auto text = read_file(fs::path(dir) / kIndexFileName)) {
    if (auto entries = parse_index(*text)) index.entries_ = std::move(*entries);
  }
  return index;
}

// A cache hit needs both size and mtime to match. A miss reads the file, stores the result under
// its name and sets changed_ so that save writes it.
ModelScore ModelIndex::score(const ModelEntry& entry) {
  uint64_t bytes = 0;
  int64_t mtime = 0;
  if (auto st = file_stat(entry.path)) {
    bytes = st->size;
    mtime = st->mtime_ns;
  }
  if (auto it = entries_.find(entry.name); it != entries_.end() && it->second.bytes == bytes &&
                                           it->second.mtime == mtime) {
    return ModelScore{it->second.readable, it->second.val_loss, it->second.root_json};
  }
  ModelScore s = read_score(entry.path);
  entries_[entry.name] = CachedScore{s.readable, s.val_loss, s.root_json, bytes, mtime};
  changed_ = true;
  return s;
}

// Nothing is written unless a score was recomputed. Entries whose name is no longer a regular file
// in dir_ are left out of the file, but stay in memory. Names come out sorted because entries_ is
// a map.
void ModelIndex::save() {
  if (!changed_) return;
  std::string out;
  JsonWriter w(out);
  w.begin_object().key("version").uint(kVersion).key("entries").begin_object();
  for (const auto& [name, c] : entries_) {
    if (!has_type(fs::path(dir_) / name, EntryType::File)) continue;
    w.key(name).begin_object();
    w.key("readable").boolean(c.readable);
    w.key("val_loss").opt_f32(c.val_loss);
    w.key("spec").opt_string(c.root_json);
    w.key("bytes").uint(c.bytes);
    w.key("mtime").sint(c.mtime);
    w.end_object();
  }
  w.end_object().end_object();
  if (!w.finish()) return;
  // changed_ stays set when the write fails, so a later save tries again.
  if (write_file_atomic(fs::path(dir_) / kIndexFileName, out)) changed_ = false;
}

}  // namespace q
