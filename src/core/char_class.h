#pragma once
// Unicode character classes the program sorts text by: White_Space (removed
// from samples, trimmed from answers) and letters and digits (kept in names
// and slugs), on code points and on UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>

namespace q {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);
// True for letters and digits of any script (Unicode categories L* and N*).
bool is_alphanumeric(char32_t c);
// The text without its White_Space characters (valid UTF-8 in, valid UTF-8 out).
std::string strip_whitespace(std::string_view text);
// Appends the text without its White_Space characters to out.
void append_stripped(std::string& out, std::string_view text);
// The characters of UTF-8 text that are not White_Space, counted up to enough.
std::size_t count_non_white_space(std::string_view text, std::size_t enough);
// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace q
