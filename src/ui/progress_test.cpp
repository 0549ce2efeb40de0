#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ui/progress.h"
#include "ui/screen.h"
#include "ui/test_env.h"

namespace q {
namespace {

using std::chrono::milliseconds;

std::string repeat_cells(std::string_view cell, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += cell;
  return s;
}

// A bar writing into a temporary file, on a clock the test moves by hand.
class BarFixture : public ::testing::Test {
 protected:
  void SetUp() override { file_ = std::tmpfile(); }
  void TearDown() override {
    std::fclose(file_);
    set_terminal_flags(false, false);
  }
  ProgressBar make(uint64_t total) {
    return ProgressBar(total, file_, [this] { return now_; });
  }
  std::string output() {
    std::fflush(file_);
    std::string s;
    std::rewind(file_);
    int c;
    while ((c = std::fgetc(file_)) != EOF) s.push_back(static_cast<char>(c));
    return s;
  }
  std::size_t count(const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
    return n;
  }
  std::FILE* file_ = nullptr;
  MonoTime now_ = MonoTime{} + std::chrono::hours(1);
};

TEST(Duration, Forms) {
  struct Case {
    float seconds;
    const char* want;
  };
  const Case cases[] = {{0.0f, "0.0s"},     {12.34f, "12.3s"},   {59.9f, "59.9s"},  {60.0f, "1m00s"},
                        {307.6f, "5m07s"},  {3599.0f, "59m59s"}, {3600.0f, "1h00m"}, {7500.0f, "2h05m"},
                        {360000.0f, "100h00m"}};
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.seconds), c.want) << c.seconds;
}

TEST_F(BarFixture, NotLiveLogsAboutTwentyLines) {
  Q_CLEAN_UI_ENV;
  set_terminal_flags(false, false);
  ProgressBar bar = make(100);
  for (uint64_t d = 0; d <= 100; ++d) bar.update(d, "x");
  std::string want;
  for (int d = 0; d <= 100; d += 5) want += "[" + std::to_string(d) + "/100] x\n";
  EXPECT_EQ(output(), want);
  EXPECT_FALSE(bar.active());
}

TEST_F(BarFixture, NotLiveOddTotalsAndZero) {
  Q_CLEAN_UI_ENV;
  set_terminal_flags(false, false);
  {
    // 45 steps log every 3 and always the last one.
    ProgressBar bar = make(45);
    for (uint64_t d = 40; d <= 46; ++d) bar.update(d, "a");
  }
  {
    // A total of 0 is a total of 1; progress past the total counts as the total.
    ProgressBar bar = make(0);
    EXPECT_EQ(bar.total(), 1u);
    bar.update(0, "b");
    bar.update(5, "b");
  }
  EXPECT_EQ(output(), "[42/45] a\n[45/45] a\n[45/45] a\n[0/1] b\n[1/1] b\n");
}

TEST_F(BarFixture, LiveRedrawIsThrottledExceptForTheLastStep) {
  Q_CLEAN_UI_ENV;
  set_terminal_flags(false, true);
  ProgressBar bar = make(10);
  bar.update(0, "s");  // first update always draws
  now_ += milliseconds(10);
  bar.update(1, "s");  // too soon
  now_ += milliseconds(30);
  bar.update(2, "s");  // 40 ms after the last draw
  now_ += milliseconds(1);
  bar.update(3, "s");  // too soon
  bar.update(10, "s");  // the last step draws at once
  const std::string out = output();
  EXPECT_EQ(count(out, "/10  s"), 3u) << out;
  EXPECT_EQ(out.find("1/10"), std::string::npos);
  EXPECT_EQ(out.find("3/10"), std::string::npos);
  EXPECT_TRUE(bar.active());
}

TEST_F(BarFixture, LiveLineExactlyAndClearedBeforeRedraw) {
  Q_CLEAN_UI_ENV;
  set_terminal_flags(false, true);
  ProgressBar bar = make(4);
  bar.update(0, "训练");
  const std::string first = "  " + repeat_cells("░", 28) + "    0%  0/4  训练";
  now_ += std::chrono::seconds(2);
  bar.update(1, "训练");
  const std::string second = "  " + repeat_cells("█", 7) + repeat_cells("░", 21) + "   25%  1/4  训练  2.0s  eta 6.0s";
  // Each redraw first blanks the old line over its display width (2 + 28 + 2 + 15 columns).
  const std::string blank = "\r" + std::string(47, ' ') + "\r";
  EXPECT_EQ(output(), first + blank + second);
  bar.line("验证 1.25");
  EXPECT_FALSE(bar.active());
  const std::string after = output();
  EXPECT_EQ(after.substr(after.size() - std::string("验证 1.25\n").size()), "验证 1.25\n");
  const std::string second_blank = "\r" + std::string(2 + 28 + 2 + 31, ' ') + "\r";
  EXPECT_EQ(after.substr(first.size() + blank.size() + second.size(), second_blank.size()), second_blank);
  // Clearing twice writes nothing more.
  bar.clear();
  EXPECT_EQ(output(), after);
}

TEST_F(BarFixture, AsciiCellsAndColouredBarMeasuresPlain) {
  Q_CLEAN_UI_ENV;
  {
    ScopedEnv ascii{{"QUORRIDGE_ASCII", "1"}};
    set_terminal_flags(false, true);
    ProgressBar bar = make(2);
    bar.update(1, "x");
    EXPECT_EQ(output().substr(0, 2 + 28), "  " + std::string(14, '#') + std::string(14, '-'));
  }
  std::fclose(file_);
  file_ = std::tmpfile();
  {
    // Forced live output with colour: cells are coloured, the blanking still
    // covers exactly the visible columns.
    ScopedEnv force{{"QUORRIDGE_FORCE_TTY", "1"}};
    set_terminal_flags(false, false);
    ProgressBar bar = make(1);
    bar.update(1, "x");
    const std::string out = output();
    EXPECT_EQ(out.substr(0, 7), "  \x1b[36m") << out;
    bar.clear();
    EXPECT_EQ(output().substr(out.size()), "\r" + std::string(display_width_plain(out), ' ') + "\r");
  }
}

TEST_F(BarFixture, RatesFollowTheLabelInLoggedLines) {
  Q_CLEAN_UI_ENV;
  set_terminal_flags(false, false);
  ProgressBar bar = make(4);
  bar.show_rates(1000);
  bar.update(0, "准备中");  // no speed before the first step
  now_ += std::chrono::seconds(2);
  const BarFigure figures[] = {{"loss 1.5000", bar_keep::kMain}, {"lr 0.01000", bar_keep::kDetail}};
  bar.update(4, figures);
  EXPECT_EQ(output(), "[0/4] 准备中\n[4/4] loss 1.5000  lr 0.01000  2.00 步/s  2,000 tok/s\n");
}

// Figures as a training bar shows them, in display order.
std::vector<BarFigure> training_figures() {
  return {{" 37%", bar_keep::kPercent},      {"110/300", bar_keep::kCount},        {"loss 2.1234", bar_keep::kMain},
          {"lr 0.06000", bar_keep::kDetail}, {"1m05s", bar_keep::kElapsed},        {"eta 12.3s", bar_keep::kEta},
          {"12.3 步/s", bar_keep::kStepRate}, {"6,300 tok/s", bar_keep::kTokenRate}};
}

TEST(BarFit, EveryWidthFitsAndTheLeastImportantFiguresGoFirst) {
  Q_CLEAN_UI_ENV;
  set_terminal_flags(false, false);
  const std::vector<BarFigure> figures = training_figures();
  for (std::size_t budget = 19; budget <= 199; ++budget) {
    const std::string line = fit_bar_line(0.37f, figures, budget, false);
    EXPECT_LE(display_width_plain(line), budget) << line;
    // The count is the last figure to go.
    EXPECT_NE(line.find("110/300"), std::string::npos) << budget;
  }
  struct Case {
    std::size_t budget;
    std::vector<std::string> shown, gone;
    std::size_t cells;
  };
  const Case cases[] = {
      // Everything fits with the full 28 cells.
      {119, {"tok/s", "1m05s", "lr 0.06000", "步/s", "eta", " 37%", "loss"}, {}, 28},
      // 80 columns: tokens/s and the elapsed time go, the bar takes the rest.
      {79, {"lr 0.06000", "步/s", "eta", "loss", " 37%"}, {"tok/s", "1m05s"}, 15},
      // 60 columns: then the learning rate and the step rate.
      {59, {"loss", " 37%", "eta"}, {"tok/s", "1m05s", "lr 0.06000", "步/s"}, 18},
      // Very narrow: the count alone.
      {30, {"110/300"}, {"loss", " 37%", "eta"}, 19},
  };
  for (const Case& c : cases) {
    const std::string line = fit_bar_line(0.5f, figures, c.budget, true);
    for (const auto& s : c.shown) EXPECT_NE(line.find(s), std::string::npos) << c.budget << ": " << line;
    for (const auto& s : c.gone) EXPECT_EQ(line.find(s), std::string::npos) << c.budget << ": " << line;
    const std::size_t cells = line.find_first_not_of("#-", 2) - 2;
    EXPECT_EQ(cells, c.cells) << c.budget << ": " << line;
  }
}

}  // namespace
}  // namespace q
