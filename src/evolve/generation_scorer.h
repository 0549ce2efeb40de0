#pragma once
// Scoring a whole generation. The run hands each generation to its scorer:
// by default the individuals are scored here, side by side on the CPU
// workers; a distributed scorer sends them to other processes instead. Either
// way the results come back in population order and depend only on each
// genome, so the search is the same whoever scores.
#include <functional>
#include <span>
#include <vector>

#include "core/error.h"
#include "evolve/fitness.h"
#include "genome/genome.h"

namespace q {

class GenerationScorer {
 public:
  virtual ~GenerationScorer() = default;
  // The scored individuals in population order, weights never kept; the
  // first error in population order wins.
  virtual Result<std::vector<ScoredIndividual>> score(std::span<const Genome> population, const FitnessRun& run,
                                                      float reference) = 0;
};

// Called with an individual's index and result as soon as it is scored, when
// individuals are scored one after another.
using ScoredCallback = std::function<void(size_t index, const ScoredIndividual& scored)>;

// Scores the individuals in this process, one result per individual in order,
// each with the time its scoring took. On the CPU they are trained side by
// side, one per worker; otherwise one after another, stopping after the first
// error (the results then end there), each handed to on_scored when it is done.
std::vector<Result<ScoredIndividual>> score_side_by_side(std::span<const Genome> population, const FitnessRun& run,
                                                         float reference, const ScoredCallback& on_scored = {});

// The results as one value: the first error in order, or every scored individual.
Result<std::vector<ScoredIndividual>> first_error_or_all(std::vector<Result<ScoredIndividual>> results);

}  // namespace q
