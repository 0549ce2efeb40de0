#pragma once
// The error convention: operations return a value or an error text; broken
// internal invariants stop the program through fatal().
#include <expected>
#include <string>
#include <string_view>

namespace q {

template <class T>
using Result = std::expected<T, std::string>;

// An error text as the unexpected side of a Result.
inline std::unexpected<std::string> err(std::string msg) { return std::unexpected<std::string>(std::move(msg)); }

// Stops the program with a short English message on standard error.
[[noreturn]] void fatal(std::string_view msg);

}  // namespace q
