// The metrics record that plot reads: any bytes must give the series or an
// error text, never a crash; the series read are drawn as plot draws them, in
// the terminal at a width taken from the input and as an SVG.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "store/metrics_log.h"
#include "ui/chart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte, when there is one, is the chart's width (0..255).
  const size_t width = size > 0 ? data[0] : 80;
  auto series = q::parse_metrics(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!series) return 0;
  std::vector<q::ChartPoint> train, val, best;
  for (const auto& p : series->train_loss) train.push_back({static_cast<double>(p.step), p.value});
  for (const auto& p : series->val_loss) val.push_back({static_cast<double>(p.step), p.value});
  for (const auto& p : series->generations) best.push_back({static_cast<double>(p.generation), p.best});
  for (const auto* points : {&train, &val, &best}) {
    (void)q::block_chart(*points, width, 1 + width % 9, "step");
  }
  (void)q::svg_chart({{"train", "#1f77b4", train}, {"val", "#d62728", val}, {"best", "#000", best}}, "t", "step");
  return 0;
}
