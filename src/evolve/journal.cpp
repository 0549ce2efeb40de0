/*
 * Writes and restores an evolve run's journal. The state is serialised to compact JSON, and an
 * FNV-1a checksum of that exact text goes into a small envelope; the state is spliced in
 * afterwards so the checksum covers the bytes a reader sees. The same hash also fingerprints the
 * corpus. On resume, restore_journal compares that fingerprint and the reference complexity with a
 * freshly prepared setup, then copies the journal's counters, population, history, hall of fame
 * and champion into it.
 */
#include "evolve/journal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <limits>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "engine/model.h"
#include "store/model_store.h"

namespace q {

namespace {

// ---- corpus identity ----

// FNV-1a over 64 bits: a change of any token is noticed; the journal is not a
// security boundary, so a non-cryptographic digest is enough.
class Fnv1a {
 public:
  // FNV-1a order: xor the byte in first, then multiply; swapping the two steps gives a different
  // digest.
  void add_byte(uint8_t b) {
    h_ ^= b;
    h_ *= 0x100000001B3ull;
  }
  void add(uint64_t v) {
    // Feeds all eight bytes lowest first, whatever the value's width in use, so the digest does
    // not depend on host byte order; v = 1 adds 01 then seven 00 bytes.
    for (int i = 0; i < 8; ++i) add_byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void add_pool(const std::vector<Window>& pool) {
    // Pool and window sizes are hashed before the tokens so window boundaries count: windows
    // [1,2],[3] and [1],[2,3] give different digests.
    add(pool.size());
    for (const Window& w : pool) {
      add(w.size());
      for (TokenId t : w) add(t);
    }
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xCBF29CE484222325ull;
};

// Declared here because journal_json, below, calls it before its definition in the second
// anonymous namespace.
std::string state_json(const EvolveJournal& j);

// ---- writing ----

// A score that may be absent or non-finite: null, a number, or "NaN" / "inf" / "-inf".
void write_score(JsonWriter& w, const std::optional<float>& v) {
  // Non-finite scores become strings, since JSON has no number for them; this is what lets NaN and
  // infinities read back instead of turning into null.
  if (!v) w.null();
  else if (std::isnan(*v)) w.string("NaN");
  else if (std::isinf(*v)) w.string(*v > 0 ? "inf" : "-inf");
  else w.f32(*v);
}

// A genome with its scores kept exactly (the genome form writes non-finite
// scores as null).
void write_scored_genome(JsonWriter& w, const Genome& g) {
  // Wraps the genome form in an object so fitness and val_loss are written by write_score, which
  // keeps non-finite values.
  w.begin_object().key("genome");
  write_genome_json(w, g);
  w.key("fitness");
  write_score(w, g.fitness);
  w.key("val_loss");
  write_score(w, g.val_loss);
  w.end_object();
}

void write_genomes(JsonWriter& w, const std::vector<Genome>& genomes) {
  w.begin_array();
  for (const Genome& g : genomes) write_scored_genome(w, g);
  w.end_array();
}

void write_strings(JsonWriter& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

}  // namespace

// Hashes the raw bytes of the state text, so any change of spacing or digits alters the checksum,
// not only a change of meaning.
std::string journal_checksum(std::string_view state) {
  Fnv1a h;
  for (unsigned char c : state) h.add_byte(c);
  return fmt::format("{:016x}", h.value());
}

// The counts are also kept in plain so a mismatch can be named; the digest catches the remaining
// case of equal counts but changed characters or tokens.
CorpusIdentity corpus_identity(const Corpus& corpus) {
  Fnv1a h;
  h.add(corpus.vocab.size());
  for (char32_t c : corpus.vocab.itos()) h.add(c);
  h.add_pool(corpus.train);
  h.add_pool(corpus.val);
  return CorpusIdentity{corpus.name, corpus.vocab.size(), corpus.train.size(), corpus.val.size(),
                        fmt::format("{:016x}", h.value())};
}

std::string journal_file_path(std::string_view dataset, std::string_view run_stamp) {
  // A relative path, so it resolves against the current working directory.
  const std::filesystem::path dir = std::filesystem::path("models") / "journals";
  return (dir / fmt::format("quorridge-journal-{}-{}.json", slug(dataset), run_stamp)).string();
}

// Accepts only a file directly under "models": "models/quorridge-champion-a.json" passes,
// "models/x/quorridge-champion-a.json" fails on its parent, and any name holding ".." fails.
bool is_run_champion_path(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  const std::string name = p.filename().string();
  return p.parent_path() == std::filesystem::path("models") && name.starts_with("quorridge-champion-") &&
         name.ends_with(".json") && name.find("..") == std::string::npos;
}

EvolveJournal journal_at(const ResumePoint& point, const CorpusIdentity& corpus, std::string run_stamp,
                         JournalFiles files) {
  const EvolveSetup& s = point.setup;
  EvolveJournal j;
  j.args = s.args;
  j.corpus = corpus;
  j.run_stamp = std::move(run_stamp);
  j.generations_done = s.generations_done;
  j.next_child_id = s.next_child_id;
  j.evaluations = s.evaluations;
  j.reference_complexity = s.reference_complexity;
  j.population = s.population;
  j.history = s.history;
  j.hall_of_fame = s.hall_of_fame;
  if (point.champion) j.champion = *point.champion;
  j.files = std::move(files);
  return j;
}

std::string journal_json(const EvolveJournal& j) {
  // The state is rendered first because the envelope needs its checksum before the state itself is
  // appended.
  const std::string state = state_json(j);
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("format").string(kJournalFormat);
  w.key("version").uint(kJournalVersion);
  w.key("checksum").string(journal_checksum(state));
  // A placeholder the writer can close normally; it is cut off below and replaced by the state
  // text.
  w.key("state").null();
  w.end_object();
  if (!w.finish()) fatal("journal json: writing into a string failed");
  // The state goes in as written (in place of the null), so that its checksum
  // covers the very bytes read back.
  constexpr std::string_view placeholder = "null}";
  // Relies on the writer emitting no whitespace, so the text ends exactly "null}"; with any other
  // ending the splice would corrupt the envelope, so it stops instead.
  if (!out.ends_with(placeholder)) fatal("journal json: unexpected envelope");
  out.resize(out.size() - placeholder.size());
  out += state;
  out += '}';
  return out;
}

namespace {

std::string state_json(const EvolveJournal& j) {
  std::string out;
  JsonWriter w(out);
  const EvolveArgs& a = j.args;
  w.begin_object();
  w.key("settings").begin_object();
  // Built once and shared across calls; only read, to compare optional settings against their
  // defaults.
  static const EvolveArgs defaults{};
  visit_settings(a, [&]<class V>(std::string_view name, const V& value, SettingPresence presence) {
    // Settings marked when_set are omitted when they equal the default. The inner visit finds the
    // default with the same name and the same value type; if none matches, is_default stays false
    // and the setting is written.
    if (presence == SettingPresence::when_set) {
      bool is_default = false;
      visit_settings(defaults, [&]<class D>(std::string_view n, const D& d, SettingPresence) {
        if constexpr (std::is_same_v<D, V>)
          if (n == name) is_default = d == value;
      });
      if (is_default) return;
    }
    w.key(name);
    if constexpr (std::is_same_v<V, std::string>) w.string(value);
    else if constexpr (std::is_same_v<V, uint64_t>) w.uint(value);
    else if constexpr (std::is_same_v<V, float>) w.f32(value);
    else w.boolean(value);
  });
  w.end_object();
  w.key("corpus").begin_object();
  w.key("name").string(j.corpus.name);
  w.key("vocab_size").uint(j.corpus.vocab_size);
  w.key("train_windows").uint(j.corpus.train_windows);
  w.key("val_windows").uint(j.corpus.val_windows);
  w.key("digest").string(j.corpus.digest);
  w.end_object();
  w.key("run_stamp").string(j.run_stamp);
  w.key("generations_done").uint(j.generations_done);
  w.key("next_child_id").uint(j.next_child_id);
  w.key("evaluations").uint(j.evaluations);
  w.key("reference_complexity").f32(j.reference_complexity);
  w.key("population");
  write_genomes(w, j.population);
  w.key("history").begin_array();
  for (const GenerationRecord& r : j.history) {
    w.begin_object();
    w.key("generation").uint(r.generation);
    w.key("id").uint(r.id);
    w.key("layers").uint(r.layers);
    w.key("groups").uint(r.groups);
    w.key("best");
    write_score(w, r.best);
    w.key("mean");
    write_score(w, r.mean);
    w.key("text").string(r.text);
    w.end_object();
  }
  w.end_array();
  w.key("hall_of_fame");
  write_genomes(w, j.hall_of_fame);
  w.key("champion");
  if (j.champion) write_scored_genome(w, *j.champion);
  else w.null();
  w.key("files").begin_object();
  w.key("saved_paths");
  write_strings(w, j.files.saved_paths);
  w.key("claimed").begin_array();
  for (const auto& [wanted, path] : j.files.claimed)
    w.begin_object().key("wanted").string(wanted).key("path").string(path).end_object();
  w.end_array();
  w.key("champion").opt_string(j.files.champion);
  w.key("genome").opt_string(j.files.genome);
  w.end_object();
  // Written only for a budgeted search; a generational journal has no "budget" member at all.
  if (j.budget) {
    const BudgetState& b = *j.budget;
    w.key("budget").begin_object();
    w.key("text").string(b.text);
    w.key("flops").uint(b.flops);
    w.key("flops_per_second").uint(b.flops_per_second);
    w.key("candidates").uint(b.candidates);
    w.key("rungs").begin_array();
    // Each rung is a list of genomes, so rungs and finals become arrays of arrays.
    for (const auto& rung : b.rungs) write_genomes(w, rung);
    w.end_array();
    w.key("finals").begin_array();
    for (const auto& seed : b.finals) write_genomes(w, seed);
    w.end_array();
    w.end_object();
  }
  w.end_object();
  if (!w.finish()) fatal("journal json: writing into a string failed");
  return out;
}

}  // namespace

Result<void> restore_journal(EvolveSetup& setup, const EvolveJournal& j) {
  // Recomputed from the data the setup actually loaded, then compared field by field with what the
  // journal recorded.
  const CorpusIdentity now = corpus_identity(setup.corpus);
  if (now != j.corpus) {
    std::string what;
    // Only the first difference is reported, tested in the order name, vocabulary size, window
    // counts, then digest; the digest is named only when every count agrees.
    if (now.name != j.corpus.name) what = fmt::format("名称 {} → {}", j.corpus.name, now.name);
    else if (now.vocab_size != j.corpus.vocab_size) what = fmt::format("词表 {} → {}", j.corpus.vocab_size, now.vocab_size);
    else if (now.train_windows != j.corpus.train_windows || now.val_windows != j.corpus.val_windows)
      what = fmt::format("训练 / 验证窗口 {} / {} → {} / {}", j.corpus.train_windows, j.corpus.val_windows,
                         now.train_windows, now.val_windows);
    else what = fmt::format("内容摘要 {} → {}", j.corpus.digest, now.digest);
    return err(fmt::format("语料 '{}' 与日志记录的不同（{}），不能续跑：换了数据就是另一次搜索", j.args.data, what));
  }
  // The reference complexity comes from the first seed architecture; another
  // value means the seeds are not built as they were.
  const float reference = setup.reference_complexity;
  // Compared bit for bit rather than with ==, so 0.0 and -0.0 count as different, and identical
  // NaN bits count as equal.
  if (std::bit_cast<uint32_t>(reference) != std::bit_cast<uint32_t>(j.reference_complexity))
    return err(fmt::format("参考复杂度 {} 与日志记录的 {} 不同（种子架构的构造方式变了），不能续跑", reference,
                           j.reference_complexity));
  // The setup's settings and corpus stay as prepared; only the search state is taken from the
  // journal, and the budget stages are not copied here.
  setup.reference_complexity = j.reference_complexity;
  setup.population = j.population;
  setup.history = j.history;
  setup.hall_of_fame = j.hall_of_fame;
  setup.next_child_id = j.next_child_id;
  setup.evaluations = j.evaluations;
  setup.generations_done = j.generations_done;
  setup.champion = j.champion;
  return {};
}

}  // namespace q
