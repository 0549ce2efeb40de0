/*
 * Turns series of (x, y) points into terminal bar charts and standalone SVG documents. For the
 * terminal, column_values averages the finite points into columns and draws straight lines across
 * empty ones, levels_of turns those values into heights in eighths of a row, and block_chart
 * renders the rows, the axis and the range labels; chart_levels returns the same heights without
 * drawing. For SVG, svg_chart takes one x range and one y range over every series and maps points
 * into a fixed plot box, with svg_points thinning long series. Every position comes from fraction,
 * which works in long double and is clamped to 0..1.
 */
#include "ui/chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/screen.h"

namespace q {

namespace {

// Glyphs for one to eight eighths of a cell, indexed by fill - 1.
constexpr const char* kEighths[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

// Starts inverted (lo = +inf, hi = -inf), so the first add sets both ends and empty() stays true
// until then; the negated test also reports a NaN bound as empty.
struct Range {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  bool empty() const { return !(lo <= hi); }
  void add(double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
};

bool finite_point(const ChartPoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

std::string number_text(double v) {
  // Whole numbers print without decimals (300 gives "300") and anything else in four significant
  // digits (2.5 gives "2.5"); the 1e15 bound keeps huge integers out of the fixed form.
  if (std::abs(v) < 1e15 && v == std::floor(v)) return fmt::format("{:.0f}", v);
  return fmt::format("{:.4g}", v);
}

// Four decimals, or four significant digits when that would be wider than a
// label column should be (a diverged loss of 1e20).
std::string value_text(double v) {
  std::string fixed = fmt::format("{:.4f}", v);
  // For example 12345678.5 gives "12345678.5000", 13 characters, so it falls back to "1.235e+07".
  return fixed.size() <= 12 ? fixed : fmt::format("{:.4g}", v);
}

// Where v lies between lo and hi, from 0 to 1, computed in extended precision
// so that the span of two finite values never overflows.
double fraction(double v, double lo, double hi) {
  // When lo equals hi the span is zero and 0/0 is NaN, which fails f >= 0 below and gives 0;
  // column_values and levels_of avoid that case themselves.
  const long double span = static_cast<long double>(hi) - static_cast<long double>(lo);
  const long double f = (static_cast<long double>(v) - static_cast<long double>(lo)) / span;
  return f >= 0 ? (f <= 1 ? static_cast<double>(f) : 1.0) : 0.0;
}

// The value of every column: the mean of the points that fall in it, the
// straight line between neighbours for columns without points, NaN outside.
std::vector<double> column_values(const std::vector<ChartPoint>& points, size_t columns, Range& xs, Range& ys) {
  // Fills the caller's ranges as well, which block_chart reads afterwards for the x labels and
  // levels_of for scaling.
  for (const ChartPoint& p : points)
    if (finite_point(p)) {
      xs.add(p.x);
      ys.add(p.y);
    }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values(columns, nan);
  // No finite point or no column: every value stays NaN, which levels_of turns into 0.
  if (xs.empty() || columns == 0) return values;
  // All points share one x, so there is no span to spread over; every column gets the mean of all
  // finite y. n is at least 1 because xs is not empty.
  if (xs.lo == xs.hi) {
    long double sum = 0;
    size_t n = 0;
    for (const ChartPoint& p : points)
      if (finite_point(p)) sum += p.y, ++n;
    std::fill(values.begin(), values.end(), static_cast<double>(sum / static_cast<long double>(n)));
    return values;
  }
  // Sums in extended precision: the mean of finite values stays finite.
  std::vector<long double> sum(columns, 0.0L);
  std::vector<size_t> count(columns, 0);
  for (const ChartPoint& p : points) {
    if (!finite_point(p)) continue;
    const double f = fraction(p.x, xs.lo, xs.hi);
    // The lowest x lands in column 0 and the highest in the last; for x = 1..4 over 10 columns, x
    // = 2 gives f = 1/3 and round(3) = column 3.
    const size_t c = std::min(columns - 1, static_cast<size_t>(std::lround(f * static_cast<double>(columns - 1))));
    sum[c] += p.y;
    ++count[c];
  }
  // prev == columns means no filled column has been seen yet, so there is no left end to
  // interpolate from.
  size_t prev = columns;
  for (size_t c = 0; c < columns; ++c) {
    if (count[c] == 0) continue;
    values[c] = static_cast<double>(sum[c] / static_cast<long double>(count[c]));
    if (prev != columns)
      for (size_t k = prev + 1; k < c; ++k) {
        // In the valley test, columns 0, 4 and 8 hold 3, 1, 3; column 1 gets t = 1/4 and 3·0.75 +
        // 1·0.25 = 2.5.
        const double t = static_cast<double>(k - prev) / static_cast<double>(c - prev);
        values[k] = values[prev] * (1 - t) + values[c] * t;
      }
    prev = c;
  }
  return values;
}

// Heights run from 1 (lowest value, still one visible eighth) to height·8 (highest); NaN columns
// stay 0.
std::vector<int> levels_of(const std::vector<double>& values, const Range& ys, size_t height) {
  const int top = static_cast<int>(height) * 8;
  std::vector<int> levels(values.size(), 0);
  for (size_t c = 0; c < values.size(); ++c) {
    if (std::isnan(values[c])) continue;
    if (ys.hi == ys.lo) {
      // A flat series sits at half height; the max keeps it visible when height is 0.
      levels[c] = std::max(top / 2, 1);
      continue;
    }
    const double f = fraction(values[c], ys.lo, ys.hi);
    // Tracing the valley with height 1: top = 8, value 2.5 gives f = 0.75 and 1 + round(5.25) = 6;
    // value 2 gives 1 + round(3.5) = 5.
    levels[c] = std::clamp(1 + static_cast<int>(std::lround(f * (top - 1))), 1, top);
  }
  return levels;
}

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters other than tab and line breaks are not allowed in XML.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') out += ' ';
        else out += c;
    }
  }
  return out;
}

// The finite points of a series as the SVG draws them: all of them up to
// kSvgMaxPoints; beyond that the series is cut into kSvgMaxPoints / 2 runs of
// neighbours and each run gives its lowest and highest point, in order, so
// that a long run keeps its spikes and the file stays small.
std::vector<ChartPoint> svg_points(const std::vector<ChartPoint>& points) {
  std::vector<ChartPoint> finite;
  for (const ChartPoint& p : points)
    if (finite_point(p)) finite.push_back(p);
  // Short series are drawn point for point.
  if (finite.size() <= kSvgMaxPoints) return finite;
  const size_t runs = kSvgMaxPoints / 2;
  std::vector<ChartPoint> out;
  out.reserve(kSvgMaxPoints);
  for (size_t r = 0; r < runs; ++r) {
    // Runs split the indices evenly; 100000 points over 2000 runs gives 50 points per run.
    const size_t begin = finite.size() * r / runs, end = finite.size() * (r + 1) / runs;
    size_t lo = begin, hi = begin;
    for (size_t i = begin; i < end; ++i) {
      if (finite[i].y < finite[lo].y) lo = i;
      if (finite[i].y > finite[hi].y) hi = i;
    }
    // The two extremes go out in index order so the polyline never steps backwards; a run whose
    // lowest and highest are the same point gives only one, so the output has between runs and
    // kSvgMaxPoints points.
    out.push_back(finite[std::min(lo, hi)]);
    if (lo != hi) out.push_back(finite[std::max(lo, hi)]);
  }
  return out;
}

}  // namespace

std::vector<int> chart_levels(const std::vector<ChartPoint>& points, size_t columns, size_t height) {
  Range xs, ys;
  const std::vector<double> values = column_values(points, columns, xs, ys);
  // Height is at least 1, so levels lie between 0 and height·8.
  return levels_of(values, ys, std::max<size_t>(height, 1));
}

std::vector<std::string> block_chart(const std::vector<ChartPoint>& points, size_t width, size_t height,
                                     std::string_view x_label) {
  // Narrower widths are raised to 24, so the panel can be wider than asked.
  width = std::max<size_t>(width, 24);
  height = std::max<size_t>(height, 1);
  Range xs, ys;
  // A first pass over y only sizes the labels, because the number of bar columns depends on the
  // label width; ys is reset below since column_values adds to it again.
  for (const ChartPoint& p : points)
    if (finite_point(p)) ys.add(p.y);
  std::string hi_text = ys.empty() ? "" : value_text(ys.hi);
  std::string lo_text = ys.empty() ? "" : value_text(ys.lo);
  size_t label_w = std::max(display_width(hi_text), display_width(lo_text));
  // Labels that leave fewer than 8 columns of bars are dropped.
  if (label_w + 2 + 8 > width) hi_text.clear(), lo_text.clear(), label_w = 0;
  const size_t columns = width - label_w - 2;
  ys = Range{};
  const std::vector<double> values = column_values(points, columns, xs, ys);
  const std::vector<int> levels = levels_of(values, ys, height);

  std::vector<std::string> lines;
  for (size_t r = 0; r < height; ++r) {
    // The high label goes on the top row and the low one on the bottom row; a one-row chart shows
    // only the high label.
    std::string label = r == 0 ? hi_text : r + 1 == height ? lo_text : "";
    if (height == 1) label = hi_text;
    std::string line = std::string(label_w - display_width(label), ' ') + label + " ┤";
    // Row r covers eighths base+1 to base+8; with height 2 and level 12, row 0 has base 8 and fill
    // 4 ("▄"), row 1 has fill 8 ("█").
    const int base = static_cast<int>(height - 1 - r) * 8;
    for (int level : levels) {
      const int fill = std::clamp(level - base, 0, 8);
      line += fill == 0 ? " " : kEighths[fill - 1];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
  }
  // label_w + 1 spaces, "└" and one "─" per column make exactly width columns.
  std::string axis = std::string(label_w + 1, ' ') + "└";
  for (size_t c = 0; c < columns; ++c) axis += "─";
  lines.push_back(std::move(axis));
  if (!xs.empty()) {
    const std::string left = fmt::format("{} {}", x_label, number_text(xs.lo));
    const std::string right = number_text(xs.hi);
    const size_t used = label_w + 2 + display_width(left) + display_width(right);
    // The x labels are printed only if they fit; at width 30 with label_w 6, "step 10" and "20"
    // use 17 columns, leaving 13 spaces between them.
    if (used < width)
      lines.push_back(std::string(label_w + 2, ' ') + left + std::string(width - used, ' ') + right);
  }
  return lines;
}

std::string svg_chart(const std::vector<SvgSeries>& series, std::string_view title, std::string_view x_label) {
  constexpr double W = 800, H = 450, left = 70, right = 20, top = 40, bottom = 50;
  Range xs, ys;
  for (const SvgSeries& s : series)
    for (const ChartPoint& p : s.points)
      if (finite_point(p)) xs.add(p.x), ys.add(p.y);
  // With no finite point, both ranges fall back to 0..1 so the labels and mapping still have
  // numbers.
  if (xs.empty()) xs = Range{0, 1};
  if (ys.empty()) ys = Range{0, 1};
  auto px = [&](double x) { return left + fraction(x, xs.lo, xs.hi) * (W - left - right); };
  // SVG y grows downwards, so the highest value maps to the top edge (40) and the lowest to H -
  // bottom.
  auto py = [&](double y) { return H - bottom - fraction(y, ys.lo, ys.hi) * (H - top - bottom); };

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n",
      W, H);
  out += fmt::format("<rect x=\"0\" y=\"0\" width=\"{}\" height=\"{}\" fill=\"white\"/>\n", W, H);
  out += fmt::format("<text x=\"{}\" y=\"24\" font-size=\"15\">{}</text>\n", left, xml_escape(title));
  out += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"black\"/>\n", left, top, H - bottom);
  out += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"black\"/>\n", left, H - bottom,
                     W - right);
  out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n", left - 6, top + 4, value_text(ys.hi));
  out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n", left - 6, H - bottom + 4,
                     value_text(ys.lo));
  out += fmt::format("<text x=\"{}\" y=\"{}\">{} {}</text>\n", left, H - bottom + 20, xml_escape(x_label),
                     number_text(xs.lo));
  out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n", W - right, H - bottom + 20,
                     number_text(xs.hi));
  // Legend entries sit 160 units apart along the bottom edge, one per series.
  double legend_x = left + 10;
  for (const SvgSeries& s : series) {
    out += fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1.5\" points=\"", xml_escape(s.colour));
    bool first = true;
    for (const ChartPoint& p : svg_points(s.points)) {
      out += fmt::format("{}{:.2f},{:.2f}", first ? "" : " ", px(p.x), py(p.y));
      first = false;
    }
    out += "\"/>\n";
    out += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"12\" height=\"3\" fill=\"{}\"/>\n", legend_x, H - 14,
                       xml_escape(s.colour));
    out += fmt::format("<text x=\"{}\" y=\"{}\">{}</text>\n", legend_x + 16, H - 10, xml_escape(s.name));
    legend_x += 160;
  }
  out += "</svg>\n";
  return out;
}

}  // namespace q
