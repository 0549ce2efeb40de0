#pragma once
// Scoring one individual: a fresh model of its architecture, seeded from its
// id and the run seed, is trained for a few steps on a private shuffled copy of
// the fitness pool and evaluated on the validation pool; its fitness is the
// validation loss plus a penalty for size beyond the reference complexity.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "engine/model.h"
#include "genome/genome.h"
#include "backend/device_choice.h"
#include "backend/step_backend.h"
#include "engine/schedules.h"

namespace q {

// Scoring at an equal compute budget (the budgeted search): each individual
// trains with the training run's warm-up and cosine schedule and optimiser for
// as many steps as its budget pays for at its own cost per step, so a slower
// architecture gets fewer steps. Batches are drawn in the same order for every
// individual of a run seed.
struct ComputeScoring {
  uint64_t flops = 0;  // operations each individual's training may spend
  OptimizerKind optim = OptimizerKind::AdamW;
};

// Steps a budget of flops pays for at this genome's cost per step (its
// vocabulary size set), at least one.
uint64_t steps_for_budget(const Genome& genome, uint64_t flops, uint64_t seq, uint64_t batch);

// The run-wide inputs of scoring, shared by every individual.
struct FitnessRun {
  uint64_t seed = 42;   // run seed
  uint64_t steps = 25;  // training steps per individual
  uint64_t batch = 4;   // windows per step
  uint64_t seq = 16;    // window length
  float lr = 0.06f;     // peak learning rate
  float lambda = 0.02f; // penalty weight
  bool use_gpu = true;
  bool gpu_only = false;
  GpuAccess gpu;        // the device, when the run may use one
  std::span<const std::vector<size_t>> train_pool;  // the fitness pool
  std::span<const std::vector<size_t>> val_pool;    // the validation pool
  std::optional<ComputeScoring> compute;            // none: steps and lr as above
};

// Trained weights handed back when the caller asks to keep them: the trainer
// that holds them (the CPU engine's model, or a device trainer that copies its
// weights back to the host when they are read).
struct IndividualWeights {
  std::unique_ptr<StepBackend> trainer;
  bool present() const { return trainer != nullptr; }
  // The weights on the host; the weights must be present.
  const Model& host() { return trainer->weights(); }
};

struct ScoredIndividual {
  Genome genome;  // fitness and val_loss set (both none for a model too large to build)
  IndividualWeights weights;
  bool cpu_fallback = false;  // the GPU was wanted but the individual was scored on the CPU
  double seconds = 0;         // time its scoring took on the rank that scored it
};

// lambda * max(C / R - 1, 0) with C the genome's complexity and R the
// reference complexity (at least 1).
float complexity_penalty(const Genome& g, float reference_complexity, float lambda);

// Scores one genome (which must pass validate()). Errors are the --gpu-only
// texts. Safe to call from several threads at once on the CPU path.
Result<ScoredIndividual> score_individual(const Genome& genome, const FitnessRun& run, float reference_complexity,
                                          bool keep_weights);

// Whether scoring runs on the CPU for every individual of this run, so that
// individuals may be scored side by side.
bool scoring_on_cpu(const FitnessRun& run);

}  // namespace q
