#include "cli/entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "cli/help.h"
#include "core/text.h"
#include "engine/isa.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "ui/screen.h"

namespace q {

namespace {

bool lists(const Command* command, const std::vector<std::string_view> Command::*field, std::string_view option) {
  if (command == nullptr) return false;
  const auto& names = command->*field;
  return std::find(names.begin(), names.end(), option) != names.end();
}

// The option name of an argument "--name" or "--name=value": the text after the
// dashes up to the first "=".
std::string_view option_name(std::string_view arg) {
  std::string_view name = arg.substr(2);
  return name.substr(0, name.find('='));
}

// " (是不是 X？)" naming the known word closest to a mistyped one; empty when
// none is close.
std::string did_you_mean(std::string_view word, const std::vector<std::string_view>& known,
                         std::string_view prefix = "") {
  const std::optional<std::string_view> close = closest_name(word, known);
  return close ? fmt::format("（是不是 {}{}？）", prefix, *close) : std::string();
}

// The command words a mistyped one may have meant (not the dashed aliases).
std::vector<std::string_view> command_words() {
  std::vector<std::string_view> out;
  for (const Command& c : commands())
    for (std::string_view w : c.words)
      if (!w.starts_with("-")) out.push_back(w);
  return out;
}

// The option names of a command without their dashes.
std::vector<std::string_view> option_names(const Command* command) {
  std::vector<std::string_view> out;
  if (command != nullptr)
    for (std::string_view o : command->options) out.push_back(o.substr(2));
  return out;
}

}  // namespace

int run_cli(int argc, char** argv) {
  prepare_console();
  init_terminal_flags();
  // A kernel build forced through QUORRIDGE_ISA that cannot run here is an
  // error of the command line, not a stop in the middle of a run.
  if (auto isa = kern::requested_isa(); !isa) {
    print_error_line(isa.error());
    return 1;
  }
  const std::vector<std::string> args = command_line_args(argc, argv);
  const int status = run_command_line(args);
  std::fflush(stdout);
  return status;
}

int run_command_line(std::span<const std::string> args) {
  // Help wins wherever it appears, even as the value of an option.
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      print_help();
      return 0;
    }
  }
  if (args.empty()) return menu_command(args);

  const std::string& word = args.front();
  const Command* command = find_command(word);
  const CommandArgs rest = args.subspan(1);

  // Options are screened before dispatch, so an unknown word followed by an
  // option reports the option.
  for (const std::string& a : rest) {
    if (a.size() < 2 || !a.starts_with("--")) continue;
    const std::string_view name = option_name(a);
    if (!lists(command, &Command::options, fmt::format("--{}", name))) {
      print_error_line(fmt::format("未知参数 --{}{}；quorridge --help 可查看全部参数", name,
                                   did_you_mean(name, option_names(command), "--")));
      return 1;
    }
  }
  for (const std::string& a : rest) {
    if (!a.starts_with("--") || a.find('=') == std::string::npos) continue;
    const std::string_view name = option_name(a);
    if (lists(command, &Command::switches, fmt::format("--{}", name))) {
      print_error_line(fmt::format("--{0} 是开关，不接受取值（写成 --{0}）", name));
      return 1;
    }
  }

  if (command == nullptr) {
    print_error_line(fmt::format("未知命令: {}{}", word, did_you_mean(word, command_words())));
    print_help();
    return 1;
  }
  // A word where the command takes none is refused rather than ignored: the
  // command would otherwise run on its default (the newest checkpoint, say)
  // instead of what the word named.
  if (auto stray = stray_word_error(*command, rest)) {
    print_err(*stray + "\n");
    return 1;
  }
  return command->handler(rest);
}

}  // namespace q
