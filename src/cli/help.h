#pragma once
// The help screen: the commands of the command table, the options of the
// training, evolution and chat/sample commands, the hot keys and the naming of
// output files.
#include <string>

namespace q {

std::string help_text();
// Writes help_text() to standard output.
void print_help();

}  // namespace q
