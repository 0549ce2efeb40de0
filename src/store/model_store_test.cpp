/*
 * Tests the model store against real files in temporary folders: slugging and naming, listing
 * order, the newest-model choice, output paths, score reading, the score cache and checkpoint
 * pruning. The helpers scored_file and scaled_file build checkpoint text whose top-level val_loss,
 * root and window or vocabulary the test picks. prune calls prune_checkpoints, checks that it
 * prints nothing and flattens its report into comparable strings. Tests that go through the
 * relative "models" folder switch into the temporary folder with ScopedCwd first.
 */
#include "store/model_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <tuple>

#include "platform/clock.h"
#include "platform/fs.h"
#include "store/test_util.h"

namespace q {
namespace {

using testing_store::ScopedCwd;
using testing_store::slurp;
using testing_store::spit;
using testing_store::TempFolder;
namespace fs = std::filesystem;

TEST(ModelStore, SlugKeepsLettersDigitsAndJoinsTheRest) {
  // Each pair is input and expected slug. "a- b" keeps its own '-' and turns the space into
  // another, giving "a--b". Circled and Roman numeral signs count as letters or digits and stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LCCC-base-split", "LCCC-base-split"},
      {"my data (v2)", "my-data-v2"},
      {"!!! ...", "unknown"},
      {"", "unknown"},
      {"唐诗_300首+", "唐诗_300首+"},
      {"a- b", "a--b"},
      {"--x--", "x"},
      {"数据①Ⅻ", "数据①Ⅻ"},
      {"tab\there", "tab-here"},
      {"d64-l2-h4", "d64-l2-h4"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(slug(in), want) << in;
}

TEST(ModelStore, FileNamesCarryKindCorpusArchitectureAndStamp) {
  // With a stamp given the name is fully determined, so it can be compared exactly.
  EXPECT_EQ(model_file_name(ModelKind::Trained, "LCCC-base-split", "d64-l2-h4", std::nullopt, "20250307-090504"),
            "quorridge-trained-LCCC-base-split-d64-l2-h4-20250307-090504.json");
  EXPECT_EQ(model_file_name(ModelKind::Snapshot, "LCCC-base-split", "d64-l2-h4", "step120", "20250307-090504"),
            "quorridge-snapshot-LCCC-base-split-d64-l2-h4-step120-20250307-090504.json");
  // A given stamp is used as it is; the other parts are slugged.
  EXPECT_EQ(model_file_name(ModelKind::Champion, "my data", "d8 x2", "gen 3", "run stamp"),
            "quorridge-champion-my-data-d8-x2-gen-3-run stamp.json");
  // Without a stamp the current local time is used, so only the shape is checked; the pattern
  // expects a year starting with 20.
  const std::string now = model_file_name(ModelKind::Genome, "toy", "d8-x1-g1");
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(quorridge-genome-toy-d8-x1-g1-20\d{6}-\d{6}\.json)"))) << now;

  // Checks that each kind's index in kModelKindNames equals its enumerator value, in both
  // directions of the mapping.
  for (size_t i = 0; i < kModelKindNames.size(); ++i)
    EXPECT_EQ(kind_from_str(kModelKindNames[i]), static_cast<ModelKind>(i));
  // Matching is exact and case-sensitive, and words that are not kinds, such as "best", give none.
  EXPECT_EQ(kind_from_str("Trained"), std::nullopt);
  EXPECT_EQ(kind_from_str("best"), std::nullopt);
}

TEST(ModelStore, ListingFiltersKindsStampsAndOrder) {
  TempFolder tmp;
  // Only seven names survive listing: index files, an upper-case extension, no extension, a bare
  // ".json" and the directory "folder.json" are all left out.
  for (const char* name : {"notes.json", "index.json", ".quorridge-index.json", "model.JSON", "noext", ".json",
                           "quorridge-trained-toy-d8-20250101-000000.json",
                           "quorridge-manual-toy-d8-step5-20250301-120000.json",
                           "quorridge-trained-toy-d8-20250301-120000.json", "quorridge-best-toy-20250201-000000.json",
                           "quorridge-genome-toy-d8-2025-0101.json", "alpha.json"})
    spit(tmp.file(name), "{}");
  fs::create_directories(tmp.path() / "folder.json");

  // Expected order: the two 20250301 names share a stamp and the number 1, so the name decides and
  // "trained" sorts above "manual". Next come the 20250201 and 20250101 stamps. The genome name's
  // "2025-0101" is no stamp, so it joins the unstamped names, sorted by name descending.
  const auto entries = list_models(tmp.path().string());
  std::vector<std::string> names, kinds, stamps;
  for (const ModelEntry& e : entries) {
    names.push_back(e.name);
    kinds.push_back(e.kind);
    stamps.push_back(e.stamp.value_or("-"));
    EXPECT_EQ(e.path, (tmp.path() / e.name).string());
    // Each file holds "{}", hence two bytes.
    EXPECT_EQ(e.size, 2u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "quorridge-trained-toy-d8-20250301-120000.json",
                       "quorridge-manual-toy-d8-step5-20250301-120000.json",
                       "quorridge-best-toy-20250201-000000.json",
                       "quorridge-trained-toy-d8-20250101-000000.json",
                       "quorridge-genome-toy-d8-2025-0101.json",
                       "notes.json",
                       "alpha.json",
                   }));
  // "best" is no known kind, so that stamped file still gets kOtherKind.
  EXPECT_EQ(kinds, (std::vector<std::string>{"trained", "manual", "其他", "trained", "genome", "其他", "其他"}));
  EXPECT_EQ(stamps, (std::vector<std::string>{"20250301-120000", "20250301-120000", "20250201-000000",
                                              "20250101-000000", "-", "-", "-"}));
  EXPECT_TRUE(list_models((tmp.path() / "absent").string()).empty());
}

TEST(ModelStore, NewestModelPrefersCheckpointsAndFallsBack) {
  TempFolder tmp;
  ScopedCwd cwd(tmp.path());
  // No models folder: the fallback under a freshly made folder.
  EXPECT_EQ(newest_model_or("model_trained.json"), (fs::path("models") / "model_trained.json").string());
  EXPECT_TRUE(fs::is_directory("models"));

  spit("models/quorridge-genome-toy-a-20250101-000000.json", "{}");
  spit("models/quorridge-genome-toy-a-20250102-000000.json", "{}");
  // With only genome files present, the newest genome is chosen.
  EXPECT_EQ(newest_model_or("model_best.json"),
            (fs::path("models") / "quorridge-genome-toy-a-20250102-000000.json").string());
  spit("models/quorridge-trained-toy-a-20240101-000000.json", "{}");
  // A trained file wins over the genomes even though its stamp is a year older.
  EXPECT_EQ(newest_model_or("model_best.json"),
            (fs::path("models") / "quorridge-trained-toy-a-20240101-000000.json").string());
}

TEST(ModelStore, OutputPaths) {
  TempFolder tmp;
  ScopedCwd cwd(tmp.path());
  // Whitespace-only and missing values both fall back to models/<default>.
  EXPECT_EQ(resolve_out("  \t", "x.json"), (fs::path("models") / "x.json").string());
  EXPECT_EQ(resolve_out(std::nullopt, "y.json"), (fs::path("models") / "y.json").string());
  // A given path is returned as written and its parent folders are created.
  EXPECT_EQ(resolve_out("out/sub/z.json", "y.json"), "out/sub/z.json");
  EXPECT_TRUE(fs::is_directory("out/sub"));

  const std::string sib = sibling_path("out/sub/z.json", ModelKind::Manual, "toy", "d8-l1-h2", "step7");
  EXPECT_TRUE(std::regex_match(sib, std::regex(R"(out/sub/quorridge-manual-toy-d8-l1-h2-step7-\d{8}-\d{6}\.json)")))
      << sib;
  // A base with no folder part gives a bare generated name.
  const std::string bare = sibling_path("z.json", ModelKind::Snapshot, "toy", "d8-l1-h2", "step7");
  EXPECT_TRUE(bare.starts_with("quorridge-snapshot-toy-d8-l1-h2-step7-")) << bare;
}

// Text of a file the score reader sees as a checkpoint; without a root its
// genome has none.
std::string scored_file(const std::string& root, const std::string& val_loss) {
  // Only the top-level val_loss counts as the score; the genome's own val_loss is null. Example:
  // root "\"Identity\"" and loss "2.5" give
  // {"format":"quorridge-checkpoint-v1","genome":{"id":1,"root":"Identity","val_loss":null},"val_loss":2.5}.
  const std::string genome = root.empty() ? R"({"id":1})" : R"({"id":1,"root":)" + root + R"(,"val_loss":null})";
  return R"({"format":"quorridge-checkpoint-v1","genome":)" + genome + R"(,"val_loss":)" + val_loss + "}";
}

TEST(ModelStore, ScoresReadCheckpointsGenomeFilesAndBrokenFiles) {
  TempFolder tmp;
  const std::string root = R"({"Recursive":{"depth":2,"tied":false,"body":{"DecoderBlock":{"heads":4,"d_ff":192}}}})";
  // The root is written with extra spaces so the test can check that it comes back compact.
  spit(tmp.file("a.json"), scored_file(R"( { "Recursive" : {"depth":2, "tied":false, "body":{"DecoderBlock":{"heads":4,"d_ff":192}}}} )", "1.25"));
  // A bare genome file with no checkpoint wrapper parses, so it is readable, but it has neither
  // loss nor root.
  spit(tmp.file("b.json"), R"({"id":1,"generation":0,"d_model":8,"vocab_size":10,"max_seq":64,"root":"Identity"})");
  // The trailing comma leaves the JSON unfinished, so nothing is taken from it.
  spit(tmp.file("c.json"), R"({"genome":{"root":"Identity"},"val_loss":1.0,)");
  // A null loss gives no loss, but the root is still read.
  spit(tmp.file("d.json"), scored_file(R"("Identity")", "null"));
  spit(tmp.file("e.json"), scored_file(R"("Identity")", "-0.5"));

  ModelScore a = read_score(tmp.file("a.json"));
  EXPECT_TRUE(a.readable);
  EXPECT_EQ(a.val_loss, 1.25f);
  EXPECT_EQ(a.root_json, root);  // written back in the compact form
  ModelScore b = read_score(tmp.file("b.json"));
  EXPECT_TRUE(b.readable);
  EXPECT_FALSE(b.val_loss || b.root_json);
  ModelScore c = read_score(tmp.file("c.json"));
  EXPECT_FALSE(c.readable || c.val_loss || c.root_json);
  ModelScore d = read_score(tmp.file("d.json"));
  EXPECT_TRUE(d.readable);
  EXPECT_FALSE(d.val_loss);
  EXPECT_EQ(d.root_json, R"("Identity")");
  // A negative loss is no cross-entropy: it must not win pruning.
  ModelScore e = read_score(tmp.file("e.json"));
  EXPECT_TRUE(e.readable);
  EXPECT_FALSE(e.val_loss);
  EXPECT_FALSE(read_score(tmp.file("missing.json")).readable);
}

TEST(ModelStore, IndexCachesScoresUntilTheFileChanges) {
  TempFolder tmp;
  const std::string dir = tmp.path().string();
  const std::string name = "quorridge-trained-toy-d8-20250101-000000.json";
  spit(tmp.file(name), scored_file(R"("Identity")", "2.5"));
  spit(tmp.file("gone.json"), "{}");
  {
    ModelIndex index = ModelIndex::load(dir);
    // Scoring both listed files fills the cache from disk, which marks it changed.
    for (const ModelEntry& e : list_models(dir)) index.score(e);
    EXPECT_TRUE(index.changed());
    // gone.json is deleted before save, so its entry is dropped and only the checkpoint remains in
    // the written index.
    fs::remove(tmp.file("gone.json"));
    index.save();
  }
  const std::string saved = slurp(tmp.file(".quorridge-index.json"));
  const auto st = file_stat(tmp.file(name));
  ASSERT_TRUE(st.has_value());
  // The exact saved text: the root is stored as a JSON string under "spec", next to the size and
  // the nanosecond mtime used to validate the entry.
  EXPECT_EQ(saved, R"({"version":3,"entries":{")" + name + R"(":{"readable":true,"val_loss":2.5,"spec":"\"Identity\"","bytes":)" +
                       std::to_string(st->size) + ",\"mtime\":" + std::to_string(st->mtime_ns) + "}}}");

  // The cache answers while size and time are unchanged: a doctored score shows.
  std::string doctored = saved;
  // Only the cached text is altered and the checkpoint is untouched, so its size and mtime still
  // match and the cache's 0.5 is returned without a reread.
  doctored.replace(doctored.find("2.5"), 3, "0.5");
  spit(tmp.file(".quorridge-index.json"), doctored);
  {
    ModelIndex index = ModelIndex::load(dir);
    const ModelEntry e = list_models(dir).front();
    EXPECT_EQ(index.score(e).val_loss, 0.5f);
    EXPECT_FALSE(index.changed());
  }
  // Another version is ignored.
  std::string v2 = doctored;
  // A version 2 index is discarded, so the score comes from the file again: 2.5.
  v2.replace(v2.find("\"version\":3"), 11, "\"version\":2");
  spit(tmp.file(".quorridge-index.json"), v2);
  EXPECT_EQ(ModelIndex::load(dir).score(list_models(dir).front()).val_loss, 2.5f);
  // A changed file is read again.
  spit(tmp.file(".quorridge-index.json"), doctored);
  // "3.75" is one byte longer than "2.5", so the size no longer matches and the file is read
  // again.
  spit(tmp.file(name), scored_file(R"("Identity")", "3.75"));
  ModelIndex index = ModelIndex::load(dir);
  EXPECT_EQ(index.score(list_models(dir).front()).val_loss, 3.75f);
  EXPECT_TRUE(index.changed());
}

TEST(ModelStore, ImpossibleOrRepeatedCacheEntriesAreReadAgain) {
  TempFolder tmp;
  const std::string dir = tmp.path().string();
  const std::string name = "quorridge-trained-toy-d8-20250101-000000.json";
  const std::string other = "quorridge-trained-toy-d8-20250102-000000.json";
  spit(tmp.file(name), scored_file(R"("Identity")", "2.5"));
  spit(tmp.file(other), scored_file(R"("Identity")", "2.0"));
  // Builds one index member using the file's current size and mtime, so these checks pass and only
  // the cached values decide whether the entry is trusted.
  auto entry = [&](const std::string& file, const std::string& members) {
    const auto st = file_stat(tmp.file(file));
    EXPECT_TRUE(st.has_value());
    return fmt::format(R"("{}":{{{},"spec":"\"Identity\"","bytes":{},"mtime":{}}})", file, members, st->size,
                       st->mtime_ns);
  };
  // The other file's entry is plausible and doctored: it keeps answering,
  // so each case below distrusts one entry only, not the whole cache.
  const std::string trusted = entry(other, R"("readable":true,"val_loss":0.25)");
  struct Case {
    const char* name;
    std::string entries;
  };
  // Every case gives this file's entry a loss different from the real 2.5. Getting 2.5 back shows
  // the entry was rejected and the file reread, while the other file still gets its doctored 0.25.
  const std::vector<Case> cases = {
      {"negative loss", entry(name, R"("readable":true,"val_loss":-0.5)")},
      {"loss beyond any vocabulary", entry(name, R"("readable":true,"val_loss":40)")},
      {"loss of an unreadable file", entry(name, R"("readable":false,"val_loss":0.5)")},
      {"repeated member", entry(name, R"("readable":true,"val_loss":0.5,"val_loss":0.5)")},
      {"repeated file", entry(name, R"("readable":true,"val_loss":0.5)") + "," + entry(name, R"("readable":true,"val_loss":0.5)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(tmp.file(".quorridge-index.json"), R"({"version":3,"entries":{)" + c.entries + "," + trusted + "}}");
    ModelIndex index = ModelIndex::load(dir);
    for (const ModelEntry& e : list_models(dir))
      EXPECT_EQ(index.score(e).val_loss, e.name == name ? 2.5f : 0.25f) << e.name;
    // The reread of the rejected entry marks the index changed, so save would rewrite it.
    EXPECT_TRUE(index.changed());
  }
}

TEST(ModelStore, DeepNestingInScoredFilesAndTheIndexIsRefused) {
  TempFolder tmp;
  const std::string dir = tmp.path().string();
  // 100000 nested arrays, deeper than any real checkpoint or index.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string name = "quorridge-trained-toy-d8-20250101-000000.json";
  // In a checkpoint: a skipped member and the genome's root.
  spit(tmp.file("member.json"), R"({"extra":)" + deep + "," + scored_file(R"("Identity")", "1.0").substr(1));
  spit(tmp.file("root.json"), scored_file(deep, "1.0"));
  EXPECT_FALSE(read_score(tmp.file("member.json")).readable);
  EXPECT_FALSE(read_score(tmp.file("root.json")).readable);

  // In the index, inside an entry: the whole index is ignored.
  spit(tmp.file(name), scored_file(R"("Identity")", "2.5"));
  const auto st = file_stat(tmp.file(name));
  ASSERT_TRUE(st.has_value());
  // One deep member inside an entry discards the whole index, not just that entry, so the file's
  // own 2.5 shows instead of the cached 0.5.
  spit(tmp.file(".quorridge-index.json"),
       fmt::format(R"({{"version":3,"entries":{{"{}":{{"readable":true,"val_loss":0.5,"spec":null,"bytes":{},"mtime":{},"x":{}}}}}}})",
                   name, st->size, st->mtime_ns, deep));
  ModelIndex index = ModelIndex::load(dir);
  EXPECT_TRUE(index.entries().empty());
  EXPECT_EQ(index.score(list_models(dir).front()).val_loss, 2.5f);
}

// ---- pruning ----

constexpr const char* kRootA = R"({"DecoderBlock":{"heads":2,"d_ff":24}})";
// kRootB differs from kRootA only in its head count; as different trees they put files in
// different pruning groups.
constexpr const char* kRootB = R"({"DecoderBlock":{"heads":4,"d_ff":24}})";

struct PruneRun {
  std::optional<std::string> result;
  std::vector<std::string> deleted;  // "name val this-run" per deleted file
  bool this_run_deleted;
  bool best_replaced;
};

// Turns the report into strings such as "name 1.2 this-run". Losses are printed with fmt's "{}",
// so 3.0 appears as "3" and a missing loss as "-".
PruneRun prune(const std::string& best, std::optional<std::string> second, uint64_t keep,
               std::optional<int64_t> started_ns = std::nullopt) {
  testing::internal::CaptureStdout();
  const PruneReport report =
      prune_checkpoints(best, second ? std::optional<std::string_view>(*second) : std::nullopt, keep, started_ns);
  // Pruning must print nothing to standard output.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  PruneRun r{report.kept, {}, report.this_run_deleted, report.best_replaced};
  for (const PrunedFile& f : report.deleted)
    r.deleted.push_back(f.name + " " + (f.val_loss ? fmt::format("{}", *f.val_loss) : "-") +
                        (f.this_run ? " this-run" : ""));
  return r;
}

using Names = std::vector<std::string>;


std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const ModelEntry& e : list_models(dir.string())) out.push_back(e.name);
  return out;
}

TEST(ModelStore, PruneKeepsTheBestAndReportsThisRunsLoss) {
  TempFolder tmp;
  const std::string a = "quorridge-trained-toy-d8-l2-h2-20250103-000000.json";  // this run, 1.2
  const std::string b = "quorridge-trained-toy-d8-l2-h2-20250102-000000.json";  // 1.0
  const std::string c = "quorridge-trained-toy-d8-l2-h2-20250101-000000.json";  // unreadable
  // Grouping goes by name and tree; an unreadable file has no tree, so the
  // readable ones have none either to share its group.
  spit(tmp.file(a), scored_file("", "1.2"));
  spit(tmp.file(b), scored_file("", "1.0"));
  // A truncated file: unreadable, with no loss, and it is deleted as the worst of its group.
  spit(tmp.file(c), "{\"genome\":");
  // Optimiser moments beside a pruned checkpoint and a kept one.
  spit(tmp.file(a + ".moments"), "m");
  spit(tmp.file(b + ".moments"), "m");
  // keep 1 in a group of a (1.2), b (1.0) and c (unreadable): b survives. a is deleted first and
  // marked as this run's, then c.
  const PruneRun r = prune(tmp.file(a), std::nullopt, 1);
  // The optimiser moments are deleted together with their checkpoint, and kept with the surviving
  // one.
  EXPECT_FALSE(fs::exists(tmp.file(a + ".moments")));
  EXPECT_TRUE(fs::exists(tmp.file(b + ".moments")));
  EXPECT_EQ(r.result, tmp.file(b));
  EXPECT_EQ(r.deleted, (Names{a + " 1.2 this-run", c + " -"}));
  EXPECT_TRUE(r.this_run_deleted);
  EXPECT_TRUE(r.best_replaced);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{b});
  // The index was written for what is left.
  EXPECT_NE(slurp(tmp.file(".quorridge-index.json")).find(b), std::string::npos);
}

TEST(ModelStore, PruneKeepsBestWhenItIsTheBest) {
  TempFolder tmp;
  const std::string best = "quorridge-finetuned-toy-d8-l2-h2-20250103-000000.json";
  const std::string snap = "quorridge-finetuned-toy-d8-l2-h2-20250102-000000.json";
  const std::string old = "quorridge-finetuned-toy-d8-l2-h2-20250101-000000.json";
  spit(tmp.file(best), scored_file(kRootA, "0.9"));
  spit(tmp.file(snap), scored_file(kRootA, "0.9"));
  spit(tmp.file(old), scored_file(kRootA, "1.5"));
  // keep 2: equal scores keep the newest first; the protected second name is reported as this run's.
  const PruneRun r = prune(tmp.file(best), tmp.file(old), 2);
  EXPECT_EQ(r.result, tmp.file(best));
  EXPECT_EQ(r.deleted, (Names{old + " 1.5 this-run"}));
  EXPECT_TRUE(r.this_run_deleted);
  EXPECT_FALSE(r.best_replaced);
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{best, snap}));
}

TEST(ModelStore, PruneGroupsByKindNameAndArchitecture) {
  TempFolder tmp;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"quorridge-trained-toy-d8-l2-h2-20250105-000000.json", kRootA},
      {"quorridge-finetuned-toy-d8-l2-h2-20250104-000000.json", kRootA},  // other kind
      {"quorridge-trained-toy-d8-l2-h2-20250103-000000.json", kRootB},    // other tree
      {"quorridge-trained-poems-d8-l2-h2-20250102-000000.json", kRootA},  // other corpus
      {"quorridge-manual-toy-d8-l2-h2-step5-20250101-000000.json", kRootA},
      {"quorridge-snapshot-toy-d8-l2-h2-step5-20250101-000000.json", kRootA},
      {"quorridge-champion-toy-d8-x2-g2-20250101-000000.json", kRootA},
      {"quorridge-genome-toy-d8-x2-g2-20250101-000000.json", kRootA},
      {"quorridge-trained-toy-d8-l2-h2.json", kRootA},  // no stamp
  };
  // All these files score 2.0 and none shares a group with files[0]. They differ in kind, tree or
  // corpus, are kinds that are never pruned, or have no stamp.
  for (const auto& [name, root] : files) spit(tmp.file(name), scored_file(root, "2.0"));
  // This manual file's 0.1 would beat every trained file, but manual files are not compared.
  spit(tmp.file("quorridge-manual-toy-d8-l2-h2-step9-20250106-000000.json"), scored_file(kRootA, "0.1"));
  const size_t before = names_in(tmp.path()).size();

  // files[0] is alone in its group, so keep 1 deletes nothing.
  const PruneRun r = prune(tmp.file(files[0].first), std::nullopt, 1);
  EXPECT_EQ(r.result, tmp.file(files[0].first));
  EXPECT_EQ(r.deleted, Names{});
  EXPECT_EQ(names_in(tmp.path()).size(), before);

  // keep 0 touches nothing; a best that is no candidate gives none.
  spit(tmp.file("quorridge-trained-toy-d8-l2-h2-20250101-000000.json"), scored_file(kRootA, "3.0"));
  // keep 0 reports no kept file and deletes nothing, so the count still includes the added file.
  EXPECT_EQ(prune(tmp.file(files[0].first), std::nullopt, 0).result, std::nullopt);
  EXPECT_EQ(names_in(tmp.path()).size(), before + 1);
  // A manual best is no candidate, so no kept file is reported. Every group in its folder is still
  // pruned, so the 3.0 trained file is deleted.
  const PruneRun none = prune(tmp.file(files[4].first), std::nullopt, 1);
  EXPECT_EQ(none.result, std::nullopt);
  EXPECT_EQ(none.deleted, (Names{"quorridge-trained-toy-d8-l2-h2-20250101-000000.json 3"}));
  EXPECT_FALSE(none.this_run_deleted || none.best_replaced);
  EXPECT_EQ(names_in(tmp.path()).size(), before);
}

std::string scaled_file(uint64_t window, uint64_t vocab, const std::string& val_loss) {
  // The arguments fill vocab_size first, then max_seq (the window).
  return fmt::format(R"({{"format":"quorridge-checkpoint-v1","genome":{{"id":1,"vocab_size":{},"max_seq":{},"root":{}}},"val_loss":{}}})",
                     vocab, window, kRootA, val_loss);
}

TEST(ModelStore, PruneComparesOnlyLossesOfTheSameWindowAndVocabulary) {
  TempFolder tmp;
  const std::string run = "quorridge-trained-toy-d8-l2-h2-20250104-000000.json";      // this run: window 32
  const std::string shorter = "quorridge-trained-toy-d8-l2-h2-20250103-000000.json";  // window 24, lower loss
  const std::string vocab = "quorridge-trained-toy-d8-l2-h2-20250102-000000.json";    // other vocabulary
  const std::string alike = "quorridge-trained-toy-d8-l2-h2-20250101-000000.json";    // comparable, worse
  spit(tmp.file(run), scaled_file(32, 10, "1.5"));
  spit(tmp.file(shorter), scaled_file(24, 10, "0.5"));
  spit(tmp.file(vocab), scaled_file(32, 12, "0.5"));
  spit(tmp.file(alike), scaled_file(32, 10, "2.5"));
  // Only alike shares run's window 32 and vocabulary 10, so it is the only file deleted. shorter
  // and vocab each form their own group and stay despite their lower loss of 0.5.
  const PruneRun r = prune(tmp.file(run), std::nullopt, 1);
  EXPECT_EQ(r.result, tmp.file(run));
  EXPECT_EQ(r.deleted, (Names{alike + " 2.5"}));
  EXPECT_FALSE(r.this_run_deleted || r.best_replaced);
  EXPECT_EQ(names_in(tmp.path()), (Names{run, shorter, vocab}));
}

TEST(ModelStore, PruneLeavesFilesOfRunsThatRanAlongside) {
  TempFolder tmp;
  const std::string run = "quorridge-trained-toy-d8-l2-h2-20250103-000000.json";
  const std::string other = "quorridge-trained-toy-d8-l2-h2-20250103-000000-2.json";  // same second, another run
  const std::string held = "quorridge-trained-toy-d8-l2-h2-20250102-000000.json";     // a running process's result
  const std::string old = "quorridge-trained-toy-d8-l2-h2-20250101-000000.json";
  spit(tmp.file(old), scored_file(kRootA, "3.0"));
  spit(tmp.file(held), scored_file(kRootA, "2.0"));
  // The parent process (the test runner's) runs, so its mark holds the file.
  spit(tmp.file(in_use_marker(held, static_cast<uint64_t>(::getppid()))), "");
  // The start time is taken after old and held are written, and the sleep puts a clear gap before
  // the later files' mtimes.
  const int64_t started = wall_clock_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  spit(tmp.file(other), scored_file(kRootA, "2.5"));
  spit(tmp.file(run), scored_file(kRootA, "1.0"));

  // Neither the file written after this run started nor the held one is compared.
  const PruneRun r = prune(tmp.file(run), std::nullopt, 1, started);
  EXPECT_EQ(r.deleted, (Names{old + " 3"}));
  // other sorts before run because they share a stamp and its number 2 is higher than run's
  // implied 1.
  EXPECT_EQ(names_in(tmp.path()), (Names{other, run, held}));
  // Once started earlier, the other run's file is an ordinary older result.
  EXPECT_EQ(prune(tmp.file(run), std::nullopt, 1).deleted, (Names{other + " 2.5"}));
  // Nothing comparable is left, so even a worse result of this run stays.
  spit(tmp.file(run), scored_file(kRootA, "4.0"));
  // old and other are gone and held is protected, leaving run alone in its group, so it survives
  // even with 4.0.
  const PruneRun worse = prune(tmp.file(run), std::nullopt, 1, started);
  EXPECT_EQ(worse.deleted, Names{});
  EXPECT_EQ(worse.result, tmp.file(run));
}

TEST(ModelStore, NumberedNamesKeepTheirStampGroupAndOrder) {
  // Each tuple is a name, its stamp, its number and its group. A written "-1", a leading zero or
  // an empty number makes the name unstamped.
  const std::vector<std::tuple<std::string, std::optional<std::string>, uint64_t, std::optional<std::string>>> cases = {
      {"quorridge-trained-toy-d8-20250101-120000.json", "20250101-120000", 1, "quorridge-trained-toy-d8"},
      {"quorridge-trained-toy-d8-20250101-120000-2.json", "20250101-120000", 2, "quorridge-trained-toy-d8"},
      {"quorridge-trained-toy-d8-20250101-120000-17.json", "20250101-120000", 17, "quorridge-trained-toy-d8"},
      {"quorridge-trained-toy-d8-20250101-120000-1.json", std::nullopt, 0, std::nullopt},   // never written
      {"quorridge-trained-toy-d8-20250101-120000-02.json", std::nullopt, 0, std::nullopt},  // leading zero
      {"quorridge-trained-toy-d8-20250101-120000-.json", std::nullopt, 0, std::nullopt},
      {"20250101-120000.json", "20250101-120000", 1, ""},
      {"x-2.json", std::nullopt, 0, std::nullopt},
  };
  for (const auto& [name, stamp, number, group] : cases) {
    EXPECT_EQ(entry_stamp(name), stamp) << name;
    EXPECT_EQ(entry_number(name), number) << name;
    EXPECT_EQ(entry_group_name(name), group) << name;
  }
  EXPECT_EQ(numbered_path("models/a-20250101-120000.json", 1), "models/a-20250101-120000.json");
  EXPECT_EQ(numbered_path("models/a-20250101-120000.json", 3), "models/a-20250101-120000-3.json");

  TempFolder tmp;
  for (const char* name : {"q-20250101-120000.json", "q-20250101-120000-2.json", "q-20250101-120000-10.json",
                           "q-20250101-115959-9.json"})
    spit(tmp.file(name), "{}");
  // Within a stamp, numbers sort by value: 10 comes before 2, and the bare name (number 1) comes
  // last. The older stamp follows.
  EXPECT_EQ(names_in(tmp.path()), (Names{"q-20250101-120000-10.json", "q-20250101-120000-2.json",
                                         "q-20250101-120000.json", "q-20250101-115959-9.json"}));
  // The plain name and -2 exist, so the first free name is -3. The existing -10 plays no part.
  EXPECT_EQ(free_model_path(tmp.file("q-20250101-120000.json")), tmp.file("q-20250101-120000-3.json"));
  // A name that does not exist yet is returned unchanged.
  EXPECT_EQ(free_model_path(tmp.file("q-20250102-000000.json")), tmp.file("q-20250102-000000.json"));
}

}  // namespace
}  // namespace q
