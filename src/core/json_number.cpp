#include "core/json_number.h"

#include <charconv>
#include <cstddef>
#include <optional>
#include <system_error>

namespace q {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool decimal_at_least_one(std::string_view t) {
  std::size_t i = t.front() == '-' ? 1 : 0;
  const std::size_t int_begin = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  const std::size_t int_end = i;
  // The power of ten of the first non-zero digit, before the exponent.
  std::optional<long long> lead;
  for (std::size_t k = int_begin; k < int_end && !lead; ++k)
    if (t[k] != '0') lead = static_cast<long long>(int_end - 1 - k);
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (long long power = -1; i < t.size() && is_digit(t[i]); ++i, --power)
      if (!lead && t[i] != '0') lead = power;
  }
  if (!lead) return false;  // zero
  long long exp = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    constexpr long long kCap = 1'000'000'000'000LL;  // beyond any digit count a text can have
    for (; i < t.size(); ++i)
      if (exp < kCap) exp = exp * 10 + (t[i] - '0');
  }
  return *lead + (negative ? -exp : exp) >= 0;
}

std::string_view trim_json_token(std::string_view token) {
  while (!token.empty() && is_json_blank(token.back())) token.remove_suffix(1);
  return token;
}

bool is_json_number(std::string_view text) {
  const char* end = text.data() + text.size();
  return json_number_end(text.data(), end) == end;
}

std::optional<float> json_number_to_f32(std::string_view text) {
  if (!is_json_number(text)) return std::nullopt;
  float v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range is either beyond the largest float (rejected: it would be an
    // infinity) or below the smallest one, which rounds to a signed zero.
    if (decimal_at_least_one(text)) return std::nullopt;
    return text.front() == '-' ? -0.0f : 0.0f;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace q
