/*
 * Table-driven checks of the two key decoders, plus two clock checks. Each case feeds raw terminal
 * bytes or console records to decode_terminal_keys or decode_console_keys, flattens the resulting
 * events into tuples and compares them with the expected list. The case name goes into each
 * failure message, so one broken row is easy to find. The clock tests pin the fixed-width
 * timestamp text and the order of monotonic readings.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "platform/clock.h"
#include "platform/terminal.h"

namespace q {
namespace {

struct KeyCase {
  const char* name;
  std::string bytes;
  // Expected events in order; an empty list means every byte was swallowed, as escape sequences
  // are.
  std::vector<std::pair<char32_t, uint32_t>> want;  // (character, key code)
};

TEST(DecodeTerminalKeys, CharactersControlsAndEscapes) {
  // In "\x1b[1;5Cs" the CSI skip passes "1;5" as parameter bytes and stops after the final C, so
  // only s remains. In "\xe8\xae" the lead byte promises three bytes but only two are left, so it
  // becomes U+FFFD on its own, and the stray continuation byte becomes a second one.
  const std::vector<KeyCase> cases = {
      {"letters carry their key", "sQ", {{U's', 'S'}, {U'Q', 'Q'}}},
      {"ctrl-s and ctrl-q give letter keys", "\x13\x11", {{0x13, 'S'}, {0x11, 'Q'}}},
      {"utf-8 character has no key", "训x", {{U'训', 0}, {U'x', 'X'}}},
      {"arrow keys are dropped", "\x1b[A\x1b[1;5Cs", {{U's', 'S'}}},
      {"F2 and F4 (ESC O Q / ESC O S) are dropped", "\x1bOQ\x1bOS", {}},
      {"alt chord counts as the key", "\x1bq", {{U'q', 'Q'}}},
      {"lone escape at the end", "s\x1b", {{U's', 'S'}}},
      {"truncated utf-8", "\xe8\xae", {{0xFFFD, 0}, {0xFFFD, 0}}},
      {"delete byte is a plain character", "\x7f", {{0x7F, 0}}},
  };
  for (const auto& c : cases) {
    const auto got = decode_terminal_keys(c.bytes);
    std::vector<std::pair<char32_t, uint32_t>> flat;
    for (const auto& e : got) {
      // decode_terminal_keys never sets pressed, so this checks that every event keeps its default
      // of true.
      EXPECT_TRUE(e.pressed) << c.name;
      flat.emplace_back(e.ch, e.key);
    }
    EXPECT_EQ(flat, c.want) << c.name;
  }
}

struct ConsoleCase {
  const char* name;
  std::vector<ConsoleKeyRecord> records;
  std::vector<std::tuple<bool, char32_t, uint32_t>> want;  // (pressed, character, key code)
};

TEST(DecodeConsoleKeys, RecordsOfTheWindowsConsole) {
  // Each record gives press state, virtual key, character and repeat count. The surrogate row
  // traces 0x10000 + ((0xD83D - 0xD800) << 10) + (0xDE00 - 0xDC00) = 0x1F600. A virtual key
  // outside A-Z, such as 0x10 in the shift row, gives key 0 when the character is not a letter
  // either.
  const std::vector<ConsoleCase> cases = {
      {"press and release of s", {{true, 'S', u's', 1}, {false, 'S', u's', 1}}, {{true, U's', 'S'}, {false, U's', 'S'}}},
      {"ctrl-s keeps the S key", {{true, 'S', 0x13, 1}}, {{true, 0x13, 'S'}}},
      {"shift alone has no character and no key", {{true, 0x10, 0, 1}}, {{true, 0, 0}}},
      {"input method character", {{true, 0xE5, u'训', 1}}, {{true, U'训', 0}}},
      {"held key repeats", {{true, 'Q', u'q', 3}}, {{true, U'q', 'Q'}, {true, U'q', 'Q'}, {true, U'q', 'Q'}}},
      {"surrogate pair is one character", {{true, 0, 0xD83D, 1}, {true, 0, 0xDE00, 1}}, {{true, U'\U0001F600', 0}}},
      {"lone high surrogate before a key", {{true, 0, 0xD83D, 1}, {true, 'S', u's', 1}},
       {{true, 0xFFFD, 0}, {true, U's', 'S'}}},
      {"lone low surrogate", {{true, 0, 0xDE00, 1}}, {{true, 0xFFFD, 0}}},
      {"high surrogate at the end", {{true, 0, 0xD83D, 1}}, {{true, 0xFFFD, 0}}},
  };
  for (const auto& c : cases) {
    std::vector<std::tuple<bool, char32_t, uint32_t>> flat;
    for (const auto& e : decode_console_keys(c.records)) flat.emplace_back(e.pressed, e.ch, e.key);
    EXPECT_EQ(flat, c.want) << c.name;
  }
  // A held key reports a bounded number of presses, however long the count.
  EXPECT_EQ(decode_console_keys({{true, 'S', u's', 60000}}).size(), 16u);
}

TEST(Clock, TimestampIsZeroPadded) {
  // Fields go year, month, day, hour, minute, second, and single digits gain a leading zero, so
  // both texts have 15 characters; the length check on the live stamp relies on that.
  EXPECT_EQ(timestamp_text({2026, 3, 7, 4, 5, 9}), "20260307-040509");
  EXPECT_EQ(timestamp_text({1999, 12, 31, 23, 59, 59}), "19991231-235959");
  const std::string now = local_timestamp();
  ASSERT_EQ(now.size(), 15u);
  EXPECT_EQ(now[8], '-');
}

TEST(Clock, MonotonicDoesNotGoBack) {
  const MonoTime a = monotonic_now();
  const MonoTime b = monotonic_now();
  // Two back-to-back readings may be equal, so only "not earlier" is asserted.
  EXPECT_LE(a, b);
  EXPECT_GE(seconds_since(a), 0.0);
}

}  // namespace
}  // namespace q
