#include <editline/readline.h>
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/line_editor.h"

namespace q {

struct LineEditor::State {
  bool initialised = false;
};

namespace {

// libedit reads and measures multibyte text through the C library's character
// type, so the line editor needs a UTF-8 one; the C locale would split every
// Chinese character into three bytes of garbage.
void use_utf8_ctype() {
  const char* set = std::setlocale(LC_CTYPE, "");
  const char* codeset = set ? nl_langinfo(CODESET) : nullptr;
  if (codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0)) return;
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C.utf8");
}

// The prompt with every colour sequence (ESC up to "m") between the markers
// that tell libedit it takes no columns, so the cursor lands where it shows.
std::string marked_prompt(std::string_view prompt) {
  std::string out;
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] == '\x1b') {
      const size_t end = prompt.find('m', i);
      if (end != std::string_view::npos) {
        out += '\1';
        out.append(prompt.substr(i, end - i + 1));
        out += '\2';
        i = end;
        continue;
      }
    }
    out += prompt[i];
  }
  return out;
}

}  // namespace

LineEditor::LineEditor() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;
  use_utf8_ctype();
  state_ = std::make_unique<State>();
}

LineEditor::~LineEditor() {
  if (state_ && state_->initialised) clear_history();
}

std::optional<std::string> LineEditor::read(std::string_view prompt) {
  if (!state_) return std::nullopt;
  if (!state_->initialised) {
    rl_instream = stdin;
    rl_outstream = stdout;
    using_history();
    state_->initialised = true;
  }
  std::fflush(stdout);
  const std::string p = marked_prompt(prompt);
  char* line = readline(p.c_str());
  if (!line) return std::nullopt;
  std::string out(line);
  std::free(line);
  return out;
}

void LineEditor::remember(std::string_view line) {
  if (!state_ || line.empty()) return;
  add_history(std::string(line).c_str());
}

}  // namespace q
