#pragma once
// The one table of commands: their words, one row per option they accept
// (flag, kind, the setting it fills, its help line), the line the help screen
// shows, and the handler. The dispatcher, the value screening, the option
// readers of train and evolve, the help screen, the menu's defaults and the
// evolve --resume refusal all read this table, so a command or an option
// cannot be reachable from one and missing from another.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/options.h"
#include "evolve/evolve.h"
#include "train/train.h"

namespace q {

using CommandHandler = int (*)(CommandArgs args);

// How an option's value is screened before its handler runs.
enum class OptionKind {
  text,     // needs a value
  integer,  // needs an unsigned 64-bit decimal
  decimal,  // needs a 32-bit float
  flag,     // a switch: never takes a value
};

// The setting an option fills in its command's settings (TrainArgs,
// EvolveArgs). Its default is the member's initial value in the settings
// struct, the one place a default is written.
template <class Settings>
struct Sets {
  std::variant<std::string Settings::*, std::optional<std::string> Settings::*, uint64_t Settings::*,
               std::optional<uint64_t> Settings::*, float Settings::*, std::optional<float> Settings::*,
               bool Settings::*>
      member;
  // For a switch: it turns its setting off (--cpu clears use_gpu) rather than on.
  bool turns_off = false;
};
using OptionSetting = std::variant<std::monostate, Sets<TrainArgs>, Sets<EvolveArgs>>;

// An option's line in its command's section of the help screen. In `text`,
// each "{}" is replaced by a default: that of this option, then those of the
// options after it that have no help line of their own (a line such as
// "--seed-layers/--seed-heads" describes several).
struct OptionHelp {
  std::string_view label{};  // the left column ("--steps N"); empty: no line of its own
  std::string_view text{};
};

struct OptionRow {
  std::string_view flag;  // with its dashes
  OptionKind kind = OptionKind::text;
  OptionSetting sets{};   // none: the handler reads the option itself
  OptionHelp help{};
};

struct Command {
  std::vector<std::string_view> words{};  // matched exactly; the first is the command's name
  std::string_view usage{};               // as listed in the help screen ("quorridge train"); empty: not listed
  std::string_view summary{};             // the help screen's description
  std::vector<OptionRow> rows{};          // the accepted options, in the order they are screened
  // The options a stray word (an argument that is no option nor an option's
  // value) most likely meant, suggested in the error that refuses it.
  std::vector<std::string_view> word_options{};
  // Words (not options) the command takes, such as a file name; the handler
  // checks them itself.
  std::size_t positional = 0;
  CommandHandler handler = nullptr;

  // Filled from `rows` when the table is built, in row order.
  std::vector<std::string_view> options{};          // every accepted option
  std::vector<std::string_view> switches{};         // the options that never take a value
  std::vector<std::string_view> text_options{};     // value screening: options that need a text value
  std::vector<std::string_view> integer_options{};  //   ... an unsigned integer
  std::vector<std::string_view> decimal_options{};  //   ... a 32-bit float
};

// Every command, in the help screen's order.
std::span<const Command> commands();

// The command named by `word` (any of its words); none for an unknown word.
const Command* find_command(std::string_view word);

// The row of `flag` in `command`; none when the command has no such option.
const OptionRow* find_option(const Command& command, std::string_view flag);

// The error for an argument of `command` that is neither an option nor an
// option's value; none when every argument is accounted for.
std::optional<std::string> stray_word_error(const Command& command, CommandArgs args);

// Screens a handler's arguments against its command's value lists:
// check_option_values on the text options, then check_numeric_options.
Result<void> screen_option_values(const Command& command, CommandArgs args);
// The same for the command named by `word` (which must exist), printing
// "{word}: {message}" to standard error on failure. True when the values are fine.
bool screen_option_values_or_report(std::string_view word, CommandArgs args);

// Fills the settings from the options of `command` that are given, through
// each row's member (text as given, numbers read as screened, a switch sets
// its member on or off); settings of absent options keep their values. The
// arguments must have passed screen_option_values.
void read_settings(const Command& command, CommandArgs args, TrainArgs& settings);
void read_settings(const Command& command, CommandArgs args, EvolveArgs& settings);

// The value of the setting an option fills, as the screens show it ("400",
// "0.06", "开" / "关" for a switch that is on / off); none for an option
// without a setting of this type or an unset optional value.
std::optional<std::string> setting_text(const OptionRow& row, const EvolveArgs& settings);
std::optional<std::string> setting_text(const OptionRow& row, const TrainArgs& settings);

}  // namespace q
