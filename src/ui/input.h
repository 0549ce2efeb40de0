#pragma once
// Keyboard input: the S / Q hot keys polled between training steps or
// generations, and line input for prompts.
//
//   HotkeyInput keys = hotkey_input();          // terminal in key mode from here
//   for (...) {
//     switch (poll_hotkey(keys)) { case HotKey::Save: ...; case HotKey::Quit: ...; default: break; }
//   }                                           // restored when keys goes away
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/line_editor.h"
#include "platform/terminal.h"

namespace q {

enum class HotKey { None, Save, Quit };

// The keyboard while a run polls it. Usable when standard input is an
// interactive terminal; the terminal stays in key mode (no echo, no line
// editing) for the object's lifetime and is restored afterwards.
class HotkeyInput {
 public:
  HotkeyInput();
  bool usable() const { return reader_ && reader_->usable(); }
  std::vector<KeyEvent> read_pending();

 private:
  std::unique_ptr<KeyReader> reader_;
};

HotkeyInput hotkey_input();

// All pending key presses are consumed; the last S or Q among them decides.
// Never blocks; None when the input is not usable.
HotKey poll_hotkey(HotkeyInput& input);

// The decision for a list of key events: for each key press, its character, or
// for a control character (or surrogate) its key code, folded to lower case;
// "s" gives Save and "q" Quit, the last one wins.
HotKey hotkey_from_events(std::span<const KeyEvent> events);

// One line of standard input with its line terminator; the empty text at end of
// input or on a read error.
std::string read_line();
// The same, but none at end of input (for loops that must stop there).
std::optional<std::string> read_line_or_eof();

// Prompted line input for chat. On an interactive terminal the line is edited
// (cursor keys, Home/End, deletion, Up/Down through this session's lines);
// otherwise the prompt is printed and a plain line read, as before.
class PromptInput {
 public:
  // The line without its terminator; none at end of input.
  std::optional<std::string> read(std::string_view prompt);
  // Adds a line to the history Up recalls (no-op without a line editor).
  void remember(std::string_view line) { editor_.remember(line); }

 private:
  LineEditor editor_;
};

}  // namespace q
