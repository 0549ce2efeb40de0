#include "data/sample_readers.h"

#include <fmt/format.h>
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/char_class.h"
#include "platform/threads.h"
#include "data/pipeline.h"
#include "data/record_parts.h"

namespace q::sampling {
namespace {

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
  std::string sample_text(const Piece& p, std::size_t offset, SampleReservoir& reservoir) {
    const char* s = p.bytes.data() + offset;
    const auto* nl = static_cast<const char*>(std::memchr(s, '\n', p.len - offset));
    const char* e = nl ? nl : p.bytes.data() + p.len;
    TextParts parts;
    one_line(s, e, p.first && offset == 0, parts);
    return sample_for(parts, reservoir);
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
          if (const auto slot = reservoir_.admit()) reservoir_.place(*slot, reader_.sample_text(p, m.offset(), reservoir_));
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
    if (offered_ == 0 && dropped_short_ > 0)
      return err(fmt::format(
          "no samples parsed from JSONL/text：没有一行达到 4 个字符（{} 行是解析成功但被这条长度规则滤掉的）；"
          "少于 4 个字符的样本提供不了上下文",
          dropped_short_));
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

}  // namespace

Result<void> read_line_file(ReadFile& file, std::string_view head, SampleReservoir& reservoir,
                            const ReadOptions& options) {
  const std::size_t threads = options.threads ? options.threads : configured_threads();
  // Pieces in flight: enough to keep every worker busy while the reader fills the
  // next one, few enough to keep memory flat.
  const std::size_t in_flight = std::clamp<std::size_t>(threads + 1, 2, 4);
  LineSource source(file, head, options.piece_bytes);
  LineTally tally(reservoir);
  const std::size_t workers = std::clamp<std::size_t>(threads, 1, 4096);
  // Scratch of each pipeline thread, made when the thread first needs it.
  std::vector<std::unique_ptr<LineClassifier>> classifiers(workers);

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
  run_ordered_pipeline(
      in_flight, workers,
      [&]() -> void* {
        if (failed.load(std::memory_order_relaxed)) return nullptr;
        Piece* p = take_piece();
        if (!source.next(*p)) {
          return_piece(p);
          return nullptr;
        }
        return p;
      },
      [&](void* item, std::size_t worker) {
        // After an error the in-order stage only returns pieces.
        if (failed.load(std::memory_order_relaxed)) return;
        auto& classifier = classifiers[worker];
        if (!classifier) classifier = std::make_unique<LineClassifier>();
        classifier->classify(*static_cast<Piece*>(item));
      },
      [&](void* item) {
        Piece* p = static_cast<Piece*>(item);
        if (!failure) {
          if (auto r = tally.take(*p); !r) {
            failure = r.error();
            failed.store(true, std::memory_order_relaxed);
          }
        }
        return_piece(p);
      });
  if (failure) return err(*failure);
  return tally.finish();
}

}  // namespace q::sampling
