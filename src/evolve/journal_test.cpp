/*
 * Tests reading and writing search journals by running a small search, collecting the journal text
 * written after each generation, and feeding that text back to parse_journal and restore_journal.
 * JournalKeeper is the observer that records those texts and asks a run to stop early; run drives
 * one search, optionally resumed from a journal; Finals captures the bytes a run ends with so two
 * runs can be compared exactly. The helpers seal, state_of and replaced take a journal apart and
 * rebuild it, so a test can change its state text and still pass the checksum, which sends the
 * change on to the strict reader.
 */
#include "evolve/journal.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "store/checkpoint.h"

namespace q {
namespace {

// A search small enough to run several times per test: four generations of four genomes, one
// elite, width 16, on the CPU.
EvolveArgs small_args() {
  EvolveArgs a = demo_args();
  a.pop = 4;
  a.gens = 4;
  a.elite = 1;
  a.d_model = 16;
  a.steps = 4;
  a.use_gpu = false;
  return a;
}

// Keeps the journal of every generation; asks to stop after generation stop_after.
class JournalKeeper final : public EvolveObserver {
 public:
  std::optional<uint64_t> stop_after;
  std::vector<std::string> texts;  // journal_json after each generation
  std::vector<std::string> lines;  // generation lines and champion events
  CorpusIdentity corpus;

  void ranked(const GenerationRecord& r) override { lines.push_back(generation_line(r)); }
  void champion_kept(uint64_t id) override { lines.push_back(fmt::format("kept {}", id)); }
  // end.generation counts from 0, so stop_after = 0 stops once the first generation is scored,
  // leaving one journal in texts.
  EvolveRequest generation_done(const GenerationEnd& end) override {
    return stop_after == end.generation ? EvolveRequest::Stop : EvolveRequest::Continue;
  }
  // Each journal gets the same stamp and file list, so journals from separate runs compare byte
  // for byte; the saved path is shaped like a champion file so files_problem accepts it.
  void resumable(const ResumePoint& point) override {
    JournalFiles files;
    files.saved_paths = {"models/quorridge-champion-toy-d16-x2-g1-20260101-000000.json"};
    files.claimed = {{files.saved_paths[0], files.saved_paths[0]}};
    texts.push_back(journal_json(journal_at(point, corpus, "20260101-000000", files)));
  }
};

// The final files of a run, as their bytes: the champion checkpoint and the best genome.
struct Finals {
  std::string champion;
  std::string genome;
  std::vector<std::string> lines;
  uint64_t evaluations = 0;
};

std::string checkpoint_bytes(const Checkpoint& ck) {
  // One file per test, since the tests may run at the same time in one folder.
  const auto path = std::filesystem::path(testing::TempDir()) /
                    fmt::format("journal-test-{}.json", testing::UnitTest::GetInstance()->current_test_info()->name());
  // The file is written by the real checkpoint writer, so the comparison covers the exact bytes a
  // run would leave on disk.
  EXPECT_TRUE(write_checkpoint(path.string(), ck).has_value());
  std::stringstream ss;
  {
    // Closed before the removal: an open file cannot be removed on every system.
    std::ifstream in(path, std::ios::binary);
    ss << in.rdbuf();
  }
  // The temporary file is removed after reading, so reruns start from an empty folder.
  std::filesystem::remove(path);
  return ss.str();
}

Finals finals_of(const EvolveResult& r, const JournalKeeper& k) {
  EXPECT_TRUE(r.champion.has_value());
  // With no champion, champion is empty and the EXPECT above records the failure.
  return Finals{r.champion ? checkpoint_bytes(*r.champion) : "", to_json_pretty(r.best), k.lines, r.evaluations};
}

// Runs a search from scratch, or resumed from a journal's text.
Finals run(JournalKeeper& keeper, const EvolveArgs& args, const std::string* resume_from = nullptr) {
  auto setup = prepare_evolution(args);
  EXPECT_TRUE(setup.has_value());
  // Set before the run, since resumable stamps every journal with this identity.
  keeper.corpus = corpus_identity(setup->corpus);
  if (resume_from) {
    // The journal is parsed and restored into the fresh setup before run_evolution, so the search
    // continues from the journal's generation rather than starting over.
    auto j = parse_journal(*resume_from);
    EXPECT_TRUE(j.has_value()) << j.error();
    EXPECT_EQ(j->args.pop, args.pop);
    auto restored = restore_journal(*setup, *j);
    EXPECT_TRUE(restored.has_value()) << restored.error();
  }
  auto r = run_evolution(*setup, keeper);
  EXPECT_TRUE(r.has_value());
  return finals_of(*r, keeper);
}

TEST(Journal, AResumedSearchEndsWithTheFilesOfAnUninterruptedOne) {
  JournalKeeper whole;
  const Finals uninterrupted = run(whole, small_args());
  // One journal per generation: gens is 4, so four.
  ASSERT_EQ(whole.texts.size(), 4u);
  // Stopped after the first generation, and after a middle one.
  for (uint64_t stop : {0u, 2u}) {
    SCOPED_TRACE(stop);
    JournalKeeper first;
    first.stop_after = stop;
    run(first, small_args());
    // Stopping after generation stop leaves stop + 1 journals, e.g. stop = 2 gives journals for
    // generations 0, 1 and 2.
    ASSERT_EQ(first.texts.size(), stop + 1);
    // The journal a stop leaves is the one the uninterrupted run wrote there.
    EXPECT_EQ(first.texts.back(), whole.texts[stop]);

    JournalKeeper second;
    const Finals resumed = run(second, small_args(), &first.texts.back());
    EXPECT_EQ(resumed.champion, uninterrupted.champion);
    EXPECT_EQ(resumed.genome, uninterrupted.genome);
    EXPECT_EQ(resumed.evaluations, uninterrupted.evaluations);
    // The generations after the stop are the same, line for line.
    std::vector<std::string> tail(uninterrupted.lines.end() - static_cast<std::ptrdiff_t>(resumed.lines.size()),
                                  uninterrupted.lines.end());
    EXPECT_EQ(resumed.lines, tail);
    // The resumed run's last journal must equal the uninterrupted run's last, so nothing the
    // journal leaves out changes the remaining search.
    EXPECT_EQ(second.texts.back(), whole.texts.back());
  }
}

TEST(Journal, RoundTripKeepsEveryValueAndNonFiniteScores) {
  JournalKeeper keeper;
  keeper.stop_after = 1;
  run(keeper, small_args());
  auto j = parse_journal(keeper.texts.back());
  ASSERT_TRUE(j.has_value()) << j.error();
  // stop_after = 1 stops after generation 1, and generations count from 0, so two are done.
  EXPECT_EQ(j->generations_done, 2u);
  EXPECT_EQ(j->population.size(), 4u);
  EXPECT_EQ(j->run_stamp, "20260101-000000");
  ASSERT_TRUE(j->champion.has_value());

  // Scores that are NaN, infinite or absent come back as they were.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  j->history[0].best = nan;
  j->history[0].mean = inf;
  j->hall_of_fame[0].fitness = nan;
  j->hall_of_fame[0].val_loss = std::nullopt;
  j->population[1].fitness = -inf;
  j->files.champion = "out/champ.json";
  // journal_json computes a fresh checksum over the edited state, so the reader accepts the edit
  // and the test checks only how the values come back.
  const std::string text = journal_json(*j);
  auto back = parse_journal(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(std::isnan(back->history[0].best));
  EXPECT_EQ(back->history[0].mean, inf);
  ASSERT_TRUE(back->hall_of_fame[0].fitness.has_value());
  EXPECT_TRUE(std::isnan(*back->hall_of_fame[0].fitness));
  EXPECT_FALSE(back->hall_of_fame[0].val_loss.has_value());
  EXPECT_EQ(back->population[1].fitness, std::optional<float>(-inf));
  EXPECT_EQ(back->files.champion, std::optional<std::string>("out/champ.json"));
  // Writing what was read gives the same text, so reading loses nothing that writing puts out.
  EXPECT_EQ(journal_json(*back), text);
  // Compared bit for bit, since f32 reads the float from its decimal text and an equality test
  // would let a rounding change through.
  EXPECT_EQ(std::bit_cast<uint32_t>(back->args.lr), std::bit_cast<uint32_t>(small_args().lr));
}

// FNV-1a over 64 bits, written out here as an independent reference: wraps a
// state text in an envelope whose checksum matches it.
std::string seal(const std::string& state) {
  // h is folded over the state byte by byte; the format below prints it as 16 lowercase hex
  // digits, zero padded.
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : state) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  // Doubled braces are literal braces for fmt; the envelope is compact and in the writer's member
  // order, which the damaged-journal test checks with seal(state_of(good)) == good.
  return fmt::format(R"({{"format":"quorridge-evolve-journal","version":1,"checksum":"{:016x}","state":{}}})", h,
                     state);
}

std::string state_of(const std::string& text) {
  // The 9 characters of `,"state":` are skipped and the envelope's closing brace is dropped: the
  // length is size - (at + 9) - 1, that is size - at - 10.
  const size_t at = text.find(",\"state\":");
  return text.substr(at + 9, text.size() - at - 10);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced; a missing pattern fails the test and returns the text
  // unchanged.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Journal, ADamagedOrInconsistentJournalIsRefusedWhole) {
  JournalKeeper keeper;
  keeper.stop_after = 0;
  run(keeper, small_args());
  const std::string good = keeper.texts.back();
  ASSERT_TRUE(parse_journal(good).has_value());
  // Pins that seal rebuilds the writer's envelope exactly, so any case made with seal differs from
  // good only in its state.
  ASSERT_EQ(seal(state_of(good)), good);
  const std::string state = state_of(good);
  auto j = *parse_journal(good);
  // Goes through journal_json, which writes a matching checksum, so these cases pass the envelope
  // and the strict reader and are refused by the consistency checks.
  auto edited = [&](const std::function<void(EvolveJournal&)>& change) {
    EvolveJournal copy = j;
    change(copy);
    return journal_json(copy);
  };

  struct Case {
    std::string name;
    std::string text;
    std::string error_part;
  };
  // Cases on good are refused by the envelope (a changed digit fails the checksum); sealed cases
  // by the strict reader; edited ones by consistency_problem. Renaming evaluations is reported as
  // an unknown field, since that happens while walking, before missing members are counted.
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, good.size() / 2), "byte"},
      {"one digit changed", replaced(good, "\"pop\":4", "\"pop\":5"), "checksum"},
      {"another format", replaced(good, "quorridge-evolve-journal", "quorridge-evolve-journax"), "format"},
      {"another version", replaced(good, "\"version\":1", "\"version\":2"), "version 2"},
      {"a checkpoint", R"({"format":"quorridge-checkpoint-v1","genome":{}})", "not a search journal"},
      {"missing member", seal(replaced(state, ",\"evaluations\":", ",\"evaluationz\":")), "`evaluationz`"},
      {"extra member", seal(replaced(state, "\"run_stamp\"", "\"extra\":1,\"run_stamp\"")), "unknown field `extra`"},
      {"repeated member", seal(replaced(state, "\"seed\":7", "\"seed\":7,\"seed\":7")), "duplicate field `seed`"},
      {"ill-typed member", seal(replaced(state, "\"pop\":4", "\"pop\":\"4\"")), "`pop` must be an unsigned integer"},
      {"negative count", seal(replaced(state, "\"pop\":4", "\"pop\":-4")), "`pop` must be an unsigned integer"},
      {"null learning rate", seal(replaced(state, "\"lr\":0.08", "\"lr\":null")), "`lr` must be a finite number"},
      {"deep nesting", seal(replaced(state, "\"run_stamp\"", std::string(200, '[') + std::string(200, ']') + ",\"run_stamp\"")),
       "deep"},
      {"population of another size", edited([](EvolveJournal& e) { e.population.pop_back(); }), "population holds 3"},
      {"no generation done", edited([](EvolveJournal& e) { e.generations_done = 0; }), "generations_done 0"},
      {"history out of order", edited([](EvolveJournal& e) { e.history[0].generation = 5; }), "history record 0"},
      {"stamp that is a path", edited([](EvolveJournal& e) { e.run_stamp = "../../etc/x"; }), "run_stamp"},
      {"saved path outside models",
       edited([](EvolveJournal& e) { e.files.saved_paths.push_back("/home/user/notes.json"); }), "saved path"},
      {"claimed path of another kind",
       edited([](EvolveJournal& e) { e.files.claimed.push_back({"models/a.json", "models/quorridge-trained-x.json"}); }),
       "claimed path"},
      {"genome of another width", edited([](EvolveJournal& e) { e.population[0].d_model = 8; }), "not of this run"},
      {"champion without fitness", edited([](EvolveJournal& e) { e.champion->fitness.reset(); }), "no finite fitness"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_journal(c.text);
    ASSERT_FALSE(r.has_value());
    // Only part of each message is matched, so wording elsewhere in the message can change.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

TEST(Journal, SettingsAreReadByNameInAnyOrder) {
  JournalKeeper keeper;
  keeper.stop_after = 0;
  run(keeper, small_args());
  const std::string state = state_of(keeper.texts.back());
  // The settings object holds flat members without commas in their values.
  const std::string open = "\"settings\":{";
  // from is the first character after `"settings":{` and to is the settings object's closing
  // brace.
  const size_t from = state.find(open) + open.size();
  const size_t to = state.find('}', from);
  std::vector<std::string> members;
  std::stringstream in(state.substr(from, to - from));
  // Splitting on commas yields whole `"name":value` members only because no setting value holds a
  // comma.
  for (std::string m; std::getline(in, m, ',');) members.push_back(m);
  // More than ten members, so the reversal really reorders a number of them.
  ASSERT_GT(members.size(), 10u);
  std::string reversed;
  for (auto it = members.rbegin(); it != members.rend(); ++it) reversed += (reversed.empty() ? "" : ",") + *it;
  // Resealed so only the reader's handling of member order is tested.
  auto j = parse_journal(seal(state.substr(0, from) + reversed + state.substr(to)));
  ASSERT_TRUE(j.has_value()) << j.error();
  const EvolveArgs want = small_args();
  EXPECT_EQ(std::tuple(j->args.data, j->args.pop, j->args.seq, j->args.seed, j->args.pool_train, j->args.use_gpu),
            std::tuple(want.data, want.pop, want.seq, want.seed, want.pool_train, want.use_gpu));
  EXPECT_EQ(std::bit_cast<uint32_t>(j->args.lambda), std::bit_cast<uint32_t>(want.lambda));
  // Written back in the one order.
  EXPECT_EQ(journal_json(*j), keeper.texts.back());
}

TEST(Journal, ASettingAddedLaterIsWrittenOnlyWhenSetAndReadAsItsDefaultWhenAbsent) {
  JournalKeeper keeper;
  keeper.stop_after = 0;
  run(keeper, small_args());
  const std::string plain = keeper.texts.back();
  // A run that does not use it writes what journals without it held.
  EXPECT_EQ(plain.find("keep_spaces"), std::string::npos);
  auto j = parse_journal(plain);
  ASSERT_TRUE(j.has_value()) << j.error();
  // An absent optional setting is read as the value the EvolveArgs default gives it.
  EXPECT_FALSE(j->args.keep_spaces);
  // Set, it is written and read back.
  j->args.keep_spaces = true;
  const std::string set = journal_json(*j);
  EXPECT_NE(set.find("\"keep_spaces\":true"), std::string::npos);
  auto back = parse_journal(set);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(back->args.keep_spaces);
  EXPECT_EQ(journal_json(*back), set);
  // Still at most once.
  const std::string state = state_of(set);
  // An optional setting may be missing, but when present it still falls under the duplicate check
  // in members.
  auto twice = parse_journal(seal(replaced(state, "\"keep_spaces\":true", "\"keep_spaces\":true,\"keep_spaces\":true")));
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().find("duplicate field `keep_spaces`"), std::string::npos) << twice.error();
}

TEST(Journal, AChangedCorpusIsRefusedNamingWhatDiffers) {
  JournalKeeper keeper;
  keeper.stop_after = 0;
  run(keeper, small_args());
  const EvolveJournal j = *parse_journal(keeper.texts.back());

  struct Case {
    std::string name;
    std::function<void(EvolveJournal&)> change;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"vocabulary", [](EvolveJournal& e) { e.corpus.vocab_size += 1; }, "词表"},
      {"windows", [](EvolveJournal& e) { e.corpus.train_windows += 1; }, "训练 / 验证窗口"},
      {"content", [](EvolveJournal& e) { e.corpus.digest = "0123456789abcdef"; }, "内容摘要 0123456789abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvolveJournal changed = j;
    c.change(changed);
    // A fresh setup per case, so each case restores into the unchanged corpus it names.
    auto setup = prepare_evolution(small_args());
    ASSERT_TRUE(setup.has_value());
    auto r = restore_journal(*setup, changed);
    ASSERT_FALSE(r.has_value());
    // The general message is checked first, then the part naming what changed.
    EXPECT_NE(r.error().find("语料 'toy' 与日志记录的不同"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  // The identity follows every token of the pools.
  auto setup = prepare_evolution(small_args());
  ASSERT_TRUE(setup.has_value());
  const CorpusIdentity before = corpus_identity(setup->corpus);
  // Flipping one bit of the last validation token must change the digest, so the identity depends
  // on that token too.
  setup->corpus.val.back().back() ^= 1;
  EXPECT_NE(corpus_identity(setup->corpus).digest, before.digest);
}

}  // namespace
}  // namespace q
