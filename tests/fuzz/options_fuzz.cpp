// Command lines: the input is split at newlines into arguments, the first
// naming the command. Option screening and the value readers must answer any
// arguments without crashing; the handlers themselves are not run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const q::Command* command = q::find_command(words.front());
  if (command == nullptr) return 0;
  q::CommandArgs args(words.data() + 1, words.size() - 1);
  (void)q::screen_option_values(*command, args);
  for (std::string_view name : command->options) {
    (void)q::option_value(args, name);
    (void)q::has_switch(args, name);
  }
  for (std::string_view name : command->integer_options) (void)q::option_usize_or(args, name, 7);
  for (std::string_view name : command->decimal_options) (void)q::option_f32_or(args, name, 0.5f);
  return 0;
}
