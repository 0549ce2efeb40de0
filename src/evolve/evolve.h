#pragma once
// The architecture search: a population of genomes scored generation by
// generation, ranked by fitness (lower is better), the best re-trained as the
// champion with its weights kept, and the next generation bred from the elites
// and their mutants.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "backend/device_choice.h"
#include "core/error.h"
#include "data/corpus.h"
#include "evolve/fitness.h"
#include "evolve/noise.h"
#include "evolve/generation_scorer.h"
#include "genome/genome.h"
#include "store/checkpoint.h"

namespace q {

// The settings of one run, filled by the evolve command, the menu or the demo.
struct EvolveArgs {
  std::string data;           // dataset argument; exactly "toy" is the synthetic corpus
  uint64_t pop = 10;          // population size; 0 is raised to 1
  uint64_t gens = 6;          // generations, at least 1
  uint64_t elite = 3;         // individuals carried unchanged into the next generation
  uint64_t d_model = 32;      // width of every individual
  uint64_t seed_layers = 2;   // base recursion depth of the seed architectures
  uint64_t seed_heads = 4;    // heads of the seed blocks
  uint64_t steps = 25;        // training steps per individual
  uint64_t batch = 4;         // windows per training step
  uint64_t seq = 16;          // window length and every genome's max_seq
  uint64_t seed = 42;         // run seed
  uint64_t pool_train = 400;  // training-sample and window cap of the fitness pool
  uint64_t pool_val = 40;     // wanted validation samples
  float lr = 0.06f;           // peak learning rate per individual
  float lambda = 0.02f;       // weight of the complexity penalty
  bool use_gpu = true;
  bool gpu_only = false;
  bool keep_spaces = false;   // --keep-spaces: U+0020 stays in the samples as a character
};

// How a setting appears in the journal. `always`: written every time and
// required when read. `when_set`: written only when it differs from a fresh
// EvolveArgs and read as that default when absent, so that a setting added
// later leaves the journals of runs that do not use it byte for byte as they
// were, and journals written before it still resume.
enum class SettingPresence { always, when_set };

// Calls f(name, member, presence) for every setting of a run, in the order the
// journal writes them; the journal reads them back by these names, each at
// most once. A setting that changes what a search does is one member above
// and one line here: an `always` one refuses older journals, so it also raises
// kJournalVersion; a `when_set` one does not.
template <class Args, class F>
  requires std::is_same_v<std::remove_const_t<Args>, EvolveArgs>
void visit_settings(Args& a, F&& f) {
  using enum SettingPresence;
  f("data", a.data, always);
  f("pop", a.pop, always);
  f("gens", a.gens, always);
  f("elite", a.elite, always);
  f("d_model", a.d_model, always);
  f("seed_layers", a.seed_layers, always);
  f("seed_heads", a.seed_heads, always);
  f("steps", a.steps, always);
  f("batch", a.batch, always);
  f("seq", a.seq, always);
  f("seed", a.seed, always);
  f("pool_train", a.pool_train, always);
  f("pool_val", a.pool_val, always);
  f("lr", a.lr, always);
  f("lambda", a.lambda, always);
  f("use_gpu", a.use_gpu, always);
  f("gpu_only", a.gpu_only, always);
  f("keep_spaces", a.keep_spaces, when_set);
}

// The best individual of one finished generation.
struct GenerationRecord {
  std::string text;        // display of its root
  uint64_t generation = 0; // counted from 0
  uint64_t id = 0;
  uint64_t layers = 0;     // expanded_layers
  uint64_t groups = 0;     // param_groups
  float best = 0;          // its fitness; NaN when it has none
  float mean = 0;          // mean of the generation's finite fitness values, +inf when none
};

// "  第  3代 │ 最优 2.1234 │ 均值 2.5000 │ id  1003 │ 4 层 │ 2 组 │ <text>" (no line break).
std::string generation_line(const GenerationRecord& r);

// The architecture part of file names: "d{d_model}-x{expanded layers}-g{groups}".
std::string arch_tag(const Genome& g);

// "id {} · 第 {} 代 · d_model {} · 展开 {} 层 · {} 组参数 · 适应度 Some(..) · val Some(..)"
// and, on the next line, the display of the root (no final line break): the
// champion row of the evolve report and of the demo.
std::string genome_summary(const Genome& g);

// The ranking key: fitness when present and finite, else +inf.
float ranking_key(const Genome& g);
// Stable ascending sort by ranking key (equal keys keep their order).
void sort_by_fitness(std::vector<Genome>& genomes);

struct EvolveSetup {
  EvolveArgs args;
  Corpus corpus;
  std::vector<Genome> population;
  std::vector<GenerationRecord> history;
  std::vector<Genome> hall_of_fame;  // at most HALL_OF_FAME_SIZE
  uint64_t max_layers = 10;
  uint64_t max_heads = 1;
  uint64_t d_model = 0;
  uint64_t next_child_id = 1000;
  uint64_t evaluations = 0;  // calls of score_individual
  float reference_complexity = 1.0f;
  GpuAccess gpu;             // the device scoring may use
  // A resumed run starts after the generations already done, with the
  // population bred for the next one and the champion they kept (whose
  // weights are trained again from its genome and the run seed).
  uint64_t generations_done = 0;
  std::optional<Genome> champion;
  // Score the first genome a second time with another seed before the first
  // generation and judge every generation against that noise floor.
  bool measure_noise = false;
  GenerationScorer* scorer = nullptr;  // scores each generation elsewhere (other processes); none: here
};

inline constexpr size_t HALL_OF_FAME_SIZE = 32;

// The end of one generation as the observer sees it: the generation's best,
// the champion (when weights were kept) and whether it changed just now.
struct GenerationEnd {
  uint64_t generation = 0;
  const Genome& best;
  const Genome* champion;  // null before the first champion
  bool champion_changed = false;
  // The champion's checkpoint (device weights are copied back first); none
  // when there is no champion or no weights were kept.
  std::function<std::optional<Checkpoint>()> champion_checkpoint;
};

enum class EvolveRequest { Continue, Stop };

// The run between two generations, once the next population is bred: all a
// restart needs. Every generator the run draws from is seeded afresh from the
// run seed and an individual's or a child's id, so the settings, the counters
// and the genomes are the whole state.
struct ResumePoint {
  const EvolveSetup& setup;  // settings, population to score next, history, hall of fame, counters
  const Genome* champion;    // null before the first champion
};

// What the run reports as it goes. Scoring, ranking and breeding are the run's;
// files, hot keys and the screen belong to the observer.
class EvolveObserver {
 public:
  virtual ~EvolveObserver() = default;
  // An individual that was to be scored on the GPU was scored on the CPU.
  virtual void scored_on_cpu() {}
  // Generation g is about to be scored: count individuals.
  virtual void generation_started(uint64_t g, size_t count) {}
  // Individual index of count was scored (in population order), taking seconds.
  virtual void individual_scored(const Genome& scored, size_t index, size_t count, double seconds) {}
  // The noise floor, once the first generation gave the first genome's fitness.
  virtual void noise_measured(const NoiseFloor& noise) {}
  // A generation's ranking is within the noise; said once per run.
  virtual void noise_warning(const NoiseVerdict& verdict) {}
  // A generation was scored and ranked; its best individual's record.
  virtual void ranked(const GenerationRecord& record) {}
  // The generation's best was re-trained and its weights kept as the champion.
  virtual void champion_kept(uint64_t genome_id) {}
  // Between generations: Stop ends the run after this generation.
  virtual EvolveRequest generation_done(const GenerationEnd& end) { return EvolveRequest::Continue; }
  // After every generation (also the last, and one the run stops after).
  virtual void resumable(const ResumePoint& point) {}
  // A resumed run trained its champion again: the scores recorded and those
  // measured now (equal unless scoring runs differently here, e.g. on another device).
  virtual void champion_restored(const Genome& recorded, const Genome& retrained) {}
};

struct EvolveResult {
  Genome best;                           // head of the hall of fame
  std::optional<Checkpoint> champion;    // the champion's weights, when one was kept
  std::vector<GenerationRecord> history; // in generation order
  uint64_t evaluations = 0;
  bool stopped = false;                  // the observer ended the run early
};

// Scores every individual of a generation, in population order: here, or by
// the scorer when there is one, reporting each individual to the observer.
// The first error in population order wins.
Result<std::vector<Genome>> score_generation(const std::vector<Genome>& population, const FitnessRun& run,
                                             float reference, EvolveObserver& observer, GenerationScorer* scorer);

// The scoring inputs of a prepared run (its settings and the corpus's pools).
FitnessRun fitness_run(const EvolveSetup& setup);

// Checks the settings, loads the corpus and builds the initial population.
// gpu is the device scoring may use (none: every individual on the CPU).
Result<EvolveSetup> prepare_evolution(const EvolveArgs& args, GpuAccess gpu = {});

// Runs the generations, reporting to the observer.
Result<EvolveResult> run_evolution(EvolveSetup& setup, EvolveObserver& observer);

// The fixed settings of the built-in demo.
EvolveArgs demo_args();

}  // namespace q
