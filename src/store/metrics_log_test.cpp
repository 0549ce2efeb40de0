#include "store/metrics_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

namespace q {
namespace {

TEST(MetricsLog, LinesAreAppendedWholeAndReadBack) {
  const auto path = std::filesystem::temp_directory_path() / ("quorridge-metrics-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  for (int run = 0; run < 2; ++run) {
    auto log = MetricsLog::open(path);
    ASSERT_TRUE(log.has_value()) << log.error();
    { auto l = log->line("run"); l.w().key("command").string("train"); }
    for (uint64_t step = 1; step <= 3; ++step) {
      auto l = log->line("progress");
      l.w().key("step").uint(step).key("loss").f32(4.0f - static_cast<float>(step) - static_cast<float>(run));
    }
    { auto l = log->line("validation"); l.w().key("step").uint(3).key("val_loss").f32(NAN).key("best").boolean(false); }
    EXPECT_FALSE(log->error());
  }
  auto series = read_metrics(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(series.has_value()) << series.error();
  // The second run is the one plotted.
  EXPECT_EQ(series->command, "train");
  ASSERT_EQ(series->train_loss.size(), 3u);
  EXPECT_EQ(series->train_loss[0].step, 1u);
  EXPECT_EQ(series->train_loss[0].value, 2.0f);
  ASSERT_EQ(series->val_loss.size(), 1u);
  EXPECT_TRUE(std::isnan(series->val_loss[0].value));  // a non-finite loss is written as null
  EXPECT_EQ(series->records, 4u);
}

TEST(MetricsLog, ReaderKeepsWhatAKilledRunWroteAndNamesBadLines) {
  const std::string run = "{\"type\":\"run\",\"command\":\"evolve\"}\n";
  const std::string gen = "{\"type\":\"generation\",\"generation\":0,\"best\":2.5,\"mean\":3.0,\"seconds\":1.0}\n";
  // A last line cut short by a kill is left out.
  auto cut = parse_metrics(run + gen + "{\"type\":\"generation\",\"gene");
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(cut->generations.size(), 1u);
  EXPECT_EQ(cut->generations[0].best, 2.5f);

  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"", "没有任何记录（文件里没有 run 行）"},
      {gen, "第 1 行：记录前面缺少 run 行"},
      {run, "最后一次运行还没有可画的点（generation）"},
      {run + "not json\n", "第 2 行："},
      {run + "[1,2]\n", "第 2 行：不是 JSON 对象"},
      {run + "{\"type\":\"generation\",\"type\":\"x\"}\n", "第 2 行：成员名重复"},
      {run + "{\"type\":\"generation\",\"best\":1}\n", "第 2 行：generation 记录缺少 generation / best / mean"},
      {run + "{\"type\":\"generation\",\"generation\":-1,\"best\":1,\"mean\":1}\n", "第 2 行："},
      {run + "{\"type\":\"progress\"} x\n", "第 2 行："},
      {"{\"type\":\"run\",\"command\":\"chat\"}\n", "第 1 行：run 记录的 command 应为 train 或 evolve"},
      {run + std::string(20, '[') + "\n", "第 2 行："},
  };
  for (const auto& c : bad) {
    auto r = parse_metrics(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " → " << r.error();
  }
}

}  // namespace
}  // namespace q
