/*
 * Checks the text helpers against fixed tables of inputs and expected outputs: number parsing at
 * the edges of the integer and float ranges, the three float spellings, UTF-8 decoding and
 * piecewise checking, edit distance with name suggestion, and terminal escaping. Each table runs
 * in a loop that streams the input into the assertion message, so a failing row names itself.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace q {

TEST(ParseU64, AcceptsDigitsWithOptionalPlus) {
  struct Case { const char* text; std::optional<uint64_t> want; };
  // UINT64_MAX's exact decimal is accepted and one more is rejected as overflow; only digits may
  // follow the optional '+', so a minus sign, a trailing space and exponent form all fail.
  const Case cases[] = {
      {"0", 0}, {"+5", 5}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-5", std::nullopt}, {"-", std::nullopt}, {"5 ", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.want) << c.text;
}

TEST(ParseF32, ReadsDecimalsAndRejectsJunk) {
  EXPECT_EQ(parse_f32("0.8"), 0.8f);
  EXPECT_EQ(parse_f32("1e-4"), 1e-4f);
  EXPECT_EQ(parse_f32("+2"), 2.0f);
  EXPECT_EQ(parse_f32("-0.5"), -0.5f);
  EXPECT_FALSE(parse_f32("x"));
  EXPECT_FALSE(parse_f32(""));
  // A valid prefix is not enough: the whole text must be consumed.
  EXPECT_FALSE(parse_f32("1.5x"));
  // Beyond the float range, and beyond even double's: infinity or a zero,
  // each with the number's sign.
  const float inf = std::numeric_limits<float>::infinity();
  // Exponents too large even for an int, such as 99999999999999, still give a signed infinity or
  // zero rather than a failure.
  for (const auto& [text, want] : std::vector<std::pair<const char*, float>>{
           {"1e39", inf}, {"1e400", inf}, {"-1e400", -inf}, {"123456e99999999999999", inf},
           {"1e-50", 0.0f}, {"1e-400", 0.0f}, {"-1e-400", -0.0f}, {".5e-400", 0.0f}, {"0.0001e-99999", 0.0f}}) {
    const auto got = parse_f32(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
    // EXPECT_EQ alone cannot tell -0.0 from 0.0 because they compare equal, so the sign bit is
    // checked separately; "-1e-400" must give a negative zero.
    EXPECT_EQ(std::signbit(*got), std::signbit(want)) << text;
  }
}

TEST(Text, GroupsThousandsAndRoundTripsUtf8) {
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
  const std::string s = "a→中😀";
  // The four characters take 1, 3, 3 and 4 bytes, so 11 bytes decode to 4 code points and encode
  // back unchanged.
  EXPECT_EQ(utf8_decode(s).size(), 4u);
  EXPECT_EQ(utf8_encode(utf8_decode(s)), s);
  // A lone 0xFF starts no UTF-8 sequence, so it decodes to the replacement character.
  EXPECT_EQ(utf8_decode("\xff")[0], U'\uFFFD');
}

TEST(FloatText, ThreeSpellingsOfTheShortestDigits) {
  struct Case { float v; const char* json; const char* display; const char* debug; };
  // The rows sit on the thresholds: 1e-5 is plain in json (which switches below 1e-6) but exponent
  // in debug (below 1e-4); 1e-4 is plain in both; 1e13 turns exponent in json while debug keeps
  // plain digits until 1e16; display never writes an exponent.
  const Case cases[] = {
      {1.0f, "1.0", "1", "1.0"},
      {0.1f, "0.1", "0.1", "0.1"},
      {2.3456f, "2.3456", "2.3456", "2.3456"},
      {0.06f, "0.06", "0.06", "0.06"},
      {1e-5f, "0.00001", "0.00001", "1e-5"},
      {1e-7f, "1e-7", "0.0000001", "1e-7"},
      {2.5e-5f, "0.000025", "0.000025", "2.5e-5"},
      {1e-4f, "0.0001", "0.0001", "0.0001"},
      {123456.f, "123456.0", "123456", "123456.0"},
      {1e13f, "1e13", "10000000000000", "10000000000000.0"},
      {1.5e20f, "1.5e20", "150000000000000000000", "1.5e20"},
      {-0.5f, "-0.5", "-0.5", "-0.5"},
      {0.0f, "0.0", "0", "0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32_json(c.v), c.json) << c.json;
    EXPECT_EQ(f32_display(c.v), c.display) << c.json;
    EXPECT_EQ(f32_debug(c.v), c.debug) << c.json;
  }
  EXPECT_EQ(f32_option_debug(std::nullopt), "None");
  EXPECT_EQ(f32_option_debug(2.5f), "Some(2.5)");
}

// Text checked a piece at a time, cut anywhere (also inside a character),
// gets the verdict of the whole.
TEST(Text, Utf8CheckedInPiecesAsAWhole) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plain ascii text of some length, past eight bytes", true},
      {"唐诗 and \xF0\x9F\x98\x80 mixed with ascii", true},
      {"", true},
      {"cut at the end \xE5\x94", false},
      {"\xFF in the middle", false},
      {"overlong \xC0\xAF", false},
      {"surrogate \xED\xA0\x80", false},
      {"a\xC3(b", false},
      {"beyond U+10FFFF \xF4\x90\x80\x80", false},
  };
  for (const auto& [text, valid] : cases) {
    // Every pair of cut points a <= b splits the text into three pieces, some empty, so every
    // position inside a multi-byte character is tried as a cut.
    for (size_t a = 0; a <= text.size(); ++a) {
      for (size_t b = a; b <= text.size(); ++b) {
        Utf8Check check;
        check.add(std::string_view(text).substr(0, a));
        check.add(std::string_view(text).substr(a, b - a));
        check.add(std::string_view(text).substr(b));
        EXPECT_EQ(check.valid(), valid) << text << " cut at " << a << " and " << b;
      }
    }
  }
}

TEST(Text, EditDistanceAndClosestName) {
  struct Case {
    const char* a;
    const char* b;
    size_t d;
  };
  // Distance counts code points: the two Chinese words differ in one three-byte character yet
  // score 1; a case change is an edit; a neighbour swap costs 1.
  for (const Case c : {Case{"", "", 0}, Case{"trian", "train", 1}, Case{"stpes", "steps", 1}, Case{"popp", "pop", 1},
                       Case{"Train", "train", 1}, Case{"kitten", "sitting", 3}, Case{"模形", "模型", 1}, Case{"", "abc", 3}})
    EXPECT_EQ(edit_distance(c.a, c.b), c.d) << c.a << " " << c.b;
  const std::vector<std::string_view> names = {"train", "chat", "sample", "models", "ui"};
  EXPECT_EQ(closest_name("trian", names), "train");
  EXPECT_EQ(closest_name("smaple", names), "sample");
  EXPECT_EQ(closest_name("chta", names), "chat");
  // Too far, or too short to tell a slip from another word.
  EXPECT_EQ(closest_name("foo", names), std::nullopt);
  // "u" has one character, so it would need fewer than 1 edit; its distance 1 to "ui" does not
  // qualify.
  EXPECT_EQ(closest_name("u", names), std::nullopt);
  // As a word of 3 characters "trn" allows 1 edit, but reaching "train" takes 2 insertions.
  EXPECT_EQ(closest_name("trn", names), std::nullopt);
  // An exact name is not offered as a suggestion.
  EXPECT_EQ(closest_name("train", names), std::nullopt);
}

}  // namespace q

// Declared outside namespace q, so the call below names q::terminal_text.
TEST(TerminalText, ShowsControlsBidiAndBadBytesAsEscapes) {
  struct Case {
    std::string in;
    bool keep_breaks;
    std::string out;
  };
  const Case cases[] = {
      {"plain 训练 text\\path", false, "plain 训练 text\\path"},
      {"Evil\x1b[2J\x1b]0;pwned\x07", false, "Evil\\x1B[2J\\x1B]0;pwned\\x07"},
      {"a\x7f" "b\r", false, "a\\x7Fb\\x0D"},
      {"\xc2\x9b" "31m\xc2\x85", false, "\\u{9B}31m\\u{85}"},
      {"x\xe2\x80\xaey\xe2\x81\xa6z\xe2\x80\x8f", false, "x\\u{202E}y\\u{2066}z\xe2\x80\x8f"},
      {"\x9b\xff" "a\xe8\xae", false, "\\x9B\\xFFa\\xE8\\xAE"},
      {"line\none\ttab", false, "line\\x0Aone\\x09tab"},
      {"line\none\ttab\r", true, "line\none\ttab\\x0D"},
      {std::string("nul\0end", 7), true, "nul\\x00end"},
  };
  for (const Case& c : cases) EXPECT_EQ(q::terminal_text(c.in, c.keep_breaks), c.out) << c.in;
}
