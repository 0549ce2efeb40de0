#pragma once
// Charts of a series of numbers: drawn in the terminal with Unicode block
// characters (each column a bar filled up to the value, in eighths of a row),
// or written as an SVG document with one polyline point per value.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace q {

struct ChartPoint {
  double x = 0;
  double y = 0;  // NaN or infinite values are left out
};

// One panel: a column of value labels, then the bars. Every line is at most
// `width` columns wide (at least 24 are used) and there are `height` lines of
// bars (at least 1) followed by the axis line "step 0 … step 300". The x range
// is spread over the columns; columns between two values get the straight
// line between them. A series without a finite value draws an empty panel.
std::vector<std::string> block_chart(const std::vector<ChartPoint>& points, size_t width, size_t height,
                                     std::string_view x_label);

// Heights of the bars of block_chart in eighths of a row for `columns`
// columns (0 for an empty column): the shape the chart draws.
std::vector<int> chart_levels(const std::vector<ChartPoint>& points, size_t columns, size_t height);

struct SvgSeries {
  std::string name;
  std::string colour;  // an SVG colour such as "#1f77b4"
  std::vector<ChartPoint> points;
};

// Most points a series keeps in an SVG polyline.
constexpr size_t kSvgMaxPoints = 4000;

// A standalone SVG document (with its XML declaration): axes with the x and y
// ranges as labels, a legend, and one polyline per series holding one point
// per finite value (up to kSvgMaxPoints; a longer series is thinned to the
// lowest and highest point of each of kSvgMaxPoints / 2 runs of neighbours).
// Texts are escaped.
std::string svg_chart(const std::vector<SvgSeries>& series, std::string_view title, std::string_view x_label);

}  // namespace q
