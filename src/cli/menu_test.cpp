/*
 * Tests of the menu's decision functions: that entries map onto the command table, which answers
 * the main prompt accepts, how numeric, count and GPU answers fall back to their defaults, the
 * elite size for a population, and how the dataset picker reads answers and lays out its lines.
 * Each test runs fixed tables of input and expected output, so no standard input is read.
 */
#include "cli/menu.h"

#include <gtest/gtest.h>

#include <set>

#include "cli/commands.h"
#include "ui/screen.h"

namespace q {
namespace {

// Keys must be unique because menu_entry_for selects by key, and each word other than "quit" must
// be the first word of a command, the command's main word rather than an alias.
TEST(Menu, EveryEntryRunsACommandOfTheCommandTable) {
  std::set<std::string_view> keys;
  for (const MenuEntry& e : MENU_ENTRIES) {
    EXPECT_TRUE(keys.insert(e.key).second) << e.key;
    if (e.word == "quit") continue;
    const Command* c = find_command(e.word);
    ASSERT_NE(c, nullptr) << e.word;
    EXPECT_EQ(c->words.front(), e.word);
  }
}

// The first table maps an answer to the key it selects ("thanks" to "t"; "q", "quit" and "exit" to
// "0"). The second shows there is no trimming, no case folding and no numeric reading here: " 1",
// "01", "+1" and "Quit" all select nothing.
TEST(Menu, AcceptedAnswersAreCaseSensitive) {
  const std::vector<std::pair<std::string_view, std::string_view>> valid = {
      {"1", "1"}, {"5", "5"}, {"9", "9"},       {"t", "t"},    {"thanks", "t"},
      {"0", "0"}, {"q", "0"}, {"quit", "0"},    {"exit", "0"},
  };
  for (const auto& [answer, key] : valid) {
    const MenuEntry* e = menu_entry_for(answer);
    ASSERT_NE(e, nullptr) << answer;
    EXPECT_EQ(e->key, key) << answer;
  }
  for (std::string_view answer : {"Q", "T", "EXIT", "Quit", "evolve", "train", "chat", "10", "01", "+1", " 1"})
    EXPECT_EQ(menu_entry_for(answer), nullptr) << answer;
}

// With fallback 7: "" and any text that is not all digits give 7, "+5" gives 5, "007" gives 7, and
// "0" gives 0 because zero is a plain number here. 2^64-1 fits in 64 bits, while 2^64 overflows
// and falls back.
TEST(Menu, NumericAnswersFallBackToTheDefault) {
  const std::vector<std::pair<std::string_view, uint64_t>> cases = {
      {"", 7}, {"12", 12}, {"+5", 5}, {"007", 7}, {"0", 0}, {"-1", 7}, {"1.5", 7}, {"abc", 7}, {"1 2", 7},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 7},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(usize_answer(answer, 7), want) << answer;
  // Counts (steps, batch, population) refuse 0 the same way.
  for (std::string_view zero : {"0", "+0", "000"}) EXPECT_EQ(count_answer(zero, 7), 7u) << zero;
  // One is the smallest count kept; only zero, however it is written, is refused.
  EXPECT_EQ(count_answer("1", 7), 1u);
}

// Only the whole answers "n" and "no" (any case) and "0" mean the CPU. Prefixes such as "nope" or
// "non", "00", empty and other scripts keep the GPU.
TEST(Menu, GpuQuestion) {
  for (std::string_view cpu : {"n", "N", "no", "No", "NO", "0"}) EXPECT_FALSE(gpu_answer(cpu)) << cpu;
  for (std::string_view gpu : {"", "y", "Y", "yes", "nope", "non", "00", "1", "否"}) EXPECT_TRUE(gpu_answer(gpu)) << gpu;
}

// 0 and 1 give no elite; for 2 to 5 a third rounds down to 0 or 1 and is raised to 1; 6 gives 2,
// 10 gives 3 and 31 gives 10.
TEST(Menu, EliteFollowsThePopulation) {
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {5, 1},
                                                            {6, 2}, {10, 3}, {31, 10}};
  for (const auto& [pop, elite] : cases) EXPECT_EQ(menu_elite(pop), elite) << pop;
}

// Sets only name, kind and total size; every other field keeps its default.
DatasetInfo dataset(std::string name, std::string kind, uint64_t bytes) {
  DatasetInfo d;
  d.name = std::move(name);
  d.kind = std::move(kind);
  d.total_bytes = bytes;
  return d;
}

// The sizes reach each unit of size_text: 1000 stays in bytes, 1536 rounds to "2 KB", and 5 << 20
// shows as "5.0 MB".
std::vector<DatasetInfo> three_datasets() {
  return {dataset("brown-en", "纯文本", 1000), dataset("poem-instructions", "JSONL", 1536),
          dataset("tang-poems", "JSONL", 5u << 20)};
}

// Empty picks the first entry and "+1" is read as index 1. "3" is not below the count of 3, and
// "-1" and the overflowing number are not indexes, so each comes back unchanged as a name.
TEST(Menu, DatasetPickerAnswers) {
  const std::vector<DatasetInfo> list = three_datasets();
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "brown-en"},  {"0", "brown-en"},   {"2", "tang-poems"}, {"+1", "poem-instructions"},
      {"3", "3"},        {"-1", "-1"},        {"tang", "tang"},    {"18446744073709551616", "18446744073709551616"},
  };
  for (const auto& [answer, name] : cases) EXPECT_EQ(dataset_answer(list, answer), name) << answer;
}

TEST(Menu, DatasetPickerLines) {
  // Both terminal flags are cleared before any line is built; the expected lines carry no escape
  // sequences.
  set_terminal_flags(false, false);
  const std::vector<DatasetInfo> list = three_datasets();
  // The name is padded to 32 characters and followed by one space, so "brown-en" (8) gets 25
  // spaces. A two-digit index such as "[12]" shifts the rest of the line by one column.
  EXPECT_EQ(dataset_pick_line(0, list[0]), "  [0] brown-en                         纯文本 · 1000 B\n");
  EXPECT_EQ(dataset_pick_line(1, list[1]), "  [1] poem-instructions                JSONL · 2 KB\n");
  EXPECT_EQ(dataset_pick_line(12, list[2]), "  [12] tang-poems                       JSONL · 5.0 MB\n");
  // Padded by characters, not columns; a long name is not cut.
  EXPECT_EQ(dataset_pick_line(0, dataset("唐诗", "k", 0)),
            "  [0] 唐诗" + std::string(30, ' ') + " k · 0 B\n");
  // A 40-character name is longer than the 32-character field, so it is printed whole with only
  // the single separating space after it.
  const std::string long_name(40, 'x');
  EXPECT_EQ(dataset_pick_line(0, dataset(long_name, "k", 1)),
            "  [0] " + long_name + " k · 1 B\n");
}

}  // namespace
}  // namespace q
