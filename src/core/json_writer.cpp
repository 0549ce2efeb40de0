/*
 * Writes JSON into a string or a sink callback through a fixed buffer. A stack of frames checks
 * that containers, member names and values arrive in a legal order, and fatal() stops the program
 * when they do not. Each value method calls before_value for the separator and indentation, then
 * writes through put, put_char or reserve into buf_, and flush_buffer moves the buffered bytes
 * out. The first sink error is kept in error_, later sink writes are dropped, and finish() reports
 * that error after the final flush. Floats are written with the shortest digits that read back to
 * the same value.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace q {

char* write_f32_json(char* out, float v) {
  // The sign goes first, so -0.0f is written as "-0.0" and everything after works on the
  // magnitude.
  if (std::signbit(v)) *out++ = '-';
  if (v == 0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  // The shortest digits that read back to v (the same digits std::to_chars
  // gives), as an integer and its power of ten, then laid out.
  const auto dec = fmt::detail::dragonbox::to_decimal(std::fabs(v));
  uint32_t sig = dec.significand;
  int exponent = dec.exponent;
  // Trailing zeros are dropped so that n counts only the significant digits.
  while (sig % 10 == 0) {
    sig /= 10;
    ++exponent;
  }
  char digits[16];
  const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, sig).ptr - digits);
  // For 0.00125f: sig is 125, exponent is -5, n is 3 and exp10 is -3.
  const int exp10 = exponent + n - 1;  // the power of ten of the first digit

  // Below 1e-6 or from 1e13 up, the exponent form is used: 1e-7 becomes "1e-7".
  if (exp10 < -6 || exp10 >= 13) {
    // Exponent form: 1e-7, 1.5e20.
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, static_cast<size_t>(n - 1));
      out += n - 1;
    }
    *out++ = 'e';
    return std::to_chars(out, out + 8, exp10).ptr;
  }
  if (exp10 < 0) {
    // 0.000ddd
    *out++ = '0';
    *out++ = '.';
    // With exp10 = -3, this writes "0.", then two zeros, then "125", giving 0.00125.
    for (int i = 0; i < -exp10 - 1; ++i) *out++ = '0';
    std::memcpy(out, digits, static_cast<size_t>(n));
    return out + n;
  }
  const int whole = exp10 + 1;  // digits before the point
  // For 1500: digits are "15" and whole is 4, giving "15", "00" and ".0". The point is kept so the
  // text reads back as a float.
  if (whole >= n) {
    // A whole number: ddd000.0
    std::memcpy(out, digits, static_cast<size_t>(n));
    out += n;
    for (int i = n; i < whole; ++i) *out++ = '0';
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  // For 12.5: digits are "125" and whole is 2, giving "12" then ".5".
  std::memcpy(out, digits, static_cast<size_t>(whole));
  out += whole;
  *out++ = '.';
  std::memcpy(out, digits + whole, static_cast<size_t>(n - whole));
  return out + (n - whole);
}

char* write_f32_value(char* out, float v) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (std::isfinite(v)) return write_f32_json(out, v);
  std::memcpy(out, "null", 4);
  return out + 4;
}

JsonWriter::JsonWriter(std::string& out, Style style) : out_(&out), pretty_(style == Style::Pretty) {}

JsonWriter::JsonWriter(Sink sink, Style style) : sink_(std::move(sink)), pretty_(style == Style::Pretty) {}

void JsonWriter::flush_buffer() {
  if (len_ == 0) return;
  // A string target always takes the bytes, while a sink is called only while no earlier error is
  // recorded.
  if (out_) {
    out_->append(buf_, len_);
  } else if (!error_) {
    if (auto r = sink_(std::string_view(buf_, len_)); !r) error_ = std::move(r.error());
  }
  len_ = 0;
}

void JsonWriter::reserve(size_t n) {
  // Guarantees n free bytes in buf_ for callers that write into it directly, as long as n does not
  // exceed kBufferSize.
  if (kBufferSize - len_ < n) flush_buffer();
}

void JsonWriter::put(std::string_view s) {
  // The buffer is flushed first so output order holds. A piece at least a buffer long then
  // bypasses the buffer.
  if (s.size() > kBufferSize - len_) {
    flush_buffer();
    if (s.size() >= kBufferSize) {
      // Too big to be worth copying: hand it over directly.
      if (out_) out_->append(s);
      else if (!error_)
        if (auto r = sink_(s); !r) error_ = std::move(r.error());
      return;
    }
  }
  std::memcpy(buf_ + len_, s.data(), s.size());
  len_ += s.size();
}

void JsonWriter::put_char(char c) {
  reserve(1);
  buf_[len_++] = c;
}

void JsonWriter::newline_indent(size_t levels) {
  static constexpr std::string_view kSpaces = "                                                                ";
  put_char('\n');
  size_t n = levels * 2;
  while (n > 0) {
    const size_t k = n < kSpaces.size() ? n : kSpaces.size();
    put(kSpaces.substr(0, k));
    n -= k;
  }
}

// Separator and, in the pretty form, the line break before an array element,
// a member name or the top-level value.
void JsonWriter::before_value() {
  // A value right after key() needs no comma or line break, because key() already wrote them.
  if (key_pending_) {
    key_pending_ = false;
    return;
  }
  // Only one top-level value is allowed, and done_ is what finish() checks.
  if (stack_.empty()) {
    if (done_) fatal("json writer: second top-level value");
    done_ = true;
    return;
  }
  Frame& f = stack_.back();
  if (f.object) fatal("json writer: object member without a name");
  if (f.count++ > 0) put_char(',');
  if (pretty_) newline_indent(stack_.size());
}

void JsonWriter::open(bool object, char bracket) {
  before_value();
  put_char(bracket);
  stack_.push_back(Frame{object, 0});
}

void JsonWriter::close(bool object, char bracket) {
  // The closing bracket must match the open frame's kind, and no member name may be left waiting
  // for its value.
  if (stack_.empty() || stack_.back().object != object || key_pending_)
    fatal("json writer: unbalanced container");
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  // An empty container closes on the same line, as "{}" or "[]".
  if (pretty_ && !empty) newline_indent(stack_.size());
  put_char(bracket);
}

JsonWriter& JsonWriter::begin_object() {
  open(true, '{');
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close(true, '}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  open(false, '[');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(false, ']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (stack_.empty() || !stack_.back().object || key_pending_) fatal("json writer: member name outside an object");
  Frame& f = stack_.back();
  if (f.count++ > 0) put_char(',');
  if (pretty_) newline_indent(stack_.size());
  put_string(name);
  if (pretty_) put(": ");
  else put_char(':');
  // This makes the next value's before_value skip the separator.
  key_pending_ = true;
  return *this;
}

template <class Int> void JsonWriter::put_integer(Int v) {
  before_value();
  reserve(24);
  // 24 bytes cover any 64-bit integer with its sign.
  len_ = static_cast<size_t>(std::to_chars(buf_ + len_, buf_ + kBufferSize, v).ptr - buf_);
}

JsonWriter& JsonWriter::uint(uint64_t v) {
  put_integer(v);
  return *this;
}

JsonWriter& JsonWriter::sint(int64_t v) {
  put_integer(v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  put(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  put("null");
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  put_string(s);
  return *this;
}

JsonWriter& JsonWriter::f32(float v) {
  before_value();
  put_f32(v);
  return *this;
}

void JsonWriter::put_f32(float v) {
  reserve(kF32JsonMaxChars);
  len_ = static_cast<size_t>(write_f32_value(buf_ + len_, v) - buf_);
}

JsonWriter& JsonWriter::f32_array(std::span<const float> values) {
  begin_array();
  if (pretty_) {
    for (float v : values) f32(v);
  } else {
    // The hot path of checkpoints: separator and digits straight into the buffer.
    for (size_t i = 0; i < values.size(); ++i) {
      // The extra byte is for the comma.
      reserve(kF32JsonMaxChars + 1);
      if (i > 0) buf_[len_++] = ',';
      put_f32(values[i]);
    }
    // This path bypasses before_value, so the frame count is updated here to keep later separators
    // and close() correct.
    stack_.back().count += values.size();
  }
  return end_array();
}

JsonWriter& JsonWriter::elements_text(std::string_view text, size_t count) {
  if (count == 0) return *this;
  if (stack_.empty() || stack_.back().object || pretty_) fatal("json writer: element text outside a compact array");
  before_value();
  put(text);
  // text holds count comma-separated elements with no leading comma. before_value adds the first
  // one to the frame count and the rest are added here.
  stack_.back().count += count - 1;
  return *this;
}

JsonWriter& JsonWriter::uint_array(std::span<const uint64_t> values) {
  begin_array();
  for (uint64_t v : values) uint(v);
  return end_array();
}

void JsonWriter::put_string(std::string_view s) {
  // Bytes that are not UTF-8 would make the whole file unreadable; such text is
  // rewritten with U+FFFD in their place.
  std::string repaired;
  // Text made only of ASCII bytes skips the re-encoding copy.
  for (unsigned char c : s) {
    if (c >= 0x80) {
      repaired = utf8_encode(utf8_decode(s));
      s = repaired;
      break;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  put_char('"');
  size_t run = 0;  // start of the pending stretch that needs no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes that need no escape only extend the pending stretch, which a single put writes later.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    put(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\n': put("\\n"); break;
      case '\r': put("\\r"); break;
      case '\t': put("\\t"); break;
      case '\b': put("\\b"); break;
      case '\f': put("\\f"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        put(std::string_view(esc, 6));
      }
    }
  }
  put(s.substr(run));
  put_char('"');
}

Result<void> JsonWriter::finish() {
  // Exactly one complete top-level value must have been written.
  if (!done_ || !stack_.empty() || key_pending_) fatal("json writer: incomplete document");
  flush_buffer();
  if (error_) return err(*error_);
  return {};
}

}  // namespace q
