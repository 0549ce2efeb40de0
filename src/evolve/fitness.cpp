#include "evolve/fitness.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/rng.h"
#include "core/text.h"
#include "data/corpus.h"

namespace q {

namespace {

// The individual's steps: before each, the private pool is shuffled and its
// first windows form the batch; then the loss on the validation pool.
float train_and_evaluate(StepBackend& trainer, std::vector<Window>& pool, InitRng& rng, const FitnessRun& run) {
  const size_t take = std::min<size_t>(run.batch, pool.size());
  for (uint64_t i = 0; i < run.steps; ++i) {
    shuffle_pool(pool, rng);
    // A step needs at least one window; the fitness pool of a loaded corpus is never empty.
    if (take == 0) continue;
    trainer.step(std::span<const Window>(pool.data(), take), individual_lr(i, run.steps, run.lr));
  }
  return trainer.evaluate(run.val_pool);
}

std::string unusable_loss(const Genome& genome, float loss) {
  return fmt::format("genome {} produced an unusable GPU loss ({}) and --gpu-only forbids CPU fallback", genome.id,
                     f32_display(loss));
}

}  // namespace

float complexity_penalty(const Genome& g, float reference_complexity, float lambda) {
  const float r = std::max(reference_complexity, 1.0f);
  const float c = param_estimate(g.root, g.d_model);
  return lambda * std::max(c / r - 1.0f, 0.0f);
}

bool scoring_on_cpu(const FitnessRun& run) { return !run.use_gpu || !run.gpu.device_name; }

Result<ScoredIndividual> score_individual(const Genome& genome, const FitnessRun& run, float reference_complexity,
                                          bool keep_weights) {
  // A mutant may outgrow what the run can build (more layers, wider
  // feed-forward than its seeds): it is never built and ranks last unscored.
  if (model_size_error(model_cost(genome, run.seq), run.seq)) {
    ScoredIndividual unbuilt;
    unbuilt.genome = genome;
    unbuilt.genome.fitness = std::nullopt;
    unbuilt.genome.val_loss = std::nullopt;
    return unbuilt;
  }
  const uint64_t s = genome.id ^ run.seed;
  Model model = build_model(genome, s);
  InitRng rng(s);
  std::vector<Window> pool(run.train_pool.begin(), run.train_pool.end());

  ScoredIndividual out;
  out.genome = genome;
  auto finish = [&](float v) {
    out.genome.val_loss = v;
    out.genome.fitness = v + complexity_penalty(genome, reference_complexity, run.lambda);
  };

  if (run.use_gpu) {
    // The device path, behind the same trainer seam as the train run. The
    // host model keeps its initial weights throughout, so a fallback starts
    // afresh from them; the generator and the pool copy go on from where they
    // are.
    DeviceChoice choice = choose_device(model, run.val_pool, run.seq, true, kScoringFirstLossFloor, run.gpu);
    if (choice.gpu) {
      const float loss = train_and_evaluate(*choice.gpu, pool, rng, run);
      if (std::isfinite(loss) && loss > 0.0f) {
        finish(loss);
        if (keep_weights) out.weights.trainer = std::move(choice.gpu);
        return out;
      }
      if (run.gpu_only) return err(unusable_loss(genome, loss));
      choice.gpu.reset();
    } else if (run.gpu_only) {
      return err(*gpu_only_refusal(choice, [&](float loss) { return unusable_loss(genome, loss); }));
    }
    out.cpu_fallback = true;
  } else if (run.gpu_only) {
    return err("--gpu-only was requested together with CPU training");
  }

  // The CPU path: no finiteness test, a non-finite loss simply ranks last.
  auto cpu = std::make_unique<CpuBackend>(std::move(model));
  finish(train_and_evaluate(*cpu, pool, rng, run));
  if (keep_weights) out.weights.trainer = std::move(cpu);
  return out;
}

}  // namespace q
