/*
 * Tests the hot key decision over event lists, the unusable case when standard input is not a
 * terminal, and that read_line keeps terminators through to end of input.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "platform/test_child.h"
#include "ui/input.h"

namespace q {
namespace {

// A pressed event with the given character; the key code defaults to 0.
KeyEvent press(char32_t ch, uint32_t key = 0) { return KeyEvent{true, ch, key}; }

TEST(Hotkeys, LastSaveOrQuitWins) {
  struct Case {
    const char* name;
    std::vector<KeyEvent> events;
    HotKey want;
  };
  const std::vector<Case> cases = {
      {"nothing pending", {}, HotKey::None},
      {"lower s", {press(U's', 'S')}, HotKey::Save},
      {"upper S", {press(U'S', 'S')}, HotKey::Save},
      {"control character with the S key", {press(0x13, 'S')}, HotKey::Save},
      {"no character with the Q key", {press(0, 'Q')}, HotKey::Quit},
      {"C1 control with the S key", {press(0x85, 'S')}, HotKey::Save},
      {"surrogate with the Q key", {press(0xD83D, 'Q')}, HotKey::Quit},
      {"S then Q gives Quit", {press(U'S', 'S'), press(U'q', 'Q')}, HotKey::Quit},
      {"Q then s gives Save", {press(U'Q', 'Q'), press(U's', 'S')}, HotKey::Save},
      {"other keys are ignored", {press(U's', 'S'), press(U'x', 'X'), press(0x18, 'X')}, HotKey::Save},
      {"the character decides over the key code", {press(U'x', 'S')}, HotKey::None},
      {"releases are ignored", {KeyEvent{false, U'q', 'Q'}}, HotKey::None},
      {"full-width s is not s", {press(U'ｓ')}, HotKey::None},
  };
  // Each case is decided on its own, and its name is printed on failure.
  for (const Case& c : cases) EXPECT_EQ(hotkey_from_events(c.events), c.want) << c.name;
}

TEST(Hotkeys, RedirectedInputAlwaysGivesNone) {
  EXPECT_TRUE(check_with_stdin_from_null([] {
    HotkeyInput keys = hotkey_input();
    // Both must hold: the keys are unusable, and polling still answers None.
    return !keys.usable() && poll_hotkey(keys) == HotKey::None;
  }));
}

TEST(ReadLine, KeepsTerminatorsAndEndsWithEmptyText) {
  // The array must be writable, because mkstemp replaces the XXXXXX with a unique suffix.
  char path[] = "/tmp/quorridge-readline-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string content = "ab\r\n\n训练 x\nlast";
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  // Rebinds stdin to the file, so the reads below come from the written content.
  ASSERT_NE(std::freopen(path, "r", stdin), nullptr);
  EXPECT_EQ(read_line(), "ab\r\n");
  EXPECT_EQ(read_line(), "\n");
  EXPECT_EQ(read_line(), "训练 x\n");
  // A last line without a newline comes back as it is; after that, end of input gives the empty
  // text and then none.
  EXPECT_EQ(read_line(), "last");
  EXPECT_EQ(read_line(), "");
  EXPECT_EQ(read_line_or_eof(), std::nullopt);
  unlink(path);
}

}  // namespace
}  // namespace q
