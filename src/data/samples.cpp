#include "data/samples.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <utf8proc.h>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/text.h"
#include "core/threads.h"
#include "platform/fs.h"

namespace q {
namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kJsonMaxDepth = 128;

// ---- White_Space on UTF-8 bytes ----

// Byte length of the White_Space character at p (n bytes left), 0 when p does
// not start one. The set: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
inline std::size_t white_space_len(const unsigned char* p, std::size_t n) {
  const unsigned char b = p[0];
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  if (b == 0xC2) return (n >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) ? 2 : 0;
  if (b < 0xE1 || b > 0xE3 || n < 3) return 0;
  if (b == 0xE1) return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;
  if (b == 0xE3) return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;
  if (p[1] == 0x80) return (p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF) ? 3 : 0;
  if (p[1] == 0x81) return p[2] == 0x9F ? 3 : 0;
  return 0;
}

// Byte length of the UTF-8 sequence that starts with b (1 for stray bytes).
inline std::size_t seq_len(unsigned char b) {
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Characters of s that are not White_Space, counted up to enough.
std::size_t count_kept_chars(std::string_view s, std::size_t enough) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t count = 0;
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

// ---- texts made of parts ----

// A record's text as up to three parts; the sample is the concatenation of the
// parts with their White_Space removed (the joining spaces vanish with it).
struct TextParts {
  std::array<std::string_view, 3> part;
  std::size_t count = 0;
  void add(std::string_view s) { part[count++] = s; }
};

// The JSON reader shared by the records of one file.
struct JsonScratch {
  simdjson::ondemand::parser parser;
  std::vector<std::string_view> keys;
  std::vector<std::string_view> strings;
  std::string padded;

  JsonScratch() {
    if (parser.allocate(1 << 16, kJsonMaxDepth) != simdjson::SUCCESS) fatal("JSON parser allocation failed");
  }
  // A view of bytes with the zeroed tail the parser may read past the end.
  simdjson::padded_string_view pad(std::string_view bytes) {
    padded.resize(bytes.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(padded.data(), bytes.data(), bytes.size());
    std::memset(padded.data() + bytes.size(), 0, simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(padded.data(), bytes.size(), padded.size());
  }
};

// True when nothing but whitespace follows the value just read.
bool at_end(simdjson::ondemand::document& doc) {
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

inline bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The characters of a string whose raw token (its quotes, perhaps followed by
// blanks) holds no backslash: such a string is its own raw bytes, so it needs
// no unescaping and no copy. None for a string with escapes.
std::optional<std::string_view> plain_string(std::string_view token) {
  while (!token.empty() && json_blank(token.back())) token.remove_suffix(1);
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

// The string members a record's text is made of.
struct RecordFields {
  std::string_view instruction, input, output, text, sentence;
};

// The member of f that key names, or null for members of other names.
std::string_view* field_slot(RecordFields& f, std::string_view key) {
  if (key == "text") return &f.text;
  if (key == "instruction") return &f.instruction;
  if (key == "input") return &f.input;
  if (key == "output") return &f.output;
  if (key == "sentence") return &f.sentence;
  return nullptr;
}

// Reads the members of one object record. False when the object is malformed
// or repeats a key. A string without escapes is a view of the record's own
// bytes; an escaped one is unescaped into the parser's memory, which holds it
// until the parser's next document.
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

// The parts of a record's text, or false when it has none.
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

// The parts of an object record's text, or false when it has none.
bool object_parts(simdjson::ondemand::object obj, JsonScratch& js, TextParts& out) {
  RecordFields f;
  return object_fields(obj, js, f) && record_parts(f, out);
}

// ---- plain records ----
//
// Most record lines are a flat object of string members without escapes, like
// {"text": "..."}. Such a line is read straight from its bytes; every other
// line goes to the JSON parser. The bytes must already be known to be UTF-8.

// The first byte in [p, end) that cannot stand inside a string without
// escapes: a quote, a backslash or a control character; end when there is
// none. May read up to 15 bytes past end.
inline const char* plain_string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  for (; p < end; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
    if (const int m = _mm_movemask_epi8(hit)) return std::min(end, p + std::countr_zero(static_cast<unsigned>(m)));
  }
  return end;
#else
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
#endif
}

// Reads a line that is a flat object of string members without escapes, from
// its "{" at p: its members of interest go to f. Returns where the line ends
// (its LF, or e), or null when the line is of any other form, repeats a key or
// has more than 16 members; the JSON parser then decides. Up to 15 readable
// bytes must follow e.
const char* plain_record(const char* p, const char* e, RecordFields& f) {
  struct Key {
    const char* data;
    std::size_t size;
  };
  Key keys[16];  // left uninitialised: only the first key_count are read
  std::size_t key_count = 0;
  auto blanks = [&] {
    while (p < e && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
  };
  auto plain = [&](std::string_view& out) {
    if (p >= e || *p != '"') return false;
    const char* start = ++p;
    p = plain_string_stop(start, e);
    if (p >= e || *p != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(p - start));
    ++p;
    return true;
  };
  ++p;
  blanks();
  for (;;) {
    std::string_view key, value;
    if (!plain(key)) return nullptr;
    blanks();
    if (p >= e || *p != ':') return nullptr;
    ++p;
    blanks();
    if (!plain(value)) return nullptr;
    if (key_count == std::size(keys)) return nullptr;
    for (std::size_t k = 0; k < key_count; ++k)
      if (std::string_view(keys[k].data, keys[k].size) == key) return nullptr;
    keys[key_count++] = {key.data(), key.size()};
    if (std::string_view* slot = field_slot(f, key)) *slot = value;
    blanks();
    if (p >= e) return nullptr;
    if (*p == ',') {
      ++p;
      blanks();
      continue;
    }
    if (*p != '}') return nullptr;
    ++p;
    blanks();
    return (p == e || *p == '\n') ? p : nullptr;
  }
}

// Parses one line that starts with "{" into the parts of its text. The line is
// parsed in place: at least the parser's padding of readable bytes follows it.
bool line_object_parts(std::string_view line, JsonScratch& js, TextParts& out) {
  simdjson::ondemand::document doc;
  const simdjson::padded_string_view view(line.data(), line.size(), line.size() + simdjson::SIMDJSON_PADDING);
  if (js.parser.iterate(view).get(doc) != simdjson::SUCCESS) return false;
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  if (!object_parts(obj, js, out)) return false;
  return at_end(doc);
}

// The sample text of parts: their concatenation without White_Space.
std::string stripped_text(const TextParts& t) {
  std::string s;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < t.count; ++i) bytes += t.part[i].size();
  s.reserve(bytes);
  for (std::size_t i = 0; i < t.count; ++i) append_stripped(s, t.part[i]);
  return s;
}

inline bool long_enough(const TextParts& t) {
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
    n += count_kept_chars(t.part[i], MIN_SAMPLE_CHARS - n);
  return n >= MIN_SAMPLE_CHARS;
}

// Counts qualifying samples and hands the kept ones to the reservoir.
struct SampleSink {
  SampleReservoir& reservoir;
  std::size_t offered = 0;

  // False when the text is shorter than the minimum.
  bool offer(const TextParts& t) {
    if (!long_enough(t)) return false;
    ++offered;
    if (const auto slot = reservoir.admit()) reservoir.place(*slot, stripped_text(t));
    return true;
  }
};

// ---- line files ----
//
// A line file is read in three stages: one thread reads the file in order and
// cuts it into pieces of whole lines; workers classify the lines of different
// pieces at the same time (blank or unusable, too short, a sample, invalid
// UTF-8); and one thread takes the pieces back in file order to count lines,
// apply the early-rejection rule, report the first error and offer the samples
// to the reservoir. Only that last stage touches the reservoir, so the samples
// kept do not depend on the number of workers.

// What one line gives.
enum class LineKind : uint32_t { Skip, Short, Sample, BadUtf8 };

// A line's kind and where it starts in its piece, in one word. The in-order
// stage reads one word a line and goes back to the line's bytes only for the
// samples the reservoir keeps.
struct LineMark {
  uint32_t word;
  LineMark(LineKind kind, std::size_t offset) : word(static_cast<uint32_t>(offset << 2) | static_cast<uint32_t>(kind)) {}
  LineKind kind() const { return static_cast<LineKind>(word & 3); }
  std::size_t offset() const { return word >> 2; }
};

// Pieces stay far below the 2^30 bytes a mark can point into: the piece size
// is capped here and a line is at most MAX_ELEMENT_BYTES plus one read.
constexpr std::size_t kMaxPieceBytes = std::size_t{64} << 20;

// A run of whole lines of the file, then what the workers found in it.
struct Piece {
  std::string bytes;    // the lines, then readable bytes for the parser's padding
  std::size_t len = 0;  // bytes of the lines; they end with an LF except at the end of the file
  bool first = false;   // the piece starts with line 0 of the file
  // Why reading stopped after this piece, if it did.
  enum class Stop : uint8_t { None, TooLong, ReadError } stop = Stop::None;
  std::string read_error;
  std::vector<LineMark> marks;  // one per line
};

// Reads a line file in order with reads of kReadChunk bytes and hands it out as
// pieces of about piece_bytes, cut after their last LF; the unfinished line at
// the end of a piece starts the next one.
class LineSource {
 public:
  LineSource(ReadFile& file, std::string_view head, std::size_t piece_bytes)
      : file_(file), head_(head), piece_bytes_(std::clamp<std::size_t>(piece_bytes, 1, kMaxPieceBytes)) {}

  // Fills the next piece; false once the file is used up.
  bool next(Piece& p) {
    if (done_) return false;
    p.first = first_;
    first_ = false;
    p.stop = Piece::Stop::None;
    p.read_error.clear();
    std::string& buf = p.bytes;
    buf.assign(tail_);
    std::size_t line_end = 0;  // just past the last LF in buf, 0 without one
    for (;;) {
      if (line_end > 0 && buf.size() >= piece_bytes_) return cut(p, line_end);
      const std::size_t old = buf.size();
      std::size_t got = 0;
      if (!head_read_) {
        head_read_ = true;
        buf.append(head_);
        got = head_.size();
      } else {
        std::string error;
        buf.resize_and_overwrite(old + kReadChunk, [&](char* d, std::size_t) {
          auto n = file_.read(d + old, kReadChunk);
          if (!n) {
            error = n.error();
            return old;
          }
          got = *n;
          return old + got;
        });
        if (!error.empty()) {
          p.stop = Piece::Stop::ReadError;
          p.read_error = std::move(error);
          return cut(p, line_end);
        }
      }
      if (got == 0) {  // the end of the file: the last line needs no LF
        done_ = true;
        tail_.clear();
        p.len = buf.size();
        pad(p);
        return true;
      }
      if (const std::size_t nl = std::string_view(buf.data() + old, got).rfind('\n'); nl != std::string_view::npos)
        line_end = old + nl + 1;
      // A line still unfinished after a read has outgrown the limit.
      if (buf.size() - line_end > MAX_ELEMENT_BYTES) {
        p.stop = Piece::Stop::TooLong;
        return cut(p, line_end);
      }
    }
  }

 private:
  // Ends the piece after line_end bytes; the rest starts the next piece, unless reading stopped.
  bool cut(Piece& p, std::size_t line_end) {
    if (p.stop != Piece::Stop::None) {
      done_ = true;
      tail_.clear();
    } else {
      tail_.assign(p.bytes, line_end);
    }
    p.len = line_end;
    pad(p);
    return true;
  }
  static void pad(Piece& p) {
    if (p.bytes.size() < p.len + simdjson::SIMDJSON_PADDING) p.bytes.resize(p.len + simdjson::SIMDJSON_PADDING, '\0');
  }

  ReadFile& file_;
  std::string_view head_;  // the first read, made by the caller to choose the reader
  std::size_t piece_bytes_;
  std::string tail_;
  bool head_read_ = false;
  bool first_ = true;
  bool done_ = false;
};

// Classifies the lines of pieces; one per worker, holding its parsers.
class LineClassifier {
 public:
  LineClassifier() {
    if (stream_parser_.allocate(kBlockBytes, kJsonMaxDepth) != simdjson::SUCCESS)
      fatal("JSON parser allocation failed");
  }

  void classify(Piece& p) {
    p.marks.clear();
    if (p.len == 0) return;
    const char* b = p.bytes.data();
    // A final LF ends the last line rather than starting an empty one.
    const char* end = b + p.len - (p.bytes[p.len - 1] == '\n' ? 1 : 0);
    // Blocks of about kBlockBytes, each ending at an LF (or the end), keep the
    // parser's working memory small.
    for (const char* s = b;;) {
      const char* e = end;
      if (static_cast<std::size_t>(end - s) > kBlockBytes) {
        const auto* nl = static_cast<const char*>(
            std::memchr(s + kBlockBytes, '\n', static_cast<std::size_t>(end - s) - kBlockBytes));
        if (nl) e = nl;
      }
      block(s, e, p);
      if (e == end) break;
      s = e + 1;
    }
  }

  // The sample text of the line at offset in a piece, a line classified as a sample.
  std::string sample_text(const Piece& p, std::size_t offset) {
    const char* s = p.bytes.data() + offset;
    const auto* nl = static_cast<const char*>(std::memchr(s, '\n', p.len - offset));
    const char* e = nl ? nl : p.bytes.data() + p.len;
    TextParts parts;
    one_line(s, e, p.first && offset == 0, parts);
    return stripped_text(parts);
  }

 private:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  // Record lines of a block given to the JSON parser one at a time before the
  // rest of the block is parsed in one pass.
  static constexpr std::size_t kParsedRecordsPerBlock = 16;

  // A line of a block: [begin, end) without the LF; brace is the offset of the
  // record's "{" or -1 for a blank line.
  struct Span {
    std::size_t begin, end;
    std::ptrdiff_t brace;
  };

  static LineKind sample_kind(const TextParts& parts) {
    return long_enough(parts) ? LineKind::Sample : LineKind::Short;
  }
  // A line of valid UTF-8 from s up to its LF at e: a plain record is read
  // directly, anything else by line().
  LineKind one_line(const char* s, const char* e, bool first_of_file, TextParts& parts) {
    const char* q = s;
    while (q < e && (*q == ' ' || *q == '\t' || *q == '\r')) ++q;
    if (q < e && *q == '{') {
      RecordFields f;
      if (plain_record(q, e, f)) return record_parts(f, parts) ? sample_kind(parts) : LineKind::Skip;
    }
    return line(std::string_view(s, static_cast<std::size_t>(e - s)), true, first_of_file, parts);
  }
  LineKind line(std::string_view raw, bool validated, bool first_of_file, TextParts& parts);
  LineKind record(simdjson::ondemand::document_reference doc);
  void block(const char* b, const char* e, Piece& p);
  void parsed_block(const char* b, const char* e, Piece& p);
  std::size_t records_fast(const char* b, std::size_t len, Piece& p);

  JsonScratch js_;
  simdjson::ondemand::parser stream_parser_;
  std::vector<Span> spans_;
};

// One line without its LF; parts receives a sample's parts. validated: its
// bytes are known to be UTF-8.
LineKind LineClassifier::line(std::string_view raw, bool validated, bool first_of_file, TextParts& parts) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (first_of_file && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  if (!validated && !simdjson::validate_utf8(raw.data(), raw.size())) return LineKind::BadUtf8;
  const std::string_view t = trim_white_space(raw);
  if (t.empty()) return LineKind::Skip;
  if (t.front() == '{') {
    if (!line_object_parts(t, js_, parts)) return LineKind::Skip;
  } else {
    parts.add(t);
  }
  return sample_kind(parts);
}

LineKind LineClassifier::record(simdjson::ondemand::document_reference doc) {
  simdjson::ondemand::object obj;
  TextParts parts;
  if (doc.get_object().get(obj) != simdjson::SUCCESS || !object_parts(obj, js_, parts)) return LineKind::Skip;
  return sample_kind(parts);
}

// Blocks made only of blank lines and lines that look like one JSON object
// ("{" ... "}") are parsed in one pass over the whole block. Each document of
// the pass must start at the "{" of the next record line, so that a document
// is exactly one line; a record is taken only once the next document (or the
// clean end of the pass) confirms that. Returns the number of lines
// classified; the caller reads the rest line by line, which is always right.
std::size_t LineClassifier::records_fast(const char* b, std::size_t len, Piece& p) {
  namespace od = simdjson::ondemand;
  std::size_t done = 0;
  od::document_stream stream;
  if (stream_parser_.iterate_many(b, len, std::max<std::size_t>(len, kReadChunk)).get(stream) != simdjson::SUCCESS)
    return done;
  auto next_record = [&](std::size_t from) {
    while (from < spans_.size() && spans_[from].brace < 0) ++from;
    return from;
  };
  const std::size_t base = static_cast<std::size_t>(b - p.bytes.data());
  std::size_t expect = next_record(0);  // the line whose "{" the next document must start at
  std::optional<std::size_t> pending;   // the line of the record parsed but not yet taken
  LineKind kind = LineKind::Skip;
  // Takes the blank lines before the pending record, then the record.
  auto confirm = [&] {
    for (; done < *pending; ++done) p.marks.emplace_back(LineKind::Skip, base + spans_[done].begin);
    p.marks.emplace_back(kind, base + spans_[done].begin);
    ++done;
    pending.reset();
  };
  for (auto it = stream.begin(); it != stream.end(); ++it) {
    if (expect >= spans_.size() || it.current_index() != static_cast<std::size_t>(spans_[expect].brace)) return done;
    if (pending) confirm();
    od::document_reference doc;
    if ((*it).get(doc) != simdjson::SUCCESS) return done;
    kind = record(doc);
    pending = expect;
    expect = next_record(expect + 1);
  }
  if (expect < spans_.size() || stream.truncated_bytes() != 0) return done;
  if (pending) confirm();
  return done;
}

// The lines in [b, e), e being the LF that ends the last of them (or the end of
// the file); the bytes after e are readable up to the parser's padding. Plain
// records are read directly, other lines by line(); a block where many record
// lines need the JSON parser is left to parsed_block() from there on.
void LineClassifier::block(const char* b, const char* e, Piece& p) {
  if (!simdjson::validate_utf8(b, static_cast<std::size_t>(e - b))) return parsed_block(b, e, p);
  const char* base = p.bytes.data();
  std::size_t parsed_records = 0;
  for (const char* s = b;;) {
    const char* q = s;
    while (q < e && (*q == ' ' || *q == '\t' || *q == '\r')) ++q;
    const char* end = nullptr;
    TextParts parts;
    LineKind kind = LineKind::Skip;
    if (q < e && *q == '{') {
      RecordFields f;
      end = plain_record(q, e, f);
      if (end) {
        if (record_parts(f, parts)) kind = sample_kind(parts);
      } else if (++parsed_records > kParsedRecordsPerBlock) {
        return parsed_block(s, e, p);
      }
    }
    if (!end) {
      end = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(e - s)));
      if (!end) end = e;
      kind = line(std::string_view(s, static_cast<std::size_t>(end - s)), true, p.first && s == base, parts);
    }
    p.marks.emplace_back(kind, static_cast<std::size_t>(s - base));
    if (end == e) return;
    s = end + 1;
  }
}

// As block(), with every record line going to the JSON parser.
void LineClassifier::parsed_block(const char* b, const char* e, Piece& p) {
  spans_.clear();
  bool records_only = true;
  for (const char* s = b;;) {
    const char* nl = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(e - s)));
    if (!nl) nl = e;
    Span span{static_cast<std::size_t>(s - b), static_cast<std::size_t>(nl - b), -1};
    std::size_t lo = span.begin, hi = span.end;
    while (lo < hi && (b[lo] == ' ' || b[lo] == '\t' || b[lo] == '\r')) ++lo;
    while (hi > lo && (b[hi - 1] == ' ' || b[hi - 1] == '\t' || b[hi - 1] == '\r')) --hi;
    if (lo < hi) {
      if (b[lo] == '{' && b[hi - 1] == '}') {
        span.brace = static_cast<std::ptrdiff_t>(lo);
      } else {
        records_only = false;  // plain text, or a byte-order mark before the record
      }
    }
    spans_.push_back(span);
    if (nl == e) break;
    s = nl + 1;
  }
  std::size_t done = records_only ? records_fast(b, static_cast<std::size_t>(e - b), p) : 0;
  if (done == spans_.size()) return;
  // The rest line by line; the UTF-8 check is made once for all of it.
  const char* base = p.bytes.data();
  const char* rest = b + spans_[done].begin;
  const bool valid = simdjson::validate_utf8(rest, static_cast<std::size_t>(e - rest));
  for (std::size_t i = done; i < spans_.size(); ++i) {
    const char* s = b + spans_[i].begin;
    TextParts parts;
    const LineKind kind = line(std::string_view(s, spans_[i].end - spans_[i].begin), valid, p.first && s == base, parts);
    p.marks.emplace_back(kind, static_cast<std::size_t>(s - base));
  }
}

// Takes the classified pieces in file order: counts lines, rejects a file that
// offers no sample early, reports the first error and offers the samples.
class LineTally {
 public:
  explicit LineTally(SampleReservoir& r) : reservoir_(r) {}

  Result<void> take(const Piece& p) {
    for (const LineMark m : p.marks) {
      if (index_ >= SAMPLE_PROBE_LINES && offered_ == 0) return err(probe_failure());
      const std::size_t i = index_++;
      switch (m.kind()) {
        case LineKind::Skip:
          break;
        case LineKind::BadUtf8:
          return err(fmt::format("read line {}: invalid UTF-8", i));
        case LineKind::Short:
          ++dropped_short_;
          break;
        case LineKind::Sample:
          ++offered_;
          if (const auto slot = reservoir_.admit()) reservoir_.place(*slot, reader_.sample_text(p, m.offset()));
          break;
      }
    }
    switch (p.stop) {
      case Piece::Stop::None:
        return {};
      case Piece::Stop::TooLong:
        return err(fmt::format("read line {}: line longer than {} MB", index_, MAX_ELEMENT_BYTES >> 20));
      case Piece::Stop::ReadError:
        return err(fmt::format("read line {}: {}", index_, p.read_error));
    }
    return {};
  }

  Result<void> finish() const {
    if (offered_ == 0) return err("no samples parsed from JSONL/text");
    return {};
  }

 private:
  std::string probe_failure() const {
    if (dropped_short_ == 0)
      return fmt::format(
          "前 {} 行里没有任何可识别的样本字段（支持 instruction/input/output、text、sentence，或纯文本行）",
          SAMPLE_PROBE_LINES);
    return fmt::format(
        "前 {} 行里没有一条达到 4 个字符（{} 行是解析成功但被这条长度规则滤掉的）；少于 4 个字符的样本提供不了上下文",
        SAMPLE_PROBE_LINES, dropped_short_);
  }

  SampleReservoir& reservoir_;
  LineClassifier reader_;  // reads the text of a kept sample again
  std::size_t index_ = 0;  // lines counted so far: the index of the next line
  std::size_t offered_ = 0;
  std::size_t dropped_short_ = 0;
};

// head: the first read of the file.
Result<void> read_line_file(ReadFile& file, std::string_view head, SampleReservoir& reservoir,
                            const ReadOptions& options) {
  const std::size_t threads = options.threads ? options.threads : configured_threads();
  // Pieces in flight: enough to keep every worker busy while the reader fills the
  // next one, few enough to keep memory flat.
  const std::size_t in_flight = std::clamp<std::size_t>(threads + 1, 2, 4);
  LineSource source(file, head, options.piece_bytes);
  LineTally tally(reservoir);
  tbb::enumerable_thread_specific<LineClassifier> classifiers;

  // Pieces are owned here and reused; the stages pass them on by pointer.
  // A piece is back among the spare ones before its token is, so the reader
  // always finds one.
  std::mutex pieces_mutex;
  std::vector<std::unique_ptr<Piece>> pieces;
  std::vector<Piece*> spare;
  auto take_piece = [&] {
    std::lock_guard lock(pieces_mutex);
    if (spare.empty()) return pieces.emplace_back(std::make_unique<Piece>()).get();
    Piece* p = spare.back();
    spare.pop_back();
    return p;
  };
  auto return_piece = [&](Piece* p) {
    std::lock_guard lock(pieces_mutex);
    spare.push_back(p);
  };

  std::optional<std::string> failure;  // written by the in-order stage only
  std::atomic<bool> failed{false};
  tbb::task_arena arena(static_cast<int>(std::min<std::size_t>(threads, 4096)));
  arena.execute([&] {
    tbb::parallel_pipeline(
        in_flight,
        tbb::make_filter<void, Piece*>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> Piece* {
                                         if (failed.load(std::memory_order_relaxed)) {
                                           fc.stop();
                                           return nullptr;
                                         }
                                         Piece* p = take_piece();
                                         if (!source.next(*p)) {
                                           return_piece(p);
                                           fc.stop();
                                           return nullptr;
                                         }
                                         return p;
                                       }) &
            tbb::make_filter<Piece*, Piece*>(tbb::filter_mode::parallel,
                                             [&](Piece* p) {
                                               // After an error the in-order stage only returns pieces.
                                               if (!failed.load(std::memory_order_relaxed))
                                                 classifiers.local().classify(*p);
                                               return p;
                                             }) &
            tbb::make_filter<Piece*, void>(tbb::filter_mode::serial_in_order, [&](Piece* p) {
              if (!failure) {
                if (auto r = tally.take(*p); !r) {
                  failure = r.error();
                  failed.store(true, std::memory_order_relaxed);
                }
              }
              return_piece(p);
            }));
  });
  if (failure) return err(*failure);
  return tally.finish();
}

// ---- dialogue arrays ----

// Offers the samples of one dialogue element (a string, an array of turns, or
// an object record). elem holds the element followed by the parser's padding.
void element_samples(std::string& elem, std::size_t len, JsonScratch& js, SampleSink& sink) {
  namespace od = simdjson::ondemand;
  od::document doc;
  if (js.parser.iterate(simdjson::padded_string_view(elem.data(), len, elem.size())).get(doc) != simdjson::SUCCESS)
    return;
  od::json_type type;
  if (doc.type().get(type) != simdjson::SUCCESS) return;
  if (type == od::json_type::string) {
    std::string_view s;
    if (doc.get_string().get(s) != simdjson::SUCCESS || !at_end(doc)) return;
    TextParts t;
    t.add(s);
    sink.offer(t);
  } else if (type == od::json_type::array) {
    od::array arr;
    if (doc.get_array().get(arr) != simdjson::SUCCESS) return;
    js.strings.clear();
    for (auto item_result : arr) {
      od::value item;
      if (std::move(item_result).get(item) != simdjson::SUCCESS) return;
      od::json_type item_type;
      if (item.type().get(item_type) != simdjson::SUCCESS) return;
      if (item_type != od::json_type::string) continue;
      std::string_view s;
      if (item.get_string().get(s) != simdjson::SUCCESS) return;
      js.strings.push_back(s);
    }
    if (!at_end(doc)) return;
    for (std::size_t i = 1; i < js.strings.size(); ++i) {
      TextParts t;
      t.add(js.strings[i - 1]);
      t.add(js.strings[i]);
      sink.offer(t);
    }
  } else if (type == od::json_type::object) {
    od::object obj;
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return;
    TextParts t;
    if (object_parts(obj, js, t) && at_end(doc)) sink.offer(t);
  }
}

// Cuts the elements of the outermost array out of the stream one by one.
// String, escape and nesting state carry over between reads, so an element may
// be split anywhere by the buffer.
class ArrayCutter {
 public:
  explicit ArrayCutter(SampleReservoir& r) : sink_{r} {}

  // Feeds bytes; false once the outermost array has closed.
  Result<bool> feed(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = p[i];
      if (!opened_) {
        if (c == '[') opened_ = true;  // everything before it is blanks and the byte-order mark
        continue;
      }
      if (in_string_) {
        if (escaped_) {
          elem_.push_back(c);
          escaped_ = false;
        } else {
          // Copy up to the next quote or backslash in one go.
          const char* stop = p + i;
          while (stop < p + n && *stop != '"' && *stop != '\\') ++stop;
          elem_.append(p + i, stop);
          if (stop == p + n) {
            i = n;
          } else {
            elem_.push_back(*stop);
            if (*stop == '\\') escaped_ = true;
            else in_string_ = false;
            i = static_cast<std::size_t>(stop - p);
          }
        }
        if (elem_.size() > MAX_ELEMENT_BYTES) return too_long();
        continue;
      }
      if (depth_ == 0) {
        if (c == ',') {
          finish_element();
          continue;
        }
        if (c == ']') {
          finish_element();
          return false;
        }
        if (elem_.empty() && json_blank(c)) continue;
      }
      if (c == '"') in_string_ = true;
      else if (c == '[' || c == '{') ++depth_;
      else if ((c == ']' || c == '}') && depth_ > 0) --depth_;
      elem_.push_back(c);
      if (elem_.size() > MAX_ELEMENT_BYTES) return too_long();
    }
    return true;
  }

  // The end of the file: a last element of an unclosed array is still tried.
  Result<void> finish() {
    finish_element();
    if (sink_.offered == 0) return err("no samples parsed from dialogue JSON");
    return {};
  }

 private:
  std::unexpected<std::string> too_long() const {
    return err(fmt::format("one JSON element exceeds {} MB — not a dialogue array?", MAX_ELEMENT_BYTES >> 20));
  }

  void finish_element() {
    std::size_t len = elem_.size();
    while (len > 0 && json_blank(elem_[len - 1])) --len;
    if (len > 0) {
      elem_.resize(len);
      elem_.append(simdjson::SIMDJSON_PADDING, '\0');
      element_samples(elem_, len, js_, sink_);
    }
    elem_.clear();
    depth_ = 0;
    in_string_ = escaped_ = false;
  }

  SampleSink sink_;
  JsonScratch js_;
  std::string elem_;
  bool opened_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  std::size_t depth_ = 0;
};

Result<void> read_array_file(ReadFile& file, char* buf, std::size_t have, SampleReservoir& reservoir) {
  ArrayCutter cutter(reservoir);
  for (;;) {
    auto more = cutter.feed(buf, have);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto n = file.read(buf, kReadChunk);
    if (!n) return err(fmt::format("read: {}", n.error()));
    if (*n == 0) break;
    have = *n;
  }
  return cutter.finish();
}

}  // namespace

// ---- public text helpers ----

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphanumeric(char32_t c) {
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
    if (white_space_len(p + start, end - start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// ---- reservoir ----

SampleReservoir::SampleReservoir(std::size_t capacity) : rng_(SAMPLE_SEED), capacity_(std::max<std::size_t>(1, capacity)) {}

std::size_t SampleReservoir::draw_slot() {
  if (kept_.size() < capacity_) return kept_.size();
  const uint64_t j = rng_.below(seen_ + 1);
  return j < capacity_ ? static_cast<std::size_t>(j) : kNoSlot;
}

std::optional<std::size_t> SampleReservoir::peek_slot() {
  if (!drawn_) {
    next_slot_ = draw_slot();
    drawn_ = true;
  }
  return next_slot_ == kNoSlot ? std::nullopt : std::optional<std::size_t>(next_slot_);
}

std::optional<std::size_t> SampleReservoir::admit() {
  std::size_t slot;
  if (drawn_) {
    slot = next_slot_;
    drawn_ = false;
  } else {
    slot = draw_slot();
  }
  ++seen_;
  return slot == kNoSlot ? std::nullopt : std::optional<std::size_t>(slot);
}

void SampleReservoir::place(std::size_t slot, std::string sample) {
  if (slot == kept_.size()) {
    kept_.push_back(std::move(sample));
  } else {
    kept_[slot] = std::move(sample);
  }
}

void SampleReservoir::offer(std::string sample) {
  if (const auto slot = admit()) place(*slot, std::move(sample));
}

// ---- records and files ----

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

Result<void> read_samples(const std::filesystem::path& path, SampleReservoir& reservoir, const ReadOptions& options) {
  auto file = ReadFile::open(path);
  if (!file) return err(fmt::format("open {}: {}", path.string(), file.error()));
  // The buffer also serves as the mode probe: its first fill is the head of the file.
  std::array<char, kReadChunk + simdjson::SIMDJSON_PADDING> buf{};
  auto head = file->read_full(buf.data(), kReadChunk);
  if (!head) return err(fmt::format("read line 0: {}", head.error()));
  bool array_mode = false;
  for (std::size_t i = 0; i < *head; ++i) {
    const auto b = static_cast<unsigned char>(buf[i]);
    if (b == ' ' || b == '\t' || b == '\r' || b == '\n' || b == 0xEF || b == 0xBB || b == 0xBF) continue;
    array_mode = b == '[';
    break;
  }
  if (array_mode) return read_array_file(*file, buf.data(), *head, reservoir);
  return read_line_file(*file, std::string_view(buf.data(), *head), reservoir, options);
}

// ---- memory budget ----

namespace {

std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

}  // namespace

uint64_t estimate_record_bytes(const std::filesystem::path& path) {
  auto file = ReadFile::open(path);
  if (!file) return 512;
  std::string head(ESTIMATE_HEAD_BYTES, '\0');
  auto got = file->read_full(head.data(), head.size());
  if (!got || *got == 0) return 512;
  head.resize(*got);
  std::string_view body(head);
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const auto first = body.find_first_not_of(" \t\r\n");
  const bool array_head = first != std::string_view::npos && body[first] == '[';
  const std::string_view all(head);
  const uint64_t lines = count_occurrences(all, "\n");
  uint64_t records = lines;
  if (array_head) {
    const uint64_t a = count_occurrences(all, "\n[") + count_occurrences(all, "\n [");
    uint64_t c = count_occurrences(all, "],[");
    if (c > 0) ++c;
    records = 0;
    for (uint64_t v : {a, lines, c})
      if (v > 0 && (records == 0 || v < records)) records = v;
  }
  const uint64_t len = head.size();
  return std::max<uint64_t>(32, records > 0 ? len / records : len);
}

std::size_t sample_limit(std::size_t max_samples, uint64_t memory_budget, uint64_t record_bytes,
                         std::size_t window_len) {
  if (max_samples != 0) return max_samples;
  const uint64_t w = std::max<std::size_t>(1, window_len);
  const uint64_t b = std::max<uint64_t>(record_bytes, 32);
  const uint64_t windows = std::max<uint64_t>(1, (record_bytes + w - 1) / w);
  const uint64_t cost = b + 48 + (8 * w + 16) * windows;
  return static_cast<std::size_t>(std::max<uint64_t>(1, memory_budget / cost));
}

}  // namespace q
