#pragma once
// JSON numbers read from their own text, for every reader of the program's
// JSON: the number grammar, a 32-bit float straight from the digits, and the
// token text of a value without the blanks a parser leaves after it.
#include <optional>
#include <string_view>

namespace q {

// The four blank characters JSON allows between tokens.
inline bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The token text of a value with the blanks after it removed.
std::string_view trim_json_token(std::string_view token);

// The end of the JSON number that starts at p, or nullptr when the text there
// is not one: an optional '-', an integer part without leading zeros, then an
// optional fraction and exponent. The number ends where the grammar does.
// Inline: the checkpoint reader calls it for each of millions of numbers.
inline const char* json_number_end(const char* p, const char* end) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (p < end && *p == '-') ++p;
  if (p == end || !digit(*p)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && digit(*p)) ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !digit(*p)) return nullptr;
    while (p < end && digit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !digit(*p)) return nullptr;
    while (p < end && digit(*p)) ++p;
  }
  return p;
}

// True when text is one JSON number and nothing else.
bool is_json_number(std::string_view text);

// True when a decimal number's magnitude is at least 1: an optional '-',
// digits with an optional fraction (either part may be empty, not both) and
// an optional exponent, as a JSON number or what std::from_chars reads. Only
// the digits and the exponent are looked at, so an exponent of any length is
// judged without overflow.
bool decimal_at_least_one(std::string_view text);

// The 32-bit float nearest to a JSON number, read from its digits (never
// through double). Values beyond the float range fail; values too small for
// it round to a zero of the number's sign. None for text that is not a JSON
// number.
std::optional<float> json_number_to_f32(std::string_view text);

}  // namespace q
