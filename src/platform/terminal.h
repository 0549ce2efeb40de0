#pragma once
// The terminal as the operating system shows it: whether the standard streams
// are interactive terminals, the visible width, console set-up for ANSI colour
// sequences and UTF-8 output, pending key presses read without waiting, and
// line input. One implementation per system in a sibling file
// (terminal_posix.cpp, terminal_win32.cpp); the key decoding in keys.cpp is
// shared.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q {

bool stdout_is_terminal();
bool stdin_is_terminal();

// Columns of the visible window of the terminal behind standard output; none
// when standard output is not a terminal or it reports no width.
std::optional<int> terminal_columns();

// Makes the console interpret ANSI colour sequences and show UTF-8 output.
// Failures are ignored; a no-op where terminals do both already.
void prepare_console();

// One key press (or release, where the console reports them).
struct KeyEvent {
  bool pressed = true;
  char32_t ch = 0;    // the character the key produced, 0 when none
  uint32_t key = 0;   // key code: 'A'..'Z' for the letter keys, 0 when unknown
};

// KeyReader: the key presses waiting on standard input, read without waiting.
//
// It is usable when standard input is an interactive terminal owned by this
// process's foreground job. While a usable reader exists the terminal delivers
// keys one at a time without echoing them (non-canonical, no-echo, and without
// XON/XOFF flow control so that Ctrl-S and Ctrl-Q arrive as keys). The previous
// settings come back when the last reader is destroyed, when the process exits,
// and when it is ended by SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGABRT (the
// handler restores the terminal, then lets the signal take its usual course).
class KeyReader {
 public:
  KeyReader();
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  bool usable() const { return usable_; }
  // Every key event waiting now, in order; empty when none or not usable.
  std::vector<KeyEvent> read_pending();

 private:
  bool usable_ = false;
};

// Key events from the bytes a terminal sends in non-canonical mode: each UTF-8
// character gives its character (ASCII letters also their key code), the
// control bytes Ctrl-A..Ctrl-Z give that letter's key code, and escape
// sequences (arrows, function keys) are dropped; an Alt chord (ESC + key)
// counts as the key. Invalid bytes give U+FFFD.
std::vector<KeyEvent> decode_terminal_keys(std::string_view bytes);

// One key record of the Windows console, as its input buffer holds it.
struct ConsoleKeyRecord {
  bool down = true;
  uint16_t virtual_key = 0;  // the key's virtual-key code ('A'..'Z' for the letter keys)
  char16_t ch = 0;           // UTF-16 unit the key produced, 0 when none
  uint16_t repeat = 1;       // presses the record stands for (a held key)
};

// Key events from Windows console key records: one event per repeated press;
// the two halves of a surrogate pair (two records) give one character; the
// letter keys give their key code whatever character they produced (Ctrl-S
// is still S). A lone surrogate gives U+FFFD.
std::vector<KeyEvent> decode_console_keys(const std::vector<ConsoleKeyRecord>& records);

// One line of standard input including its line terminator; none at end of
// input (nothing read) or on a read error. A last line without terminator is
// returned as it is.
std::optional<std::string> read_stdin_line();

}  // namespace q
