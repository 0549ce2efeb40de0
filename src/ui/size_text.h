#pragma once
// File and corpus sizes as the listings show them.
#include <cstdint>
#include <string>

namespace q {

// "{S} B" below 1024 bytes, "{K} KB" (whole KiB, rounded) below 1 MiB, else
// "{M} MB" (MiB to one decimal).
std::string size_text(uint64_t bytes);

}  // namespace q
