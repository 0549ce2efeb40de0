/*
 * Reads option values from a command's arguments and checks them before a handler uses them.
 * option_value is the one lookup that the numeric readers and check_numeric_options rely on.
 * inline_value and looks_like_option decide what counts as "--name=value" and what counts as an
 * option word. stray_word walks the arguments in the same way, skipping each option's value, to
 * find a word that no option claims. The check functions only return the first failure as a
 * message; the seq and rate checks cover values shared by train and evolve.
 */
#include "cli/options.h"

#include <fmt/format.h>

#include <cmath>

#include "core/text.h"
#include "engine/model.h"

namespace q {

namespace {

// Whether arg is "{name}=...", and then the text after the "=".
std::optional<std::string_view> inline_value(std::string_view arg, std::string_view name) {
  // Requiring a byte past the name and an '=' at that position makes "--steps=5" and "--steps="
  // (empty value) match, but not "--stepsx=3" or a bare "--steps".
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') return arg.substr(name.size() + 1);
  return std::nullopt;
}

// A single "-" or "-x" is not an option, so "--lr -1" takes "-1" as its value.
bool looks_like_option(std::string_view arg) { return arg.size() >= 2 && arg.starts_with("--"); }

}  // namespace

std::optional<std::string> option_value(CommandArgs args, std::string_view name) {
  // Each argument is tried first as the inline form, then as the bare name; the first match
  // returns, so later occurrences never count.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto v = inline_value(args[i], name)) return std::string(*v);
    if (args[i] == name) {
      // The next argument is returned even when it looks like an option; check_option_values is
      // where that case is refused.
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

uint64_t option_usize_or(CommandArgs args, std::string_view name, uint64_t fallback) {
  const auto v = option_value(args, name);
  if (!v) return fallback;
  // A value parse_u64 refuses (a sign other than '+', empty text, overflow) gives the fallback,
  // just as absence does.
  return parse_u64(*v).value_or(fallback);
}

float option_f32_or(CommandArgs args, std::string_view name, float fallback) {
  const auto v = option_value(args, name);
  if (!v) return fallback;
  return parse_f32(*v).value_or(fallback);
}

// For {"--model", "a.json", "b.json"}: "--model" is bare and not a switch, so it consumes "a.json"
// (i becomes 1 and then 2), and "b.json" is returned.
std::optional<std::string> stray_word(CommandArgs args, OptionNames switches) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!looks_like_option(a)) return a;
    // "--x=v" carries its own value, so the following argument is examined on its own.
    if (a.find('=') != std::string::npos) continue;
    bool is_switch = false;
    for (std::string_view s : switches) is_switch = is_switch || a == s;
    // A bare option followed by another option consumes nothing, and the later option is examined
    // in the next pass of the loop.
    if (!is_switch && i + 1 < args.size() && !looks_like_option(args[i + 1])) ++i;
  }
  return std::nullopt;
}

bool has_switch(CommandArgs args, std::string_view name) {
  for (const std::string& a : args)
    if (a == name) return true;
  return false;
}

// For each name only its first occurrence is examined. An inline form ends the search as a
// success; a bare form needs a following argument that is not an option.
Result<void> check_option_values(CommandArgs args, OptionNames names) {
  for (std::string_view name : names) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (inline_value(args[i], name)) break;
      if (args[i] != name) continue;
      if (i + 1 == args.size()) return err(fmt::format("{} 缺少取值", name));
      if (looks_like_option(args[i + 1]))
        return err(fmt::format("{0} 缺少取值（后面紧跟的是另一个参数）；如果值本身以 -- 开头，请写成 {0}=值", name));
      break;
    }
  }
  return {};
}

Result<void> check_numeric_options(CommandArgs args, OptionNames integer_names, OptionNames decimal_names) {
  // The first pass catches a name whose first occurrence is bare and last, for which option_value
  // gives none. "--steps=5 --steps" passes because the inline form comes first.
  for (OptionNames list : {integer_names, decimal_names})
    for (std::string_view name : list)
      if (has_switch(args, name) && !option_value(args, name)) return err(fmt::format("{} 缺少取值", name));
  // Values are read only after every name has passed the first pass, so a missing value is
  // reported before an unreadable one.
  for (std::string_view name : integer_names) {
    const auto v = option_value(args, name);
    if (v && !parse_u64(*v)) return err(fmt::format("{} 需要一个非负整数，收到 '{}'", name, *v));
  }
  for (std::string_view name : decimal_names) {
    const auto v = option_value(args, name);
    if (v && !parse_f32(*v)) return err(fmt::format("{} 需要一个小数，收到 '{}'", name, *v));
  }
  return {};
}

Result<void> check_seq_option(uint64_t seq) {
  if (seq < MIN_SEQ)
    return err(fmt::format("--seq 至少为 {}（下一个 token 预测需要两个位置），收到 {}", MIN_SEQ, seq));
  return {};
}

Result<void> check_rate_option(float lr, std::string_view given) {
  // A NaN or infinite rate turns every weight into NaN on the first step and
  // the run would save a checkpoint that cannot be loaded back.
  if (!std::isfinite(lr)) return err(fmt::format("--lr 必须是有限的数，收到 '{}'", given));
  // A negative rate climbs the loss instead of descending it.
  if (lr < 0.0f) return err(fmt::format("--lr 不能为负数，收到 '{}'", given));
  return {};
}

}  // namespace q
