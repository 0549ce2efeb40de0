#include "data/record_parts.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/char_class.h"
#include "core/json_number.h"
#include "data/samples.h"

namespace q {
namespace sampling {
namespace {

// The characters of a string whose raw token (its quotes, perhaps followed by
// blanks) holds no backslash: such a string is its own raw bytes, so it needs
// no unescaping and no copy. None for a string with escapes.
std::optional<std::string_view> plain_string(std::string_view token) {
  token = trim_json_token(token);
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  token = token.substr(1, token.size() - 2);
  if (std::memchr(token.data(), '\\', token.size())) return std::nullopt;
  return token;
}

// A member's key: its raw bytes when it has no escape, else unescaped.
bool field_key(simdjson::ondemand::field& field, std::string_view& key) {
  const char* raw = field.key().raw();
  for (const char* p = raw;; ++p) {
    if (*p == '"') {
      key = std::string_view(raw, static_cast<std::size_t>(p - raw));
      return true;
    }
    if (*p == '\\') break;
  }
  return field.unescaped_key().get(key) == simdjson::SUCCESS;
}

}  // namespace

bool object_fields(simdjson::ondemand::object obj, JsonScratch& js, RecordFields& f) {
  js.keys.clear();
  for (auto field_result : obj) {
    simdjson::ondemand::field field;
    if (std::move(field_result).get(field) != simdjson::SUCCESS) return false;
    std::string_view key;
    if (!field_key(field, key)) return false;
    if (std::find(js.keys.begin(), js.keys.end(), key) != js.keys.end()) return false;
    js.keys.push_back(key);
    std::string_view* slot = field_slot(f, key);
    if (!slot) continue;  // other members are skipped by the iteration
    simdjson::ondemand::value value = field.value();
    simdjson::ondemand::json_type type;
    if (value.type().get(type) != simdjson::SUCCESS) return false;
    if (type != simdjson::ondemand::json_type::string) continue;
    if (const auto plain = plain_string(value.raw_json_token())) {
      *slot = *plain;  // the value is left unread; the iteration skips it
    } else {
      if (value.get_string().get(*slot) != simdjson::SUCCESS) return false;
    }
  }
  return true;
}

bool record_parts(const RecordFields& f, TextParts& out) {
  if (!f.instruction.empty() || !f.output.empty()) {
    out.add(f.instruction);
    if (!f.input.empty()) out.add(f.input);
    out.add(f.output);
  } else if (!f.text.empty()) {
    out.add(f.text);
  } else if (!f.sentence.empty()) {
    out.add(f.sentence);
  } else {
    return false;
  }
  return true;
}

bool object_parts(simdjson::ondemand::object obj, JsonScratch& js, TextParts& out) {
  RecordFields f;
  return object_fields(obj, js, f) && record_parts(f, out);
}

std::string stripped_text(const TextParts& t) {
  std::string s;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < t.count; ++i) bytes += t.part[i].size();
  s.reserve(bytes);
  for (std::size_t i = 0; i < t.count; ++i) append_stripped(s, t.part[i]);
  return s;
}

std::string sample_for(const TextParts& t, SampleReservoir& reservoir) {
  for (std::size_t i = 0; i < t.count; ++i) {
    const std::string_view s = t.part[i];
    for (const char c : s) {
      reservoir.spaces_seen += c == ' ';
      reservoir.chars_seen += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
  }
  if (!reservoir.keep_spaces) return stripped_text(t);
  std::string s;
  for (std::size_t i = 0; i < t.count; ++i) {
    if (i > 0) s += ' ';
    std::string_view rest = t.part[i];
    // Runs between spaces lose their other White_Space; the spaces stay.
    while (true) {
      const std::size_t sp = rest.find(' ');
      append_stripped(s, rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      s += ' ';
      rest.remove_prefix(sp + 1);
    }
  }
  return s;
}

bool long_enough(const TextParts& t) {
#if defined(__SSE2__)
  // Most texts begin with at least four characters none of which can be
  // White_Space: among their first 16 bytes there is no control, space or
  // lead byte C2, E1, E2 or E3 (which those White_Space characters start
  // with), and at least four bytes start a character.
  if (t.count > 0 && t.part[0].size() >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.part[0].data()));
    const __m128i starts = _mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(0xBF)));  // not 80..BF
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x20)), x);
    const __m128i c2 = _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xC2)));
    const __m128i e1 = _mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(0xE1)));
    const __m128i e1_e3 = _mm_cmpeq_epi8(_mm_min_epu8(e1, _mm_set1_epi8(2)), e1);
    const int maybe_space = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, c2), e1_e3));
    if (maybe_space == 0 && std::popcount(static_cast<unsigned>(_mm_movemask_epi8(starts))) >= 4) return true;
  }
#endif
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.count && n < MIN_SAMPLE_CHARS; ++i)
    n += count_non_white_space(t.part[i], MIN_SAMPLE_CHARS - n);
  return n >= MIN_SAMPLE_CHARS;
}

}  // namespace sampling

using namespace sampling;

std::optional<std::string> sample_from_object(std::string_view object_json) {
  JsonScratch js;
  simdjson::ondemand::document doc;
  if (js.parser.iterate(js.pad(object_json)).get(doc) != simdjson::SUCCESS) return std::nullopt;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  RecordFields f;
  if (!object_fields(obj, js, f) || !at_end(doc)) return std::nullopt;
  if (!f.instruction.empty() || !f.output.empty()) {
    std::string out(trim_white_space(f.instruction));
    if (!f.input.empty()) {
      out += ' ';
      out += f.input;
    }
    out += ' ';
    out += trim_white_space(f.output);
    return out;
  }
  if (!f.text.empty()) return std::string(f.text);
  if (!f.sentence.empty()) return std::string(f.sentence);
  return std::nullopt;
}

}  // namespace q
