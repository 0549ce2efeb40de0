/*
 * GoogleTest checks for the character classes. They cover the full White_Space set on bytes and on
 * code points, characters close to it that must stay, counting that stops at its limit, and
 * letters and digits across scripts.
 */
#include "core/char_class.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace q {
namespace {

TEST(CharClass, StripAndTrimUseTheWhiteSpaceSet) {
  const std::string all_ws =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
      "\xE2\x81\x9F\xE3\x80\x80";
  // Every White_Space character is removed, including U+3000 between letters, and the letters keep
  // their order.
  EXPECT_EQ(strip_whitespace("a" + all_ws + "b c\xE3\x80\x80" "d"), "abcd");
  // Near neighbours of White_Space characters stay: U+200B, U+180E, U+FEFF, U+3001.
  const std::string kept = "\xE2\x80\x8B\xE1\xA0\x8E\xEF\xBB\xBF\xE3\x80\x81";
  EXPECT_EQ(strip_whitespace(kept), kept);
  // Trimming removes the whole set from both ends but keeps the inner space.
  EXPECT_EQ(trim_white_space(all_ws + "x y" + all_ws), "x y");
  // Text made only of White_Space trims to empty.
  EXPECT_EQ(trim_white_space(all_ws), "");
  // A three-byte letter at the end must not be mistaken for trailing White_Space.
  EXPECT_EQ(trim_white_space("\xE4\xBD\xA0"), "\xE4\xBD\xA0");
  for (char32_t c : {U'\t', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028', U'\u2029',
                     U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'a', U'\u200B', U'\u180E', U'\uFEFF', U'\u0008', U'\u000E'})
    EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
}

TEST(CharClass, CountingStopsAtEnoughAndSkipsWhiteSpace) {
  // Two-, three- and four-byte characters count once each.
  EXPECT_EQ(count_non_white_space(" a\xC3\xA9 \xE4\xBD\xA0\xF0\x9F\x98\x80\xE3\x80\x80", 10), 4u);
  // Six letters are available, but counting stops at the limit of 4.
  EXPECT_EQ(count_non_white_space("abcdef", 4), 4u);
  // The three White_Space bytes of U+00A0 and U+2000 count as no characters.
  EXPECT_EQ(count_non_white_space("\xC2\xA0\xE2\x80\x80", 4), 0u);
}

TEST(CharClass, AlphanumericCoversLettersAndDigitsOfEveryScript) {
  // Besides Latin and CJK letters, these include other-script digits, number forms and modifier
  // letters, all of which count as alphanumeric.
  for (char32_t c : {U'a', U'Z', U'0', U'9', U'\u00E9', U'\u4E2D', U'\u0663', U'\u216B', U'\u00BD', U'\u02B0'})
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<uint32_t>(c);
  // Punctuation, spaces, a combining mark and an emoji are all rejected.
  for (char32_t c : {U'-', U'_', U'+', U' ', U'\u3002', U'\u00A0', U'\u0301', U'\U0001F600'})
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace q
