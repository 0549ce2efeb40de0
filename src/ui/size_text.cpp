/*
 * Turns a byte count into listing text: plain bytes, whole kilobytes, or megabytes to one decimal.
 */
#include "ui/size_text.h"

#include <fmt/format.h>

namespace q {

std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < (uint64_t{1} << 20)) return fmt::format("{:.0f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace q
