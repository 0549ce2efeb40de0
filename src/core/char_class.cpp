/*
 * Sorts Unicode code points into White_Space and letters or digits, and counts, strips and trims
 * White_Space in UTF-8 text without decoding it to code points. white_space_len matches the listed
 * White_Space characters from their raw bytes, and seq_len steps over any other character by its
 * lead byte, so the text routines always advance one whole character at a time. Character
 * boundaries come out right only for valid UTF-8.
 */
#include "core/char_class.h"

#include <utf8proc.h>

namespace q {

namespace {

// Byte length of the White_Space character at p (n bytes left), 0 when p does
// not start one. The set: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
inline std::size_t white_space_len(const unsigned char* p, std::size_t n) {
  const unsigned char b = p[0];
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  if (b == 0xC2) return (n >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) ? 2 : 0;
  // Lead bytes from 0xC3 to 0xE0, and above 0xE3, start no White_Space character, and a three-byte
  // sequence cut short by the end of the text matches nothing.
  if (b < 0xE1 || b > 0xE3 || n < 3) return 0;
  if (b == 0xE1) return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;
  if (b == 0xE3) return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;
  // After E2 80, third bytes 0x80 to 0x8A give U+2000 to U+200A, and A8, A9 and AF give U+2028,
  // U+2029 and U+202F.
  if (p[1] == 0x80) return (p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF) ? 3 : 0;
  if (p[1] == 0x81) return p[2] == 0x9F ? 3 : 0;
  return 0;
}

// Byte length of the UTF-8 sequence that starts with b (1 for stray bytes).
inline std::size_t seq_len(unsigned char b) {
  // Continuation bytes fall below 0xC0 too, so a stray one is stepped over as a single byte and
  // the loops always move forward.
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphanumeric(char32_t c) {
  // ASCII never reaches utf8proc, so only the 62 ASCII letters and digits are true there.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::size_t count_non_white_space(std::string_view s, std::size_t enough) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t count = 0;
  // Stops once count reaches enough, so a caller asking whether there are at least enough
  // characters does not pay for a scan of a long text.
  for (std::size_t i = 0; i < n && count < enough;) {
    if (const std::size_t w = white_space_len(p + i, n - i)) {
      i += w;
    } else {
      ++count;
      i += seq_len(p[i]);
    }
  }
  return count;
}

void append_stripped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Kept bytes are copied as whole stretches between White_Space, so "a b" takes two appends: "a"
  // when the space is found and "b" after the loop.
  std::size_t run = 0;  // start of the current run of kept bytes
  for (std::size_t i = 0; i < n;) {
    if (const std::size_t w = white_space_len(p + i, n - i)) {
      out.append(s.data() + run, i - run);
      i += w;
      run = i;
    } else {
      i += seq_len(p[i]);
    }
  }
  if (run < n) out.append(s.data() + run, n - run);
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_stripped(out, text);
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const std::size_t w = white_space_len(p + begin, end - begin);
    if (w == 0) break;
    begin += w;
  }
  while (end > begin) {
    std::size_t start = end - 1;  // first byte of the last character
    while (start > begin && (p[start] & 0xC0) == 0x80 && end - start < 4) --start;
    // The last character is trimmed only when the White_Space match covers exactly its bytes. With
    // a trailing E3 80 80, start moves back 3, the match length is 3, and end drops by 3.
    if (white_space_len(p + start, end - start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace q
