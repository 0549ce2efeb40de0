#pragma once
// The program's version text, shown by "version", the help screen and the banners.
#include <string_view>

namespace q {

inline constexpr std::string_view kVersion = "1.0.0";

}  // namespace q
