#pragma once
// The evolve command's screen, run and report, shared by the command line and
// the interactive menu.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "evolve/evolve.h"
#include "evolve/journal.h"
#include "platform/clock.h"
#include "store/metrics_log.h"
#include "ui/progress.h"

namespace q {

// A stopped search to continue: its journal and where it was read from (the
// resumed run keeps writing there).
struct ResumeFrom {
  std::string path;
  EvolveJournal journal;
};

class DistributedJob;

// Shows the run's settings, runs the evolution and reports it, writing the
// best genome and the champion checkpoint. `out` is the --out value of the
// command line, if any (the menu passes none), and `log` its --log value (the
// metrics record to append to). With `resume` the run continues that
// journal's search (args are then its settings). Returns the exit status: 1
// after an error message, 0 after a finished run.
// With a distributed job (evolve --mpi, on its leader) the generations are
// scored by the job's helper ranks.
int evolve_screen(const EvolveArgs& args, std::optional<std::string> out = std::nullopt,
                  const ResumeFrom* resume = nullptr, std::optional<std::string> log = std::nullopt,
                  DistributedJob* job = nullptr);

// The lines of a run as it goes, shared with the demo: each generation's best,
// each champion whose weights were kept, and (once per process, on standard
// error) the note that fitness is measured on the CPU.
//
// The evolve command adds to these (the demo's screen stays as it is): the
// time of each generation on its line, a live bar of the individuals scored
// within a generation, the noise-floor line, and the metrics record. A
// generation within the noise is said in both, once.
class EvolveScreen : public EvolveObserver {
 public:
  struct Extras {
    bool times = false;          // generation times and the live bar
    bool noise_line = false;     // the noise-floor line
    MetricsLog* log = nullptr;   // individuals, generations and the noise floor recorded here
  };
  EvolveScreen() = default;
  explicit EvolveScreen(Extras extras) : extras_(extras) {}

  void scored_on_cpu() override;
  void generation_started(uint64_t g, size_t count) override;
  void individual_scored(const Genome& scored, size_t index, size_t count, double seconds) override;
  void noise_measured(const NoiseFloor& noise) override;
  void noise_warning(const NoiseVerdict& verdict) override;
  void ranked(const GenerationRecord& record) override;
  void champion_kept(uint64_t genome_id) override;

 protected:
  // Prints a stage's closing line where the live bar was (the bar ends).
  void stage_line(const std::string& line);
  const Extras& extras() const { return extras_; }
  double run_seconds() const { return seconds_since(run_start_); }
  double stage_seconds() const { return seconds_since(generation_start_); }

 private:
  Extras extras_;
  std::optional<ProgressBar> bar_;
  MonoTime run_start_ = monotonic_now();
  MonoTime generation_start_ = run_start_;
  uint64_t generation_ = 0;
  std::vector<float> fitness_;  // of the generation being scored
};

// The note printed after a run whose kept weights belong to another genome
// than the best-scored one.
void print_champion_note(const EvolveResult& result);

// Writes text to standard output and flushes it, so that lines of a long run
// appear as they happen.
void print_line(std::string_view text);

}  // namespace q
