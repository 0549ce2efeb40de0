#include "evolve/evolve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/model.h"
#include "engine/pool.h"
#include "genome/mutate.h"
#include "core/text.h"
#include "data/dataset.h"
#include "platform/clock.h"

namespace q {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Four decimals, with the non-finite values spelt "inf", "-inf" and "NaN".
std::string fixed4(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.4f}", v);
}

struct Champion {
  Genome genome;
  IndividualWeights weights;
};


// The champion's checkpoint (device weights are copied back first), or none
// when no weights were kept.
std::optional<Checkpoint> champion_checkpoint(Champion& c, const Corpus& corpus) {
  if (!c.weights.present()) return std::nullopt;
  return checkpoint_from_model(c.genome, c.weights.host(), corpus.vocab.itos(), corpus.name, c.genome.val_loss);
}

}  // namespace

// Scores every individual of a generation, in population order: here, or by
// the run's scorer when it has one. The first error in population order wins.
Result<std::vector<Genome>> score_generation(const std::vector<Genome>& population, const FitnessRun& run,
                                             float reference, EvolveObserver& observer, GenerationScorer* scorer) {
  std::vector<bool> reported(population.size(), false);
  const auto on_scored = [&](size_t i, const ScoredIndividual& s) {
    observer.individual_scored(s.genome, i, population.size(), s.seconds);
    reported[i] = true;
  };
  auto results = scorer ? scorer->score(population, run, reference)
                        : first_error_or_all(score_side_by_side(population, run, reference, on_scored));
  if (!results) return err(std::move(results.error()));
  std::vector<Genome> scored;
  scored.reserve(population.size());
  for (size_t i = 0; i < results->size(); ++i) {
    ScoredIndividual& r = (*results)[i];
    if (r.cpu_fallback) observer.scored_on_cpu();
    // Individuals scored side by side, or by other ranks, are reported once
    // all are done, in order.
    if (!reported[i]) observer.individual_scored(r.genome, i, population.size(), r.seconds);
    scored.push_back(std::move(r.genome));
  }
  return scored;
}

// On the CPU the individuals are independent and are trained side by side, one
// per worker; each result depends only on its own genome, so the generation is
// the same whatever the number of workers.
std::vector<Result<ScoredIndividual>> score_side_by_side(std::span<const Genome> population, const FitnessRun& run,
                                                         float reference, const ScoredCallback& on_scored) {
  std::vector<std::optional<Result<ScoredIndividual>>> slots(population.size());
  auto score_one = [&](size_t i) {
    const MonoTime start = monotonic_now();
    slots[i] = score_individual(population[i], run, reference, false);
    if (*slots[i]) (*slots[i])->seconds = seconds_since(start);
  };
  if (population.size() > 1 && pool_threads() > 1 && scoring_on_cpu(run)) {
    parallel_tasks(population.size(), score_one);
  } else {
    for (size_t i = 0; i < population.size(); ++i) {
      score_one(i);
      if (!*slots[i]) break;
      if (on_scored) on_scored(i, **slots[i]);
    }
  }
  std::vector<Result<ScoredIndividual>> results;
  results.reserve(population.size());
  for (auto& r : slots) {
    if (!r) break;
    results.push_back(std::move(*r));
  }
  return results;
}

Result<std::vector<ScoredIndividual>> first_error_or_all(std::vector<Result<ScoredIndividual>> results) {
  std::vector<ScoredIndividual> scored;
  scored.reserve(results.size());
  for (auto& r : results) {
    if (!r) return err(std::move(r.error()));
    scored.push_back(std::move(*r));
  }
  return scored;
}

FitnessRun fitness_run(const EvolveSetup& setup) {
  const EvolveArgs& a = setup.args;
  FitnessRun run;
  run.seed = a.seed;
  run.steps = a.steps;
  run.batch = a.batch;
  run.seq = a.seq;
  run.lr = a.lr;
  run.lambda = a.lambda;
  run.use_gpu = a.use_gpu;
  run.gpu_only = a.gpu_only;
  run.gpu = setup.gpu;
  run.train_pool = setup.corpus.train;
  run.val_pool = setup.corpus.val;
  return run;
}

std::string generation_line(const GenerationRecord& r) {
  return fmt::format("  第{:>3}代 │ 最优 {} │ 均值 {} │ id {:>5} │ {} 层 │ {} 组 │ {}", r.generation, fixed4(r.best),
                     fixed4(r.mean), r.id, r.layers, r.groups, r.text);
}

std::string arch_tag(const Genome& g) {
  return fmt::format("d{}-x{}-g{}", g.d_model, expanded_layers(g.root), param_groups(g.root));
}

std::string genome_summary(const Genome& g) {
  return fmt::format("id {} · 第 {} 代 · d_model {} · 展开 {} 层 · {} 组参数 · 适应度 {} · val {}\n{}", g.id, g.generation,
                     g.d_model, expanded_layers(g.root), param_groups(g.root), f32_option_debug(g.fitness),
                     f32_option_debug(g.val_loss), display(g.root));
}

float ranking_key(const Genome& g) {
  if (g.fitness && std::isfinite(*g.fitness)) return *g.fitness;
  return kInf;
}

void sort_by_fitness(std::vector<Genome>& genomes) {
  std::stable_sort(genomes.begin(), genomes.end(),
                   [](const Genome& a, const Genome& b) { return ranking_key(a) < ranking_key(b); });
}

EvolveArgs demo_args() {
  return EvolveArgs{.data = "toy", .pop = 8, .gens = 4, .elite = 2, .d_model = 32, .seed_layers = 2, .seed_heads = 4,
                    .steps = 20, .batch = 4, .seq = 16, .seed = 7, .pool_train = 400, .pool_val = 40, .lr = 0.08f,
                    .lambda = 0.00001f, .use_gpu = true, .gpu_only = false};
}

Result<EvolveSetup> prepare_evolution(const EvolveArgs& args, GpuAccess gpu) {
  EvolveSetup setup;
  setup.args = args;
  setup.gpu = std::move(gpu);
  EvolveArgs& a = setup.args;
  a.pop = std::max<uint64_t>(a.pop, 1);
  if (a.gens == 0) return err("--gens 至少为 1（0 代不会评估任何基因组，报出的冠军也就无从谈起）");
  if (a.gpu_only) {
    if (!a.use_gpu) return err("--gpu-only is incompatible with CPU training");
    if (!setup.gpu.device_name) return err("--gpu-only requested but no CUDA device is available");
  }
  if (a.seq < MIN_SEQ)
    return err(fmt::format("序列长度至少为 {}（下一个 token 预测需要两个位置），收到 {}", MIN_SEQ, a.seq));

  if (a.data == "toy") {
    setup.corpus = synthetic_corpus(a.seq, nullptr);
  } else {
    auto dir = resolve_dataset(a.data);
    if (!dir) return err(fmt::format("数据集 '{}' 不存在（data/ 下没有同名目录）", a.data));
    auto corpus = load_corpus(*dir, a.seq, CorpusLimits{a.pool_train, a.pool_val, DEFAULT_MEMORY_BUDGET, a.keep_spaces}, nullptr);
    if (!corpus) return err(std::move(corpus.error()));
    setup.corpus = std::move(*corpus);
  }

  setup.d_model = a.d_model;
  setup.max_heads = max_heads_for(a.d_model);
  const uint64_t vocab = setup.corpus.vocab.size();
  const uint64_t tied_count = std::max<uint64_t>(a.pop / 3, 1);
  for (uint64_t i = 0; i < a.pop; ++i) {
    Genome g;
    if (i < tied_count) {
      g = seed_genome(i, a.d_model, a.seed_layers + (i % 2), a.seed_heads, default_ffn_width(a.d_model), vocab);
      g.root.as<tnode::Recursive>().tied = true;
      g.mutation = "recursive_seed";
    } else {
      g = seed_genome(i, a.d_model, a.seed_layers + (i % 3), a.seed_heads, default_ffn_width(a.d_model), vocab);
    }
    fit_heads(g.root, a.d_model);
    g.max_seq = a.seq;
    // A model is only ever built from a valid genome: report what the
    // settings make impossible instead of failing inside the engine.
    if (auto bad = validate(g)) return err(std::move(*bad));
    if (auto too_large = model_size_error(model_cost(g, a.seq), a.seq)) return err(std::move(*too_large));
    setup.population.push_back(std::move(g));
  }
  setup.reference_complexity = std::max(param_estimate(setup.population[0].root, a.d_model), 1.0f);
  return setup;
}

Result<EvolveResult> run_evolution(EvolveSetup& setup, EvolveObserver& observer) {
  const EvolveArgs& a = setup.args;
  const uint64_t vocab = setup.corpus.vocab.size();
  for (auto& g : setup.population) {
    g.vocab_size = vocab;
    g.max_seq = a.seq;
  }
  // A resumed run keeps the reference of its first generation.
  if (setup.generations_done == 0)
    setup.reference_complexity = std::max(param_estimate(setup.population[0].root, setup.d_model), 1.0f);
  const float reference = setup.reference_complexity;
  const FitnessRun run = fitness_run(setup);
  const MutationLimits limits{setup.max_layers, setup.max_heads, setup.d_model};

  std::optional<Champion> champion;
  if (setup.champion) {
    // Training is deterministic: the same genome and run seed give the same weights.
    auto kept = score_individual(*setup.champion, run, reference, true);
    if (!kept) return err(std::move(kept.error()));
    if (kept->cpu_fallback) observer.scored_on_cpu();
    if (!kept->weights.present()) return err(fmt::format("冠军 genome {} 的权重无法重新训练", setup.champion->id));
    observer.champion_restored(*setup.champion, kept->genome);
    champion = Champion{std::move(kept->genome), std::move(kept->weights)};
  }
  bool stopped = false;
  // The noise floor: the first genome scored again with another seed; its
  // fitness with the run's seed comes from the first generation.
  std::optional<NoiseFloor> noise;
  bool noise_known = false;  // the first generation has given the first genome's fitness
  bool noise_said = false;
  // A resumed run has no first generation to measure against.
  if (setup.measure_noise && setup.generations_done == 0 && !setup.population.empty()) {
    auto measured = measure_noise(setup.population.front(), run, reference);
    if (!measured) return err(std::move(measured.error()));
    noise = *measured;
  }
  for (uint64_t g = setup.generations_done; g < a.gens; ++g) {
    // Score and rank the generation.
    observer.generation_started(g, setup.population.size());
    setup.evaluations += setup.population.size();
    auto scored = score_generation(setup.population, run, reference, observer, setup.scorer);
    if (!scored) return err(std::move(scored.error()));
    std::vector<Genome> generation = std::move(*scored);
    if (noise && !noise_known && !generation.empty() && generation.front().id == noise->genome_id) {
      noise_known = true;
      noise->first = generation.front().fitness.value_or(std::numeric_limits<float>::quiet_NaN());
      observer.noise_measured(*noise);
    }
    sort_by_fitness(generation);

    // The generation's record: its best and the mean of the finite keys.
    const Genome& best = generation.front();
    float sum = 0.0f;
    uint64_t finite = 0;
    for (const auto& ind : generation) {
      const float k = ranking_key(ind);
      if (std::isfinite(k)) {
        sum += k;
        ++finite;
      }
    }
    GenerationRecord rec;
    rec.text = display(best.root);
    rec.generation = g;
    rec.id = best.id;
    rec.layers = expanded_layers(best.root);
    rec.groups = param_groups(best.root);
    rec.best = best.fitness.value_or(std::numeric_limits<float>::quiet_NaN());
    rec.mean = finite ? sum / static_cast<float>(finite) : kInf;
    observer.ranked(rec);
    setup.history.push_back(std::move(rec));
    if (noise && !noise_said) {
      if (auto verdict = noise_verdict(*noise, generation, g)) {
        verdict->steps = a.steps;
        verdict->pool_val = a.pool_val;
        observer.noise_warning(*verdict);
        noise_said = true;
      }
    }

    // The hall of fame keeps the best individuals seen so far.
    setup.hall_of_fame.push_back(best);
    sort_by_fitness(setup.hall_of_fame);
    if (setup.hall_of_fame.size() > HALL_OF_FAME_SIZE) setup.hall_of_fame.resize(HALL_OF_FAME_SIZE);

    // A new champion is trained again, keeping its weights this time.
    bool champion_changed = false;
    const bool best_scored = best.fitness && std::isfinite(*best.fitness);
    if (best_scored &&
        (!champion || (best.id != champion->genome.id && ranking_key(best) < ranking_key(champion->genome)))) {
      setup.evaluations += 1;
      auto kept = score_individual(best, run, reference, true);
      if (!kept) return err(std::move(kept.error()));
      if (kept->cpu_fallback) observer.scored_on_cpu();
      if (kept->weights.present()) {
        observer.champion_kept(best.id);
        champion = Champion{std::move(kept->genome), std::move(kept->weights)};
        champion_changed = true;
      }
    }

    // The command saves files and reads hot keys between generations.
    const GenerationEnd end{g, best, champion ? &champion->genome : nullptr, champion_changed,
                            [&]() { return champion ? champion_checkpoint(*champion, setup.corpus) : std::nullopt; }};
    const bool stop = observer.generation_done(end) == EvolveRequest::Stop;

    // Breed the next generation: elites unchanged, then mutants of the best,
    // the parent rotating through the top ranks as child ids grow. A run that
    // stops here breeds it too, for the journal it resumes from.
    if (g + 1 < a.gens) {
      const uint64_t n = generation.size();
      const uint64_t e = std::min<uint64_t>(a.elite, n - 1);
      const uint64_t parents = std::max<uint64_t>(std::min<uint64_t>(n, 2 * a.elite), 1);
      std::vector<Genome> next;
      for (uint64_t i = 0; i < e; ++i) next.push_back(generation[i]);
      while (next.size() < a.pop) {
        const uint64_t c = setup.next_child_id++;
        next.push_back(mutate(generation[c % parents], c, a.seed, limits));
        // A genome's generation is the search generation it is first scored in,
        // the same count the history rows show, not its depth in the lineage.
        next.back().generation = g + 1;
      }
      setup.population = std::move(next);
    }
    setup.generations_done = g + 1;
    observer.resumable(ResumePoint{setup, champion ? &champion->genome : nullptr});
    if (stop) {
      stopped = true;
      break;
    }
  }

  EvolveResult result;
  std::vector<Genome> fame = setup.hall_of_fame;
  sort_by_fitness(fame);
  result.best = fame.front();
  if (champion) {
    result.champion = champion_checkpoint(*champion, setup.corpus);
  }
  result.history = setup.history;
  result.evaluations = setup.evaluations;
  result.stopped = stopped;
  return result;
}

}  // namespace q
