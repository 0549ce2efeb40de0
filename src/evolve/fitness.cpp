#include "evolve/fitness.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/rng.h"
#include "data/corpus.h"
#include "gpu/probe.h"

namespace q {

namespace {

// The note that fitness is measured on the CPU, printed the first time any
// individual of the process falls back.
void fallback_note_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto& dev = probe_device();
    const uint64_t free_mb = dev ? device_free_memory() >> 20 : 0;
    const uint64_t total_mb = dev ? dev->total_memory >> 20 : 0;
    fmt::print(stderr,
               "  注意 GPU 训练器不可用（显存 {} MB 可用 / {} MB）——常见原因是显存不足，或该架构的头维度超过内核上限"
               "（dk > 2048）；本次进化的适应度在 CPU 上评估。`quorridge gpu` 可查看设备、显存与内核自检\n",
               free_mb, total_mb);
    std::fflush(stderr);
  });
}

// The device path. This build has no device trainer, so creating one yields
// nothing whenever it is attempted; the caller then takes the fallback.
bool gpu_trainer_created(const Genome&, const FitnessRun&) { return false; }

}  // namespace

float individual_lr(uint64_t i, uint64_t steps, float lr) {
  return (1.0f - 0.5f * static_cast<float>(i) / static_cast<float>(steps)) * lr;
}

float complexity_penalty(const Genome& g, float reference_complexity, float lambda) {
  const float r = std::max(reference_complexity, 1.0f);
  const float c = param_estimate(g.root, g.d_model);
  return lambda * std::max(c / r - 1.0f, 0.0f);
}

bool scoring_on_cpu(const FitnessRun& run) { return !run.use_gpu || !probe_device().has_value(); }

Result<ScoredIndividual> score_individual(const Genome& genome, const FitnessRun& run, float reference_complexity,
                                          bool keep_weights) {
  const uint64_t s = genome.id ^ run.seed;
  Model model = build_model(genome, s);
  InitRng rng(s);
  std::vector<Window> pool(run.train_pool.begin(), run.train_pool.end());

  if (run.use_gpu) {
    const bool created = probe_device().has_value() && gpu_trainer_created(genome, run);
    if (!created) {
      if (run.gpu_only) return err("--gpu-only was requested but no GPU trainer could be created");
      fallback_note_once();
    }
  } else if (run.gpu_only) {
    return err("--gpu-only was requested together with CPU training");
  }

  Workspace ws;
  const size_t take = std::min<size_t>(run.batch, pool.size());
  for (uint64_t i = 0; i < run.steps; ++i) {
    shuffle_pool(pool, rng);
    // A step needs at least one window; the fitness pool of a loaded corpus is never empty.
    if (take == 0) continue;
    train_step(model, std::span<const std::vector<size_t>>(pool.data(), take), individual_lr(i, run.steps, run.lr),
               ws);
  }
  const float v = evaluate(model, run.val_pool, ws);

  ScoredIndividual out;
  out.genome = genome;
  out.genome.val_loss = v;
  out.genome.fitness = v + complexity_penalty(genome, reference_complexity, run.lambda);
  if (keep_weights) out.weights.model = std::move(model);
  return out;
}

}  // namespace q
