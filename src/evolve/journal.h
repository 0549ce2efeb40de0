#pragma once
// The journal of a search: after every generation the evolve command writes
// what a restart needs (settings, corpus identity, population, history, hall
// of fame, champion genome, counters and the files the run owns) so that
// `evolve --resume FILE` continues a stopped search and ends with the same
// files as one that never stopped. The champion's weights are not kept here:
// training is deterministic, so they are trained again from its genome.
//
// A budgeted search's journal holds one more member, "budget": its compute,
// the measured rate that converted its time budget, and the scored stages.
//
// The journal is one compact JSON object with a format tag and a version.
// Floats are written as shortest round-trip decimals, and the scores that may
// be non-finite as the strings "NaN", "inf" and "-inf", so every score reads
// back with its exact bits (up to the NaN payload). Reading is strict: a
// missing, repeated, unknown or ill-typed member, or state that does not hang
// together, refuses the whole journal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "data/corpus.h"
#include "evolve/budget_search.h"
#include "evolve/evolve.h"
#include "genome/genome.h"

namespace q {

inline constexpr std::string_view kJournalFormat = "quorridge-evolve-journal";
inline constexpr uint64_t kJournalVersion = 1;

// What the search was run on: the prepared corpus, down to every token of the
// pools, so that a changed data file is noticed.
struct CorpusIdentity {
  std::string name;
  uint64_t vocab_size = 0;
  uint64_t train_windows = 0;
  uint64_t val_windows = 0;
  std::string digest;  // 16 hexadecimal digits over the vocabulary and both pools

  bool operator==(const CorpusIdentity&) const = default;
};

CorpusIdentity corpus_identity(const Corpus& corpus);

// The files of the models folder the run has written and keeps writing: the
// automatic champion saves (the last one receives the final checkpoint) and
// the names the run claimed for them.
struct JournalFiles {
  std::vector<std::string> saved_paths;
  std::vector<std::pair<std::string, std::string>> claimed;  // wanted path, claimed path
  // The result files of a finished or stopped run's report, when written.
  std::optional<std::string> champion;
  std::optional<std::string> genome;
};

struct EvolveJournal {
  EvolveArgs args;
  CorpusIdentity corpus;
  std::string run_stamp;  // "YYYYMMDD-HHMMSS", the stamp of the automatic champion names
  uint64_t generations_done = 0;
  uint64_t next_child_id = 0;
  uint64_t evaluations = 0;
  float reference_complexity = 1.0f;
  std::vector<Genome> population;  // the next generation to score
  std::vector<GenerationRecord> history;
  std::vector<Genome> hall_of_fame;
  std::optional<Genome> champion;
  JournalFiles files;
  // A budgeted search keeps its stages here (its generational members stay
  // as prepared); none for a generational search.
  std::optional<BudgetState> budget;

  bool finished() const {
    return budget ? budget->finished() : generations_done >= args.gens;
  }
};

// The journal of a run at a point between two generations.
EvolveJournal journal_at(const ResumePoint& point, const CorpusIdentity& corpus, std::string run_stamp,
                         JournalFiles files);

std::string journal_json(const EvolveJournal& journal);

// The checksum a journal keeps of its state's text: FNV-1a over 64 bits as 16
// hexadecimal digits (it catches damage and edits; it is no seal against forgery).
std::string journal_checksum(std::string_view state);

// Reads a journal's text; the error says what is wrong and where.
Result<EvolveJournal> parse_journal(std::string_view text);

// Reads a journal file ("read {path}: ..." when it cannot be read).
Result<EvolveJournal> read_journal(const std::string& path);

// Puts a journal's state into a setup freshly prepared from its settings.
// Refused, naming what differs, when the corpus is no longer the one the
// search ran on or the seed population no longer matches.
Result<void> restore_journal(EvolveSetup& setup, const EvolveJournal& journal);

// Where a run's journal goes: models/journals/quorridge-journal-{slug(dataset)}-{stamp}.json
// (a folder of its own, so that listings of models/ and the choice of the
// newest model never meet a journal).
std::string journal_file_path(std::string_view dataset, std::string_view run_stamp);

// Names of the automatic champion files a run may own: "models/" and a
// champion file name, nothing else (a journal never points elsewhere).
bool is_run_champion_path(std::string_view path);

}  // namespace q
