#include "store/json_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/rng.h"
#include "engine/pool.h"
#include "store/json_scan.h"
#include "store/test_util.h"

namespace q {
namespace {

using testing_store::f32_bits;

TEST(JsonRead, StructureCheckFindsDepthAndUnclosedValues) {
  struct Case {
    std::string text;
    std::string error;  // empty when the text passes
  };
  const std::vector<Case> cases = {
      {"[[[]]]", ""},
      // Brackets and escaped quotes inside strings are text.
      {R"({"a":"[{\"]}","b":["\\"]})", ""},
      {std::string(4, '[') + std::string(4, ']'), ""},
      {std::string(5, '[') + std::string(5, ']'), "nesting deeper than 4 levels at byte 4"},
      {R"({"a":[1,2)", "unexpected end of input at byte 9: the `[` opened at byte 5 is never closed"},
      {R"({"a":"[)", "unexpected end of input at byte 7: the string opened at byte 5 is never closed"},
      {R"({"a":"\")", "unexpected end of input at byte 8: the string opened at byte 5 is never closed"},
      {R"({"a":[}])", "unexpected `}` at byte 6"},
      {"]", "unexpected `]` at byte 0"},
      // Longer texts, where the scan skips runs of other bytes in blocks.
      {R"({"a":[1,2,3,4,5,6,7,8,9,10,11,12,13],"b":"x]{\"","c":[[0.25,0.5]]})", ""},
      {"[" + std::string(40, '1') + "]]", "unexpected `]` at byte 42"},
      {"[" + std::string(31, ' ') + "{" + std::string(16, ' ') + "]", "unexpected `]` at byte 49"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = jsonread::check_structure(c.text, 4);
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

// A text streamed through the scanner a chunk at a time, taking the arrays at
// the paths take_paths names ("/a/b", "" for an element): the kept text, and
// for each taken array its path, values or fault text (with `x` as its name).
struct Streamed {
  std::string error;  // the structural error, if any
  std::string kept;
  std::vector<std::string> taken;
  std::vector<std::vector<float>> values;
};

Streamed stream(std::string_view text, size_t chunk, const std::vector<std::string>& take_paths) {
  std::vector<std::string> paths;
  jsonread::JsonScan scan(
      8,
      [&](std::span<const jsonread::PathStep> at) -> std::optional<size_t> {
        std::string path;
        for (const jsonread::PathStep& s : at) path += "/" + std::string(s.name);
        if (std::find(take_paths.begin(), take_paths.end(), path) == take_paths.end()) return std::nullopt;
        paths.push_back(path);
        return 2;
      },
      {});
  scan.expect_size(text.size());
  size_t at = 0;
  auto r = jsonread::scan_stream(
      [&](char* buf, size_t n) -> std::expected<size_t, std::string> {
        const size_t k = std::min(n, text.size() - at);
        std::memcpy(buf, text.data() + at, k);
        at += k;
        return k;
      },
      scan, chunk);
  Streamed out;
  if (!r) out.error = r.error().text;
  out.kept = scan.kept();
  for (size_t i = 0; i < scan.taken().size(); ++i) {
    const jsonread::TakenArray& t = scan.taken()[i];
    std::string what = fmt::format("{} @{}", paths[i], t.open);
    if (t.fault != jsonread::ArrayFault::None)
      what += ": " + jsonread::array_fault_text(t.fault, t.fault_number, "x", t.fault_at);
    out.taken.push_back(what);
    out.values.push_back(t.values);
  }
  return out;
}

// Taken arrays leave "[]" in the kept text, or the text from their fault on;
// the path of each names its members, and "" for elements of arrays.
TEST(JsonRead, StreamedArraysAreTakenOutOfTheKeptText) {
  const std::string text =
      R"({"a":[1,2], "b" : {"c":[ 3 ,4 ],"s":"[x]"},"d":[[5],[],["6"]],"e":[{"f":[7,x]}],"g":"h",  "k":[]})";
  auto at = [&](const char* part) { return text.find(part); };
  const std::vector<std::string> taken = {
      fmt::format("/a @{}", at("[1,2]")),
      fmt::format("/b/c @{}", at("[ 3")),
      fmt::format("/d/ @{}", at("[5]")),
      fmt::format("/d/ @{}", at("[],[")),
      fmt::format("/d/ @{}: expected a number in `x` at byte {}", at("[\"6"), at("\"6")),
      fmt::format("/e//f @{}: expected a number in `x` at byte {}", at("[7,x"), at(",x]") + 1),
      fmt::format("/k @{}", text.size() - 3),
  };
  const std::string kept =
      R"({"a":[], "b" : {"c":[],"s":"[x]"},"d":[[],[],["6"]],"e":[{"f":[x]}],"g":"h",  "k":[]})";
  // Every chunk size gives the same: numbers cut at a chunk's end are read
  // again with the next one.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{64}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    const Streamed s = stream(text, chunk, {"/a", "/b/c", "/d/", "/e//f", "/k"});
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.taken, taken);
    EXPECT_EQ(s.kept, kept);
    EXPECT_EQ(s.values[0], (std::vector<float>{1, 2}));
    EXPECT_EQ(s.values[1], (std::vector<float>{3, 4}));
  }
  // Structural errors name the file's bytes whatever was taken before them.
  const Streamed cut = stream(R"({"a":[1,2],"b":[3,4)", 3, {"/a", "/b"});
  EXPECT_EQ(cut.error, "unexpected end of input at byte 19: the `[` opened at byte 15 is never closed");
}

TEST(JsonRead, NumberArraysFollowJsonGrammar) {
  struct Case {
    const char* text;
    std::vector<float> values;  // when it reads
    const char* error;          // else the start of the error text
  };
  const std::vector<Case> cases = {
      {"[]", {}, nullptr},
      {" [ ] ", {}, nullptr},
      {"[1.5,-2,0.1 ,\n3e2, 1E-2 ,-0.0,4e+1]", {1.5f, -2.0f, 0.1f, 300.0f, 0.01f, -0.0f, 40.0f}, nullptr},
      {"[1e-50]", {0.0f}, nullptr},
      // Ties round to even; the largest float, the smallest subnormal and
      // a value below half of it.
      {"[16777217,1.000000059604644775390625,3.4028235e38,1e-45,-7e-46]",
       {16777216.0f, 1.0f, 3.4028235e38f, 1e-45f, -0.0f},
       nullptr},
      {"[1,]", {}, "expected a number in `x` at byte 3"},
      {"[,1]", {}, "expected a number in `x` at byte 1"},
      {"[01]", {}, "expected ',' or ']' in `x` at byte 2"},
      {"[1.]", {}, "expected a number in `x` at byte 1"},
      {"[.5]", {}, "expected a number in `x` at byte 1"},
      {"[-]", {}, "expected a number in `x` at byte 1"},
      {"[+1]", {}, "expected a number in `x` at byte 1"},
      {"[1e]", {}, "expected a number in `x` at byte 1"},
      {"[inf]", {}, "expected a number in `x` at byte 1"},
      {"[NaN]", {}, "expected a number in `x` at byte 1"},
      {"[1 2]", {}, "expected ',' or ']' in `x` at byte 3"},
      {"[1,null]", {}, "null where a number is required in `x` at byte 3"},
      {"[\"1\"]", {}, "expected a number in `x` at byte 1"},
      {"[[1]]", {}, "expected a number in `x` at byte 1"},
      {"[3.5e38]", {}, "number 3.5e38 in `x` is beyond the 32-bit float range at byte 1"},
      {"[0,1e400]", {}, "number 1e400 in `x` is beyond the 32-bit float range at byte 3"},
      {"[-1e-400]", {-0.0f}, nullptr},
      {"[1", {}, "expected ',' or ']' in `x` at byte 2"},
      {"{}", {}, "`x` must be an array of numbers at byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<float> out = {9.0f};
    const std::string_view raw(c.text);
    auto r = jsonread::parse_f32_array(raw, 0, "x", out);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_EQ(out.size(), c.values.size());
      for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(f32_bits(out[i]), f32_bits(c.values[i])) << i;
    }
    // Taken from a streamed document, in chunks of every size up to the whole,
    // the array gives the same values or the same fault at the same byte.
    const std::string doc = std::string("{\"x\":") + c.text + "}";
    const auto in_doc = jsonread::parse_f32_array(raw, 5, "x", out);
    for (size_t chunk = 1; chunk <= doc.size(); ++chunk) {
      SCOPED_TRACE(chunk);
      const Streamed s = stream(doc, chunk, {"/x"});
      if (!s.error.empty() || s.taken.empty()) continue;  // not an array, or not closed
      const std::string open = fmt::format("/x @{}", doc.find('['));
      if (in_doc) {
        ASSERT_EQ(s.taken, std::vector<std::string>{open});
        ASSERT_EQ(s.values[0].size(), out.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(f32_bits(s.values[0][i]), f32_bits(out[i])) << i;
      } else {
        EXPECT_EQ(s.taken, std::vector<std::string>{open + ": " + in_doc.error()});
      }
    }
  }
}

// Long runs of numbers are read in pieces on the pool: the values keep the
// bits of std::from_chars, and a fault anywhere gets the text and byte the
// reading in order gives it, whatever the chunk the file streams through.
TEST(JsonRead, LongArraysReadInPiecesKeepBitsAndErrors) {
  set_pool_threads(3);
  InitRng rng(11);
  std::string text = "{\"x\":[";
  std::vector<float> want;
  char buf[32];
  for (size_t i = 0; i < 200000; ++i) {
    const float f = static_cast<float>((rng.next_unit_f64() - 0.5) * std::ldexp(1.0, static_cast<int>(i % 60) - 40));
    want.push_back(f);
    const auto r = std::to_chars(buf, buf + sizeof buf, f);
    if (i) text += i % 7 == 0 ? " ,\n" : ",";
    text.append(buf, r.ptr);
  }
  // Values the fast conversion hands to the exact reader: an underflow and a zero.
  text += ",-1e-400,0]}";
  want.push_back(-0.0f);
  want.push_back(0.0f);
  ASSERT_GT(text.size(), size_t{1} << 21);
  const std::vector<size_t> chunks = {size_t{1} << 20, (size_t{1} << 19) + 3};
  for (size_t chunk : chunks) {
    const Streamed s = stream(text, chunk, {"/x"});
    ASSERT_EQ(s.taken, std::vector<std::string>{"/x @5"});
    ASSERT_EQ(s.values[0].size(), want.size());
    size_t differ = 0;
    for (size_t i = 0; i < want.size(); ++i) differ += f32_bits(s.values[0][i]) != f32_bits(want[i]);
    EXPECT_EQ(differ, 0u);
  }

  struct Fault {
    const char* text;   // put after a comma in the middle of the array
    const char* error;  // {} is the byte offset of the fault plus at
    size_t at;
  };
  const std::vector<Fault> faults = {
      {"null,", "null where a number is required in `x` at byte {}", 0},
      {"01,", "expected ',' or ']' in `x` at byte {}", 1},
      {"1.,", "expected a number in `x` at byte {}", 0},
      {",", "expected a number in `x` at byte {}", 0},
      {"1e400,", "number 1e400 in `x` is beyond the 32-bit float range at byte {}", 0},
      {"1 2,", "expected ',' or ']' in `x` at byte {}", 2},
  };
  const size_t middle = text.find(',', text.size() / 3) + 1;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.text);
    const std::string bad = text.substr(0, middle) + f.text + text.substr(middle);
    const std::string error = fmt::format(fmt::runtime(f.error), middle + f.at);
    std::vector<float> out;
    auto e = jsonread::parse_f32_array(std::string_view(bad).substr(5), 5, "x", out);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), error);
    for (size_t chunk : chunks) EXPECT_EQ(stream(bad, chunk, {"/x"}).taken, std::vector<std::string>{"/x @5: " + error});
  }
  // A trailing comma before the closing bracket.
  const std::string trailing = text.substr(0, text.size() - 2) + ",]}";
  for (size_t chunk : chunks)
    EXPECT_EQ(stream(trailing, chunk, {"/x"}).taken,
              std::vector<std::string>{fmt::format("/x @5: expected a number in `x` at byte {}", trailing.size() - 2)});
  set_pool_threads(0);
}

// Long arrays are formatted in pieces side by side, with the bytes of the
// writer's own array: non-finite values as null, pieces cut anywhere.
TEST(JsonRead, LongArraysAreWrittenInPiecesWithTheSameBytes) {
  InitRng rng(5);
  std::vector<float> values(200003);
  for (float& v : values) v = static_cast<float>((rng.next_unit_f64() - 0.5) * 1e3);
  values[7] = std::numeric_limits<float>::quiet_NaN();
  values[100000] = -std::numeric_limits<float>::infinity();
  values[199999] = -0.0f;
  std::string want;
  {
    JsonWriter w(want);
    w.begin_object().key("x").f32_array(values).key("y").f32_array(std::span(values).first(3)).end_object();
    ASSERT_TRUE(w.finish().has_value());
  }
  for (size_t threads : {1, 3}) {
    set_pool_threads(threads);
    std::string got;
    JsonWriter w(got);
    w.begin_object().key("x");
    jsonread::write_f32_values(w, values);
    w.key("y");
    jsonread::write_f32_values(w, std::span(values).first(3));
    w.end_object();
    ASSERT_TRUE(w.finish().has_value());
    EXPECT_TRUE(got == want) << threads;
  }
  set_pool_threads(0);
}

}  // namespace
}  // namespace q
