// The metrics record that plot reads: any bytes must give the series or an
// error text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/metrics_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto series = q::parse_metrics(std::string_view(reinterpret_cast<const char*>(data), size));
  if (series) (void)series->records;
  return 0;
}
