#include "data/samples.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstring>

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

// Reads the members of one object record. False when the object is malformed
// or repeats a key.
bool object_fields(simdjson::ondemand::object obj, JsonScratch& js, std::string_view& instruction,
                   std::string_view& input, std::string_view& output, std::string_view& text,
                   std::string_view& sentence) {
  js.keys.clear();
  for (auto field_result : obj) {
    simdjson::ondemand::field field;
    if (std::move(field_result).get(field) != simdjson::SUCCESS) return false;
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    if (std::find(js.keys.begin(), js.keys.end(), key) != js.keys.end()) return false;
    js.keys.push_back(key);
    std::string_view* slot = nullptr;
    if (key == "instruction") slot = &instruction;
    else if (key == "input") slot = &input;
    else if (key == "output") slot = &output;
    else if (key == "text") slot = &text;
    else if (key == "sentence") slot = &sentence;
    if (!slot) continue;  // other members are skipped by the iteration
    simdjson::ondemand::value value = field.value();
    simdjson::ondemand::json_type type;
    if (value.type().get(type) != simdjson::SUCCESS) return false;
    if (type == simdjson::ondemand::json_type::string) {
      if (value.get_string().get(*slot) != simdjson::SUCCESS) return false;
    }
  }
  return true;
}

// The parts of an object record's text, or false when it has none.
bool object_parts(simdjson::ondemand::object obj, JsonScratch& js, TextParts& out) {
  std::string_view instruction, input, output, text, sentence;
  if (!object_fields(obj, js, instruction, input, output, text, sentence)) return false;
  if (!instruction.empty() || !output.empty()) {
    out.add(instruction);
    if (!input.empty()) out.add(input);
    out.add(output);
  } else if (!text.empty()) {
    out.add(text);
  } else if (!sentence.empty()) {
    out.add(sentence);
  } else {
    return false;
  }
  return true;
}

// Parses one line that starts with "{" into the parts of its text. A line
// followed by at least the parser's padding of readable bytes is parsed in place.
bool line_object_parts(std::string_view line, bool padded, JsonScratch& js, TextParts& out) {
  simdjson::ondemand::document doc;
  const auto view = padded ? simdjson::padded_string_view(line.data(), line.size(),
                                                          line.size() + simdjson::SIMDJSON_PADDING)
                           : js.pad(line);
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

bool long_enough(const TextParts& t) {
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

class LineFile {
 public:
  explicit LineFile(SampleReservoir& r) : sink_{r} {
    if (stream_parser_.allocate(kReadChunk, kJsonMaxDepth) != simdjson::SUCCESS)
      fatal("JSON parser allocation failed");
  }

  // One line without its LF. validated: its bytes are known to be UTF-8;
  // padded: readable bytes of at least the parser's padding follow it.
  Result<void> line(std::string_view raw, bool validated, bool padded) {
    if (auto r = begin_line(); !r) return r;
    const std::size_t i = index_ - 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (i == 0 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    if (!validated && !simdjson::validate_utf8(raw.data(), raw.size()))
      return err(fmt::format("read line {}: invalid UTF-8", i));
    const std::string_view t = trim_white_space(raw);
    if (t.empty()) return {};
    TextParts parts;
    if (t.front() == '{') {
      if (!line_object_parts(t, padded, js_, parts)) return {};
    } else {
      parts.add(t);
    }
    if (!sink_.offer(parts)) ++dropped_short_;
    return {};
  }

  // The complete lines in [b, e), e being the LF that ends the last of them;
  // the bytes after e are readable up to the parser's padding.
  Result<void> block(const char* b, const char* e);

  // The index of the line being read, for read errors.
  std::size_t index() const { return index_; }

  Result<void> finish() const {
    if (sink_.offered == 0) return err("no samples parsed from JSONL/text");
    return {};
  }

 private:
  // A line of a block: [begin, end) without the LF; brace is the offset of the
  // record's "{" or -1 for a blank line.
  struct Span {
    std::size_t begin, end;
    std::ptrdiff_t brace;
  };
  // A record parsed ahead of being counted.
  struct Parsed {
    enum Kind { None, Short, Sample } kind = None;
    std::optional<std::size_t> slot;
    std::string text;
  };

  // Counts a line, after the rule that a file must offer a sample within its
  // first SAMPLE_PROBE_LINES lines.
  Result<void> begin_line() {
    if (index_ >= SAMPLE_PROBE_LINES && sink_.offered == 0) return err(probe_failure());
    ++index_;
    return {};
  }

  Parsed parse_record(simdjson::ondemand::document_reference doc);
  void commit(Parsed& rec);
  Result<std::size_t> records_fast(const char* b, std::size_t len);

  std::string probe_failure() const {
    if (dropped_short_ == 0)
      return fmt::format(
          "前 {} 行里没有任何可识别的样本字段（支持 instruction/input/output、text、sentence，或纯文本行）",
          SAMPLE_PROBE_LINES);
    return fmt::format(
        "前 {} 行里没有一条达到 4 个字符（{} 行是解析成功但被这条长度规则滤掉的）；少于 4 个字符的样本提供不了上下文",
        SAMPLE_PROBE_LINES, dropped_short_);
  }

  SampleSink sink_;
  JsonScratch js_;
  simdjson::ondemand::parser stream_parser_;
  std::vector<Span> spans_;
  std::size_t index_ = 0;
  std::size_t dropped_short_ = 0;
};

LineFile::Parsed LineFile::parse_record(simdjson::ondemand::document_reference doc) {
  Parsed rec;
  simdjson::ondemand::object obj;
  TextParts parts;
  if (doc.get_object().get(obj) != simdjson::SUCCESS || !object_parts(obj, js_, parts)) return rec;
  if (!long_enough(parts)) {
    rec.kind = Parsed::Short;
    return rec;
  }
  rec.kind = Parsed::Sample;
  // The parser reuses its string memory for the next record, so a text that
  // will be kept is copied out now.
  rec.slot = sink_.reservoir.peek_slot();
  if (rec.slot) rec.text = stripped_text(parts);
  return rec;
}

void LineFile::commit(Parsed& rec) {
  if (rec.kind == Parsed::Short) {
    ++dropped_short_;
  } else if (rec.kind == Parsed::Sample) {
    ++sink_.offered;
    if (const auto slot = sink_.reservoir.admit()) sink_.reservoir.place(*slot, std::move(rec.text));
  }
}

// Blocks made only of blank lines and lines that look like one JSON object
// ("{" ... "}") are parsed in one pass over the whole block. Each document of
// the pass must start at the "{" of the next record line, so that a document
// is exactly one line; a record is counted only once the next document (or
// the clean end of the pass) confirms that. Returns the number of lines
// counted; the caller reads the rest line by line, which is always right.
Result<std::size_t> LineFile::records_fast(const char* b, std::size_t len) {
  namespace od = simdjson::ondemand;
  std::size_t counted = 0;
  od::document_stream stream;
  if (stream_parser_.iterate_many(b, len, std::max<std::size_t>(len, kReadChunk)).get(stream) != simdjson::SUCCESS)
    return counted;
  auto next_record = [&](std::size_t from) {
    while (from < spans_.size() && spans_[from].brace < 0) ++from;
    return from;
  };
  std::size_t expect = next_record(0);  // the line whose "{" the next document must start at
  std::optional<std::size_t> pending;   // the line of the record parsed but not yet counted
  Parsed rec;
  // Counts the lines up to and including the pending record's.
  auto confirm = [&]() -> Result<void> {
    for (; counted <= *pending; ++counted)
      if (auto r = begin_line(); !r) return r;
    commit(rec);
    pending.reset();
    return {};
  };
  for (auto it = stream.begin(); it != stream.end(); ++it) {
    if (expect >= spans_.size() || it.current_index() != static_cast<std::size_t>(spans_[expect].brace))
      return counted;
    if (pending) {
      if (auto r = confirm(); !r) return std::unexpected(r.error());
    }
    od::document_reference doc;
    if ((*it).get(doc) != simdjson::SUCCESS) return counted;
    rec = parse_record(doc);
    pending = expect;
    expect = next_record(expect + 1);
  }
  if (expect < spans_.size() || stream.truncated_bytes() != 0) return counted;
  if (pending) {
    if (auto r = confirm(); !r) return std::unexpected(r.error());
  }
  return counted;
}

Result<void> LineFile::block(const char* b, const char* e) {
  spans_.clear();
  bool records_only = true;
  for (const char* p = b;;) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
    if (!nl) nl = e;
    Span s{static_cast<std::size_t>(p - b), static_cast<std::size_t>(nl - b), -1};
    std::size_t lo = s.begin, hi = s.end;
    while (lo < hi && (b[lo] == ' ' || b[lo] == '\t' || b[lo] == '\r')) ++lo;
    while (hi > lo && (b[hi - 1] == ' ' || b[hi - 1] == '\t' || b[hi - 1] == '\r')) --hi;
    if (lo < hi) {
      if (b[lo] == '{' && b[hi - 1] == '}') {
        s.brace = static_cast<std::ptrdiff_t>(lo);
      } else {
        records_only = false;  // plain text, or a byte-order mark before the record
      }
    }
    spans_.push_back(s);
    if (nl == e) break;
    p = nl + 1;
  }
  std::size_t done = 0;
  if (records_only) {
    auto counted = records_fast(b, static_cast<std::size_t>(e - b));
    if (!counted) return std::unexpected(counted.error());
    done = *counted;
  }
  if (done == spans_.size()) return {};
  // The rest line by line; the UTF-8 check is made once for all of it.
  const char* rest = b + spans_[done].begin;
  const bool valid = simdjson::validate_utf8(rest, static_cast<std::size_t>(e - rest));
  for (std::size_t i = done; i < spans_.size(); ++i)
    if (auto r = line(std::string_view(b + spans_[i].begin, spans_[i].end - spans_[i].begin), valid, true); !r)
      return r;
  return {};
}

// buf holds have bytes followed by the parser's padding.
Result<void> read_line_file(ReadFile& file, char* buf, std::size_t have, SampleReservoir& reservoir) {
  LineFile lines(reservoir);
  std::string carry;  // a line that continues past the end of the buffer
  bool pending = false;
  for (;;) {
    const char* p = buf;
    const char* end = buf + have;
    if (pending) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', have));
      if (nl) {
        carry.append(p, nl);
        if (auto r = lines.line(carry, false, false); !r) return r;
        carry.clear();
        pending = false;
        p = nl + 1;
      } else {
        p = end;
        carry.append(buf, static_cast<std::size_t>(end - buf));
      }
    }
    if (!pending && p < end) {
      const std::size_t last = std::string_view(p, static_cast<std::size_t>(end - p)).rfind('\n');
      if (last != std::string_view::npos) {
        if (auto r = lines.block(p, p + last); !r) return r;
        p += last + 1;
      }
      if (p < end) {
        carry.append(p, end);
        pending = true;
      }
    }
    if (pending && carry.size() > MAX_ELEMENT_BYTES)
      return err(fmt::format("read line {}: line longer than {} MB", lines.index(), MAX_ELEMENT_BYTES >> 20));
    auto n = file.read(buf, kReadChunk);
    if (!n) return err(fmt::format("read line {}: {}", lines.index(), n.error()));
    if (*n == 0) break;
    have = *n;
  }
  if (pending) {
    if (auto r = lines.line(carry, false, false); !r) return r;
  }
  return lines.finish();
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

inline bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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

std::optional<std::size_t> SampleReservoir::peek_slot() {
  if (!drawn_) {
    if (kept_.size() < capacity_) {
      next_slot_ = kept_.size();
    } else {
      const uint64_t j = rng_.below(seen_ + 1);
      next_slot_ = j < capacity_ ? std::optional<std::size_t>(static_cast<std::size_t>(j)) : std::nullopt;
    }
    drawn_ = true;
  }
  return next_slot_;
}

std::optional<std::size_t> SampleReservoir::admit() {
  const auto slot = peek_slot();
  drawn_ = false;
  ++seen_;
  return slot;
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
  std::string_view instruction, input, output, text, sentence;
  if (!object_fields(obj, js, instruction, input, output, text, sentence) || !at_end(doc)) return std::nullopt;
  if (!instruction.empty() || !output.empty()) {
    std::string out(trim_white_space(instruction));
    if (!input.empty()) {
      out += ' ';
      out += input;
    }
    out += ' ';
    out += trim_white_space(output);
    return out;
  }
  if (!text.empty()) return std::string(text);
  if (!sentence.empty()) return std::string(sentence);
  return std::nullopt;
}

Result<void> read_samples(const std::filesystem::path& path, SampleReservoir& reservoir) {
  auto file = ReadFile::open(path);
  if (!file) return err(fmt::format("open {}: {}", path.string(), file.error()));
  // The buffer also serves as the mode probe: its first fill is the head of the file.
  // Zeroed padding after the chunk lets the JSON parser read lines in place.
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
  return read_line_file(*file, buf.data(), *head, reservoir);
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
