/*
 * Keyboard handling for runs and chat. HotkeyInput owns a KeyReader; poll_hotkey drains its
 * pending events and hotkey_from_events decides among them. The read_line functions wrap
 * read_stdin_line, and PromptInput prefers its LineEditor, falling back to a printed prompt and a
 * plain line.
 */
#include "ui/input.h"

#include <cstdio>

#include "ui/screen.h"

namespace q {

HotkeyInput::HotkeyInput() : reader_(std::make_unique<KeyReader>()) {}

std::vector<KeyEvent> HotkeyInput::read_pending() {
  // With no reader, or one that is not usable, there are no events.
  if (!usable()) return {};
  return reader_->read_pending();
}

HotkeyInput hotkey_input() { return HotkeyInput(); }

HotKey poll_hotkey(HotkeyInput& input) {
  if (!input.usable()) return HotKey::None;
  const std::vector<KeyEvent> events = input.read_pending();
  return hotkey_from_events(events);
}

HotKey hotkey_from_events(std::span<const KeyEvent> events) {
  HotKey result = HotKey::None;
  for (const KeyEvent& e : events) {
    if (!e.pressed) continue;
    char32_t c = e.ch;
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    // When the character is not printable, only the S and Q key codes are still honoured; other
    // keys are skipped.
    if (surrogate || control) {
      if (e.key == 'S')
        c = U's';
      else if (e.key == 'Q')
        c = U'q';
      else
        continue;
    }
    // Only ASCII letters fold, so a full-width "ｓ" does nothing.
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if (c == U'q')
      result = HotKey::Quit;
    else if (c == U's')
      result = HotKey::Save;
  }
  return result;
}

std::string read_line() { return read_stdin_line().value_or(std::string()); }

std::optional<std::string> read_line_or_eof() { return read_stdin_line(); }

std::optional<std::string> PromptInput::read(std::string_view prompt) {
  if (editor_.usable()) return editor_.read(prompt);
  print_out(prompt);
  std::fflush(stdout);
  std::optional<std::string> line = read_stdin_line();
  if (!line) return std::nullopt;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return line;
}

}  // namespace q
