#pragma once
// The evolve command's screen, run and report, shared by the command line and
// the interactive menu.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "evolve/evolve.h"

namespace q {

class DistributedJob;

// Shows the run's settings, runs the evolution and reports it, writing the
// best genome and the champion checkpoint. `out` is the --out value of the
// command line, if any (the menu passes none). Returns the exit status: 1
// after an error message, 0 after a finished run.
// With a distributed job (evolve --mpi, on its leader) the generations are
// scored by the job's helper ranks.
int evolve_screen(const EvolveArgs& args, std::optional<std::string> out = std::nullopt,
                  DistributedJob* job = nullptr);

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
