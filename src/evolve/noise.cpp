#include "evolve/noise.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/step_backend.h"
#include "engine/model.h"
#include "platform/clock.h"

namespace q {

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The best is the lowest of many noisy scorings, so even when nothing was
// learnt it lies a few floors below the untrained loss; within this many
// floors it is not told apart from an untrained model.
constexpr float kUntrainedFloors = 3.0f;
}

float NoiseFloor::floor() const {
  if (!std::isfinite(first) || !std::isfinite(repeat)) return kNaN;
  return std::abs(first - repeat);
}

uint64_t noise_seed(uint64_t run_seed) { return run_seed ^ 0x9E3779B97F4A7C15ull; }

Result<NoiseFloor> measure_noise(const Genome& first, const FitnessRun& run, float reference_complexity) {
  const MonoTime start = monotonic_now();
  NoiseFloor noise;
  noise.genome_id = first.id;
  noise.first = kNaN;
  FitnessRun other = run;
  other.seed = noise_seed(run.seed);
  auto repeat = score_individual(first, other, reference_complexity, false);
  if (!repeat) return err(std::move(repeat.error()));
  noise.repeat = repeat->genome.fitness.value_or(kNaN);
  noise.untrained = kNaN;
  if (!model_size_error(model_cost(first, run.seq), run.seq) && !run.val_pool.empty()) {
    CpuBackend untrained(build_model(first, first.id ^ run.seed));
    noise.untrained = untrained.evaluate(run.val_pool);
  }
  noise.seconds = seconds_since(start);
  return noise;
}

float median_fitness(const std::vector<Genome>& generation) {
  std::vector<float> values;
  for (const Genome& g : generation)
    if (g.fitness && std::isfinite(*g.fitness)) values.push_back(*g.fitness);
  if (values.empty()) return kNaN;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5f * (values[n / 2 - 1] + values[n / 2]);
}

std::optional<NoiseVerdict> noise_verdict(const NoiseFloor& noise, const std::vector<Genome>& sorted, uint64_t g) {
  const float floor = noise.floor();
  if (!std::isfinite(floor) || sorted.empty()) return std::nullopt;
  const Genome& best = sorted.front();
  if (!best.fitness || !std::isfinite(*best.fitness)) return std::nullopt;
  size_t finite = 0;
  for (const Genome& x : sorted) finite += x.fitness && std::isfinite(*x.fitness) ? 1 : 0;
  NoiseVerdict v;
  v.generation = g;
  v.floor = floor;
  v.untrained = noise.untrained;
  v.median = median_fitness(sorted);
  // The floor is the difference of two scorings, sqrt(2) times the spread of
  // one: a best closer to the median than one scoring's spread is not
  // measurably better than the typical individual.
  if (finite >= 3 && v.median - *best.fitness < floor / std::sqrt(2.0f)) {
    v.kind = NoiseKind::RankingIsNoise;
    v.best = *best.fitness;
    return v;
  }
  if (best.val_loss && std::isfinite(*best.val_loss) && std::isfinite(noise.untrained) &&
      noise.untrained - *best.val_loss < kUntrainedFloors * floor) {
    v.kind = NoiseKind::NoBetterThanUntrained;
    v.best = *best.val_loss;
    return v;
  }
  return std::nullopt;
}

}  // namespace q
