#include "data/dataset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/test_util.h"

namespace q {
namespace {

using ::testing::StartsWith;

TEST(SplitFiles, NameTokens) {
  EXPECT_EQ(name_tokens("LCCC-base_train"), (std::vector<std::string>{"lccc", "base", "train"}));
  EXPECT_EQ(name_tokens("0.5M"), (std::vector<std::string>{"0", "5m"}));
  EXPECT_EQ(name_tokens("--Train.JSONL"), (std::vector<std::string>{"train", "jsonl"}));
  EXPECT_EQ(name_tokens("唐诗·训练集2.json"), (std::vector<std::string>{"唐诗", "训练集2", "json"}));
}

TEST(SplitFiles, TrainingAndValidationChoice) {
  struct Case {
    std::vector<std::string> files;  // sorted, as listed
    std::string train;
    std::string valid;  // empty: split from the training file
  };
  const Case cases[] = {
      {{"train.jsonl", "valid.jsonl"}, "train.jsonl", "valid.jsonl"},
      {{"LCCC-base_test.json", "LCCC-base_train.json", "LCCC-base_valid.json"}, "LCCC-base_train.json",
       "LCCC-base_valid.json"},
      {{"corpus.jsonl"}, "corpus.jsonl", ""},
      {{"valid.jsonl"}, "valid.jsonl", ""},
      {{"notes.txt"}, "notes.txt", ""},
      {{"a.txt", "b.txt"}, "a.txt", ""},
      {{"dev.txt", "test.txt", "zh-1M.txt"}, "zh-1M.txt", "test.txt"},
      {{"my_training_set.txt", "validation.txt"}, "my_training_set.txt", "validation.txt"},
      {{"part-0.5m.txt", "z.jsonl"}, "part-0.5m.txt", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::filesystem::path> files;
    for (const auto& f : c.files) files.push_back(std::filesystem::path("d") / f);
    const auto split = choose_split_files(files);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->train, std::filesystem::path("d") / c.train) << c.files[0];
    if (c.valid.empty()) {
      EXPECT_FALSE(split->valid.has_value()) << c.files[0];
    } else {
      EXPECT_EQ(split->valid, std::filesystem::path("d") / c.valid) << c.files[0];
    }
  }
  EXPECT_FALSE(choose_split_files({}).has_value());
}

TEST(SplitFiles, KindLabels) {
  using P = std::vector<std::filesystem::path>;
  EXPECT_EQ(dataset_kind(P{"x/Belle_open.json", "x/LCCC.json"}), "指令 JSONL");
  EXPECT_EQ(dataset_kind(P{"x/a.jsonl", "x/lccd.txt"}), "对话数组（分词语料）");
  EXPECT_EQ(dataset_kind(P{"x/a.json", "x/zhwiki-0.txt"}), "维基 JSONL");
  EXPECT_EQ(dataset_kind(P{"x/a.json", "x/b.JSONL"}), "JSONL");
  EXPECT_EQ(dataset_kind(P{"x/a.txt", "x/b.Json"}), "JSON");
  EXPECT_EQ(dataset_kind(P{"x/a.txt"}), "纯文本");
  EXPECT_EQ(dataset_kind(P{}), "纯文本");
}

class Datasets : public testing_util::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    ScratchDir::TearDown();
  }
  std::filesystem::path old_cwd_;
};

TEST_F(Datasets, DataFilesAreTheListedExtensionsDirectlyInside) {
  put("d/b.TXT", "x");
  put("d/a.jsonl", "x");
  put("d/c.Json", "x");
  put("d/.txt", "x");
  put("d/readme.md", "x");
  put("d/noext", "x");
  put("d/sub/inner.txt", "x");
  // Where the system or account cannot make symbolic links the case runs without one.
  std::error_code no_links;
  std::filesystem::create_symlink(dir_ / "d" / "a.jsonl", dir_ / "d" / "link.txt", no_links);
  auto files = list_data_files(dir_ / "d");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<std::filesystem::path>{dir_ / "d" / "a.jsonl", dir_ / "d" / "b.TXT",
                                                        dir_ / "d" / "c.Json"}));
  auto missing = list_data_files("nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), StartsWith("read_dir nowhere: "));
}

TEST_F(Datasets, DiscoveryDefaultAndResolution) {
  auto none = default_dataset();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "没有可用数据集：把语料放进 data/<名字>/（用 quorridge datasets 查看），或用 --data 指定");
  EXPECT_TRUE(discover_datasets().empty());

  put("data/Tang-Poems/train.jsonl", std::string(1000, 'x'));
  put("data/Tang-Poems/valid.jsonl", std::string(24, 'x'));
  put("data/Tang-Poems/notes.md", std::string(5000, 'x'));
  put("data/brown/brown.txt", "abc");
  std::filesystem::create_directories(dir_ / "data" / "empty");
  put("data/stray.txt", "not a dataset");
  put("elsewhere/x/a.txt", "a");

  const auto all = discover_datasets();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "Tang-Poems");
  EXPECT_EQ(all[0].kind, "JSONL");
  EXPECT_EQ(all[0].total_bytes, 1024u);
  EXPECT_EQ(all[0].path, std::filesystem::path("data") / "Tang-Poems");
  EXPECT_EQ(all[1].name, "brown");
  EXPECT_EQ(all[1].kind, "纯文本");
  EXPECT_EQ(all[1].total_bytes, 3u);
  EXPECT_EQ(all[2].name, "empty");
  EXPECT_EQ(all[2].total_bytes, 0u);
  EXPECT_EQ(default_dataset().value(), "Tang-Poems");

  EXPECT_EQ(resolve_dataset("elsewhere/x"), std::filesystem::path("elsewhere/x"));
  EXPECT_EQ(resolve_dataset("brown"), std::filesystem::path("data") / "brown");
  EXPECT_EQ(resolve_dataset("poems"), std::filesystem::path("data") / "Tang-Poems");
  EXPECT_EQ(resolve_dataset("TANG"), std::filesystem::path("data") / "Tang-Poems");
  EXPECT_EQ(resolve_dataset("r"), std::filesystem::path("data") / "brown");  // first containing it
  EXPECT_FALSE(resolve_dataset("missing").has_value());
  EXPECT_FALSE(resolve_dataset("stray.txt").has_value());
}

}  // namespace
}  // namespace q
