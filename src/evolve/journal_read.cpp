// Reading a search journal: the envelope (format, version, checksum) first,
// then, once the checksum matches, the state, strictly (every member exactly
// once, nothing unknown, every value of its type), then the checks that the
// state hangs together.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "core/json_number.h"
#include "engine/model.h"
#include "evolve/journal.h"
#include "store/json_read.h"

namespace q {

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

// True for eight digits, a dash at index 8, then six digits, 15 characters in all; the digits'
// ranges are not checked.
bool is_stamp(std::string_view s) {
  if (s.size() != 15 || s[8] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

// One pass over the document into an EvolveJournal. The first error wins; it
// names the member and the byte position.
class Reader {
 public:
  // base_ is the start of the buffer being parsed, so every byte position in a message is an
  // offset into that buffer.
  Reader(od::document& doc, const char* base) : doc_(doc), base_(base) {}

  // The envelope: format, version, checksum and the text of the state.
  bool read_envelope(std::string& format, uint64_t& version, std::string& checksum, std::string_view& state) {
    od::object top;
    if (auto e = doc_.get_object().get(top)) return fail_code(e, "the journal must be a JSON object");
    // The callback gets each member's index in this list, so case k handles names[k] in whatever
    // order the members appear.
    const bool ok = members(top, "", {"format", "version", "checksum", "state"}, [&](size_t k, od::value v) {
      switch (k) {
        case 0: return string(v, format, "format");
        case 1: return uint(v, version, "version");
        case 2: return string(v, checksum, "checksum");
        default: {
          od::object obj;
          if (!object(v, obj, "state")) return false;
          // raw_json both gives the state's exact text for the checksum and moves past the object,
          // so the envelope walk can continue.
          if (auto e = obj.raw_json().get(state)) return fail_code(e, "invalid `state`");
          return true;
        }
      }
    });
    if (!ok) return false;
    const char* loc = nullptr;
    // current_location succeeds only while tokens remain after the top-level object, so success
    // here means trailing content.
    if (doc_.current_location().get(loc) == SUCCESS) return fail("trailing characters after the journal object");
    return true;
  }

  // The top-level `format` member alone, when there is one.
  bool read_format(std::string& format) {
    od::object top;
    // Failures here set no error: read_format only helps name a foreign format after read_envelope
    // fails, and its own failure is ignored.
    if (doc_.get_object().get(top)) return false;
    std::string_view s;
    // Unordered lookup finds `format` wherever it appears in the object.
    if (top.find_field_unordered("format").get_string().get(s)) return false;
    format.assign(s);
    return true;
  }

  bool read_state(EvolveJournal& j) {
    od::object top;
    if (auto e = doc_.get_object().get(top)) return fail_code(e, "`state` must be a JSON object");
    // "budget" is the one optional member: a budgeted search's stages.
    static constexpr std::string_view names[] = {
        "settings",   "corpus",  "run_stamp",    "generations_done", "next_child_id", "evaluations",
        "reference_complexity", "population", "history", "hall_of_fame", "champion", "files", "budget"};
    std::vector<bool> optional(std::size(names), false);
    // Only budget, the last name, may be absent; every other state member is required.
    optional.back() = true;
    return members(top, "state", names,
                   [&](size_t k, od::value v) {
                     switch (k) {
                       case 0: return settings(v, j.args);
                       case 1: return corpus(v, j.corpus);
                       case 2: return string(v, j.run_stamp, "run_stamp");
                       case 3: return uint(v, j.generations_done, "generations_done");
                       case 4: return uint(v, j.next_child_id, "next_child_id");
                       case 5: return uint(v, j.evaluations, "evaluations");
                       case 6: return f32(v, j.reference_complexity, "reference_complexity");
                       case 7: return genomes(v, j.population, "population");
                       case 8: return history(v, j.history);
                       case 9: return genomes(v, j.hall_of_fame, "hall_of_fame");
                       case 10: return optional_genome(v, j.champion);
                       case 11: return files(v, j.files);
                       // emplace creates the budget only when the member is present, so j.budget
                       // stays empty for an unbudgeted journal.
                       default: return budget(v, j.budget.emplace());
                     }
                   },
                   optional);
  }

  const std::string& error() const { return error_; }

 private:
  // Only the first message is kept; later failures, such as the walker's generic error after a
  // callback fails, still return false but leave error_ unchanged.
  bool fail_plain(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }
  // Adds the parser's current position; fail_plain is used where that position would mislead,
  // after a walk or for a genome.
  bool fail(std::string msg) { return fail_plain(msg + jsonread::at(doc_, base_)); }
  bool fail_code(error_code e, std::string msg) { return fail(fmt::format("{} ({})", msg, jsonread::message(e))); }
  // Turns a callback's bool into an error code so the jsonread walkers stop at the first failure;
  // which code is used does not matter, since the real message is already in error_.
  static error_code step(bool ok) { return ok ? SUCCESS : simdjson::INCORRECT_TYPE; }

  // Exactly the members named, each once, in any order; read by on_member(index, value).
  bool members(od::object obj, std::string_view where, std::initializer_list<std::string_view> names,
               const std::function<bool(size_t, od::value)>& on_member) {
    return members(obj, where, std::span<const std::string_view>(names.begin(), names.size()), on_member);
  }
  // optional[k], when given, lets names[k] be absent.
  bool members(od::object obj, std::string_view where, std::span<const std::string_view> names,
               const std::function<bool(size_t, od::value)>& on_member, const std::vector<bool>& optional = {}) {
    // Example: where "corpus" gives the suffix ` in `corpus``; the top level gives no suffix.
    const std::string in = where.empty() ? std::string() : fmt::format(" in `{}`", where);
    std::vector<bool> seen(names.size(), false);
    // Lookup is linear in names, and k is the index the caller's switch expects.
    const error_code walked = jsonread::for_each_member(obj, [&](std::string_view key, od::value v) {
      const auto it = std::find(names.begin(), names.end(), key);
      if (it == names.end()) return step(fail(fmt::format("unknown field `{}`{}", key, in)));
      const size_t k = static_cast<size_t>(it - names.begin());
      if (seen[k]) return step(fail(fmt::format("duplicate field `{}`{}", key, in)));
      seen[k] = true;
      return step(on_member(k, v));
    });
    // A failing callback already set the message, so this wording only shows for a malformed
    // object.
    if (walked != SUCCESS)
      return fail_code(walked, where.empty() ? std::string("invalid object") : fmt::format("invalid object `{}`", where));
    // Checked only after the whole walk, so an unknown or duplicate member is reported before a
    // missing one; optional shorter than names makes the remaining names required.
    for (size_t k = 0; k < names.size(); ++k)
      if (!seen[k] && !(k < optional.size() && optional[k]))
        return fail_plain(fmt::format("missing field `{}`{}", names[k], in));
    return true;
  }

  bool object(od::value v, od::object& out, std::string_view what) {
    if (auto e = v.get_object().get(out)) return fail_code(e, fmt::format("`{}` must be an object", what));
    return true;
  }

  // Calls each(value) for every element of an array.
  bool array(od::value v, std::string_view what, const std::function<bool(od::value)>& each) {
    od::array arr;
    if (auto e = v.get_array().get(arr)) return fail_code(e, fmt::format("`{}` must be an array", what));
    // Elements are handled in document order, and the first failing element stops the walk.
    const error_code walked = jsonread::for_each_element(arr, [&](od::value x) { return step(each(x)); });
    if (walked != SUCCESS) return fail_code(walked, fmt::format("invalid array `{}`", what));
    return true;
  }

  bool string(od::value v, std::string& out, std::string_view what) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return fail_code(e, fmt::format("`{}` must be a string", what));
    out.assign(s);
    return true;
  }

  bool uint(od::value v, uint64_t& out, std::string_view what) {
    if (auto e = v.get_uint64().get(out)) return fail_code(e, fmt::format("`{}` must be an unsigned integer", what));
    return true;
  }

  bool boolean(od::value v, bool& out, std::string_view what) {
    if (auto e = v.get_bool().get(out)) return fail_code(e, fmt::format("`{}` must be true or false", what));
    return true;
  }

  // An error from is_null counts as not null, leaving the value to the caller's other reader.
  bool is_null(od::value& v) {
    bool null = false;
    return v.is_null().get(null) == SUCCESS && null;
  }

  // A finite 32-bit float, read from the number's own text.
  bool f32(od::value v, float& out, std::string_view what) {
    // Conversion starts from the number's text, not simdjson's double, so a float written out is
    // read back to the same bits; null, strings and other tokens fail the conversion.
    const std::string_view tok = trim_json_token(v.raw_json_token());
    const auto f = json_number_to_f32(tok);
    if (!f || !std::isfinite(*f)) return fail(fmt::format("`{}` must be a finite number", what));
    out = *f;
    return true;
  }

  // null, a number, or one of the strings "NaN", "inf", "-inf".
  bool score(od::value v, std::optional<float>& out, std::string_view what) {
    od::json_type type;
    if (auto e = v.type().get(type)) return fail_code(e, fmt::format("invalid `{}`", what));
    // The type only looks at the first character, so is_null confirms the whole literal.
    if (type == od::json_type::null) {
      if (!is_null(v)) return fail(fmt::format("invalid `{}`", what));
      out.reset();
      return true;
    }
    // The three spellings must match exactly; any other string is refused.
    if (type == od::json_type::string) {
      std::string s;
      if (!string(v, s, what)) return false;
      if (s == "NaN") out = std::numeric_limits<float>::quiet_NaN();
      else if (s == "inf") out = std::numeric_limits<float>::infinity();
      else if (s == "-inf") out = -std::numeric_limits<float>::infinity();
      else return fail(fmt::format("`{}` must be a number, null, \"NaN\", \"inf\" or \"-inf\"", what));
      return true;
    }
    // Any other type goes to f32, which takes only a finite number, so the non-finite values come
    // only from the three strings.
    float f = 0;
    if (!f32(v, f, what)) return false;
    out = f;
    return true;
  }

  // The settings, each read by its name into the member visit_settings pairs it with.
  bool settings(od::value v, EvolveArgs& a) {
    od::object obj;
    if (!object(v, obj, "settings")) return false;
    // The first visit lists every setting and marks those with when_set presence as optional, so
    // members can check for unknown, duplicate and missing names.
    std::vector<std::string_view> names;
    std::vector<bool> optional;
    visit_settings(a, [&](std::string_view name, auto&, SettingPresence presence) {
      names.push_back(name);
      optional.push_back(presence == SettingPresence::when_set);
    });
    return members(obj, "settings", names, [&](size_t k, od::value x) {
      bool ok = false;
      // Each member visits every setting and reads into the one named names[k], using the reader
      // chosen by its C++ type; any type not listed must be bool.
      visit_settings(a, [&]<class V>(std::string_view name, V& value, SettingPresence) {
        if (name != names[k]) return;
        if constexpr (std::is_same_v<V, std::string>) ok = string(x, value, name);
        else if constexpr (std::is_same_v<V, uint64_t>) ok = uint(x, value, name);
        else if constexpr (std::is_same_v<V, float>) ok = f32(x, value, name);
        else ok = boolean(x, value, name);
      });
      return ok;
    }, optional);
  }

  bool corpus(od::value v, CorpusIdentity& c) {
    od::object obj;
    if (!object(v, obj, "corpus")) return false;
    return members(obj, "corpus", {"name", "vocab_size", "train_windows", "val_windows", "digest"},
                   [&](size_t k, od::value x) {
                     switch (k) {
                       case 0: return string(x, c.name, "name");
                       case 1: return uint(x, c.vocab_size, "vocab_size");
                       case 2: return uint(x, c.train_windows, "train_windows");
                       case 3: return uint(x, c.val_windows, "val_windows");
                       default: return string(x, c.digest, "digest");
                     }
                   });
  }

  bool genome(od::value v, Genome& out) {
    od::object obj;
    if (!object(v, obj, "genome")) return false;
    // Recorded before raw_json moves the parser past the object, so the message points at the
    // genome's start.
    const size_t start = jsonread::offset_of(doc_, base_);
    std::string_view raw;
    if (auto e = obj.raw_json().get(raw)) return fail_code(e, "invalid `genome`");
    // The genome's own text goes to genome_from_json, which checks it with its own rules; its
    // message gets the start byte added, not the parser's position.
    auto g = genome_from_json(raw);
    if (!g) return fail_plain(fmt::format("genome (starting at byte {}): {}", start, g.error()));
    out = std::move(*g);
    return true;
  }

  bool scored_genome(od::value v, Genome& g, std::string_view what) {
    od::object obj;
    if (!object(v, obj, what)) return false;
    // Held aside and stored after all three members are read: a genome member read after the
    // scores would otherwise overwrite them with the genome parser's values.
    std::optional<float> fitness, val_loss;
    if (!members(obj, what, {"genome", "fitness", "val_loss"}, [&](size_t k, od::value x) {
          switch (k) {
            case 0: return genome(x, g);
            case 1: return score(x, fitness, "fitness");
            default: return score(x, val_loss, "val_loss");
          }
        }))
      return false;
    g.fitness = fitness;
    g.val_loss = val_loss;
    return true;
  }

  // Appends to out without clearing it.
  bool genomes(od::value v, std::vector<Genome>& out, std::string_view what) {
    return array(v, what, [&](od::value x) {
      Genome g;
      if (!scored_genome(x, g, what)) return false;
      out.push_back(std::move(g));
      return true;
    });
  }

  bool optional_genome(od::value v, std::optional<Genome>& out) {
    // A null champion empties out; anything else must be a scored genome.
    if (is_null(v)) {
      out.reset();
      return true;
    }
    Genome g;
    if (!scored_genome(v, g, "champion")) return false;
    out = std::move(g);
    return true;
  }

  bool history(od::value v, std::vector<GenerationRecord>& out) {
    return array(v, "history", [&](od::value x) {
      od::object obj;
      if (!object(x, obj, "history")) return false;
      GenerationRecord r;
      std::optional<float> best, mean;
      if (!members(obj, "history", {"generation", "id", "layers", "groups", "best", "mean", "text"},
                   [&](size_t k, od::value m) {
                     switch (k) {
                       case 0: return uint(m, r.generation, "generation");
                       case 1: return uint(m, r.id, "id");
                       case 2: return uint(m, r.layers, "layers");
                       case 3: return uint(m, r.groups, "groups");
                       case 4: return score(m, best, "best");
                       case 5: return score(m, mean, "mean");
                       default: return string(m, r.text, "text");
                     }
                   }))
        return false;
      // Unlike genome scores, these may be NaN or infinite but not null, since the record stores
      // plain floats.
      if (!best || !mean) return fail("`best` and `mean` of a history record cannot be null");
      r.best = *best;
      r.mean = *mean;
      out.push_back(std::move(r));
      return true;
    });
  }

  bool optional_string(od::value v, std::optional<std::string>& out, std::string_view what) {
    if (is_null(v)) {
      out.reset();
      return true;
    }
    std::string s;
    if (!string(v, s, what)) return false;
    out = std::move(s);
    return true;
  }

  bool files(od::value v, JournalFiles& f) {
    od::object obj;
    if (!object(v, obj, "files")) return false;
    return members(obj, "files", {"saved_paths", "claimed", "champion", "genome"}, [&](size_t k, od::value x) {
      switch (k) {
        case 0:
          return array(x, "saved_paths", [&](od::value s) {
            std::string path;
            if (!string(s, path, "saved_paths")) return false;
            f.saved_paths.push_back(std::move(path));
            return true;
          });
        case 1:
          return array(x, "claimed", [&](od::value c) {
            od::object pair;
            if (!object(c, pair, "claimed")) return false;
            std::pair<std::string, std::string> names;
            // Each element must be an object with exactly wanted and path, stored as the pair
            // (wanted, path).
            if (!members(pair, "claimed", {"wanted", "path"}, [&](size_t n, od::value s) {
                  return n == 0 ? string(s, names.first, "wanted") : string(s, names.second, "path");
                }))
              return false;
            f.claimed.push_back(std::move(names));
            return true;
          });
        case 2: return optional_string(x, f.champion, "champion");
        default: return optional_string(x, f.genome, "genome");
      }
    });
  }

  bool budget(od::value v, BudgetState& b) {
    od::object obj;
    if (!object(v, obj, "budget")) return false;
    // Each stage is an array of scored genomes; emplace_back adds an empty stage that genomes then
    // fills, so stages keep their order.
    auto stages = [&](od::value x, std::vector<std::vector<Genome>>& out, std::string_view what) {
      return array(x, what, [&](od::value stage) { return genomes(stage, out.emplace_back(), what); });
    };
    return members(obj, "budget", {"text", "flops", "flops_per_second", "candidates", "rungs", "finals"},
                   [&](size_t k, od::value x) {
                     switch (k) {
                       case 0: return string(x, b.text, "text");
                       case 1: return uint(x, b.flops, "flops");
                       case 2: return uint(x, b.flops_per_second, "flops_per_second");
                       case 3: return uint(x, b.candidates, "candidates");
                       case 4: return stages(x, b.rungs, "rungs");
                       default: return stages(x, b.finals, "finals");
                     }
                   });
  }

  // doc_ and base_ belong to parse_journal's parse, which keeps them alive while the Reader runs.
  od::document& doc_;
  const char* base_;
  std::string error_;
};

// A genome of this run: valid, and of the run's width, window and vocabulary.
std::optional<std::string> genome_problem(const Genome& g, const EvolveJournal& j, std::string_view where) {
  // Validated first, so model_cost is only computed for a genome that passes validate.
  if (auto bad = validate(g)) return fmt::format("{} genome {}: {}", where, g.id, *bad);
  if (auto too_large = model_size_error(model_cost(g, j.args.seq), j.args.seq))
    return fmt::format("{} genome {}: {}", where, g.id, *too_large);
  // Width and window come from the run's settings, the vocabulary from its corpus, so a genome
  // from another run is refused even when valid.
  if (g.d_model != j.args.d_model || g.max_seq != j.args.seq || g.vocab_size != j.corpus.vocab_size)
    return fmt::format("{} genome {} is not of this run (d_model {}, max_seq {}, vocab_size {})", where, g.id,
                       g.d_model, g.max_seq, g.vocab_size);
  return std::nullopt;
}

// Whether the files a journal names are champion files of models/.
std::optional<std::string> files_problem(const EvolveJournal& j) {
  // Both halves of each claimed pair must pass, and the message names its path.
  for (const auto& p : j.files.saved_paths)
    if (!is_run_champion_path(p)) return fmt::format("saved path '{}' is not a champion file of models/", p);
  for (const auto& [wanted, path] : j.files.claimed)
    if (!is_run_champion_path(wanted) || !is_run_champion_path(path))
      return fmt::format("claimed path '{}' is not a champion file of models/", path);
  return std::nullopt;
}

// Whether a budgeted search's stages hang together: no more rungs than its
// plan has, each of the size the plan gives it, finals only after the last
// rung, every genome one of this run.
std::optional<std::string> budget_problem(const EvolveJournal& j) {
  const BudgetState& b = *j.budget;
  // A budgeted search needs a nonzero flop budget and a candidate count of at least 1 and at most
  // kBudgetCandidates.
  if (b.flops == 0) return std::string("budget flops is 0");
  if (b.candidates == 0 || b.candidates > kBudgetCandidates)
    return fmt::format("budget candidates {} is outside 1 … {}", b.candidates, kBudgetCandidates);
  // The plan derived from the budget gives the number of candidates for each rung.
  const HalvingPlan plan = b.plan();
  // Example: with plan counts {8, 4, 2}, at most three rungs; a first rung of 7 passes, an empty
  // rung or one of 9 fails.
  if (b.rungs.size() > plan.counts.size())
    return fmt::format("budget holds {} rungs, the plan has {}", b.rungs.size(), plan.counts.size());
  for (size_t r = 0; r < b.rungs.size(); ++r) {
    // The first rung may be smaller than planned: mutation found fewer distinct architectures.
    if (b.rungs[r].empty() || b.rungs[r].size() > plan.counts[r])
      return fmt::format("budget rung {} holds {} candidates, the plan {}", r, b.rungs[r].size(), plan.counts[r]);
    for (const Genome& g : b.rungs[r])
      if (auto bad = genome_problem(g, j, "budget rung")) return bad;
  }
  // Finals are only allowed when every planned rung is present.
  if (!b.finals.empty() && b.rungs.size() != plan.counts.size())
    return std::string("budget finals come before the last rung");
  if (b.finals.size() > kFinalSeeds) return fmt::format("budget holds {} final seeds, the search {}", b.finals.size(), kFinalSeeds);
  for (const auto& seed : b.finals) {
    // Every seed must be nonempty, hold as many genomes as the first, and at most kFinalists + 1.
    if (seed.empty() || seed.size() != b.finals.front().size() || seed.size() > kFinalists + 1)
      return std::string("budget final seeds differ in size");
    for (const Genome& g : seed)
      if (auto bad = genome_problem(g, j, "budget final")) return bad;
  }
  // A budget with neither rungs nor finals is refused.
  if (b.rungs.empty() && b.finals.empty()) return std::string("budget holds no finished stage");
  return files_problem(j);
}

// Whether the state hangs together: what any journal this program writes holds.
std::optional<std::string> consistency_problem(const EvolveJournal& j) {
  const EvolveArgs& a = j.args;
  // Settings no run could start with are refused: elite must stay below pop, seq must reach
  // MIN_SEQ, and the sizes, counts and steps must be nonzero.
  if (a.pop == 0 || a.gens == 0 || a.elite >= a.pop || a.seq < MIN_SEQ || a.batch == 0 || a.d_model == 0 ||
      a.seed_heads == 0 || a.steps == 0 || a.lr < 0.0f)
    return std::string("the settings are not those of a run this program starts");
  if (a.gpu_only && !a.use_gpu) return std::string("gpu_only is set without use_gpu");
  // Also keeps the stamp to digits and one dash.
  if (!is_stamp(j.run_stamp)) return fmt::format("run_stamp '{}' is not YYYYMMDD-HHMMSS", j.run_stamp);
  // Exactly 16 characters, lowercase hex only: uppercase is refused.
  if (j.corpus.digest.size() != 16 ||
      !std::all_of(j.corpus.digest.begin(), j.corpus.digest.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::string("corpus digest is not 16 hexadecimal digits");
  // A budgeted search has no generations: its stages are checked instead.
  if (j.budget) return budget_problem(j);
  // Example: with gens 4, generations_done must lie in 1 … 4.
  if (j.generations_done == 0 || j.generations_done > a.gens)
    return fmt::format("generations_done {} is outside 1 … {}", j.generations_done, a.gens);
  if (j.population.size() != a.pop)
    return fmt::format("population holds {} genomes, the run has pop {}", j.population.size(), a.pop);
  // One record per finished generation, record i holding generation i, counting from 0.
  if (j.history.size() != j.generations_done)
    return fmt::format("history holds {} generations, generations_done is {}", j.history.size(), j.generations_done);
  for (size_t i = 0; i < j.history.size(); ++i)
    if (j.history[i].generation != i)
      return fmt::format("history record {} is of generation {}", i, j.history[i].generation);
  // The hall of fame grows by one per generation until HALL_OF_FAME_SIZE: with 2 generations done
  // it holds min(2, HALL_OF_FAME_SIZE) genomes.
  if (j.hall_of_fame.size() != std::min<uint64_t>(j.generations_done, HALL_OF_FAME_SIZE))
    return fmt::format("hall_of_fame holds {} genomes after {} generations", j.hall_of_fame.size(),
                       j.generations_done);
  if (j.next_child_id < 1000) return fmt::format("next_child_id {} is below 1000", j.next_child_id);
  // Every finished generation scored pop genomes: 2 generations of pop 4 need at least 8
  // evaluations.
  if (j.evaluations < j.generations_done * a.pop)
    return fmt::format("evaluations {} are fewer than the generations scored", j.evaluations);
  // isfinite is checked first, so NaN cannot slip past the < comparison, which is false for NaN.
  if (!std::isfinite(j.reference_complexity) || j.reference_complexity < 1.0f)
    return std::string("reference_complexity is below 1");
  for (const Genome& g : j.population)
    if (auto bad = genome_problem(g, j, "population")) return bad;
  for (const Genome& g : j.hall_of_fame)
    if (auto bad = genome_problem(g, j, "hall_of_fame")) return bad;
  // A champion is optional, but if present it must be of this run and have a finite fitness.
  if (j.champion) {
    if (auto bad = genome_problem(*j.champion, j, "champion")) return bad;
    if (!j.champion->fitness || !std::isfinite(*j.champion->fitness))
      return std::string("the champion has no finite fitness");
  }
  return files_problem(j);
}

}  // namespace

// Parses twice: the envelope first, then, after format, version and checksum pass, the state text
// alone, so state errors give byte positions within that text.
Result<EvolveJournal> parse_journal(std::string_view text) {
  // Reads one JSON document with the reader's checks and hands it to read.
  auto parse = [](std::string_view json, const std::function<bool(Reader&)>& read) -> Result<void> {
    // Each parse works on its own padded copy, which lives only until this lambda returns.
    std::string padded(json);
    // len is the length of the JSON itself, without padding; simdjson reads into the padding past
    // it.
    const size_t len = jsonread::pad(padded);
    // The structure is checked before simdjson sees the text, so a failure here ends the parse
    // before allocation.
    if (auto r = jsonread::check_structure(std::string_view(padded.data(), len)); !r) return err(r.error());
    od::parser parser;
    // The parser's capacity is the text length, and its depth is limited to jsonread::kMaxDepth.
    if (auto e = parser.allocate(len, jsonread::kMaxDepth)) return err(jsonread::message(e));
    od::document doc;
    if (auto e = parser.iterate(padded.data(), len, padded.size()).get(doc)) return err(jsonread::message(e));
    // The Reader lives no longer than padded, which its positions are counted from.
    Reader reader(doc, padded.data());
    if (!read(reader)) return err(reader.error());
    return {};
  };
  std::string format, checksum;
  uint64_t version = 0;
  std::string state;
  if (auto r = parse(text, [&](Reader& r) {
        std::string_view raw;
        if (!r.read_envelope(format, version, checksum, raw)) return false;
        // Copied here: raw points into this parse's padded buffer, which is gone once parse
        // returns.
        state.assign(raw);
        return true;
      });
      !r) {
    // Another of the program's files (a checkpoint, say) is named by its format.
    std::string other;
    (void)parse(text, [&](Reader& r) { return r.read_format(other); });
    // A readable format other than this one means a different kind of file, which is a clearer
    // message than the envelope's error; otherwise the envelope's own error is returned.
    if (!other.empty() && other != kJournalFormat)
      return err(fmt::format("format '{}' is not '{}': not a search journal", other, kJournalFormat));
    return err(r.error());
  }
  if (format != kJournalFormat) return err(fmt::format("format '{}' is not '{}'", format, kJournalFormat));
  if (version != kJournalVersion)
    return err(fmt::format("journal version {} is not supported (this program reads version {})", version,
                           kJournalVersion));
  // Any change to the state (damage or an edit) is refused before it is read.
  if (checksum != journal_checksum(state))
    return err(fmt::format("checksum {} does not match the state ({}): the journal was damaged or edited", checksum,
                           journal_checksum(state)));
  // The checksum covers exactly the text read here, so any byte changed in the state is refused
  // before it is read.
  EvolveJournal j;
  if (auto r = parse(state, [&](Reader& r) { return r.read_state(j); }); !r) return err("state: " + r.error());
  // A state read without error may still be refused here for values that do not fit together.
  if (auto bad = consistency_problem(j)) return err(std::move(*bad));
  return j;
}

Result<EvolveJournal> read_journal(const std::string& path) {
  // The file is read into a padded buffer, then handed to parse_journal as a plain view.
  auto text = jsonread::read_padded(path);
  if (!text) return err(fmt::format("read {}: {}", path, text.error()));
  return parse_journal(std::string_view(text->data.get(), text->size));
}
}  // namespace q
