/*
 * Tests of option reading and of the command table: option_value's first-occurrence rule, numeric
 * fallbacks, exact switch matching, the order in which value checks report, stray-word detection,
 * and the consistency of each command's word and option lists. Each test is a table of arguments
 * with the expected value or message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "cli/commands.h"
#include "cli/options.h"

namespace q {
namespace {

using Args = std::vector<std::string>;
using Names = std::vector<std::string_view>;

// Turns a Result<void> into its message, or none on success, so success and failure compare in one
// EXPECT_EQ.
std::optional<std::string> error_of(const Result<void>& r) {
  return r ? std::nullopt : std::optional<std::string>(r.error());
}

TEST(OptionValue, FirstOccurrenceDecides) {
  struct Case {
    Args args;
    std::optional<std::string> want;
  };
  // "--stepsx=3" and "--steps-more" share the prefix, but neither is the inline form nor the exact
  // name, so neither is matched.
  const std::vector<Case> cases = {
      {{"--steps", "5"}, "5"},
      {{"--steps=7"}, "7"},
      {{"--steps="}, ""},
      {{"--steps=a=b"}, "a=b"},
      {{"x", "--steps"}, std::nullopt},          // bare name at the end
      {{}, std::nullopt},
      {{"--steps", "--lr"}, "--lr"},             // the next argument, whatever it is
      {{"--steps=1", "--steps", "2"}, "1"},      // later occurrences are ignored
      {{"--steps", "3", "--steps=4"}, "3"},
      {{"--stepsx=3", "--steps-more", "4"}, std::nullopt},
      {{"steps", "5"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(option_value(c.args, "--steps"), c.want) << ::testing::PrintToString(c.args);
}

TEST(OptionValue, NumbersWithFallback) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  // The fallback 9 differs from every valid reading, so a fallback is visible. Whitespace, hex and
  // exponent forms are refused, while leading zeros and a '+' are accepted.
  const Case ints[] = {{"5", 5},   {"+5", 5},   {"-5", 9},  {"", 9},   {"+", 9},   {" 5", 9},  {"5 ", 9},
                       {"0x10", 9}, {"1e3", 9}, {"007", 7}, {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
                       {"18446744073709551616", 9}};
  for (const Case& c : ints) EXPECT_EQ(option_usize_or(Args{std::string("--n=") + c.text}, "--n", 9), c.want) << c.text;
  EXPECT_EQ(option_usize_or(Args{}, "--n", 9), 9u);

  // Floats accept a decimal, an exponent and a leading '+'; empty text, letters and a bare name at
  // the end give the fallback.
  EXPECT_EQ(option_f32_or(Args{"--lr", "0.8"}, "--lr", 1.0f), 0.8f);
  EXPECT_EQ(option_f32_or(Args{"--lr=1e-4"}, "--lr", 1.0f), 1e-4f);
  EXPECT_EQ(option_f32_or(Args{"--lr=+2.5"}, "--lr", 1.0f), 2.5f);
  EXPECT_EQ(option_f32_or(Args{"--lr=x"}, "--lr", 1.0f), 1.0f);
  EXPECT_EQ(option_f32_or(Args{"--lr="}, "--lr", 1.0f), 1.0f);
  EXPECT_EQ(option_f32_or(Args{"--lr"}, "--lr", 1.0f), 1.0f);
}

TEST(OptionValue, SwitchesMatchExactly) {
  // Only an exact argument counts as a switch: "--cpu=1" and "--cpus" do not.
  EXPECT_TRUE(has_switch(Args{"a", "--cpu"}, "--cpu"));
  EXPECT_FALSE(has_switch(Args{"--cpu=1"}, "--cpu"));
  EXPECT_FALSE(has_switch(Args{"--cpus"}, "--cpu"));
}

TEST(CheckOptionValues, MissingValues) {
  // The message used when the word after a bare "--data" is itself an option, even the lone "--".
  const std::string follow = "--data 缺少取值（后面紧跟的是另一个参数）；如果值本身以 -- 开头，请写成 --data=值";
  struct Case {
    Args args;
    std::optional<std::string> error;
  };
  // Values of "-x", "-" and "" are accepted because they are not options. For {"--model",
  // "--data"}, "--data" is checked first and, bare at the end, lacks a value.
  const std::vector<Case> cases = {
      {{"--data"}, "--data 缺少取值"},
      {{"--data", "--steps", "5"}, follow},
      {{"--data", "--"}, follow},
      {{"--data=--x"}, std::nullopt},
      {{"--data", "-x"}, std::nullopt},
      {{"--data", "-"}, std::nullopt},
      {{"--data", ""}, std::nullopt},
      {{"--data=", "--data"}, std::nullopt},      // the first occurrence is accepted
      {{"--model", "--data"}, "--data 缺少取值"},  // names are checked in order
      {{"--out", "a", "--model"}, "--model 缺少取值"},
      {{}, std::nullopt},
  };
  const Names names = {"--data", "--model", "--out"};
  for (const Case& c : cases) EXPECT_EQ(error_of(check_option_values(c.args, names)), c.error) << ::testing::PrintToString(c.args);
}

TEST(CheckNumericOptions, TwoPasses) {
  struct Case {
    Args args;
    std::optional<std::string> error;
  };
  // In {"--steps", "--temp", "1"} no bare name ends the list, so the first pass passes; "--steps"
  // then takes "--temp" as its value and fails as an integer.
  const std::vector<Case> cases = {
      {{"--steps"}, "--steps 缺少取值"},
      {{"--steps=abc"}, "--steps 需要一个非负整数，收到 'abc'"},
      {{"--steps=+5"}, std::nullopt},
      {{"--steps=-5"}, "--steps 需要一个非负整数，收到 '-5'"},
      {{"--steps="}, "--steps 需要一个非负整数，收到 ''"},
      {{"--steps", "+"}, "--steps 需要一个非负整数，收到 '+'"},
      {{"--steps=99999999999999999999"}, "--steps 需要一个非负整数，收到 '99999999999999999999'"},
      {{"--temp", "x"}, "--temp 需要一个小数，收到 'x'"},
      {{"--temp=1e-4", "--steps", "3"}, std::nullopt},
      // A bare name at the end is reported before any value is read.
      {{"--steps=abc", "--temp"}, "--temp 缺少取值"},
      // Integers are read before decimals.
      {{"--temp=x", "--steps=y"}, "--steps 需要一个非负整数，收到 'y'"},
      // A bare name followed by another option takes it as the value.
      {{"--steps", "--temp", "1"}, "--steps 需要一个非负整数，收到 '--temp'"},
      {{"--steps=5", "--steps"}, std::nullopt},
  };
  const Names ints = {"--steps", "--seq"};
  const Names decs = {"--temp"};
  for (const Case& c : cases) EXPECT_EQ(error_of(check_numeric_options(c.args, ints, decs)), c.error) << ::testing::PrintToString(c.args);
}

// The cases trace stray_word's consumption rule: an inline value takes nothing more, a switch
// takes nothing, one dash counts as a value, and a bare option before another option is left for
// later screening.
TEST(StrayWord, WordsThatAreNoOptionValue) {
  struct Case {
    Args args;
    std::optional<std::string> stray;
  } cases[] = {
      {{}, std::nullopt},
      {{"--steps", "5", "--data=x", "--cpu"}, std::nullopt},
      {{"x.json"}, "x.json"},
      {{"--model", "a.json", "b.json"}, "b.json"},
      {{"--steps=5", "7"}, "7"},                     // an inline value takes nothing more
      {{"--cpu", "toy"}, "toy"},                     // a switch takes no value
      {{"--data", "--steps", "5"}, std::nullopt},    // an option is never a value (screened later)
      {{"--lr", "-1"}, std::nullopt},                // one dash is a value
      {{"-x"}, "-x"},
      {{"--steps", "5", "--steps", "6"}, std::nullopt},
      {{"--steps"}, std::nullopt},
  };
  const Names switches = {"--cpu"};
  for (const Case& c : cases) EXPECT_EQ(stray_word(c.args, switches), c.stray) << ::testing::PrintToString(c.args);
}

// The expected messages show suggestions drawn from each command's word options, a shell-quoted
// word when it holds a space or an apostrophe ('it'\''s'), the main command word even when an
// alias was looked up, and a pointer to --help when a command has no suggestions.
TEST(CommandTable, AStrayWordNamesTheOptionsItMayHaveMeant) {
  struct Case {
    std::string_view command;
    Args args;
    std::optional<std::string> error;
  } cases[] = {
      {"inspect", {"x.json"}, "inspect: 不接受位置参数 'x.json'；请用 --model x.json 或 --genome x.json"},
      {"train", {"--cpu", "toy"}, "train: 不接受位置参数 'toy'；请用 --data toy、--model toy 或 --genome toy"},
      {"sample", {"hi there"}, "sample: 不接受位置参数 'hi there'；请用 --prompt 'hi there' 或 --model 'hi there'"},
      {"sample", {"it's"}, "sample: 不接受位置参数 'it's'；请用 --prompt 'it'\\''s' 或 --model 'it'\\''s'"},
      {"模型", {"dir"}, "models: 不接受位置参数 'dir'；请用 --dir dir"},
      {"demo", {"now"}, "demo: 不接受位置参数 'now'；quorridge --help 可查看全部参数"},
      {"chat", {"--model", "m.json"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(stray_word_error(*find_command(c.command), c.args), c.error) << c.command;
}

TEST(CommandTable, WordsAndOptionListsAgree) {
  std::set<std::string_view> words;
  for (const Command& c : commands()) {
    ASSERT_FALSE(c.words.empty());
    EXPECT_NE(c.handler, nullptr) << c.words[0];
    for (std::string_view w : c.words) {
      EXPECT_TRUE(words.insert(w).second) << "word listed twice: " << w;
      EXPECT_EQ(find_command(w), &c) << w;
    }
    // Every accepted option is either a switch or in exactly one value list.
    std::multiset<std::string_view> classified(c.switches.begin(), c.switches.end());
    for (const auto* list : {&c.text_options, &c.integer_options, &c.decimal_options})
      classified.insert(list->begin(), list->end());
    EXPECT_EQ(classified, std::multiset<std::string_view>(c.options.begin(), c.options.end())) << c.words[0];
    // A suggestion for a stray word is an option that takes a value.
    for (std::string_view o : c.word_options) {
      EXPECT_NE(std::find(c.options.begin(), c.options.end(), o), c.options.end()) << c.words[0] << " " << o;
      EXPECT_EQ(std::find(c.switches.begin(), c.switches.end(), o), c.switches.end()) << c.words[0] << " " << o;
    }
  }
  // Aliases resolve to the same entry, and lookup is exact: "Train" and the empty word find
  // nothing.
  EXPECT_EQ(find_command("模型"), find_command("models"));
  EXPECT_EQ(find_command("gratuity"), find_command("thanks"));
  EXPECT_EQ(find_command("-V"), find_command("version"));
  EXPECT_EQ(find_command("Train"), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}

// "--steps=abc" would fail the numeric check, yet the missing value of "--data" is reported, so
// text options are screened first. In the passing case, "--data=--x" keeps a value that starts
// with dashes and "--cpu" is a switch.
TEST(CommandTable, ValueScreeningChecksTextOptionsFirst) {
  const Command& train = *find_command("train");
  const Result<void> r = screen_option_values(train, Args{"--steps=abc", "--data"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "--data 缺少取值");
  EXPECT_TRUE(screen_option_values(train, Args{"--data=--x", "--lr", "0.1", "--cpu"}).has_value());
}

}  // namespace
}  // namespace q
