#pragma once
// The messages of distributed scoring, as bytes: the run's scoring settings
// and pools (sent once to every helper process), a batch of individuals to
// score, and the scored individuals coming back. Genomes travel in their
// compact JSON form; fitness and validation loss travel as their exact 32-bit
// patterns, so a NaN or an infinity arrives as it left. Decoding checks every
// length against the bytes that remain: a damaged message is refused, never
// half-read, and never makes a large allocation.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "evolve/fitness.h"
#include "genome/genome.h"

namespace q {

// What a helper needs to score individuals exactly as the leader would: the
// run's settings, the reference complexity and its own copy of both pools.
// They are sent again whenever they change (a budgeted search's rungs differ
// in budget and validation windows).
struct ScoringSettings {
  uint64_t seed = 0;
  uint64_t steps = 0;
  uint64_t batch = 0;
  uint64_t seq = 0;
  float lr = 0.0f;
  float lambda = 0.0f;
  bool use_gpu = false;
  bool gpu_only = false;
  float reference = 1.0f;
  std::optional<ComputeScoring> compute;
  std::vector<Window> train_pool;
  std::vector<Window> val_pool;

  // The scoring inputs over this object's pools (which must outlive the run).
  FitnessRun run(GpuAccess gpu) const;
};

// One individual to score: its place in the leader's population and the genome.
struct WorkItem {
  uint64_t index = 0;
  Genome genome;
};

// One scored individual (weights are never sent), or the error that scoring it
// gave (the --gpu-only texts).
struct WorkResult {
  uint64_t index = 0;
  std::optional<std::string> error;
  Genome genome;  // fitness and val_loss set; meaningful when there is no error
  bool cpu_fallback = false;
  double seconds = 0;  // time the scoring rank took for it
};

std::string encode_settings(const FitnessRun& run, float reference);
Result<ScoringSettings> decode_settings(std::string_view bytes);

std::string encode_work(std::span<const WorkItem> items);
Result<std::vector<WorkItem>> decode_work(std::string_view bytes);

std::string encode_results(std::span<const WorkResult> results);
Result<std::vector<WorkResult>> decode_results(std::string_view bytes);

}  // namespace q
