#pragma once
// The one table of commands: their words, the options each accepts, which of
// those are switches, how the handler screens option values, the line the help
// screen shows, and the handler. The dispatcher, the help screen and the menu
// all read this table, so a command cannot be reachable from one and missing
// from another.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

namespace q {

using CommandHandler = int (*)(CommandArgs args);

struct Command {
  std::vector<std::string_view> words{};            // matched exactly; the first is the command's name
  std::string_view usage{};                         // as listed in the help screen ("quorridge train"); empty: not listed
  std::string_view summary{};                       // the help screen's description
  std::vector<std::string_view> options{};          // accepted options, with their dashes
  std::vector<std::string_view> switches{};         // the accepted options that never take a value
  std::vector<std::string_view> text_options{};     // value screening: options that need a text value
  std::vector<std::string_view> integer_options{};  //   ... an unsigned integer
  std::vector<std::string_view> decimal_options{};  //   ... a 32-bit float
  // The options a stray word (an argument that is no option nor an option's
  // value) most likely meant, suggested in the error that refuses it.
  std::vector<std::string_view> word_options{};
  // Words (not options) the command takes, such as a file name; the handler
  // checks them itself.
  std::size_t positional = 0;
  CommandHandler handler = nullptr;
};

// Every command, in the help screen's order.
std::span<const Command> commands();

// The command named by `word` (any of its words); none for an unknown word.
const Command* find_command(std::string_view word);

// The error for an argument of `command` that is neither an option nor an
// option's value; none when every argument is accounted for.
std::optional<std::string> stray_word_error(const Command& command, CommandArgs args);

// Screens a handler's arguments against its command's value lists:
// check_option_values on the text options, then check_numeric_options.
Result<void> screen_option_values(const Command& command, CommandArgs args);
// The same for the command named by `word` (which must exist), printing
// "{word}: {message}" to standard error on failure. True when the values are fine.
bool screen_option_values_or_report(std::string_view word, CommandArgs args);

}  // namespace q
