#include "core/json_number.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace q {
namespace {

TEST(JsonNumber, GrammarIsJsonsOwn) {
  for (const char* ok : {"0", "-0", "1.5", "-12.25e-3", "1E+5", "0.0e0", "10"})
    EXPECT_TRUE(is_json_number(ok)) << ok;
  for (const char* bad : {"", "-", "01", "-01", "1.", ".5", "+1", "1e", "1e+", "0x10", "1 ", " 1", "Infinity", "NaN",
                          "1.5.2"})
    EXPECT_FALSE(is_json_number(bad)) << bad;
  const std::string_view text = "-2.5e3,7";
  EXPECT_EQ(json_number_end(text.data(), text.data() + text.size()), text.data() + 6);
  EXPECT_EQ(trim_json_token("1.5 \t\r\n"), "1.5");
  EXPECT_EQ(trim_json_token(" x"), " x");
}

TEST(JsonNumber, FloatsReadFromTheirOwnTextNotThroughDouble) {
  // 1.00000005960464477539 is exactly halfway between 1 and the next float;
  // the digits after it decide. Read through double first, this text rounds
  // to the halfway double and then to 1.0 (ties to even); read directly it is
  // above halfway and gives the next float up.
  const auto f = json_number_to_f32("1.000000059604644775390625001");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(json_number_to_f32("1.401298464324817e-45"), std::numeric_limits<float>::denorm_min());
  EXPECT_FALSE(json_number_to_f32("0x10").has_value());
}

TEST(JsonNumber, BeyondTheFloatRangeFailsAndBelowItIsASignedZero) {
  struct Case {
    const char* text;
    std::optional<float> want;
  };
  const Case cases[] = {
      {"1e39", std::nullopt},
      {"-3.5e38", std::nullopt},
      {"1e400", std::nullopt},  // beyond double as well
      {"-1e400", std::nullopt},
      {"0.0001e99999999999999999999", std::nullopt},
      {"3.4028234e38", 3.4028234e38f},
      {"-1e-60", -0.0f},
      {"1e-60", 0.0f},
      {"-1e-400", -0.0f},  // below double as well
      {"12345e-99999999999999999999", 0.0f},
      {"0e99999999999999999999", 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = json_number_to_f32(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::bit_cast<uint32_t>(*got), std::bit_cast<uint32_t>(*c.want));
    }
  }
}

}  // namespace
}  // namespace q
