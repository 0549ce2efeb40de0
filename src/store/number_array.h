#pragma once
// Arrays of JSON numbers read as 32-bit floats, and written: the weights that
// make up nearly all of a checkpoint. One reading in order is the reference for
// values and faults; long runs of numbers are read in pieces side by side and
// give the same values, or are read again in order to name their fault. Long
// arrays are written in blocks whose pieces are formatted side by side, with
// the bytes JsonWriter::f32_array gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "core/json_writer.h"

namespace q::jsonread {

// What stopped the reading of an array before its closing bracket.
enum class ArrayFault : uint8_t {
  None,
  Null,       // null where a number is required
  Range,      // a number beyond the float range
  NotNumber,  // anything else where a number is required
  Separator,  // something other than ',' or ']' after a number
};

// Where the reading of [p, end) stopped. Without a fault, at is the closing
// ']' or end (the text ran out), and want_value says whether a number must
// come next (after the '[' or a comma) rather than a ',' or ']'.
struct ValuesEnd {
  ArrayFault fault = ArrayFault::None;
  const char* at = nullptr;
  bool want_value = true;
};

// Reads the inside of an array from p, which is just after its '[' (first:
// the array may be empty) or just after a comma, appending each value to out
// until the closing ']', the end of the text or the first fault. Values keep
// the bits std::from_chars gives their text.
ValuesEnd read_array_values(const char* p, const char* end, bool first, std::vector<float>& out);

// The same for a run of the array's text that holds no bracket: long runs are
// read in pieces on the worker pool straight after the values already in out,
// with the same values and the same end. scratch holds the pieces between calls.
ValuesEnd read_values_run(const char* p, const char* end, bool first, std::vector<float>& out,
                          std::vector<std::vector<float>>& scratch);

// The number a Range fault at p names: the text the number grammar takes.
std::string_view fault_number(const char* p, const char* end);

// The error text of a fault at byte `at` of the document in the array `what`;
// number is the text fault_number gives for a Range fault.
std::string array_fault_text(ArrayFault fault, std::string_view number, std::string_view what, size_t at);

// The array of values as f32_array writes it.
void write_f32_values(JsonWriter& w, std::span<const float> values);

}  // namespace q::jsonread
