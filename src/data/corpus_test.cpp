/*
 * Exercises the corpus loader and its helpers: the toy corpus's fixed counts, cyclic batches and
 * the seeded shuffle, then load_corpus over small files written into a scratch directory, each
 * test tracing one rule (validation split sizes, file choice, sample and window caps, budget
 * sampling, errors, reused vocabularies and spaces). A last fixture reads large shared corpora
 * from the folder testing_util::test_data names and skips when it is absent. The expected counts
 * follow from the split and cap arithmetic in load_corpus, so changing that arithmetic moves these
 * numbers.
 */
#include "data/corpus.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "data/samples.h"
#include "data/test_util.h"

namespace q {
namespace {

using ::testing::HasSubstr;
using testing_util::lines;

// Numbered samples of at least 4 characters, one a line.
std::string numbered(std::size_t n) {
  // "sampleN" passes the loader's 4-character minimum and fits in one window of 16 or 32 tokens,
  // so windows equal samples.
  return lines(n, [](std::size_t i) { return "sample" + std::to_string(i); });
}

TEST(Toy, WindowCountsVocabularyAndReuse) {
  // At window 16 the 8 training texts give 9 windows because the first text runs past 16
  // characters; the 8 validation texts give 8; records count 8 + 8.
  const Corpus c16 = synthetic_corpus(16);
  EXPECT_EQ(c16.name, "toy");
  EXPECT_EQ(c16.train.size(), 9u);
  EXPECT_EQ(c16.val.size(), 8u);
  EXPECT_EQ(c16.vocab.size(), 33u);
  EXPECT_EQ(c16.source, "synthetic periodic patterns");
  EXPECT_EQ(c16.records_seen, 16u);
  EXPECT_EQ(c16.records_kept, 16u);
  EXPECT_EQ(c16.memory_budget, 2147483648ull);
  EXPECT_FALSE(c16.sampled);
  // Spaces are kept: "hello world hello" (window 3, after the two of the first text
  // and one of the second) keeps its space, and loses its lone 17th character.
  EXPECT_EQ(c16.vocab.decode_text(c16.train[3]), "hello world hell");

  // At window 32 every toy text fits in a single window.
  const Corpus c32 = synthetic_corpus(32);
  EXPECT_EQ(c32.train.size(), 8u);
  EXPECT_EQ(c32.val.size(), 8u);

  const Vocab small = build_vocab({"abc"});
  const Corpus reused = synthetic_corpus(16, &small);
  EXPECT_EQ(reused.vocab, small);
  EXPECT_EQ(reused.source, "synthetic periodic patterns (reused vocabulary)");
  EXPECT_EQ(reused.train[2][0], UNK_ID);  // "1234..." is unknown to it
}

TEST(Batches, CyclicBatchesAndPoolShuffle) {
  std::vector<Window> train;
  // Each window's first id equals its index, so a batch is read back through its first ids.
  for (TokenId i = 0; i < 10; ++i) train.push_back(Window{i, i});
  const auto firsts = [](const std::vector<Window>& b) {
    std::vector<TokenId> out;
    for (const auto& w : b) out.push_back(w[0]);
    return out;
  };
  EXPECT_EQ(firsts(make_batch(train, 0, 4)), (std::vector<TokenId>{0, 1, 2, 3}));
  EXPECT_EQ(firsts(make_batch(train, 4, 4)), (std::vector<TokenId>{4, 5, 6, 7}));
  // Cursor 8 wraps past the end: 8, 9, 0, 1.
  EXPECT_EQ(firsts(make_batch(train, 8, 4)), (std::vector<TokenId>{8, 9, 0, 1}));
  EXPECT_EQ(firsts(make_batch(train, 3, 25)).size(), 25u);
  // Trace: k = 24 picks (3 + 24) mod 10 = 7.
  EXPECT_EQ(firsts(make_batch(train, 3, 25))[24], 7u);

  auto a = train, b = train;
  InitRng ra(11), rb(11);
  shuffle_pool(a, ra);
  shuffle_pool(b, rb);
  // The same seed gives the same permutation, and is_permutation confirms no window is lost or
  // duplicated.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, train);
  EXPECT_TRUE(std::is_permutation(a.begin(), a.end(), train.begin()));
  // The first swap takes position 9 with a draw from [0, 9].
  InitRng probe(11);
  const auto j = probe.below(10);
  // Later steps swap only positions below 9, so position 9 keeps what the first swap put there.
  EXPECT_EQ(a[9], train[j]);
  std::vector<Window> one{Window{5}};
  // A one-window pool never enters the loop.
  shuffle_pool(one, ra);
  EXPECT_EQ(one[0], Window{5});
}

class LoadCorpus : public testing_util::ScratchDir {};

TEST_F(LoadCorpus, ValidationSplitSizes) {
  struct Case {
    std::size_t samples, want_val;
  };
  // Fewer than 10 samples split off 1, otherwise a tenth capped at val_samples, so 10000 gives
  // 400.
  for (const Case c : {Case{25, 2}, Case{5, 1}, Case{1000, 100}, Case{10000, 400}}) {
    const std::string name = fmt::format("n{}", c.samples);
    const auto dir = dir_ / name;
    put(dir / "notes.txt", numbered(c.samples));
    auto corpus = load_corpus(dir, 32, CorpusLimits{0, 400, 2147483648ull});
    ASSERT_TRUE(corpus.has_value()) << corpus.error();
    EXPECT_EQ(corpus->val.size(), c.want_val) << c.samples;
    EXPECT_EQ(corpus->train.size(), c.samples - c.want_val) << c.samples;
    EXPECT_EQ(corpus->records_seen, c.samples);
    EXPECT_EQ(corpus->records_kept, c.samples);
    // The name is the directory's last component.
    EXPECT_EQ(corpus->name, name);
    EXPECT_THAT(corpus->source, HasSubstr("（源文件 " + std::to_string(c.samples) + " 条记录，全部载入；验证集从语料中切分）"));
  }
  // The validation samples are the last ones kept.
  auto c = load_corpus(dir_ / "n25", 32, CorpusLimits{0, 400, 2147483648ull});
  // The split takes the tail, so the last validation window starts with the last sample, sample24.
  EXPECT_EQ(c->vocab.decode_text(std::vector<TokenId>(c->val.back().begin(), c->val.back().begin() + 8)),
            "sample24");
}

TEST_F(LoadCorpus, OnlyTheChosenFilesAreRead) {
  // The 30 windows all come from a.txt, so only one plain file was read.
  put("ds/a.txt", numbered(30));
  put("ds/b.txt", "ab\n");  // would fail the length rule if it were read
  auto c = load_corpus(dir_ / "ds", 16, CorpusLimits{0, 400, 2147483648ull});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->train.size() + c->val.size(), 30u);

  // A training and a validation file are used as a pair: all 50 training samples stay for training
  // and the 7 validation samples come from the valid file without a split.
  put("own/train.jsonl", lines(50, [](std::size_t i) { return "{\"text\":\"训练样本" + std::to_string(i) + "\"}"; }));
  put("own/valid.jsonl", lines(7, [](std::size_t i) { return "{\"text\":\"验证样本" + std::to_string(i) + "\"}"; }));
  c = load_corpus(dir_ / "own", 16, CorpusLimits{0, 400, 2147483648ull});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->train.size(), 50u);
  EXPECT_EQ(c->val.size(), 7u);
  EXPECT_EQ(c->source, "50 train / 7 val from " + (dir_ / "own").string() + "（源文件 50 条记录，全部载入；自带验证集）");
}

TEST_F(LoadCorpus, CapsAndSampling) {
  put("big/corpus.txt", numbered(1000));
  // Trace: the reservoir keeps 10 + 400 = 410 of 1000; the split takes min(41, 400) = 41 and the
  // cap leaves 10 samples; the 41 validation windows are capped at max(1, 10/10) = 1.
  auto c = load_corpus(dir_ / "big", 16, CorpusLimits{10, 400, 2147483648ull});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->records_seen, 1000u);
  EXPECT_EQ(c->records_kept, 410u);  // max_samples + val_samples
  EXPECT_TRUE(c->sampled);
  EXPECT_EQ(c->train.size(), 10u);
  EXPECT_EQ(c->val.size(), 1u);  // max(1, 10 / 10)
  EXPECT_THAT(c->source, HasSubstr("已按内存上限均匀抽样"));
  // Same file, same samples.
  auto again = load_corpus(dir_ / "big", 16, CorpusLimits{10, 400, 2147483648ull});
  EXPECT_EQ(again->train, c->train);

  // Windows are capped as well: long samples give several windows each.
  put("long/corpus.txt", lines(50, [](std::size_t i) { return std::string(100, static_cast<char>('a' + i % 26)); }));
  // Trace: 25 of 50 are kept (20 + 5), the split takes 2, the remaining 23 are capped to 20, their
  // many windows to 20, and validation windows to 20/10 = 2.
  c = load_corpus(dir_ / "long", 16, CorpusLimits{20, 5, 2147483648ull});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->train.size(), 20u);
  EXPECT_EQ(c->val.size(), 2u);

  // A small budget keeps fewer samples: records of 101 bytes (with the LF) cost
  // 101 + 48 + (8 * 16 + 16) * 7 = 1157 bytes at W = 16, so 11570 bytes hold 10.
  c = load_corpus(dir_ / "long", 16, CorpusLimits{0, 5, 11570});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->records_kept, 10u + 5u);
  EXPECT_EQ(c->records_seen, 50u);
}

TEST_F(LoadCorpus, ErrorsAndReusedVocabulary) {
  std::filesystem::create_directories(dir_ / "data" / "x");
  // The directory exists but holds only a subdirectory.
  auto c = load_corpus(dir_ / "data" / "x", 16, CorpusLimits{});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "no data files in " + (dir_ / "data" / "x").string());
  // A missing directory fails while listing files, before any split is chosen.
  c = load_corpus(dir_ / "nothing", 16, CorpusLimits{});
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error(), ::testing::StartsWith("read_dir "));
  put("ok/a.txt", numbered(20));
  // val_samples 0 is rejected before reading.
  c = load_corpus(dir_ / "ok", 16, CorpusLimits{0, 0, 2147483648ull});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "验证集至少需要 1 条样本");
  // Neither line reaches 4 characters, so reading yields no sample.
  put("short/a.txt", "ab\ncd\n");
  c = load_corpus(dir_ / "short", 16, CorpusLimits{});
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error(), ::testing::StartsWith("no samples parsed from JSONL/text：没有一行达到 4 个字符（2 行"));
  // One usable sample leaves nothing to validate on; a second one is enough.
  put("one/a.txt", "ab\nonly this line\n");
  // Trace: n = 1 gives v = min(1, 0) = 0, an empty validation set.
  c = load_corpus(dir_ / "one", 16, CorpusLimits{});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "验证集为空：" + (dir_ / "one").string() +
                           " 只有 1 条可用样本，全部留作训练；至少需要 2 条样本，或在数据集目录里放一个验证文件（文件名含 "
                           "valid、val 或 test）");
  put("two/a.txt", "first line\nsecond line\n");
  // n = 2 gives v = 1.
  c = load_corpus(dir_ / "two", 16, CorpusLimits{});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->val.size(), 1u);

  const Vocab v = build_vocab({"sample"});
  // The vocabulary built from "sample" lacks digits, so the seventh token of "sample0" is unknown.
  c = load_corpus(dir_ / "ok", 16, CorpusLimits{}, &v);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->vocab, v);
  EXPECT_TRUE(c->source.ends_with("） (reused vocabulary)"));
  EXPECT_EQ(c->train[0][6], UNK_ID);  // the digit after "sample"
}

// Word-separated text: spaces are removed unless the load keeps them, and the
// share of spaces tells it from unsegmented text either way; the joining space
// of a record's parts is kept with the others.
TEST_F(LoadCorpus, SpacesKeptOnlyWhenAsked) {
  // One .jsonl file mixes plain lines, one with a tab, and a JSON instruction record; both kinds
  // are read.
  put("en/a.jsonl", "the cat sat\ton the mat\n{\"instruction\":\"say it\",\"output\":\"no way\"}\n"
                    "a dog ran\nfar away now\n");
  put("zh/a.txt", "春眠不觉晓\n处处闻啼鸟\n夜来风雨声\n花落知多少\n");
  auto plain = load_corpus(dir_ / "en", 64, CorpusLimits{});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  const auto& itos = plain->vocab.itos();
  // Without keep_spaces no U+0020 enters the vocabulary, yet space_share still measures the source
  // text.
  EXPECT_EQ(std::count(itos.begin(), itos.end(), U' '), 0);
  EXPECT_GE(plain->space_share, WORD_SEPARATED_SPACE_SHARE);

  CorpusLimits keep;
  keep.keep_spaces = true;
  auto kept = load_corpus(dir_ / "en", 64, keep);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->vocab.id_of(U' '), RESERVED_IDS);  // the lowest code point after the reserved ones
  std::vector<std::string> texts;
  for (const Window& w : kept->train) {
    std::vector<TokenId> ids;
    for (TokenId id : w)
      if (id != PAD_ID) ids.push_back(id);
    texts.push_back(kept->vocab.decode_text(ids));
  }
  // The tab is removed even when spaces are kept, and instruction and output join with a space.
  EXPECT_THAT(texts, ::testing::Contains("the cat saton the mat"));
  EXPECT_THAT(texts, ::testing::Contains("say it no way"));

  auto zh = load_corpus(dir_ / "zh", 64, CorpusLimits{});
  ASSERT_TRUE(zh.has_value()) << zh.error();
  // Unsegmented text holds no spaces, so its share is exactly 0.
  EXPECT_EQ(zh->space_share, 0.0);
}

TEST(UnknownShare, CountsUnknownAmongNonPaddingIds) {
  EXPECT_EQ(unknown_share({}), 0.0);
  EXPECT_EQ(unknown_share({{PAD_ID, PAD_ID}}), 0.0);
  EXPECT_DOUBLE_EQ(unknown_share({{6, UNK_ID, 7, PAD_ID}, {UNK_ID, 8, PAD_ID, PAD_ID}}), 0.4);
}

// The large shared corpora, read in place; optional.
class SharedCorpora : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_util::test_data();
    if (root_.empty() || !std::filesystem::is_directory(root_))
      GTEST_SKIP() << "the large corpora are not in " << (root_.empty() ? "(QUORRIDGE_TEST_DATA is not set)" : root_.string())
                   << "; set QUORRIDGE_TEST_DATA (or configure with -DQUORRIDGE_TEST_DATA=DIR) to the folder that "
                      "holds tang-poems/, poem-instructions/ and brown-en/";
  }
  std::filesystem::path root_;
};

TEST_F(SharedCorpora, TangPoemsWithTheirOwnValidationFile) {
  auto c = load_corpus(root_ / "tang-poems", 64, CorpusLimits{0, 400, 2147483648ull});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->name, "tang-poems");
  EXPECT_EQ(c->records_seen, 8000u);
  EXPECT_FALSE(c->sampled);
  EXPECT_THAT(c->source, HasSubstr("自带验证集"));
  // All 8000 records stay for training, and more windows than records means some poems run past 64
  // tokens.
  EXPECT_GT(c->train.size(), 8000u);
  EXPECT_GT(c->val.size(), 400u);  // 400 poems, most longer than one window
  EXPECT_GT(c->vocab.size(), 3000u);
}

TEST_F(SharedCorpora, PoemInstructionsAndBrownText) {
  // Trace: 200 + 400 = 600 of 4000 kept; the split takes min(60, 400) = 60, the cap leaves 200
  // samples, then windows are capped to 200 and validation to 20.
  auto c = load_corpus(root_ / "poem-instructions", 32, CorpusLimits{200, 400, 2147483648ull});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->records_seen, 4000u);
  EXPECT_EQ(c->records_kept, 600u);
  EXPECT_EQ(c->train.size(), 200u);
  EXPECT_EQ(c->val.size(), 20u);
  EXPECT_THAT(c->source, HasSubstr("已按内存上限均匀抽样；验证集从语料中切分"));
  // Instruction, input and output run together without spaces.
  const std::string first = c->vocab.decode_text(c->train[0]);
  // Without keep_spaces the parts of an instruction record join with no space between them.
  EXPECT_EQ(first.find(' '), std::string::npos);

  c = load_corpus(root_ / "brown-en", 64, CorpusLimits{0, 400, 2147483648ull});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->name, "brown-en");
  EXPECT_FALSE(c->sampled);
  // Spaces are removed, so the space looks up as UNK_ID while letters keep their own ids.
  EXPECT_EQ(c->vocab.id_of(U' '), UNK_ID);  // whitespace is removed from every sample
  EXPECT_NE(c->vocab.id_of(U'T'), UNK_ID);
  EXPECT_THAT(c->source, HasSubstr("验证集从语料中切分"));
}

}  // namespace
}  // namespace q
