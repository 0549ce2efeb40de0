// The console layer against a real console: input records written into the
// console's input buffer arrive as key events and lines, and the width is the
// visible window's. Runs wherever a working console can be made: wine needs a
// window system behind its console (make test-windows gives these tests a
// virtual display); without one its buffers refuse both, and the tests skip.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/line_editor.h"
#include "platform/terminal.h"

namespace q {
namespace {

// Standard input and output pointed at this process's console for one test.
class ConsoleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A console of this process's own, whatever it was started from.
    FreeConsole();
    if (!AllocConsole()) GTEST_SKIP() << "no console can be made here";
    in_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    out_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    if (in_ == INVALID_HANDLE_VALUE || out_ == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console buffers";
    // A console without a window system behind it (wine without a display)
    // has handles whose buffers do not work.
    CONSOLE_SCREEN_BUFFER_INFO info{};
    INPUT_RECORD probe{};
    probe.EventType = FOCUS_EVENT;
    DWORD written = 0;
    if (!GetConsoleScreenBufferInfo(out_, &info) || !WriteConsoleInputW(in_, &probe, 1, &written))
      GTEST_SKIP() << "the console's buffers are not usable here (no window system; make test-windows "
                      "runs these tests on a virtual display)";
    saved_in_ = GetStdHandle(STD_INPUT_HANDLE);
    saved_out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, in_);
    SetStdHandle(STD_OUTPUT_HANDLE, out_);
    FlushConsoleInputBuffer(in_);
  }
  void TearDown() override {
    if (saved_in_) SetStdHandle(STD_INPUT_HANDLE, saved_in_);
    if (saved_out_) SetStdHandle(STD_OUTPUT_HANDLE, saved_out_);
    if (in_ != INVALID_HANDLE_VALUE) CloseHandle(in_);
    if (out_ != INVALID_HANDLE_VALUE) CloseHandle(out_);
  }

  void type_key(WORD vk, wchar_t ch, bool down = true) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = vk;
    r.Event.KeyEvent.uChar.UnicodeChar = ch;
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleInputW(in_, &r, 1, &written));
    ASSERT_EQ(written, 1u);
  }

  HANDLE in_ = INVALID_HANDLE_VALUE, out_ = INVALID_HANDLE_VALUE;
  HANDLE saved_in_ = nullptr, saved_out_ = nullptr;
};

TEST_F(ConsoleFixture, PendingKeysAreReadWithoutWaiting) {
  EXPECT_TRUE(stdin_is_terminal());
  KeyReader reader;
  ASSERT_TRUE(reader.usable());
  EXPECT_TRUE(reader.read_pending().empty());  // nothing waiting: returns at once
  type_key('S', L's');
  type_key('S', L's', false);
  type_key('Q', 0x11);  // Ctrl-Q
  // A mouse or focus record in between is not a key.
  INPUT_RECORD focus{};
  focus.EventType = FOCUS_EVENT;
  DWORD written = 0;
  WriteConsoleInputW(in_, &focus, 1, &written);
  const auto keys = reader.read_pending();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[0].pressed);
  EXPECT_EQ(keys[0].ch, U's');
  EXPECT_EQ(keys[0].key, 'S');
  EXPECT_FALSE(keys[1].pressed);
  EXPECT_EQ(keys[2].key, 'Q');
  EXPECT_TRUE(reader.read_pending().empty());
}

TEST_F(ConsoleFixture, LineInputArrivesAsUtf8) {
  for (wchar_t c : std::wstring(L"训练 ok")) type_key(0, c);
  type_key(VK_RETURN, L'\r');
  const auto line = read_stdin_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "训练 ok\n");
}

TEST_F(ConsoleFixture, LineEditorReturnsTheLineAsUtf8AndEndsOnCtrlZ) {
  LineEditor editor;
  ASSERT_TRUE(editor.usable());
  for (wchar_t c : std::wstring(L"春风 ab")) type_key(0, c);
  type_key(VK_RETURN, L'\r');
  EXPECT_EQ(editor.read("你 › "), std::optional<std::string>("春风 ab"));
  type_key('Z', 0x1a);
  type_key(VK_RETURN, L'\r');
  EXPECT_EQ(editor.read("你 › "), std::nullopt);
}

TEST_F(ConsoleFixture, WidthIsTheVisibleWindow) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(out_, &info));
  const int visible = info.srWindow.Right - info.srWindow.Left + 1;
  ASSERT_TRUE(terminal_columns().has_value());
  EXPECT_EQ(*terminal_columns(), visible);
  EXPECT_TRUE(stdout_is_terminal());
}

}  // namespace
}  // namespace q
