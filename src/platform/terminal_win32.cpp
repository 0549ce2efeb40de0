// Windows side of the terminal layer: the console API for interactive checks,
// the visible window width, ANSI sequences and UTF-8 output, key events read
// from the console input buffer without waiting, and line input as UTF-8.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/terminal.h"
#include "platform/text_win32.h"

namespace q {

namespace {

bool is_console(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

bool stdout_is_terminal() { return is_console(STD_OUTPUT_HANDLE); }
bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }

std::optional<int> terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return columns;
}

void prepare_console() {
  // The program writes "\n" line ends and UTF-8 bytes as they are; the C
  // runtime's text mode would turn every "\n" into "\r\n" in files and pipes.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

KeyReader::KeyReader() { usable_ = stdin_is_terminal(); }

KeyReader::~KeyReader() = default;

std::vector<KeyEvent> KeyReader::read_pending() {
  if (!usable_) return {};
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::vector<ConsoleKeyRecord> keys;
  // Only what is waiting now: the count first, then exactly that many records,
  // so that the read never blocks. A flood of input is left queued.
  for (int rounds = 0; rounds < 64; ++rounds) {
    DWORD waiting = 0;
    if (!GetNumberOfConsoleInputEvents(in, &waiting) || waiting == 0) break;
    INPUT_RECORD records[128];
    DWORD got = 0;
    if (!ReadConsoleInputW(in, records, waiting < 128 ? waiting : 128, &got) || got == 0) break;
    for (DWORD i = 0; i < got; ++i) {
      if (records[i].EventType != KEY_EVENT) continue;
      const KEY_EVENT_RECORD& k = records[i].Event.KeyEvent;
      keys.push_back(ConsoleKeyRecord{k.bKeyDown != FALSE, k.wVirtualKeyCode, static_cast<char16_t>(k.uChar.UnicodeChar),
                                      k.wRepeatCount});
    }
  }
  return decode_console_keys(keys);
}

std::optional<std::string> read_stdin_line() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) {
    // Redirected input: the bytes as they are, like on other systems.
    std::string line;
    int c;
    while ((c = std::getc(stdin)) != EOF) {
      line.push_back(static_cast<char>(c));
      if (c == '\n') return line;
    }
    if (std::ferror(stdin) || line.empty()) return std::nullopt;
    return line;
  }
  // The console's own line editing; the line arrives as UTF-16 and ends with
  // "\r\n", which becomes "\n". Ctrl-Z at the start of a line is end of input.
  std::wstring wide;
  for (;;) {
    wchar_t buf[256];
    DWORD got = 0;
    if (!ReadConsoleW(in, buf, 256, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    wide.append(buf, got);
    if (wide.back() == L'\n') break;
  }
  if (wide.empty() || wide == L"\x1a\r\n" || wide.front() == L'\x1a') return std::nullopt;
  if (wide.size() >= 2 && wide[wide.size() - 2] == L'\r' && wide.back() == L'\n') {
    wide.erase(wide.size() - 2, 1);
  }
  return win32::utf8(wide);
}

}  // namespace q
