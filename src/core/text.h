#pragma once
// Small text helpers shared by every subsystem.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q {

// Unsigned 64-bit decimal: an optional leading '+', then one or more digits, no overflow.
std::optional<uint64_t> parse_u64(std::string_view s);
// 32-bit float from its decimal text (the whole text must be consumed).
std::optional<float> parse_f32(std::string_view s);
// Shortest decimal digits that read back to the same float, in three spellings:
// f32_json: the file form: plain decimals with at least one fractional digit ("1.0",
//   "0.001"), exponent form below 1e-6 and from 1e13 up ("1e-7", "1.5e20").
// f32_display: the plain screen form: never an exponent, no ".0" on whole numbers
//   ("1", "0.06", "0.00001"); "NaN", "inf", "-inf".
// f32_debug: the record form used in "Some(..)" texts: like f32_json but with the
//   exponent form below 1e-4 and from 1e16 up ("1.0", "2.5e-5"); "NaN", "inf", "-inf".
std::string f32_json(float v);
std::string f32_display(float v);
std::string f32_debug(float v);
// "Some(<f32_debug>)" or "None".
std::string f32_option_debug(const std::optional<float>& v);
// 1234567 -> "1,234,567".
std::string group_thousands(uint64_t n);
// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::vector<char32_t> utf8_decode(std::string_view s);
void utf8_append(std::string& out, char32_t cp);
std::string utf8_encode(const std::vector<char32_t>& cps);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Whether text given a piece at a time is UTF-8 (by utf8proc's rules), so that
// a large file can be checked through a small buffer: a character cut between
// two pieces is completed by the next one.
class Utf8Check {
 public:
  // False once anything added is not UTF-8.
  bool add(std::string_view piece);
  // Everything added is UTF-8 and ends with a whole character.
  bool valid() const { return ok_ && cut_.empty(); }

 private:
  bool ok_ = true;
  std::string cut_;  // the start of a character the next piece completes
};
// Text from outside the program (files, folder names, corpora, vocabularies,
// generated text, messages from other processes) made safe to show on a
// terminal: C0 controls, DEL, C1 controls (U+0080..U+009F), the
// bidirectional embeddings, overrides and isolates (U+202A..U+202E,
// U+2066..U+2069) and bytes that are not UTF-8 become visible escapes ("\x1B",
// "\u{9B}", "\u{202E}", "\xFF"); everything else passes unchanged. With
// keep_breaks, line feeds and tabs stay as they are (generated text).
std::string terminal_text(std::string_view s, bool keep_breaks = false);
// Edits (insert, delete, replace, swap of two neighbours) that turn a into b,
// counted over code points.
size_t edit_distance(std::string_view a, std::string_view b);
// The candidate closest to word by edit_distance when it is close enough to be
// a slip of the keyboard (1 edit for words up to 4 characters, else 2, and
// fewer than the word's length); the earlier candidate on a tie; none otherwise.
std::optional<std::string_view> closest_name(std::string_view word, const std::vector<std::string_view>& candidates);

}  // namespace q
