#include "store/json_read.h"

#include <gtest/gtest.h>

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = jsonread::check_structure(c.text, 4);
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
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

}  // namespace
}  // namespace q
