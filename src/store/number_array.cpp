#include "store/number_array.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include "core/json_number.h"
#include "engine/pool.h"

namespace q::jsonread {

namespace {

// The float nearest to the JSON number [p, stop), or none beyond the float
// range. fast_float rounds exactly as std::from_chars does; a zero (which may
// be an underflow) or an infinity (an overflow) takes the exact reader for its
// verdict, so every value keeps the bits the slower reader gives it.
std::optional<float> number_f32(const char* p, const char* stop) {
  float f = 0;
  const auto r = fast_float::from_chars(p, stop, f);
  if (r.ec == std::errc() && r.ptr == stop && f != 0.0f && std::isfinite(f)) return f;
  return json_number_to_f32(std::string_view(p, static_cast<size_t>(stop - p)));
}

// A JSON number read in one pass: where it ends (nullptr when the text at p is
// not one, as json_number_end) and, when done, its float. The digits and the
// exponent gathered on the way go through fast_float's own steps for a parsed
// number (its exact short path, then its Eisel-Lemire rounding), so the value
// is the one fast_float::from_chars gives for the same text. Numbers those
// steps leave undecided (more than 19 digits, a halfway case), zeros and
// overflows are not done: number_f32 reads them.
struct Scanned {
  const char* stop = nullptr;
  bool done = false;
  float value = 0.0f;
};

// nearest: the processor rounds to nearest, as fast_float's steps assume
// (asked once per array, not per number).
inline Scanned scan_number(const char* p, const char* end, bool nearest) {
  using Format = fast_float::binary_format<float>;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool negative = p < end && *p == '-';
  p += negative;
  if (p == end || !digit(*p)) return {};
  uint64_t w = 0;      // the digits as one integer (exact up to 19 digits)
  int64_t digits = 0;  // digits in w, leading zeros of the fraction included
  if (*p == '0') {
    ++p;
  } else {
    const char* from = p;
    for (; p < end && digit(*p); ++p) w = w * 10 + static_cast<uint64_t>(*p - '0');
    digits = p - from;
  }
  int64_t q = 0;  // the power of ten of w's last digit
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !digit(*p)) return {};
    const char* from = p;
    // Eight digits at a time while they last (a saved float has up to nine).
    for (; end - p >= 8 && fast_float::is_made_of_eight_digits_fast(p); p += 8)
      w = w * 100000000 + fast_float::parse_eight_digits_unrolled(p);
    for (; p < end && digit(*p); ++p) w = w * 10 + static_cast<uint64_t>(*p - '0');
    digits += p - from;
    q = -(p - from);
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool down = p < end && *p == '-';
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !digit(*p)) return {};
    int64_t e = 0;
    for (; p < end && digit(*p); ++p)
      if (e < 100000) e = e * 10 + (*p - '0');
    q += down ? -e : e;
  }
  Scanned r{p, false, 0.0f};
  if (digits > 19 || w == 0 || !nearest) return r;
  float v = 0.0f;
  if (digits <= 15 && q >= -22 && q <= 22) {
    // w and 10^|q| are exact doubles, so one division or product rounds the
    // exact value to the nearest double d. Rounding d to float gives the
    // float nearest to the exact value unless d lies exactly halfway between
    // two floats (the exact value may then be on either side): only that
    // case, and results outside the normal float range, go on to the exact
    // steps below. This is the path of a saved weight's nine digits.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const double d = q < 0 ? static_cast<double>(w) / kPow10[-q] : static_cast<double>(w) * kPow10[q];
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    const uint64_t biased = bits >> 52;  // d is positive
    if (biased >= 1023 - 126 && biased <= 1023 + 127 && (bits & 0x1fffffff) != 0x10000000) {
      v = static_cast<float>(d);
      if (std::isfinite(v)) {
        r.done = true;
        r.value = negative ? -v : v;
        return r;
      }
    }
  }
  if (q >= Format::min_exponent_fast_path() && q <= Format::max_exponent_fast_path() &&
      w <= Format::max_mantissa_fast_path()) {
    v = static_cast<float>(w);
    v = q < 0 ? v / Format::exact_power_of_ten(-q) : v * Format::exact_power_of_ten(q);
    if (negative) v = -v;
  } else {
    const fast_float::adjusted_mantissa am = fast_float::compute_float<Format>(q, w);
    if (am.power2 < 0) return r;
    fast_float::to_float(negative, am, v);
  }
  if (v == 0.0f || !std::isfinite(v)) return r;
  r.done = true;
  r.value = v;
  return r;
}

// What is wrong with the text at p where a number is required.
ArrayFault value_fault(const char* p, const char* end) {
  if (std::string_view(p, static_cast<size_t>(end - p)).starts_with("null")) return ArrayFault::Null;
  if (json_number_end(p, end)) return ArrayFault::Range;
  return ArrayFault::NotNumber;
}

// Runs of at least this many bytes are read in pieces on the pool.
constexpr size_t kSharedRunBytes = size_t{1} << 18;

}  // namespace

ValuesEnd read_array_values(const char* p, const char* end, bool first, std::vector<float>& out) {
  auto skip_blanks = [&] {
    while (p < end && is_json_blank(*p)) ++p;
  };
  skip_blanks();
  if (first && p < end && *p == ']') return {ArrayFault::None, p, false};
  const bool nearest = fast_float::detail::rounds_to_nearest();
  for (;;) {
    if (p == end) return {ArrayFault::None, end, true};
    const char* start = p;
    const Scanned n = scan_number(p, end, nearest);
    if (!n.stop) return {value_fault(start, end), start, true};
    if (n.done) {
      out.push_back(n.value);
    } else {
      const auto f = number_f32(start, n.stop);
      if (!f) return {value_fault(start, end), start, true};
      out.push_back(*f);
    }
    p = n.stop;
    skip_blanks();
    if (p == end) return {ArrayFault::None, end, false};
    if (*p == ']') return {ArrayFault::None, p, false};
    if (*p != ',') return {ArrayFault::Separator, p, false};
    ++p;
    skip_blanks();
  }
}

ValuesEnd read_values_run(const char* p, const char* end, bool first, std::vector<float>& out,
                          std::vector<std::vector<float>>& scratch) {
  const size_t bytes = static_cast<size_t>(end - p);
  const size_t threads = pool_threads();
  if (bytes < kSharedRunBytes || threads < 2) return read_array_values(p, end, first, out);
  // Piece k is [cut[k], cut[k + 1]); every cut but the first is just after a
  // comma, so each piece starts where a number may start and each but the
  // last ends wanting one.
  const size_t pieces = 2 * threads;
  std::vector<const char*> cut(pieces + 1, end);
  cut[0] = p;
  for (size_t k = 1; k < pieces; ++k) {
    const char* from = std::max(p + bytes * k / pieces, cut[k - 1]);
    const void* comma = std::memchr(from, ',', static_cast<size_t>(end - from));
    cut[k] = comma ? static_cast<const char*>(comma) + 1 : end;
  }
  scratch.resize(pieces);
  std::vector<ValuesEnd> ends(pieces);
  parallel_tasks(pieces, [&](size_t k) {
    scratch[k].clear();
    if (cut[k] < cut[k + 1]) ends[k] = read_array_values(cut[k], cut[k + 1], first && k == 0, scratch[k]);
    else ends[k] = ValuesEnd{ArrayFault::None, cut[k + 1], k > 0};
  });
  bool clean = true;
  for (size_t k = 0; k < pieces; ++k) {
    const ValuesEnd& e = ends[k];
    const bool last = cut[k + 1] == end;
    clean = clean && e.fault == ArrayFault::None && e.at == cut[k + 1] && (last || e.want_value);
    if (last) break;
  }
  // A fault, or a bracket where none was looked for: the reading in order
  // names it.
  if (!clean) return read_array_values(p, end, first, out);
  ValuesEnd last{};
  for (size_t k = 0; k < pieces; ++k) {
    out.insert(out.end(), scratch[k].begin(), scratch[k].end());
    last = ends[k];
    if (cut[k + 1] == end) break;
  }
  return last;
}

std::string_view fault_number(const char* p, const char* end) {
  const char* stop = json_number_end(p, end);
  return std::string_view(p, static_cast<size_t>((stop ? stop : p) - p));
}

std::string array_fault_text(ArrayFault fault, std::string_view number, std::string_view what, size_t at) {
  switch (fault) {
    case ArrayFault::Null: return fmt::format("null where a number is required in `{}` at byte {}", what, at);
    case ArrayFault::Range:
      return fmt::format("number {} in `{}` is beyond the 32-bit float range at byte {}", number, what, at);
    case ArrayFault::Separator: return fmt::format("expected ',' or ']' in `{}` at byte {}", what, at);
    default: return fmt::format("expected a number in `{}` at byte {}", what, at);
  }
}

void write_f32_values(JsonWriter& w, std::span<const float> values) {
  // Values per block: its text (at most kF32JsonMaxChars + 1 bytes a value) is
  // all that is held besides the writer's buffer.
  constexpr size_t kBlock = size_t{1} << 16;
  const size_t threads = pool_threads();
  if (values.size() < kBlock || threads < 2) {
    w.f32_array(values);
    return;
  }
  const size_t pieces = 2 * threads;
  std::vector<std::string> text(pieces);
  w.begin_array();
  for (size_t from = 0; from < values.size(); from += kBlock) {
    const std::span<const float> block = values.subspan(from, std::min(kBlock, values.size() - from));
    auto piece = [&](size_t k) { return block.subspan(block.size() * k / pieces, block.size() * (k + 1) / pieces - block.size() * k / pieces); };
    parallel_tasks(pieces, [&](size_t k) {
      const std::span<const float> part = piece(k);
      std::string& out = text[k];
      out.resize(part.size() * (kF32JsonMaxChars + 1));
      char* p = out.data();
      for (size_t i = 0; i < part.size(); ++i) {
        if (i > 0) *p++ = ',';
        p = write_f32_value(p, part[i]);
      }
      out.resize(static_cast<size_t>(p - out.data()));
    });
    for (size_t k = 0; k < pieces; ++k) w.elements_text(text[k], piece(k).size());
  }
  w.end_array();
}

}  // namespace q::jsonread
