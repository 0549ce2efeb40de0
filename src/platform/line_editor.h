#pragma once
// Line input with editing for interactive prompts: cursor keys, Home/End,
// deletion and, within the session, history with Up/Down. One implementation
// per system in a sibling file: libedit on POSIX, the console's own line
// editing (ReadConsoleW) on Windows. UTF-8 in and out; wide characters move
// and delete as one.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q {

class LineEditor {
 public:
  // Usable when standard input and standard output are both interactive
  // terminals; otherwise callers read plain lines as before.
  LineEditor();
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  bool usable() const { return state_ != nullptr; }
  // Shows prompt (colour sequences allowed) and reads one edited line, without
  // its terminator; none at end of input or when not usable.
  std::optional<std::string> read(std::string_view prompt);
  // Adds a line to the history that Up recalls.
  void remember(std::string_view line);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace q
