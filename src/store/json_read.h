#pragma once
// Reading helpers over simdjson On-Demand shared by the checkpoint reader and
// the score cache: arrays of numbers read from their own text, repeated-key
// detection, whole-document validation and error texts with byte positions.
// Single numbers are read by core/json_number.h.
#include <simdjson.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace q::jsonread {

namespace od = simdjson::ondemand;

// Deepest nesting the store's readers accept (a genome may use 128 levels and
// sits one level inside a checkpoint).
inline constexpr size_t kMaxDepth = 130;

// Checks what the On-Demand reader leaves to its caller and would otherwise
// meet only while walking (recursively) or not at all: nesting no deeper than
// max_depth, and every string, array and object closed before the text ends.
// The error text names the byte where the reader stopped. (JsonScan does the
// same for a file streamed through a buffer.)
Result<void> check_structure(std::string_view text, size_t max_depth = kMaxDepth);

// Appends the padding simdjson reads past the end of the text (spaces) and
// returns the text's own length; parse text.data() with that length.
size_t pad(std::string& text);

// A whole file read into a buffer that already has simdjson's padding after
// the text (so a large file is not copied again to add it).
struct PaddedText {
  std::unique_ptr<char[]> data;
  size_t size = 0;      // bytes of text
  size_t capacity = 0;  // size plus at least the padding, all of it readable
};
// The operating system's error text on failure.
Result<PaddedText> read_padded(const std::filesystem::path& path);

// The numbers of a JSON array given as its raw text ("[1.5,-2e-3]"), each read
// as a 32-bit float. On failure the error text says what was found and where
// (offset is the byte of raw's start in the document).
Result<void> parse_f32_array(std::string_view raw, size_t offset, std::string_view what, std::vector<float>& out);

// Byte offset of the reader's current position, for error texts.
size_t offset_of(od::document& doc, const char* base);

// " at byte N" for the reader's current position, or "" when it is past the end.
std::string at(od::document& doc, const char* base);

// Text for a simdjson error code.
std::string message(simdjson::error_code code);

// Visits every value below v so that the whole text is checked, not only what a
// reader looks at. depth is v's nesting level; deeper than kMaxDepth is
// DEPTH_ERROR, so no text can exhaust the stack.
simdjson::error_code validate_value(od::value v, size_t depth = 1);
// The same for a whole document, whatever its top-level value.
simdjson::error_code validate_document(od::document& doc);

// Calls f(name, value) for each member of obj in order, stopping at the first
// error (f returns a simdjson error code).
template <class F>
simdjson::error_code for_each_member(od::object obj, F&& f) {
  for (auto member : obj) {
    od::field field;
    if (auto e = std::move(member).get(field)) return e;
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    if (auto e = f(key, field.value())) return e;
  }
  return simdjson::SUCCESS;
}

// Calls f(value) for each element of arr in order, stopping at the first error.
template <class F>
simdjson::error_code for_each_element(od::array arr, F&& f) {
  for (auto element : arr) {
    od::value v;
    if (auto e = std::move(element).get(v)) return e;
    if (auto e = f(v)) return e;
  }
  return simdjson::SUCCESS;
}

// Remembers the member names of one object to reject a repeated one.
class KeySet {
 public:
  // False when name was seen before in this object.
  bool insert(std::string_view name);

 private:
  std::vector<std::string> seen_;
};

}  // namespace q::jsonread
