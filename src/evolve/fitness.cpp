#include "evolve/fitness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/rng.h"
#include "core/text.h"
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

  ScoredIndividual out;
  out.genome = genome;
  auto finish = [&](float v) {
    out.genome.val_loss = v;
    out.genome.fitness = v + complexity_penalty(genome, reference_complexity, run.lambda);
  };

  if (run.use_gpu) {
    // The device path, behind the same trainer seam as the train run. The host
    // model keeps its initial weights throughout, so a fallback starts afresh
    // from them; the generator and the pool copy go on from where they are.
    std::unique_ptr<StepBackend> trainer;
    if (probe_device()) {
      if (auto created = create_gpu_backend(model, run.seq)) trainer = std::move(*created);
    }
    if (!trainer) {
      if (run.gpu_only) return err("--gpu-only was requested but no GPU trainer could be created");
    } else {
      float loss = trainer->evaluate(run.val_pool);
      if (std::isfinite(loss) && loss > 0.05f) {
        loss = train_and_evaluate(*trainer, pool, rng, run);
        if (std::isfinite(loss) && loss > 0.0f) {
          finish(loss);
          if (keep_weights) out.weights.trainer = std::move(trainer);
          return out;
        }
      }
      if (run.gpu_only) {
        return err(fmt::format("genome {} produced an unusable GPU loss ({}) and --gpu-only forbids CPU fallback",
                               genome.id, f32_display(loss)));
      }
      trainer.reset();
    }
    fallback_note_once();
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
