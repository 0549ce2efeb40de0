#pragma once
// evolve --budget: the budgeted search on screen, its files and its verdict.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/evolve_command.h"
#include "cli/options.h"
#include "core/error.h"
#include "evolve/evolve.h"

namespace q {

class DistributedJob;

// A budget as given: a time ("90s", "10m", "1h", as train --time takes), or a
// number of the default architecture's steps ("5000steps"), which every
// machine converts to the same compute.
struct BudgetRequest {
  std::string text;
  std::optional<double> seconds;
  std::optional<uint64_t> default_steps;
};
Result<BudgetRequest> parse_budget(std::string_view text);

// The options a budgeted search leaves to its budget (refused beside --budget).
std::optional<std::string> budget_option_conflict(CommandArgs args);

// The settings of a budgeted search: those of the command line, with the
// fast recipe's width, window, batch, learning rate and default architecture
// for every option not given, and the whole corpus as the training pool.
EvolveArgs budget_settings(CommandArgs args, EvolveArgs given);

// Runs (or, with resume, continues) a budgeted search and reports it.
// Returns the exit status.
int budget_screen(const EvolveArgs& args, const BudgetRequest& budget, std::optional<std::string> out,
                  const ResumeFrom* resume, std::optional<std::string> log, DistributedJob* job);

}  // namespace q
