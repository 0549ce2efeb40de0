#pragma once
// The text of a corpus record as parts, shared by the two file readers: the
// members an object record's text is made of, the JSON reader the records of
// one file share, and the length test and White_Space removal that turn the
// parts into a sample.
#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "data/samples.h"

namespace q::sampling {

// Bytes asked of the file by one read.
inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kJsonMaxDepth = 128;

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
inline bool at_end(simdjson::ondemand::document& doc) {
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// The string members a record's text is made of.
struct RecordFields {
  std::string_view instruction, input, output, text, sentence;
};

// The member of f that key names, or null for members of other names.
inline std::string_view* field_slot(RecordFields& f, std::string_view key) {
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
bool object_fields(simdjson::ondemand::object obj, JsonScratch& js, RecordFields& f);

// The parts of a record's text, or false when it has none.
bool record_parts(const RecordFields& f, TextParts& out);

// The parts of an object record's text, or false when it has none.
bool object_parts(simdjson::ondemand::object obj, JsonScratch& js, TextParts& out);

// The sample text of parts: their concatenation without White_Space.
std::string stripped_text(const TextParts& t);
// The sample of the parts for reservoir: stripped_text, or, when it keeps
// spaces, the parts joined by one space with every White_Space character but
// U+0020 removed. Adds the texts' spaces and characters to its tally.
std::string sample_for(const TextParts& t, SampleReservoir& reservoir);

// True when the parts hold at least MIN_SAMPLE_CHARS characters that are not White_Space.
bool long_enough(const TextParts& t);

}  // namespace q::sampling
