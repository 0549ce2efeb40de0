// Handlers of commands that are not part of this build yet. Each screens its
// option values as the finished command will, then says that the command is
// not available. To wire in a real handler, delete its line below and define
// the function (declared in cli/handlers.h) in the command's own file. Every
// command of this build has its real handler now; the helper stays for the
// next command that is listed before it is built.
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "ui/screen.h"

namespace q {

namespace {

[[maybe_unused]] int not_built(std::string_view word, CommandArgs args) {
  if (!screen_option_values_or_report(word, args)) return 1;
  print_err(fmt::format("{}: 这个版本还没有这个命令\n", word));
  return 1;
}

}  // namespace

}  // namespace q
