#include <gtest/gtest.h>

#include "core/text.h"
#include "platform/terminal.h"
#include "ui/screen.h"
#include "ui/test_env.h"

namespace q {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(Color, DecisionFromFlagAndEnvironment) {
  Q_CLEAN_UI_ENV;
  struct Case {
    const char* name;
    bool flag;
    const char* force;
    const char* no_color;
    const char* plain;
    bool want;
  };
  const Case cases[] = {
      {"flag on", true, nullptr, nullptr, nullptr, true},
      {"flag off", false, nullptr, nullptr, nullptr, false},
      {"forced terminal turns colour on", false, "1", nullptr, nullptr, true},
      {"forced terminal with empty NO_COLOR", false, "", "", nullptr, false},
      {"forced terminal with QUORRIDGE_PLAIN", true, "1", nullptr, "0", false},
  };
  for (const Case& c : cases) {
    ScopedEnv e{{"QUORRIDGE_FORCE_TTY", c.force}, {"NO_COLOR", c.no_color}, {"QUORRIDGE_PLAIN", c.plain}};
    set_terminal_flags(c.flag, c.flag);
    EXPECT_EQ(use_color(), c.want) << c.name;
    EXPECT_EQ(cyan("x"), c.want ? "\x1b[36mx\x1b[0m" : "x") << c.name;
  }
  set_terminal_flags(false, false);
}

TEST(Color, StylesUseTheirParameters) {
  Q_CLEAN_UI_ENV;
  set_terminal_flags(true, true);
  EXPECT_EQ(bold("a"), "\x1b[1ma\x1b[0m");
  EXPECT_EQ(dim("a"), "\x1b[2ma\x1b[0m");
  EXPECT_EQ(red("a"), "\x1b[31ma\x1b[0m");
  EXPECT_EQ(green("a"), "\x1b[32ma\x1b[0m");
  EXPECT_EQ(yellow("a"), "\x1b[33ma\x1b[0m");
  EXPECT_EQ(error_label(), "\x1b[31m错误\x1b[0m");
  set_terminal_flags(false, false);
  EXPECT_EQ(error_label(), "错误");
}

TEST(Width, ColumnsOfText) {
  struct Case {
    const char* text;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"训练", 4},
      {"a训", 3},
      {"·", 1},                 // U+00B7 is narrow
      {"\u3000", 2},            // ideographic space
      {"\u303F", 1},            // just past the CJK symbols range
      {"\u30FC", 2},            // katakana
      {"\uAC00", 2},            // hangul
      {"\uFF01", 2},            // full-width exclamation
      {"\uFF61", 1},            // half-width katakana punctuation
      {"\U0001F600", 1},        // emoji outside the wide ranges
      {"\U00020000", 2},        // CJK extension B
      {"\t", 1},                // control characters take a column
      {"e\u0301", 2},           // a combining mark too
      {"\xff", 1},              // an invalid byte counts as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.want) << c.text;
}

TEST(Width, PlainWidthSkipsColourSequences) {
  Q_CLEAN_UI_ENV;
  set_terminal_flags(true, true);
  const std::string coloured = cyan("训练") + dim("ab");
  EXPECT_EQ(display_width_plain(coloured), 6u);
  EXPECT_GT(display_width(coloured), 6u);
  EXPECT_EQ(display_width_plain("a\x1b[1;36m训\x1b[0m"), 3u);
  set_terminal_flags(false, false);
}

TEST(Width, TerminalWidthSources) {
  struct Case {
    const char* name;
    const char* width;
    const char* columns;
    std::size_t want;
  };
  const Case cases[] = {
      {"plus sign", "+120", nullptr, 120},
      {"clamped up", "5", nullptr, 20},
      {"clamped down", "999", "50", 200},
      {"trimmed", " 90\t", nullptr, 90},
      {"not a number falls through to COLUMNS", "abc", "100", 100},
      {"empty falls through", "", "33", 33},
      {"COLUMNS clamped", nullptr, "7", 20},
      {"minus is not a number", "-5", "61", 61},
  };
  for (const Case& c : cases) {
    ScopedEnv e{{"QUORRIDGE_WIDTH", c.width}, {"COLUMNS", c.columns}};
    EXPECT_EQ(terminal_width(), c.want) << c.name;
  }
  ScopedEnv none{{"QUORRIDGE_WIDTH", nullptr}, {"COLUMNS", "x"}};
  if (!stdout_is_terminal()) {
    EXPECT_EQ(terminal_width(), 80u);
  }
}

TEST(Elements, SectionHeadingRule) {
  Q_CLEAN_UI_ENV;
  set_terminal_flags(false, false);
  {
    ScopedEnv w{{"QUORRIDGE_WIDTH", "80"}};
    EXPECT_EQ(section_heading_text("命令"), "\n── 命令 " + repeat("─", 70) + "\n");
    // A title wider than the line still gets four dashes.
    const std::string long_title(90, 'x');
    EXPECT_EQ(section_heading_text(long_title), "\n── " + long_title + " " + repeat("─", 4) + "\n");
  }
  {
    ScopedEnv w{{"QUORRIDGE_WIDTH", "30"}};
    EXPECT_EQ(section_heading_text("命令"), "\n── 命令 " + repeat("─", 36) + "\n");
  }
  {
    ScopedEnv w{{"QUORRIDGE_WIDTH", "80"}};
    set_terminal_flags(true, true);
    EXPECT_EQ(section_heading_text("ab"),
              "\n\x1b[2m──\x1b[0m \x1b[1mab\x1b[0m \x1b[2m" + repeat("─", 72) + "\x1b[0m\n");
    set_terminal_flags(false, false);
  }
}

TEST(Elements, BannerBox) {
  Q_CLEAN_UI_ENV;
  set_terminal_flags(true, true);  // the box is never coloured
  ScopedEnv w{{"QUORRIDGE_WIDTH", "80"}};
  const std::string box = banner_box_text("Quorridge v1.0.0", "递归 · x");
  const std::string want = "╔" + repeat("═", 76) + "╗\n" +                      //
                           "║   Quorridge v1.0.0" + std::string(56, ' ') + " ║\n" +  //
                           "║   递归 · x" + std::string(64, ' ') + " ║\n" +          //
                           "╚" + repeat("═", 76) + "╝\n";
  EXPECT_EQ(box, want);
  // Without subtitle: three lines. A title wider than the line widens the box.
  const std::string wide(100, 'w');
  const std::string box2 = banner_box_text(wide, std::nullopt);
  EXPECT_EQ(box2, "╔" + repeat("═", 104) + "╗\n║   " + wide + " ║\n╚" + repeat("═", 104) + "╝\n");
  set_terminal_flags(false, false);
}

TEST(Elements, KeyValueAndStatRows) {
  Q_CLEAN_UI_ENV;
  set_terminal_flags(false, false);
  EXPECT_EQ(kv_line("设备", "CPU"), "  设备       CPU");
  EXPECT_EQ(kv_line("a-very-long-key", "v"), "  a-very-long-key v");
  EXPECT_EQ(stat_row({{"loss", "1.5"}, {"步", "3"}, {"lr-max", "0.1"}}), "  loss  1.5   步    3   lr-max 0.1");
  EXPECT_EQ(stat_row({}), "  ");
  set_terminal_flags(true, true);
  EXPECT_EQ(kv_line("k", "v"), "  \x1b[2mk         \x1b[0m v");
  EXPECT_EQ(stat_row({{"步", "3"}}), "  \x1b[2m步\x1b[0m    3");
  set_terminal_flags(false, false);
}

TEST(Elements, WrapLineBreaksWithAHangingIndent) {
  struct Case {
    std::string line;
    std::size_t width;
    std::size_t indent;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // A line that fits is left as it is, trailing spaces included.
      {"  --seq N  序列 ", 20, 4, {"  --seq N  序列 "}},
      // Breaks after the last space that fits; the rest is indented.
      {"  --tokens N  most tokens made per turn", 26, 14,
       {"  --tokens N  most tokens", "              made per", "              turn"}},
      // A space that would overflow ends the line and is dropped.
      {"abc def", 3, 0, {"abc", "def"}},
      // East Asian text breaks between any two characters.
      {"ab 数据集", 6, 0, {"ab 数", "据集"}},
      // Text without spaces breaks between characters; wide ones count two.
      {"  --x  训练中训练中训练中", 13, 7, {"  --x  训练中", "       训练中", "       训练中"}},
      // Colour open at a break is closed and opened again after the indent.
      {"ab \x1b[2mcdef ghij\x1b[0m", 8, 2, {"ab \x1b[2mcdef\x1b[0m", "  \x1b[2mghij\x1b[0m"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrap_line(c.line, c.width, c.indent), c.want) << c.line;
    for (const std::string& l : wrap_line(c.line, c.width, c.indent)) EXPECT_LE(display_width_plain(l), c.width);
  }
}

// A row of the train plan with East Asian text: 89 columns.
constexpr std::string_view kPlanRow =
    "  计划       300 步  |  批大小 16  |  学习率 0.06 → 0.00600（warmup 30）  |  每 10 步验证";

TEST(Fitting, LinesWrapOnlyOnATerminalNarrowerThanThem) {
  Q_CLEAN_UI_ENV;
  ASSERT_EQ(display_width(kPlanRow), 89u);
  struct Case {
    const char* width;
    bool tty;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"60", true,
       {"  计划       300 步  |  批大小 16  |  学习率 0.06 → 0.00600",
        "             （warmup 30）  |  每 10 步验证"}},
      {"80", true,
       {"  计划       300 步  |  批大小 16  |  学习率 0.06 → 0.00600（warmup 30）  |  每",
        "             10 步验证"}},
      {"120", true, {std::string(kPlanRow)}},
      // A file or a pipe gets the line whole, whatever the width.
      {"60", false, {std::string(kPlanRow)}},
  };
  for (const Case& c : cases) {
    ScopedEnv e{{"QUORRIDGE_WIDTH", c.width}};
    set_terminal_flags(false, c.tty);
    EXPECT_EQ(fit_terminal(kPlanRow, 13), join(c.want, "\n")) << c.width << " " << c.tty;
  }
  set_terminal_flags(false, false);
}

TEST(Fitting, StreamedTextWrapsUnderItsStart) {
  Q_CLEAN_UI_ENV;
  const std::u32string text = U"春眠不觉晓，处处闻啼鸟。ab夜来风雨声\n花落知多少";
  for (const char* width : {"20", "80"}) {
    ScopedEnv e{{"QUORRIDGE_WIDTH", width}};
    for (bool tty : {true, false}) {
      set_terminal_flags(false, tty);
      TerminalStream stream(7, 7);
      std::string out = "  输出 ";
      for (char32_t c : text) {
        std::string ch;
        utf8_append(ch, c);
        out += stream.put(ch);
      }
      const std::string whole = "  输出 " + utf8_encode(std::vector<char32_t>(text.begin(), text.end()));
      if (!tty || std::string(width) == "80") {
        EXPECT_EQ(out, whole);
      } else {
        // 20 columns: six wide characters fit after the 7-column start, the
        // rest goes under it; a line break in the text starts at column 0.
        EXPECT_EQ(out, "  输出 春眠不觉晓，\n       处处闻啼鸟。a\n       b夜来风雨声\n花落知多少");
      }
    }
  }
  set_terminal_flags(false, false);
}

}  // namespace
}  // namespace q
