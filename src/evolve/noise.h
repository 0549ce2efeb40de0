#pragma once
// The noise floor of a search: how much an individual's fitness moves when
// only its seed changes (initial weights and batch order), measured once on
// the first seed genome, next to the loss of that genome before any training.
// A generation whose best is closer to its median than the spread of one
// scoring (the floor over sqrt 2) is ranked by noise; a best whose validation
// loss is within three floors of the untrained loss (the best being the lowest
// of many noisy scorings) has learnt nothing the search can see. The measurement is one extra scoring outside
// the search: it changes no fitness, ranking or champion.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "evolve/fitness.h"
#include "genome/genome.h"

namespace q {

struct NoiseFloor {
  uint64_t genome_id = 0;
  float first = 0;      // its fitness with the run's seed (filled from the first generation)
  float repeat = 0;     // its fitness scored again with another seed
  float untrained = 0;  // the validation loss of its untrained model (the run's seed)
  double seconds = 0;   // time of the extra scoring and the untrained evaluation
  // |first - repeat|; NaN when either is not finite.
  float floor() const;
};

enum class NoiseKind {
  RankingIsNoise,      // best and median closer than one scoring's spread (the floor / sqrt 2)
  NoBetterThanUntrained,  // the best's validation loss within a few floors of the untrained loss
};

struct NoiseVerdict {
  NoiseKind kind = NoiseKind::RankingIsNoise;
  uint64_t generation = 0;
  float best = 0;       // best fitness (RankingIsNoise) or its validation loss
  float median = 0;     // median fitness of the generation
  float floor = 0;
  float untrained = 0;
  uint64_t steps = 0;     // the run's --steps and --pool-val, for the suggestion
  uint64_t pool_val = 0;
};

// The seed the repeat scoring uses instead of the run's.
uint64_t noise_seed(uint64_t run_seed);

// Scores `first` again with noise_seed and evaluates its untrained model on
// the validation pool; `first` stays NaN until the caller fills it. Errors are
// those of score_individual (the --gpu-only texts).
Result<NoiseFloor> measure_noise(const Genome& first, const FitnessRun& run, float reference_complexity);

// The median of the finite fitness values of a generation; NaN when there is none.
float median_fitness(const std::vector<Genome>& generation);

// Whether generation g (sorted by fitness) is within the noise; none when it
// is not or the floor is unknown. The ranking test needs at least three
// finite fitness values.
std::optional<NoiseVerdict> noise_verdict(const NoiseFloor& noise, const std::vector<Genome>& sorted, uint64_t g);

}  // namespace q
