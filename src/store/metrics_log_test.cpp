/*
 * Tests the metrics record end to end: lines written through MetricsLog and read back with
 * read_metrics, or text given straight to parse_metrics. The tests check that the last run in a
 * file is the one plotted, and that a final line with no line break is skipped, as is a cut line
 * that the next run is glued onto, each with a note. Malformed lines must fail with an error that
 * names the line and the member. A long series must be thinned to a bounded size while keeping its
 * first and last points. Files on disk go under the temporary directory with the process id in the
 * name, and are removed once read.
 */
#include "store/metrics_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace q {
namespace {

TEST(MetricsLog, LinesAreAppendedWholeAndReadBack) {
  // The process id keeps test processes running side by side from sharing one file.
  const auto path = std::filesystem::temp_directory_path() / ("quorridge-metrics-" + std::to_string(::getpid()));
  // Removes any leftover file so that it ends up holding exactly the two runs written below.
  std::filesystem::remove(path);
  // Each pass opens the same path again, so the second run is appended after the first and the
  // reader has to pick it.
  for (int run = 0; run < 2; ++run) {
    auto log = MetricsLog::open(path);
    ASSERT_TRUE(log.has_value()) << log.error();
    { auto l = log->line("run"); l.w().key("command").string("train"); }
    for (uint64_t step = 1; step <= 3; ++step) {
      auto l = log->line("progress");
      // The loss is 4 − step − run. For run 1, step 1 that gives 2.0, so train_loss[0] can only
      // have come from the second run.
      l.w().key("step").uint(step).key("loss").f32(4.0f - static_cast<float>(step) - static_cast<float>(run));
    }
    { auto l = log->line("validation"); l.w().key("step").uint(3).key("val_loss").f32(NAN).key("best").boolean(false); }
    // error() stays empty only while every line of the run has been appended without a write
    // failure.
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
  // Three progress lines and one validation line of the last run; the run line itself is not
  // counted.
  EXPECT_EQ(series->records, 4u);
}

TEST(MetricsLog, ReaderKeepsWhatAKilledRunWroteAndNamesBadLines) {
  const std::string run = "{\"type\":\"run\",\"command\":\"evolve\"}\n";
  const std::string gen = "{\"type\":\"generation\",\"generation\":0,\"best\":2.5,\"mean\":3.0,\"seconds\":1.0}\n";
  // A last line cut short by a kill is left out.
  auto cut = parse_metrics(run + gen + "{\"type\":\"generation\",\"gene");
  // The complete generation line before the cut one is still read, so the series is not empty and
  // no error is raised.
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(cut->generations.size(), 1u);
  EXPECT_EQ(cut->generations[0].best, 2.5f);

  // Each case pairs an input with the start of its expected message. The cases are: empty text, a
  // line before any run line, a run with nothing to plot, text that is not JSON, an array, a
  // repeated member, missing members, a negative generation, trailing text after the object, an
  // unknown command, and twenty nested brackets.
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
    // Only the prefix is compared, so the tail of the message may carry detail from the JSON
    // parser.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " → " << r.error();
  }
}

TEST(MetricsLog, ARunCutShortDoesNotSpoilTheNextOne) {
  const auto path = std::filesystem::temp_directory_path() / ("quorridge-metrics-cut-" + std::to_string(::getpid()));
  const std::string run = "{\"type\":\"run\",\"command\":\"train\"}\n";
  const std::string cut = "{\"type\":\"progress\",\"step\":2,\"lo";
  {
    // The file is written with stdio rather than MetricsLog so that it ends without a line break,
    // the way a killed writer leaves it.
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string text = run + "{\"type\":\"progress\",\"step\":1,\"loss\":3.0}\n" + cut;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  {
    auto log = MetricsLog::open(path);
    ASSERT_TRUE(log.has_value()) << log.error();
    { auto l = log->line("run"); l.w().key("command").string("train"); }
    { auto l = log->line("progress"); l.w().key("step").uint(5).key("loss").f32(1.5f); }
  }
  auto series = read_metrics(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(series.has_value()) << series.error();
  ASSERT_EQ(series->train_loss.size(), 1u);
  // Only the second run's step 5 is plotted; step 1 belongs to the first run.
  EXPECT_EQ(series->train_loss[0].step, 5u);
  EXPECT_EQ(series->notes, (std::vector<std::string>{"第 3 行不完整（写入时被截断），已跳过"}));

  // The next run glued to the cut line, as earlier writers left it.
  auto glued = parse_metrics(run + cut + run + "{\"type\":\"progress\",\"step\":7,\"loss\":1.0}\n");
  ASSERT_TRUE(glued.has_value()) << glued.error();
  EXPECT_EQ(glued->train_loss.at(0).step, 7u);
  EXPECT_EQ(glued->notes, (std::vector<std::string>{"第 2 行开头是一行被截断的记录，已跳过那一段"}));

  // A damaged line within a run is still an error.
  auto inside = parse_metrics(run + cut + "\n{\"type\":\"progress\",\"step\":7,\"loss\":1.0}\n");
  // With a line break after the cut text, it is a complete line followed by progress rather than
  // by a run, so it does not end a run and is an error.
  ASSERT_FALSE(inside.has_value());
  EXPECT_TRUE(inside.error().starts_with("第 2 行：")) << inside.error();
}

TEST(MetricsLog, ErrorsNameTheLineTheMemberAndTheProblem) {
  const std::string run = "{\"type\":\"run\",\"command\":\"train\"}\n";
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {run + "{\"type\":\"progress\",\"step\":1,\"loss\":NaN}\n",
       "第 2 行：成员 loss：NaN 不是 JSON 的数值（不是有限数的值应记为 null）"},
      {run + "{\"type\":\"progress\",\"step\":1,\"loss\":-Infinity}\n",
       "第 2 行：成员 loss：-Infinity 不是 JSON 的数值（不是有限数的值应记为 null）"},
      {run + "{\"type\":\"progress\",\"step\":1,\"loss\":1e39}\n", "第 2 行：成员 loss：数值 1e39 超出 32 位浮点数的范围"},
      {run + "{\"type\":\"progress\",\"step\":\"1\",\"loss\":1}\n", "第 2 行：成员 step：应为非负整数"},
      {run + "{\"type\":\"progress\",\"step\":1,\"loss\":\"x\"}\n", "第 2 行：成员 loss：应为数值或 null"},
      {run + "{\"type\":7}\n", "第 2 行：成员 type：应为字符串"},
      {run + "{\"type\":\"progress\",\"type\":\"x\"}\n", "第 2 行：成员名重复：type"},
      {"\xEF\xBB\xBF" + run, "第 1 行：文件以字节顺序标记（BOM）开头；指标记录是不带 BOM 的 UTF-8 文本"},
      {run + std::string(2u << 20, ' ') + "\n", "第 2 行超过 1 MiB，不像是指标记录"},
  };
  // Here the whole message is compared: NaN and -Infinity tokens, 1e39 beyond float range, a
  // string step or loss, a non-string type, a repeated type, a leading BOM, and a 2 MiB line.
  for (const auto& c : bad) {
    auto r = parse_metrics(c.text);
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 80);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(MetricsLog, LongSeriesAreReadInBoundedMemoryKeepingTheLastPoint) {
  std::string text = "{\"type\":\"run\",\"command\":\"train\"}\n";
  // 100001 progress lines, each with its own step, so that thinning has to drop points.
  constexpr uint64_t n = 100001;
  for (uint64_t s = 1; s <= n; ++s) text += "{\"type\":\"progress\",\"step\":" + std::to_string(s) + ",\"loss\":1.0}\n";
  auto series = parse_metrics(text);
  ASSERT_TRUE(series.has_value()) << series.error();
  // The totals count every point read, even though the vector keeps only a selection of them.
  EXPECT_EQ(series->train_total, n);
  EXPECT_EQ(series->records, n);
  EXPECT_LE(series->train_loss.size(), 16384u);
  EXPECT_GE(series->train_loss.size(), 8192u);
  // Thinning keeps the first and the last point and preserves the order of steps.
  EXPECT_EQ(series->train_loss.front().step, 1u);
  EXPECT_EQ(series->train_loss.back().step, n);
  for (size_t i = 1; i < series->train_loss.size(); ++i)
    EXPECT_LT(series->train_loss[i - 1].step, series->train_loss[i].step);
}

}  // namespace
}  // namespace q
