#pragma once
// The program's one JSON writer: streams compact or indented JSON through an
// 8 KiB buffer into a string or a byte sink (the atomic file writer hands one in).
//
// Compact: no whitespace at all. Pretty: every member and array element on its
// own line, two spaces of indentation per nesting level, ": " after a member
// name, [] and {} for empty containers, no final newline.
//
//   std::string out;
//   JsonWriter w(out);
//   w.begin_object().key("id").uint(1).key("loss").f32(2.5f).end_object();
//   if (auto r = w.finish(); !r) ... r.error() ...
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace q {

// Writes the file spelling of a finite float (the same text as f32_json) into
// out, which must have room for kF32JsonMaxChars bytes; returns the end.
inline constexpr size_t kF32JsonMaxChars = 32;
char* write_f32_json(char* out, float v);
// The text f32() writes: write_f32_json's, or null when v is not finite.
char* write_f32_value(char* out, float v);

class JsonWriter {
 public:
  // Receives the bytes in order, a buffer at a time. An error text stops the
  // writing: nothing more reaches the sink and finish() returns the first error.
  using Sink = std::function<Result<void>(std::string_view bytes)>;
  enum class Style { Compact, Pretty };
  static constexpr size_t kBufferSize = 8192;

  // Appends to out (which keeps what it held).
  explicit JsonWriter(std::string& out, Style style = Style::Compact);
  explicit JsonWriter(Sink sink, Style style = Style::Compact);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The name of the next member; the member's value follows.
  JsonWriter& key(std::string_view name);

  JsonWriter& uint(uint64_t v);
  JsonWriter& sint(int64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // Escapes quotes, backslashes and control characters; other UTF-8 passes
  // through unchanged (bytes that are not UTF-8 become U+FFFD, so the file
  // stays readable).
  JsonWriter& string(std::string_view s);
  // Shortest round-trip decimal; null when not finite.
  JsonWriter& f32(float v);
  JsonWriter& opt_uint(const std::optional<uint64_t>& v) { return v ? uint(*v) : null(); }
  JsonWriter& opt_f32(const std::optional<float>& v) { return v ? f32(*v) : null(); }
  JsonWriter& opt_string(const std::optional<std::string>& v) { return v ? string(*v) : null(); }
  // Whole arrays; the float one formats straight into the buffer.
  JsonWriter& f32_array(std::span<const float> values);
  // count elements of the open array already written as text, with the commas
  // between them (a writer that formats a large array in pieces elsewhere).
  JsonWriter& elements_text(std::string_view text, size_t count);
  JsonWriter& uint_array(std::span<const uint64_t> values);

  // Hands the buffered rest to the sink. The document must be complete (one
  // value, every container closed). Returns the sink's first error, if any.
  [[nodiscard]] Result<void> finish();

 private:
  struct Frame {
    bool object = false;
    uint64_t count = 0;  // members or elements written so far
  };

  void before_value();
  void newline_indent(size_t levels);
  void put(std::string_view s);
  void put_char(char c);
  void put_f32(float v);
  template <class Int> void put_integer(Int v);
  void put_string(std::string_view s);
  void reserve(size_t n);
  void flush_buffer();
  void open(bool object, char bracket);
  void close(bool object, char bracket);

  std::string* out_ = nullptr;
  Sink sink_;
  bool pretty_ = false;
  bool key_pending_ = false;
  bool done_ = false;  // the top-level value has been started
  std::vector<Frame> stack_;
  std::optional<std::string> error_;
  size_t len_ = 0;
  char buf_[kBufferSize];
};

}  // namespace q
