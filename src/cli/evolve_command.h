#pragma once
// The evolve command's screen, run and report, shared by the command line and
// the interactive menu.
#include <optional>
#include <string>

#include "evolve/evolve.h"

namespace q {

// Shows the run's settings, runs the evolution and reports it, writing the
// best genome and the champion checkpoint. `out` is the --out value of the
// command line, if any (the menu passes none). Returns the exit status: 1
// after an error message, 0 after a finished run.
int evolve_screen(const EvolveArgs& args, std::optional<std::string> out = std::nullopt);

}  // namespace q
