#pragma once
// The budgeted search: candidates are scored the way users train (the fast
// recipe's optimiser, learning rate, batch, window and the training run's
// warm-up and cosine schedule) at an equal compute budget, by successive
// halving: many candidates around the default architecture at a small budget,
// the best third promoted to three times the budget, and so on; then the
// finalists and the default architecture are trained again at the last budget
// on fresh seeds, and the champion is judged against the default by the
// difference of their losses and its spread over those seeds.
//
// A budget is a number of operations (FLOPs, from the genome's cost per
// step), converted once from the wall-clock budget by the measured rate of
// the default architecture; every figure after that conversion is an integer
// of the search's state, so the search is the same for any number of ranks
// and after a resume.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "data/corpus.h"
#include "evolve/evolve.h"
#include "evolve/fitness.h"
#include "genome/genome.h"
#include "genome/mutate.h"

namespace q {

// Candidates of the first rung at most, the halving factor, the seeds and
// finalists of the final, and the validation windows of the rungs below the
// last.
inline constexpr uint64_t kBudgetCandidates = 27;
inline constexpr uint64_t kHalvingEta = 3;
inline constexpr uint64_t kFinalSeeds = 3;
inline constexpr uint64_t kFinalists = 2;
inline constexpr uint64_t kRungValWindows = 256;
// A rank correlation between rungs below this makes pruning unreliable.
inline constexpr float kLowRankCorrelation = 0.6f;

// The budget of each stage: the rungs (candidates and compute per candidate)
// and the final (trainings of the finalists and the default, per seed).
struct HalvingPlan {
  std::vector<uint64_t> counts;  // candidates of each rung
  std::vector<uint64_t> flops;   // compute per candidate on each rung
  uint64_t final_flops = 0;      // compute per training of the final (the last rung's)
  uint64_t final_trainings = 0;  // (finalists + the default) times the seeds
  // Share of the whole compute each rung takes, then the final's.
  std::vector<double> shares() const;
};

// Rungs of candidates, candidates / eta, ... down to finalists + 1, each
// candidate's compute eta times that of the rung before; the final trains
// finalists + 1 models seeds times at the last rung's compute. The whole
// fits total_flops (integer arithmetic: the same plan everywhere).
HalvingPlan plan_halving(uint64_t total_flops, uint64_t candidates = kBudgetCandidates, uint64_t eta = kHalvingEta,
                         uint64_t finalists = kFinalists, uint64_t seeds = kFinalSeeds);

// The fewest steps of the default architecture a first-rung candidate
// trains: fewer rank nothing but how fast the loss starts to fall.
inline constexpr uint64_t kMinFirstRungSteps = 50;

// Candidates of the first rung for a budget: the most of 27, 9 and 3 whose
// plan gives each at least kMinFirstRungSteps steps of the default
// architecture (3 when none does).
uint64_t candidates_for(uint64_t total_flops, uint64_t default_step_flops);

// Indices of the best `keep` of a scored rung by ranking key, best first
// (ties keep the rung's order).
std::vector<size_t> promote(std::span<const Genome> scored, size_t keep);

// Spearman's rank correlation of paired values (average ranks for ties,
// non-finite values rank last); NaN for fewer than three pairs or a constant side.
float spearman(std::span<const float> a, std::span<const float> b);

enum class VerdictKind { Beats, Ties, Loses };

// The champion against the default architecture over paired seeds: the mean
// of champion − default and its spread, the larger of the sample standard
// deviation of the paired differences and the spread one difference has
// between independently seeded trainings (the two models' spreads combined):
// three paired seeds can agree closely by chance. Beats when the champion is
// lower by more than twice the spread, loses when higher by more than twice
// the spread, ties otherwise.
struct Verdict {
  VerdictKind kind = VerdictKind::Ties;
  float mean = 0;    // champion − default; negative: the champion is better
  float spread = 0;
  uint64_t seeds = 0;
};
Verdict judge(std::span<const float> champion, std::span<const float> default_arch);

// The noise of one training: the pooled sample standard deviation of each
// model's losses over the seeds (one list per model).
float pooled_spread(std::span<const std::vector<float>> per_model);

// The default architecture the fast recipe trains, as the run's genome (id 0).
Genome default_architecture(const EvolveArgs& args, uint64_t vocab_size);

// The first rung: the default architecture, then mutants around it (each
// child's parent one of the earlier candidates, so that distances grow), no
// two with the same architecture. Child ids start at next_child_id.
std::vector<Genome> first_rung(const Genome& default_arch, uint64_t count, uint64_t seed,
                               const MutationLimits& limits, uint64_t next_child_id = 1000);

// The state of a budgeted search: what a resume needs beyond the settings.
struct BudgetState {
  std::string text;              // the budget as given ("10m", "4000steps")
  uint64_t flops = 0;            // the whole search's compute
  uint64_t flops_per_second = 0; // the measured rate that converted a time budget (0: given in steps)
  uint64_t candidates = kBudgetCandidates;  // of the first rung
  std::vector<std::vector<Genome>> rungs;   // each finished rung's candidates, scored, in the order scored
  std::vector<std::vector<Genome>> finals;  // each finished seed's finalists then the default, scored

  HalvingPlan plan() const { return plan_halving(flops, candidates); }
  bool finished() const { return rungs.size() == plan().counts.size() && finals.size() == kFinalSeeds; }
};

// One rung's figures: its best, median, and the rank correlation of its
// candidates' scores on the rung before against theirs here (NaN on the first
// rung or with fewer than three candidates).
struct RungSummary {
  uint64_t rung = 0;
  uint64_t count = 0;
  uint64_t flops = 0;
  const Genome* best = nullptr;
  float median = 0;
  float correlation = 0;
  double share = 0;  // of the whole compute
  double seconds = 0;
};

// The rank correlation of the candidates of `later` between their scores in
// `earlier` (matched by id) and `later_scores` (one per candidate of later).
float stage_correlation(std::span<const Genome> earlier, std::span<const Genome> later,
                        std::span<const float> later_scores);

// The search's end: champion, verdict, noise and the rank correlation of
// every rung with the next stage.
struct BudgetOutcome {
  Genome champion;        // the finalist with the lowest mean final loss (the default when none)
  Genome default_arch;
  std::vector<float> champion_losses, default_losses;  // per seed
  Verdict verdict;
  float noise = 0;        // pooled spread of one training over the seeds
  std::vector<float> correlations;  // rung r − 1 against rung r (NaN for the first), then the last rung against the final means
  std::vector<double> shares;       // compute share of each rung, then the final
  uint64_t final_flops = 0;
  uint64_t evaluations = 0;
};

// What the budgeted search reports besides what EvolveObserver hears.
class BudgetObserver {
 public:
  virtual ~BudgetObserver() = default;
  // Stage index of the rung / final seed starts.
  virtual void rung_done(const RungSummary& summary) {}
  virtual void final_seed_done(uint64_t seed_index, std::span<const Genome> scored) {}
  // Between stages: Stop ends the search (it resumes from here).
  virtual EvolveRequest stage_done() { return EvolveRequest::Continue; }
  // After every stage, with the state a resume starts from.
  virtual void resumable(const BudgetState& state) {}
};

// The stages' scoring inputs: the rung's compute and validation windows (a
// fixed subset below the last rung), the final's fresh seeds.
FitnessRun rung_run(const EvolveSetup& setup, uint64_t flops, std::span<const Window> val);
uint64_t final_seed(uint64_t run_seed, uint64_t index);

// Runs (or continues) the search in state. The setup's corpus and scorer are
// used; its population is not. Stopped: the outcome is none and state holds
// the stages done.
struct BudgetRun {
  std::optional<BudgetOutcome> outcome;
  bool stopped = false;
};
Result<BudgetRun> run_budget_search(EvolveSetup& setup, BudgetState& state, EvolveObserver& screen,
                                    BudgetObserver& observer);

// The champion's weights: trained again at the final compute on the first
// final seed, over every validation window (as the final scored it).
Result<ScoredIndividual> train_champion(const EvolveSetup& setup, const BudgetOutcome& outcome, const Genome& which);

// The operations per second of the default architecture on this machine,
// trained for about `seconds` the way the candidates are: side by side on
// every worker, or one model on the device.
double measure_compute_rate(const EvolveSetup& setup, double seconds = 2.0);

}  // namespace q
