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

// The seed of a budgeted run's batch order, beside the run seed that also
// seeds the weights (with the genome id).
constexpr uint64_t kBatchOrderSalt = 0xB47C40DE5EEDull;

// A budgeted individual's steps: the pool is walked in batches, shuffled
// afresh whenever it runs out, with the warm-up and cosine schedule of the
// training run (warm-up a tenth of the steps, floor a tenth of the peak); then
// the loss on the validation pool.
float train_for_budget(StepBackend& trainer, std::vector<Window>& pool, const FitnessRun& run, uint64_t steps) {
  InitRng rng(run.seed ^ kBatchOrderSalt);
  const WarmupCosine schedule{steps, std::max<uint64_t>(steps / 10, 1), run.lr, 0.1f * run.lr};
  const size_t take = std::min<size_t>(std::max<uint64_t>(run.batch, 1), pool.size());
  size_t cursor = pool.size();
  for (uint64_t i = 0; i < steps && take > 0; ++i) {
    if (cursor + take > pool.size()) {
      shuffle_pool(pool, rng);
      cursor = 0;
    }
    trainer.step(std::span<const Window>(pool.data() + cursor, take), lr_at(schedule, i));
    cursor += take;
  }
  return trainer.evaluate(run.val_pool);
}

float train_run(StepBackend& trainer, std::vector<Window>& pool, InitRng& rng, const FitnessRun& run,
                const Genome& genome) {
  if (run.compute)
    return train_for_budget(trainer, pool, run, steps_for_budget(genome, run.compute->flops, run.seq, run.batch));
  return train_and_evaluate(trainer, pool, rng, run);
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

uint64_t steps_for_budget(const Genome& genome, uint64_t flops, uint64_t seq, uint64_t batch) {
  const uint64_t per_step = std::max<uint64_t>(model_cost(genome, seq).step_flops(seq, batch), 1);
  return std::max<uint64_t>(flops / per_step, 1);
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
    const OptimizerKind optim = run.compute ? run.compute->optim : OptimizerKind::Sgd;
    DeviceChoice choice = choose_device(model, run.val_pool, run.seq, true, kScoringFirstLossFloor, run.gpu, optim);
    if (choice.gpu) {
      const float loss = train_run(*choice.gpu, pool, rng, run, genome);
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
  auto cpu = run.compute ? std::make_unique<CpuBackend>(std::move(model), Optimizer{.kind = run.compute->optim})
                         : std::make_unique<CpuBackend>(std::move(model));
  finish(train_run(*cpu, pool, rng, run, genome));
  if (keep_weights) out.weights.trainer = std::move(cpu);
  return out;
}

}  // namespace q
