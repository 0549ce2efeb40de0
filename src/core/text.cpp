/*
 * Text helpers shared across the program: strict number parsing, three float spellings (file,
 * display and debug), UTF-8 decoding and encoding, escaping for the terminal, name suggestions by
 * edit distance, and an incremental UTF-8 check. Each float spelling takes the shortest round-trip
 * digits from shortest_digits, along with the power of ten of the first digit. It then chooses
 * positional or exponential form by that power. Utf8Check carries a character cut off at the end
 * of one piece over to the start of the next.
 */
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <utf8proc.h>

#include "core/json_number.h"

namespace q {

// Accepts digits only, with at most one leading '+'. The test before multiplying rejects overflow:
// with v = 1844674407370955161, the digit 5 still fits (giving 18446744073709551615) but 6 does
// not.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<float> parse_f32(std::string_view s) {
  // from_chars takes no leading '+', the usual float readers do.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // A second sign is rejected, because from_chars would accept '-' here and read "+-1" as -1.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  float v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters fail the whole parse, so "1.5x" is rejected rather than read as 1.5.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as a zero, each with the
    // number's sign, as the common float readers do.
    const float sign = s.front() == '-' ? -1.0f : 1.0f;
    // The sign is taken from the text itself, so an underflowing "-1e-50" reads as -0.0.
    return decimal_at_least_one(s) ? sign * std::numeric_limits<float>::infinity() : sign * 0.0f;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

namespace {

// Shortest round-trip digits of |v| (finite, non-zero) and the decimal exponent e of
// the first digit: |v| = 0.d1d2d3... * 10^(e+1) with e the power of d1.
struct Digits {
  std::string digits;
  int exp10 = 0;  // power of ten of the first digit
};

Digits shortest_digits(float v) {
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to the same float.
  // The sign is dropped here, and callers add it back from signbit. For example, 0.1f prints as
  // 1e-01, which gives digits "1" and exp10 -1.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(ptr - buf));
  const size_t epos = s.find('e');
  Digits d;
  for (char c : s.substr(0, epos))
    if (c != '.') d.digits.push_back(c);
  std::string_view ex = s.substr(epos + 1);
  bool neg = false;
  if (!ex.empty() && (ex.front() == '+' || ex.front() == '-')) {
    neg = ex.front() == '-';
    ex.remove_prefix(1);
  }
  int e = 0;
  std::from_chars(ex.data(), ex.data() + ex.size(), e);
  d.exp10 = neg ? -e : e;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Plain positional form of the digits; with_point adds ".0" to whole numbers.
std::string positional(const Digits& d, bool with_point) {
  const int len = static_cast<int>(d.digits.size());
  std::string out;
  // Examples: digits "25" with exp10 -3 gives 0.0025. Digits "15" with exp10 3 gives 1500, or
  // 1500.0 with with_point. Digits "25" with exp10 0 puts the point inside the digits, giving 2.5.
  if (d.exp10 < 0) {
    out = "0.";
    out.append(static_cast<size_t>(-d.exp10 - 1), '0');
    out += d.digits;
  } else if (d.exp10 + 1 >= len) {
    out = d.digits;
    out.append(static_cast<size_t>(d.exp10 + 1 - len), '0');
    if (with_point) out += ".0";
  } else {
    out = d.digits.substr(0, static_cast<size_t>(d.exp10 + 1));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.exp10 + 1));
  }
  return out;
}

// The point appears only when there is more than one digit, and the exponent has no plus sign or
// padding: "15" with exp10 20 gives 1.5e20, and "1" with exp10 -7 gives 1e-7.
std::string exponential(const Digits& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.exp10);
  return out;
}

std::string nonfinite(float v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

// Zero is handled before shortest_digits, which needs a non-zero value. Powers from -6 to 12 stay
// positional, so 1e13 becomes 1e13. The non-finite words are not JSON, which is why
// JsonWriter::f32 writes null for them.
std::string f32_json(float v) {
  if (!std::isfinite(v)) return nonfinite(v);
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0.0";
  const Digits d = shortest_digits(v);
  if (d.exp10 >= -6 && d.exp10 < 13) return sign + positional(d, true);
  return sign + exponential(d);
}

// Every finite non-zero value is written positionally without .0, so 1e20f displays as 1 followed
// by 20 zeros.
std::string f32_display(float v) {
  if (!std::isfinite(v)) return nonfinite(v);
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0";
  return sign + positional(shortest_digits(v), false);
}

// The same layout as f32_json with a window of -4 to 15: 1e-5 prints as 1e-5 here, while f32_json
// gives 0.00001.
std::string f32_debug(float v) {
  if (!std::isfinite(v)) return nonfinite(v);
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0.0";
  const Digits d = shortest_digits(v);
  if (d.exp10 >= -4 && d.exp10 < 16) return sign + positional(d, true);
  return sign + exponential(d);
}

std::string f32_option_debug(const std::optional<float>& v) {
  return v ? "Some(" + f32_debug(*v) + ")" : "None";
}

std::string group_thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  const size_t len = digits.size();
  for (size_t i = 0; i < len; ++i) {
    // The comma goes before each digit that has a positive multiple of three digits from it to the
    // end: 1234567 becomes 1,234,567.
    if (i > 0 && (len - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::vector<char32_t> utf8_decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) { cp = b0; len = 1; }
    else if ((b0 & 0xE0) == 0xC0) { cp = b0 & 0x1F; len = 2; }
    else if ((b0 & 0xF0) == 0xE0) { cp = b0 & 0x0F; len = 3; }
    else if ((b0 & 0xF8) == 0xF0) { cp = b0 & 0x07; len = 4; }
    else { out.push_back(0xFFFD); ++i; continue; }
    if (i + len > s.size()) { out.push_back(0xFFFD); ++i; continue; }
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // A value below kMin[len] could have been written in fewer bytes (an overlong form).
    // Surrogates and values above 0x10FFFF are rejected as well.
    if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

void utf8_append(std::string& out, char32_t cp) {
  // Expects a valid code point, such as one produced by utf8_decode. The ranges pick 1, 2, 3 or 4
  // bytes.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_encode(const std::vector<char32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) utf8_append(out, c);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts: an empty list gives an empty string, and a single
    // part is returned as it is.
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

namespace {

bool shown_escaped(char32_t cp) {
  // Marks C0 controls, DEL, the C1 range, and the bidirectional embedding, override and isolate
  // controls, which could reorder the text as displayed.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when
// the byte there does not start one.
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  if (b0 < 0x80) { cp = b0; return 1; }
  if ((b0 & 0xE0) == 0xC0) { cp = b0 & 0x1F; len = 2; }
  else if ((b0 & 0xF0) == 0xE0) { cp = b0 & 0x0F; len = 3; }
  else if ((b0 & 0xF8) == 0xF0) { cp = b0 & 0x07; len = 4; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Applies the same validity rules as utf8_decode, but reports failure as 0 so that the caller
  // can show the raw byte.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string terminal_text(std::string_view s, bool keep_breaks) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t len = utf8_sequence(s, i, cp);
    if (len == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    if (!shown_escaped(cp) || (keep_breaks && (cp == '\n' || cp == '\t'))) {
      out.append(s.substr(i, len));
    } else if (cp < 0x80) {
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
    } else {
      char buf[16];
      const int n = std::snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(cp));
      out.append(buf, static_cast<size_t>(n));
    }
    i += len;
  }
  return out;
}

// Works over code points, not bytes. Insertion, deletion, substitution and a swap of two adjacent
// characters each cost one, so "ab" to "ba" is 1. After each row the swaps rotate the three
// buffers so that back1 holds the newest row, which is why the result is read from back1[m]; empty
// input on either side gives the other side's length.
size_t edit_distance(std::string_view a, std::string_view b) {
  const std::vector<char32_t> x = utf8_decode(a), y = utf8_decode(b);
  const size_t n = x.size(), m = y.size();
  // Three rows of the optimal-string-alignment table: two back, one back, now.
  std::vector<size_t> back2(m + 1), back1(m + 1), now(m + 1);
  for (size_t j = 0; j <= m; ++j) back1[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    now[0] = i;
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      now[j] = std::min({back1[j] + 1, now[j - 1] + 1, back1[j - 1] + cost});
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) now[j] = std::min(now[j], back2[j - 2] + 1);
    }
    std::swap(back2, back1);
    std::swap(back1, now);
  }
  return back1[m];
}

std::optional<std::string_view> closest_name(std::string_view word, const std::vector<std::string_view>& candidates) {
  const size_t len = utf8_decode(word).size();
  // The limit is 1 for words of up to four code points and 2 for longer words, but never more than
  // len - 1, so a one-letter word gets no suggestion. Exact matches (distance 0) are skipped, and
  // ties go to the earliest candidate because only a strictly smaller distance replaces the
  // current best.
  const size_t limit = std::min<size_t>(len <= 4 ? 1 : 2, len > 0 ? len - 1 : 0);
  std::optional<std::string_view> best;
  size_t best_d = limit + 1;
  for (std::string_view c : candidates) {
    const size_t d = edit_distance(word, c);
    if (d < best_d && d > 0) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

bool Utf8Check::add(std::string_view s) {
  // Once a piece fails, ok_ stays false and every later call returns false.
  if (!ok_) return false;
  // Decodes one character at p; 0 when it is cut off or not UTF-8.
  auto one = [](const char* p, size_t n) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t k =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(p), static_cast<utf8proc_ssize_t>(n), &cp);
    return k > 0 ? static_cast<size_t>(k) : size_t{0};
  };
  size_t i = 0;
  if (!cut_.empty()) {
    // Adds enough bytes to make at most four together with the held ones. A success of k bytes
    // means that k - cut_.size() of them came from this piece.
    const size_t take = std::min<size_t>(4 - cut_.size(), s.size());
    const std::string joined = cut_ + std::string(s.substr(0, take));
    const size_t k = one(joined.data(), joined.size());
    if (k > cut_.size()) {
      i = k - cut_.size();
      cut_.clear();
    } else if (joined.size() < 4 && take == s.size()) {
      cut_ = joined;  // still cut: the piece was shorter than the rest of the character
      return true;
    } else {
      return ok_ = false;
    }
  }
  const size_t n = s.size();
  while (i < n) {
    // Runs of ASCII eight bytes at a time.
    for (uint64_t w = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
    }
    if (i < n && static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (i == n) break;
    const size_t k = one(s.data() + i, n - i);
    if (k == 0) {
      // A failure within the last three bytes may be a character cut off by the end of the piece,
      // so those bytes are held for the next call. A failure four or more bytes from the end is
      // final.
      if (n - i < 4) {
        cut_.assign(s.substr(i));
        return true;
      }
      return ok_ = false;
    }
    i += k;
  }
  return true;
}

}  // namespace q
