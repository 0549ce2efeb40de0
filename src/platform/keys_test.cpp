#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/terminal.h"

namespace q {
namespace {

struct KeyCase {
  const char* name;
  std::string bytes;
  std::vector<std::pair<char32_t, uint32_t>> want;  // (character, key code)
};

TEST(DecodeTerminalKeys, CharactersControlsAndEscapes) {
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
      EXPECT_TRUE(e.pressed) << c.name;
      flat.emplace_back(e.ch, e.key);
    }
    EXPECT_EQ(flat, c.want) << c.name;
  }
}

TEST(Clock, TimestampIsZeroPadded) {
  EXPECT_EQ(timestamp_text({2026, 3, 7, 4, 5, 9}), "20260307-040509");
  EXPECT_EQ(timestamp_text({1999, 12, 31, 23, 59, 59}), "19991231-235959");
  const std::string now = local_timestamp();
  ASSERT_EQ(now.size(), 15u);
  EXPECT_EQ(now[8], '-');
}

TEST(Clock, MonotonicDoesNotGoBack) {
  const MonoTime a = monotonic_now();
  const MonoTime b = monotonic_now();
  EXPECT_LE(a, b);
  EXPECT_GE(seconds_since(a), 0.0);
}

}  // namespace
}  // namespace q
