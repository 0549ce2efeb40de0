#pragma once
// The interactive menu: a numbered list of the commands, run when the program
// starts without a command word (or with "menu" / "ui"). Entries that need
// settings ask for them one at a time, each with a default that plain Enter
// (or the end of input) takes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/dataset.h"

namespace q {

struct MenuEntry {
  std::string_view key;    // what the user types
  std::string_view label;
  std::string_view word;   // the command run through the command table ("quit" leaves)
};

// The entries in display order. Every word but "quit" names a command of the
// command table, and the entry runs that command's handler.
inline constexpr std::array<MenuEntry, 11> MENU_ENTRIES = {{
    {"1", "架构进化", "evolve"},
    {"2", "训练 / 微调", "train"},
    {"3", "模型列表", "models"},
    {"4", "浏览数据集", "datasets"},
    {"5", "查看基因组 / 检查点", "inspect"},
    {"6", "GPU 状态", "gpu"},
    {"7", "快速演示", "demo"},
    {"8", "单次采样", "sample"},
    {"9", "交互对话 / 续写", "chat"},
    {"t", "赞赏支持", "thanks"},
    {"0", "退出", "quit"},
}};
// The entry an answer at the main prompt selects ("thanks", "quit", "exit" and
// "q" are accepted besides the keys); none for an invalid choice.
const MenuEntry* menu_entry_for(std::string_view answer);

// Shows the start block once, then the menu until "0" / "q" / "quit" / "exit"
// or the end of standard input.
void run_menu();

// ---- prompts: each prints its prompt, reads one line and trims it ----

// "{label} > "; the default for an empty or non-numeric answer.
uint64_t prompt_usize(std::string_view label, uint64_t fallback);
// prompt_usize for a count that must be at least 1: an answer of 0 is said
// to be refused and gives the default.
uint64_t prompt_count(std::string_view label, uint64_t fallback);
// "{label} > "; the default for an empty answer.
std::string prompt_text(std::string_view label, std::string_view fallback);
// "{label}\n  [{hint}] > "; the path when it exists, else none (a path that
// does not exist is said so). The hint is only an example.
std::optional<std::string> prompt_optional_path(std::string_view label, std::string_view hint);
// "使用 GPU? [Y/n] > "; false only for "n", "no" or "0" in any letter case.
bool ask_use_gpu();
// Lists the datasets under data/ and asks for one by number or name; the
// chosen name, possibly empty when there are none and nothing was typed.
std::string pick_dataset();

// ---- the decisions behind the prompts ----

// The answer as an unsigned decimal ("+" allowed), else the default.
uint64_t usize_answer(std::string_view answer, uint64_t fallback);
// usize_answer for a count of at least 1: 0 also gives the default.
uint64_t count_answer(std::string_view answer, uint64_t fallback);
// Whether an answer to the GPU question means the GPU.
bool gpu_answer(std::string_view answer);
// The dataset an answer names: empty -> the first, a number below the count ->
// that one, anything else is taken as a name. `list` is not empty.
std::string dataset_answer(std::span<const DatasetInfo> list, std::string_view answer);
// One line of the picker's list (with its newline).
std::string dataset_pick_line(size_t index, const DatasetInfo& info);
// Elites kept by a menu evolution of this population: none below 2, else a
// third of it, at least 1 and fewer than the population.
uint64_t menu_elite(uint64_t population);

}  // namespace q
