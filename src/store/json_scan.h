#pragma once
// One pass over a JSON text, fed a buffer at a time, that checks what the
// On-Demand reader leaves to its caller (nesting no deeper than a limit, every
// string, array and object closed) and, when streaming a file, keeps the text
// apart from the arrays of numbers it is asked to take: those are read straight
// into their own buffers as the text goes by, and the kept text holds an empty
// array in their place. A checkpoint of any size is read this way through one
// fixed buffer: only its weights and its small remainder (genome, vocabulary,
// names) stay in memory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/number_array.h"

namespace q::jsonread {

// One level of the path from the top-level value down to a value: a member
// name as its raw text between the quotes, or, for an element of an array, ""
// and the number of arrays and objects met before it in that array.
struct PathStep {
  std::string_view name;
  size_t index = 0;
};

// An array of numbers taken out of the text: its values, or the first fault
// that stopped them (byte positions are the file's).
struct TakenArray {
  size_t open = 0;  // the '[' byte
  std::vector<float> values;
  ArrayFault fault = ArrayFault::None;
  size_t fault_at = 0;
  std::string fault_number;  // the number a Range fault names
};

class JsonScan {
 public:
  // Whether to take the array opened at path (below the top-level value): none
  // leaves it in the kept text, a count takes it with room for that many values.
  using TakeRule = std::function<std::optional<size_t>(std::span<const PathStep> path)>;
  // Called with the kept text of a top-level member's object or array once it
  // is closed (a checkpoint's genome, before the weights that follow it).
  using MemberRule = std::function<void(std::string_view name, std::string_view text)>;

  // Checks structure only; nothing is kept.
  explicit JsonScan(size_t max_depth);
  // Keeps the text and takes the arrays take asks for.
  JsonScan(size_t max_depth, TakeRule take, MemberRule on_member);
  // The length of the text, when known: no taken array reserves room for more
  // values than the rest of the text can hold.
  void expect_size(size_t size) { file_size_ = size; }
  size_t expected_size() const { return file_size_; }  // SIZE_MAX when unknown

  // Scans buf[0, n), the bytes at file offset `offset`; last when nothing
  // follows them. Returns how many bytes were used: the rest (the unfinished
  // numbers of a taken array) must be given again, followed by more text.
  size_t feed(const char* buf, size_t n, size_t offset, bool last);
  // After the last feed: the first structural error, naming the byte where
  // reading stopped ("... at byte N"); size is the length of the whole text.
  Result<void> finish(size_t size);
  bool failed() const { return error_.has_value(); }

  // The kept text, its file offsets and the taken arrays, in text order.
  std::string& kept() { return kept_; }
  size_t file_offset(size_t kept_offset) const;
  std::vector<TakenArray>& taken() { return taken_; }

 private:
  struct Open {
    size_t at = 0;        // file byte of the bracket
    size_t kept_at = 0;   // its byte in the kept text
    char bracket = '[';
    size_t children = 0;  // arrays and objects opened directly inside
  };
  struct Name {
    size_t at = 0, len = 0;  // in the kept text; len 0 and index for an element
    size_t index = 0;
  };

  void keep(const char* p, size_t n);
  size_t scan_string(const char* s, size_t i, size_t n);
  void open_value(char c, size_t file_at);
  void close_value(char c, size_t file_at);
  size_t take_numbers(const char* s, size_t i, size_t n, size_t offset, bool last);
  void fail(std::string message);
  size_t stop_taking(const ValuesEnd& stop, const char* s, const char* end, size_t offset);

  size_t max_depth_;
  bool keeping_ = false;
  TakeRule take_;
  MemberRule on_member_;
  size_t file_size_ = SIZE_MAX;

  std::vector<Open> open_;
  std::vector<Name> names_;  // one per open value below the top one
  std::vector<PathStep> path_;
  bool in_string_ = false;
  bool escaped_ = false;
  size_t string_at_ = 0;           // file byte of the open string's quote
  size_t last_string_at_ = 0;      // the last closed string in the kept text, quotes left out
  size_t last_string_len_ = 0;
  size_t last_string_end_ = SIZE_MAX;  // its closing quote in the kept text
  bool taking_ = false;            // inside a taken array
  bool take_first_ = false;        // no value of it read yet
  std::vector<std::vector<float>> scratch_;

  std::string kept_;
  std::vector<std::pair<size_t, size_t>> anchors_;  // (kept offset, file offset) where a gap ends
  std::vector<TakenArray> taken_;
  std::optional<std::string> error_;
};

// Streams a file through scan with a buffer of chunk bytes (it grows only for
// a single number longer than that). A failed read wins over a structural
// error found before it, as when the whole file was read first: the rest of
// the file is still read after a structural error.
struct ScanFailure {
  bool read = false;  // the system's text of a failed read, else the structural error
  std::string text;
};
inline constexpr size_t kScanChunkBytes = size_t{1} << 20;
std::expected<void, ScanFailure> scan_file(const std::filesystem::path& path, JsonScan& scan,
                                           size_t chunk_bytes = kScanChunkBytes);

// The same over any source: read(buf, n) fills buf as far as the text allows
// (fewer than n bytes only at its end) or gives the system's error text.
using ScanRead = std::function<std::expected<size_t, std::string>(char* buf, size_t n)>;
std::expected<void, ScanFailure> scan_stream(const ScanRead& read, JsonScan& scan, size_t chunk_bytes);

}  // namespace q::jsonread
