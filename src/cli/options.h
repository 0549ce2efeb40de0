#pragma once
// Reading and checking the options of a command. Options are long names with
// two dashes; a value follows as the next argument or after "=" ("--steps 5",
// "--steps=5"). Switches never take a value.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace q {

// The arguments a command handler receives (those after the command word).
using CommandArgs = std::span<const std::string>;
using OptionNames = std::span<const std::string_view>;

// The value of option `name` ("--steps"): the first argument that is
// "{name}=..." or exactly name decides; "{name}=v" gives v (possibly empty), a
// bare name gives the next argument whatever it is, a bare name at the end and
// an absent option give none. Later occurrences are ignored.
std::optional<std::string> option_value(CommandArgs args, std::string_view name);

// option_value read as an unsigned 64-bit decimal (optional '+', digits only,
// no overflow); `fallback` when absent or unreadable.
uint64_t option_usize_or(CommandArgs args, std::string_view name, uint64_t fallback);
// option_value read as a 32-bit float ("0.8", "1e-4"); `fallback` when absent or unreadable.
float option_f32_or(CommandArgs args, std::string_view name, float fallback);

// The first argument that is neither an option ("--x", "--x=v") nor the value
// of one: a bare option that is not one of `switches` takes the next argument
// as its value unless that argument is itself an option. None when every
// argument is accounted for.
std::optional<std::string> stray_word(CommandArgs args, OptionNames switches);

// Whether some argument is exactly `name`.
bool has_switch(CommandArgs args, std::string_view name);

// Every option of `names` that occurs has a value: a bare name must be followed
// by an argument that is not another option ("--x" of two bytes or more).
// The first failure's message, in the order of `names`.
Result<void> check_option_values(CommandArgs args, OptionNames names);

// Every integer option that occurs is an unsigned 64-bit decimal and every
// decimal option a 32-bit float; first any bare name at the end (integers
// first, then decimals), then the values (integers, then decimals).
Result<void> check_numeric_options(CommandArgs args, OptionNames integer_names, OptionNames decimal_names);

// Checks of values shared by train and evolve, with their messages.
// The window length: at least MIN_SEQ ("--seq 至少为 2…").
Result<void> check_seq_option(uint64_t seq);
// The learning rate: finite and not negative; `given` is its text on the
// command line, quoted in the message.
Result<void> check_rate_option(float lr, std::string_view given);

}  // namespace q
