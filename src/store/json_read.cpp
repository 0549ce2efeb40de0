#include "store/json_read.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include "core/json_number.h"
#include "engine/pool.h"
#include "platform/fs.h"

namespace q::jsonread {

namespace {

typedef unsigned char Bytes16 __attribute__((vector_size(16)));

// Index of the first byte at or after i that is a quote, a bracket or a brace,
// or n. Sixteen bytes are compared at a time: the long runs of numbers between
// them make up nearly all of a checkpoint.
size_t next_quote_or_bracket(const char* s, size_t i, size_t n) {
  // Blocks of 64 bytes without any of them are passed over whole.
  for (; i + 64 <= n; i += 64) {
    Bytes16 v[4];
    std::memcpy(v, s + i, 64);
    Bytes16 any{};
    for (const Bytes16& x : v) any |= reinterpret_cast<Bytes16>((x == '"') | ((x | 0x20) == '{') | ((x | 0x20) == '}'));
    uint64_t half[2];
    std::memcpy(half, &any, 16);
    if (half[0] | half[1]) break;
  }
  for (; i + 16 <= n; i += 16) {
    Bytes16 v;
    std::memcpy(&v, s + i, 16);
    const Bytes16 folded = v | 0x20;  // '[' to '{' and ']' to '}'; nothing else becomes either
    const auto hit = (v == '"') | (folded == '{') | (folded == '}');
    uint64_t half[2];
    std::memcpy(half, &hit, 16);
    if (half[0]) return i + static_cast<size_t>(std::countr_zero(half[0])) / 8;
    if (half[1]) return i + 8 + static_cast<size_t>(std::countr_zero(half[1])) / 8;
  }
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '"' || c == '[' || c == ']' || c == '{' || c == '}') return i;
  }
  return n;
}

// Commas in [p, end), sixteen bytes at a time: each lane counts its own
// commas (a hit is -1, subtracted) for up to 255 blocks before they are added up.
size_t count_commas(const char* p, const char* end) {
  size_t n = 0;
  while (end - p >= 16) {
    Bytes16 lanes{};
    for (int blocks = 0; blocks < 255 && end - p >= 16; ++blocks, p += 16) {
      Bytes16 v;
      std::memcpy(&v, p, 16);
      lanes -= reinterpret_cast<Bytes16>(v == ',');
    }
    for (int i = 0; i < 16; ++i) n += lanes[i];
  }
  for (; p < end; ++p) n += *p == ',';
  return n;
}

}  // namespace

Result<void> check_structure(std::string_view text, size_t max_depth) { return check_structure(text, max_depth, {}); }

Result<void> check_structure(std::string_view text, size_t max_depth,
                             const std::function<void(const FlatArray&)>& on_flat) {
  std::vector<size_t> open;  // byte of each unclosed '[' or '{'
  // For on_flat: the member name of each unclosed value below the top one,
  // the last string closed (a name when a ':' follows it) and the byte of the
  // quote or bracket met before this one (an array is flat when that is its '[').
  std::vector<std::string_view> names;
  std::string_view last_string;
  size_t last_string_end = 0, previous = 0;
  const size_t n = text.size();
  const char* s = text.data();
  for (size_t i = next_quote_or_bracket(s, 0, n); i < n; previous = i, i = next_quote_or_bracket(s, i + 1, n)) {
    const char c = text[i];
    if (c == '"') {
      const size_t start = i;
      for (++i; i < n && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;  // the escaped character cannot end the string
      if (i >= n)
        return err(fmt::format("unexpected end of input at byte {}: the string opened at byte {} is never closed", n,
                               start));
      last_string = text.substr(start + 1, i - start - 1);
      last_string_end = i;
      continue;
    }
    if (c == '[' || c == '{') {
      if (open.size() == max_depth) return err(fmt::format("nesting deeper than {} levels at byte {}", max_depth, i));
      if (on_flat && !open.empty()) {
        // A member's value follows its name and a ':'; anything else is an element.
        size_t k = i;
        while (k > 0 && is_json_blank(text[k - 1])) --k;
        bool member = k > 0 && text[k - 1] == ':';
        if (member) {
          --k;
          while (k > 0 && is_json_blank(text[k - 1])) --k;
          member = k > 0 && k - 1 == last_string_end;
        }
        names.push_back(member ? last_string : std::string_view());
      }
      open.push_back(i);
      continue;
    }
    const char want = c == ']' ? '[' : '{';
    if (open.empty() || text[open.back()] != want) return err(fmt::format("unexpected `{}` at byte {}", c, i));
    if (on_flat && open.size() >= 2) {
      if (c == ']' && previous == open.back()) on_flat(FlatArray{open.back(), i, names});
      names.pop_back();
    }
    open.pop_back();
  }
  if (!open.empty())
    return err(fmt::format("unexpected end of input at byte {}: the `{}` opened at byte {} is never closed", n,
                           text[open.back()], open.back()));
  return {};
}

size_t pad(std::string& text) {
  const size_t len = text.size();
  text.append(simdjson::SIMDJSON_PADDING, ' ');
  return len;
}

Result<PaddedText> read_padded(const std::filesystem::path& path) {
  auto file = ReadFile::open(path);
  if (!file) return err(file.error());
  PaddedText t;
  const auto st = file_stat(path);
  size_t want = st && st->type == EntryType::File ? static_cast<size_t>(st->size) : 0;
  for (;;) {
    // Room for the expected rest, one more byte to see the end, and the padding.
    const size_t cap = want + 1 + simdjson::SIMDJSON_PADDING;
    if (cap > t.capacity) {
      std::unique_ptr<char[]> bigger(new (std::nothrow) char[cap]);
      if (!bigger) return err(std::make_error_code(std::errc::not_enough_memory).message());
      if (t.size) std::memcpy(bigger.get(), t.data.get(), t.size);
      t.data = std::move(bigger);
      t.capacity = cap;
    }
    const size_t room = t.capacity - simdjson::SIMDJSON_PADDING - t.size;
    auto n = file->read_full(t.data.get() + t.size, room);
    if (!n) return err(n.error());
    t.size += *n;
    if (*n < room) break;
    want = t.size * 2;  // the file is longer than it said: keep reading
  }
  std::memset(t.data.get() + t.size, ' ', t.capacity - t.size);
  return t;
}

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

inline Scanned scan_number(const char* p, const char* end) {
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
  if (digits > 19 || w == 0 || !fast_float::detail::rounds_to_nearest()) return r;
  float v = 0.0f;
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

// The numbers of [p, end), separated by commas and blanks, into out[0, count);
// false at anything else or at another count.
bool read_numbers(const char* p, const char* end, float* out, size_t count) {
  size_t k = 0;
  for (;;) {
    while (p < end && is_json_blank(*p)) ++p;
    const Scanned n = scan_number(p, end);
    if (!n.stop || k == count) return false;
    if (n.done) {
      out[k++] = n.value;
    } else {
      const auto f = number_f32(p, n.stop);
      if (!f) return false;
      out[k++] = *f;
    }
    p = n.stop;
    while (p < end && is_json_blank(*p)) ++p;
    if (p == end) return k == count;
    if (*p != ',') return false;
    ++p;
  }
}

// Arrays with at least this many bytes of text are read in pieces on the pool.
constexpr size_t kSharedArrayBytes = size_t{1} << 20;

// The numbers of a large array's body [b, e) (between its brackets) read in
// pieces side by side, straight into out. False, with out unspecified, when a
// piece holds anything but numbers, commas and blanks: the caller then reads
// the array in order to name the first fault.
bool read_numbers_shared(const char* b, const char* e, std::vector<float>& out) {
  const size_t pieces = 4 * pool_threads();
  // Piece k is [start(k), cut[k + 1]): the first starts at b, each other one
  // after the comma cut[k] that ends the piece before; cut[k] == e leaves
  // piece k empty.
  std::vector<const char*> cut(pieces + 1, e);
  cut[0] = b;
  for (size_t k = 1; k < pieces; ++k) {
    const char* from = std::max(b + (e - b) * static_cast<ptrdiff_t>(k) / static_cast<ptrdiff_t>(pieces),
                                k == 1 ? b : std::min(cut[k - 1] + 1, e));
    const void* comma = std::memchr(from, ',', static_cast<size_t>(e - from));
    cut[k] = comma ? static_cast<const char*>(comma) : e;
  }
  auto start = [&](size_t k) { return k == 0 ? b : cut[k] + 1; };
  auto empty = [&](size_t k) { return k > 0 && cut[k] == e; };
  // Values of each piece: its commas, plus one.
  std::vector<size_t> first(pieces + 1, 0);
  parallel_tasks(pieces, [&](size_t k) {
    if (!empty(k)) first[k + 1] = count_commas(start(k), cut[k + 1]) + 1;
  });
  for (size_t k = 0; k < pieces; ++k) first[k + 1] += first[k];
  out.resize(first[pieces]);
  std::atomic<bool> ok{true};
  parallel_tasks(pieces, [&](size_t k) {
    if (empty(k)) return;
    if (!read_numbers(start(k), cut[k + 1], out.data() + first[k], first[k + 1] - first[k])) ok = false;
  });
  return ok;
}

}  // namespace

Result<void> parse_f32_array(std::string_view raw, const char* base, std::string_view what, std::vector<float>& out) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  auto where = [&](const char* at) { return static_cast<size_t>(at - base); };
  auto skip_space = [&] {
    while (p < end && is_json_blank(*p)) ++p;
  };
  auto bad_value = [&](const char* start) -> Result<void> {
    const std::string_view rest(start, static_cast<size_t>(end - start));
    if (rest.starts_with("null"))
      return err(fmt::format("null where a number is required in `{}` at byte {}", what, where(start)));
    if (const char* e = json_number_end(start, end))
      return err(fmt::format("number {} in `{}` is beyond the 32-bit float range at byte {}",
                             std::string_view(start, static_cast<size_t>(e - start)), what, where(start)));
    return err(fmt::format("expected a number in `{}` at byte {}", what, where(start)));
  };
  out.clear();
  skip_space();
  if (p == end || *p != '[') return err(fmt::format("`{}` must be an array of numbers at byte {}", what, where(p)));
  ++p;
  skip_space();
  if (p < end && *p == ']') return {};
  // A large array whose text ends in its closing bracket is read in pieces;
  // anything unusual in it sends it to the reading in order below.
  const char* close = end;
  while (close > p && is_json_blank(close[-1])) --close;
  if (close - p >= static_cast<ptrdiff_t>(kSharedArrayBytes) && close[-1] == ']' && pool_threads() > 1 &&
      read_numbers_shared(p, close - 1, out))
    return {};
  out.clear();
  out.reserve(count_commas(p, end) + 1);
  for (;;) {
    const char* start = p;
    const Scanned n = scan_number(p, end);
    if (!n.stop) return bad_value(start);
    if (n.done) {
      out.push_back(n.value);
    } else {
      const auto f = number_f32(start, n.stop);
      if (!f) return bad_value(start);
      out.push_back(*f);
    }
    p = n.stop;
    skip_space();
    if (p < end && *p == ',') {
      ++p;
      skip_space();
      continue;
    }
    if (p < end && *p == ']') return {};
    return err(fmt::format("expected ',' or ']' in `{}` at byte {}", what, where(p)));
  }
}

size_t offset_of(od::document& doc, const char* base) {
  const char* loc = nullptr;
  if (doc.current_location().get(loc) != simdjson::SUCCESS || loc == nullptr) return SIZE_MAX;
  return static_cast<size_t>(loc - base);
}

std::string at(od::document& doc, const char* base) {
  const size_t off = offset_of(doc, base);
  if (off == SIZE_MAX) return " at the end of the text";
  return fmt::format(" at byte {}", off);
}

std::string message(simdjson::error_code code) { return simdjson::error_message(code); }

namespace {

// A string, true, false or null, read once to check it (a value or a document
// holding only that).
template <class V>
simdjson::error_code validate_scalar(V& v, od::json_type type) {
  switch (type) {
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case od::json_type::boolean: {
      bool b = false;
      return v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool null = false;
      if (auto e = v.is_null().get(null)) return e;
      return null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
    default:
      return simdjson::TAPE_ERROR;
  }
}

}  // namespace

simdjson::error_code validate_value(od::value v, size_t depth) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      return for_each_member(obj, [&](std::string_view, od::value member) { return validate_value(member, depth + 1); });
    }
    case od::json_type::array: {
      if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      return for_each_element(arr, [&](od::value element) { return validate_value(element, depth + 1); });
    }
    case od::json_type::number:
      return is_json_number(trim_json_token(v.raw_json_token())) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
    default:
      return validate_scalar(v, type);
  }
}

simdjson::error_code validate_document(od::document& doc) {
  od::json_type type;
  if (auto e = doc.type().get(type)) return e;
  if (type == od::json_type::object || type == od::json_type::array) {
    od::value v;
    if (auto e = doc.get_value().get(v)) return e;
    return validate_value(v);
  }
  if (type == od::json_type::number) {
    std::string_view tok;
    if (auto e = doc.raw_json_token().get(tok)) return e;
    return is_json_number(trim_json_token(tok)) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
  }
  return validate_scalar(doc, type);
}

bool KeySet::insert(std::string_view name) {
  for (const auto& s : seen_)
    if (s == name) return false;
  seen_.emplace_back(name);
  return true;
}

}  // namespace q::jsonread
