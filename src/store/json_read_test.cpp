#include "store/json_read.h"

#include <gtest/gtest.h>

#include <charconv>

#include <fmt/format.h>

#include "core/rng.h"
#include "engine/pool.h"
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

// The structure check reports the arrays that hold no string, array or
// object, with the member names that lead to them.
TEST(JsonRead, StructureCheckFindsFlatArraysAndTheirPaths) {
  const std::string text =
      R"({"a":[1,2], "b" : {"c":[ 3 ,4 ],"s":"[x]"},"d":[[5],[],["6"]],"e":[{"f":[]}],"g":"h",  "k":[]})";
  std::vector<std::string> found;
  auto r = jsonread::check_structure(text, 8, [&](const jsonread::FlatArray& a) {
    std::string path;
    for (std::string_view n : a.path) path += "/" + std::string(n);
    found.push_back(fmt::format("{} {} {}", path, a.open, a.close));
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  auto at = [&](const char* part, size_t skip) { return text.find(part) + skip; };
  const std::vector<std::string> want = {
      fmt::format("/a {} {}", at("[1,2]", 0), at("[1,2]", 4)),
      fmt::format("/b/c {} {}", at("[ 3", 0), at("4 ]", 2)),
      fmt::format("/d/ {} {}", at("[5]", 0), at("[5]", 2)),
      fmt::format("/d/ {} {}", at("[],[", 0), at("[],[", 1)),
      fmt::format("/e//f {} {}", at("[]}", 0), at("[]}", 1)),
      fmt::format("/k {} {}", text.size() - 3, text.size() - 2),
  };
  EXPECT_EQ(found, want);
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
    auto r = jsonread::parse_f32_array(raw, raw.data(), "x", out);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_EQ(out.size(), c.values.size());
      for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(f32_bits(out[i]), f32_bits(c.values[i])) << i;
    }
  }
}

// Arrays of a megabyte or more are read in pieces on the pool: the values keep
// the bits of std::from_chars, and a fault anywhere gets the text and byte the
// reading in order gives it.
TEST(JsonRead, LargeNumberArraysReadInPiecesKeepBitsAndErrors) {
  set_pool_threads(3);
  InitRng rng(11);
  std::string text = "[";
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
  text += ",-1e-400,0]";
  want.push_back(-0.0f);
  want.push_back(0.0f);
  ASSERT_GT(text.size(), size_t{1} << 20);
  std::vector<float> out;
  auto r = jsonread::parse_f32_array(text, text.data(), "x", out);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(out.size(), want.size());
  size_t differ = 0;
  for (size_t i = 0; i < out.size(); ++i) differ += f32_bits(out[i]) != f32_bits(want[i]);
  EXPECT_EQ(differ, 0u);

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
    auto e = jsonread::parse_f32_array(bad, bad.data(), "x", out);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), fmt::format(fmt::runtime(f.error), middle + f.at));
  }
  // A trailing comma before the closing bracket.
  const std::string trailing = text.substr(0, text.size() - 1) + ",]";
  auto e = jsonread::parse_f32_array(trailing, trailing.data(), "x", out);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), fmt::format("expected a number in `x` at byte {}", trailing.size() - 1));
  set_pool_threads(0);
}

}  // namespace
}  // namespace q
