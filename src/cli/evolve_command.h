#pragma once
// The evolve command's screen, run and report, shared by the command line and
// the interactive menu.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "evolve/evolve.h"
#include "evolve/journal.h"

namespace q {

// A stopped search to continue: its journal and where it was read from (the
// resumed run keeps writing there).
struct ResumeFrom {
  std::string path;
  EvolveJournal journal;
};

// Shows the run's settings, runs the evolution and reports it, writing the
// best genome and the champion checkpoint. `out` is the --out value of the
// command line, if any (the menu passes none). With `resume` the run continues
// that journal's search (args are then its settings). Returns the exit
// status: 1 after an error message, 0 after a finished run.
int evolve_screen(const EvolveArgs& args, std::optional<std::string> out = std::nullopt,
                  const ResumeFrom* resume = nullptr);

// The lines of a run as it goes, shared with the demo: each generation's best,
// each champion whose weights were kept, and (once per process, on standard
// error) the note that fitness is measured on the CPU.
class EvolveScreen : public EvolveObserver {
 public:
  void scored_on_cpu() override;
  void ranked(const GenerationRecord& record) override;
  void champion_kept(uint64_t genome_id) override;
};

// The note printed after a run whose kept weights belong to another genome
// than the best-scored one.
void print_champion_note(const EvolveResult& result);

// Writes text to standard output and flushes it, so that lines of a long run
// appear as they happen.
void print_line(std::string_view text);

}  // namespace q
