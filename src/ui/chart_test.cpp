#include "ui/chart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ui/screen.h"

namespace q {
namespace {

std::vector<ChartPoint> series(std::initializer_list<double> ys, double x0 = 1, double dx = 1) {
  std::vector<ChartPoint> out;
  double x = x0;
  for (double y : ys) out.push_back({x, y}), x += dx;
  return out;
}

TEST(BlockChart, EveryLineFitsWidthsFrom40To200) {
  std::vector<ChartPoint> points;
  for (int i = 0; i < 500; ++i) points.push_back({static_cast<double>(i * 10), 8.0 - std::log1p(i) / 2.0});
  for (size_t width = 40; width <= 200; ++width) {
    const auto lines = block_chart(points, width, 8, "step");
    ASSERT_EQ(lines.size(), 10u) << width;  // 8 rows of bars, the axis, the x labels
    for (const auto& line : lines) EXPECT_LE(display_width(line), width) << width << ": " << line;
    // The axis runs to the last column.
    EXPECT_EQ(display_width(lines[8]), width);
  }
}

TEST(BlockChart, ShapeFollowsTheSeries) {
  // Falling values give falling bars from full height to the lowest eighth;
  // a rise in the middle shows as a rise.
  const auto falling = chart_levels(series({4, 3, 2, 1}), 10, 2);
  EXPECT_EQ(falling.front(), 16);
  EXPECT_EQ(falling.back(), 1);
  for (size_t c = 1; c < falling.size(); ++c) EXPECT_LE(falling[c], falling[c - 1]) << c;

  const auto valley = chart_levels(series({3, 1, 3}), 9, 1);
  EXPECT_EQ(valley, (std::vector<int>{8, 6, 5, 3, 1, 3, 5, 6, 8}));

  // A flat series sits at half height; values that are not finite are left out.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(chart_levels(series({2, 2, nan}), 4, 2), (std::vector<int>{8, 8, 8, 8}));
  EXPECT_EQ(chart_levels({}, 4, 2), (std::vector<int>{0, 0, 0, 0}));
}

TEST(BlockChart, DrawsLabelsAndBars) {
  const auto lines = block_chart(series({2, 1}, 10, 10), 30, 1, "step");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("2.0000 ┤█")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("▁")) << lines[0];
  EXPECT_EQ(lines[2], "        step 10             20");
}

TEST(SvgChart, OnePolylinePointPerFiniteValueAndEscapedText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string svg = svg_chart({{"a<b", "#123456", series({3, 2, nan, 1})}, {"c", "red", series({1})}}, "t&t", "step");
  EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "));
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_NE(svg.find("a&lt;b"), std::string::npos);
  EXPECT_NE(svg.find("t&amp;t"), std::string::npos);
  std::vector<size_t> points;
  for (size_t p = svg.find("points=\""); p != std::string::npos; p = svg.find("points=\"", p + 1)) {
    const size_t end = svg.find('"', p + 8);
    const std::string list = svg.substr(p + 8, end - p - 8);
    points.push_back(list.empty() ? 0 : static_cast<size_t>(std::count(list.begin(), list.end(), ' ')) + 1);
  }
  EXPECT_EQ(points, (std::vector<size_t>{3, 1}));
}

TEST(BlockChart, AnyWidthAndAnyValueFitWithoutCrashing) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double big = std::numeric_limits<double>::max();
  const std::vector<std::vector<ChartPoint>> cases = {
      series({1e20, 2.5}),                         // a diverged loss: its label is wider than a narrow chart
      series({-big, big, -big}),                   // a span wider than a double holds
      {{-big, 1}, {big, 2}, {0, 3}},               // the same across the x axis
      series({big, big, big}),                     // a flat series at the edge of the range
      series({nan, inf, -inf, 1e-30, 3.4e38f}),    // non-finite values left out
      series({-1e300, -1e300 * 0.5}, -1e300, 1e299),
  };
  for (size_t k = 0; k < cases.size(); ++k)
    for (size_t width : {0, 1, 10, 20, 23, 24, 25, 30, 40, 80}) {
      const auto lines = block_chart(cases[k], width, 8, "step");
      for (const auto& line : lines) EXPECT_LE(display_width(line), std::max<size_t>(width, 24)) << k << " " << width;
      const auto levels = chart_levels(cases[k], width, 3);
      for (int level : levels) EXPECT_TRUE(level >= 0 && level <= 24) << k << " " << width;
    }
  // A value too wide for four decimals is labelled by its significant digits.
  EXPECT_TRUE(block_chart(series({1e20, 2.5}), 24, 2, "step")[0].starts_with(" 1e+20 ┤"));
}

TEST(SvgChart, LongSeriesAreThinnedKeepingTheirSpikes) {
  std::vector<ChartPoint> points;
  for (int i = 0; i < 100000; ++i) points.push_back({static_cast<double>(i), i == 54321 ? 50.0 : 1.0 + (i % 7)});
  const std::string svg = svg_chart({{"loss", "red", points}}, "t", "step");
  const size_t p = svg.find("points=\"");
  const std::string list = svg.substr(p + 8, svg.find('"', p + 8) - p - 8);
  const size_t n = static_cast<size_t>(std::count(list.begin(), list.end(), ' ')) + 1;
  EXPECT_LE(n, kSvgMaxPoints);
  EXPECT_GE(n, kSvgMaxPoints / 2);
  // The spike is the highest point of its run, drawn at the top of the plot area.
  EXPECT_NE(list.find(",40.00"), std::string::npos);
}

}  // namespace
}  // namespace q
