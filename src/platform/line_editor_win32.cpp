#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/line_editor.h"
#include "platform/text_win32.h"

namespace q {

// The console's own line editing (cursor keys, Home/End, deletion, and its
// history on Up/Down and F7) works on a console in line-input mode; the line
// arrives through ReadConsoleW as UTF-16 and is returned as UTF-8.
struct LineEditor::State {
  HANDLE in = INVALID_HANDLE_VALUE;
  HANDLE out = INVALID_HANDLE_VALUE;
};

namespace {

// The prompt through the console's wide-character write, so that it shows the
// same whatever the console's code page.
void write_prompt(HANDLE out, std::string_view prompt) {
  std::fflush(stdout);
  if (prompt.empty()) return;
  const std::wstring text = win32::wide(prompt);
  DWORD written = 0;
  WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

LineEditor::LineEditor() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode) || !GetConsoleMode(out, &mode)) return;
  state_ = std::make_unique<State>();
  state_->in = in;
  state_->out = out;
}

LineEditor::~LineEditor() = default;

std::optional<std::string> LineEditor::read(std::string_view prompt) {
  if (!state_) return std::nullopt;
  write_prompt(state_->out, prompt);
  DWORD mode = 0;
  GetConsoleMode(state_->in, &mode);
  SetConsoleMode(state_->in, mode | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  std::wstring line;
  wchar_t buf[512];
  bool ended = false;
  while (true) {
    DWORD got = 0;
    if (!ReadConsoleW(state_->in, buf, 512, &got, nullptr) || got == 0) break;
    line.append(buf, got);
    if (!line.empty() && line.back() == L'\n') {
      ended = true;
      break;
    }
  }
  SetConsoleMode(state_->in, mode);
  // Ctrl-Z at the start of a line is the console's end of input.
  if (!ended && line.empty()) return std::nullopt;
  if (!line.empty() && line.front() == L'\x1a') return std::nullopt;
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  return win32::utf8(line);
}

// The console keeps its own history of the lines read in line-input mode.
void LineEditor::remember(std::string_view) {}

}  // namespace q
