/*
 * Tests for the architecture search and its noise floor. They cover ranking order, the generation
 * report line, the order of preparation errors, the initial population, scoring and its complexity
 * penalty, oversized genomes, and breeding. They also check that a run is the same for any worker
 * count, that a stop keeps its champion, and that a run wanting a GPU it lacks falls back to the
 * CPU. The observers Recorder and NoiseEvents collect what run_evolution reports, while run_small
 * and run_with_noise prepare a setup and run it.
 */
#include "evolve/evolve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <filesystem>
#include <limits>
#include <string>

#include "engine/pool.h"
#include "store/checkpoint.h"

namespace q {
namespace {

uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// A small, fast run on the toy corpus.
EvolveArgs small_args() {
  // Starts from the demo settings and shrinks them; with use_gpu false, no individual is meant for
  // the GPU, so no CPU fallback is reported.
  EvolveArgs a = demo_args();
  a.pop = 4;
  a.gens = 3;
  a.elite = 1;
  a.d_model = 16;
  a.steps = 4;
  a.use_gpu = false;
  return a;
}

FitnessRun run_of(const EvolveSetup& s) {
  FitnessRun r = fitness_run(s);
  // Forces CPU scoring even when the setup's settings would ask for the GPU.
  r.use_gpu = false;
  return r;
}

Genome scored(uint64_t id, std::optional<float> fitness) {
  // Arguments follow prepare_evolution's call: id, d_model 8, 1 layer, 1 head, FFN width 24,
  // vocabulary 10; the fitness is then set by hand.
  Genome g = seed_genome(id, 8, 1, 1, 24, 10);
  g.fitness = fitness;
  return g;
}

TEST(Evolve, RankingIsStableAndPutsMissingOrNonFiniteLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Genome> gs = {scored(0, nan), scored(1, 2.0f), scored(2, std::nullopt), scored(3, 1.0f),
                            scored(4, 2.0f), scored(5, inf),  scored(6, 1.0f)};
  sort_by_fitness(gs);
  std::vector<uint64_t> ids;
  for (const auto& g : gs) ids.push_back(g.id);
  // Trace: keys 1.0 give ids 3 then 6 (input order), keys 2.0 give 1 then 4, and NaN, missing and
  // inf all key +inf, keeping their input order 0, 2, 5.
  EXPECT_EQ(ids, (std::vector<uint64_t>{3, 6, 1, 4, 0, 2, 5}));
}

TEST(Evolve, GenerationLineSpellsNonFiniteValues) {
  // Aggregate order is text, generation, id, layers, groups, best, mean.
  GenerationRecord r{"Rec[untied×2](Block(h=4,ff=96))", 3, 1002, 2, 2, 2.34567f,
                     std::numeric_limits<float>::infinity()};
  // 2.34567 rounds to 2.3457; generation 3 is padded to width 3 and id 1002 to width 5.
  EXPECT_EQ(generation_line(r),
            "  第  3代 │ 最优 2.3457 │ 均值 inf │ id  1002 │ 2 层 │ 2 组 │ Rec[untied×2](Block(h=4,ff=96))");
  r.best = std::numeric_limits<float>::quiet_NaN();
  r.mean = 1.0f;
  EXPECT_EQ(generation_line(r), "  第  3代 │ 最优 NaN │ 均值 1.0000 │ id  1002 │ 2 层 │ 2 组 │ Rec[untied×2](Block(h=4,ff=96))");
}

TEST(Evolve, PreparationErrorsInOrder) {
  struct Case {
    std::function<void(EvolveArgs&)> change;
    std::string message;
  };
  // Each case breaks several settings at once, so only the check that prepare_evolution makes
  // first may speak. small_args has use_gpu false, which makes the second case fail before seq. In
  // the third, no GpuAccess is passed, so there is no device name.
  const std::vector<Case> cases = {
      {[](EvolveArgs& a) { a.gens = 0; a.seq = 1; },
       "--gens 至少为 1（0 代不会评估任何基因组，报出的冠军也就无从谈起）"},
      {[](EvolveArgs& a) { a.gpu_only = true; a.seq = 1; }, "--gpu-only is incompatible with CPU training"},
      {[](EvolveArgs& a) { a.gpu_only = true; a.use_gpu = true; },
       "--gpu-only requested but no CUDA device is available"},
      {[](EvolveArgs& a) { a.seq = 1; }, "序列长度至少为 2（下一个 token 预测需要两个位置），收到 1"},
      {[](EvolveArgs& a) { a.data = "no-such-corpus-here"; },
       "数据集 'no-such-corpus-here' 不存在（data/ 下没有同名目录）"},
  };
  for (const auto& c : cases) {
    EvolveArgs a = small_args();
    c.change(a);
    auto s = prepare_evolution(a);
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_EQ(s.error(), c.message);
  }
}

TEST(Evolve, InitialPopulationTiedSeedsFirst) {
  EvolveArgs a = small_args();
  a.pop = 7;
  a.seed_layers = 2;
  a.seed_heads = 3;  // refitted to 2 for d_model 16
  auto s = prepare_evolution(a);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(s->population.size(), 7u);
  // q = max(7 / 3, 1) = 2 tied seeds.
  const std::vector<std::string> expect = {
      "Rec[tied×2](Block(h=2,ff=48))",   "Rec[tied×3](Block(h=2,ff=48))",   "Rec[untied×4](Block(h=2,ff=48))",
      "Rec[untied×2](Block(h=2,ff=48))", "Rec[untied×3](Block(h=2,ff=48))", "Rec[untied×4](Block(h=2,ff=48))",
      "Rec[untied×2](Block(h=2,ff=48))"};
  // Tied seeds i=0,1 get 2 + i%2 = 2,3 layers; untied i=2..6 get 2 + i%3 = 4,2,3,4,2.
  for (size_t i = 0; i < 7; ++i) {
    const Genome& g = s->population[i];
    EXPECT_EQ(g.id, i);
    EXPECT_EQ(display(g.root), expect[i]);
    EXPECT_EQ(*g.mutation, i < 2 ? "recursive_seed" : "seed");
    EXPECT_EQ(g.vocab_size, s->corpus.vocab.size());
    EXPECT_EQ(g.max_seq, 16u);
  }
  EXPECT_EQ(s->max_heads, 8u);
  EXPECT_EQ(s->reference_complexity, param_estimate(s->population[0].root, 16));

  // A population of 0 is raised to 1. Then max(1/3, 1) = 1 tied seed, so the lone genome is the
  // recursive seed.
  a.pop = 0;
  auto one = prepare_evolution(a);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->population.size(), 1u);
  EXPECT_EQ(*one->population[0].mutation, "recursive_seed");
}

TEST(Evolve, ScoringIsReproducibleAndPenalisesOnlyGrowth) {
  auto s = prepare_evolution(small_args());
  ASSERT_TRUE(s.has_value());
  FitnessRun run = run_of(*s);
  const Genome& g = s->population[1];
  const float c = param_estimate(g.root, g.d_model);

  // Scored once without and once with kept weights; equal fitness bits show that keeping weights
  // does not change training.
  auto a = score_individual(g, run, c, false);
  auto b = score_individual(g, run, c, true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(bits(*a->genome.fitness), bits(*b->genome.fitness));
  // At the reference complexity there is no penalty.
  EXPECT_EQ(bits(*a->genome.fitness), bits(*a->genome.val_loss));
  EXPECT_FALSE(a->weights.present());
  ASSERT_TRUE(b->weights.present());
  // The kept weights are the ones that were measured.
  EXPECT_EQ(bits(evaluate(b->weights.host(), s->corpus.val)), bits(*b->genome.val_loss));

  // Twice the reference complexity costs lambda.
  run.lambda = 0.02f;
  // The val loss of the first scoring is reused, since only fitness depends on the reference. A
  // reference of c/2 makes the genome's complexity twice the reference.
  auto twice = score_individual(g, run, c / 2.0f, false);
  ASSERT_TRUE(twice);
  EXPECT_EQ(bits(*twice->genome.fitness), bits(*a->genome.val_loss + 0.02f));

  // No steps: the untrained model's loss.
  run.steps = 0;
  auto untrained = score_individual(g, run, c, false);
  ASSERT_TRUE(untrained);
  // The expectation builds the model seeded with id XOR run seed. With no steps, scoring must
  // start from that same initialisation for the bits to match.
  EXPECT_EQ(bits(*untrained->genome.val_loss), bits(evaluate(build_model(g, g.id ^ run.seed), s->corpus.val)));
}

TEST(Evolve, AMutantBeyondTheModelCapsRanksLastUnbuilt) {
  auto s = prepare_evolution(small_args());
  ASSERT_TRUE(s.has_value());
  const FitnessRun run = run_of(*s);
  // Wider than any parameter budget, and (at the run's width) so many heads on
  // so long a window that one sequence's forward record would not fit.
  Genome wide = s->population[0];
  // The FFN width is 1 << 26 = 67,108,864.
  wide.root = TransformSpec::recursive(8, false, TransformSpec::decoder_block(4, uint64_t{1} << 26));
  Genome long_window = s->population[0];
  FitnessRun long_run = run;
  long_run.seq = 8192;
  long_window.root = TransformSpec::recursive(8, false, TransformSpec::decoder_block(16, 48));
  // Both genomes must score without an error, coming back unbuilt with no values, so that the run
  // ranks them last instead of failing.
  for (const auto& [g, r] : {std::pair{wide, run}, std::pair{long_window, long_run}}) {
    Genome parent_scored = g;
    parent_scored.fitness = parent_scored.val_loss = 1.0f;  // what the parent carried must not survive
    auto scored = score_individual(parent_scored, r, 1.0f, true);
    ASSERT_TRUE(scored.has_value()) << scored.error();
    EXPECT_FALSE(scored->genome.fitness);
    EXPECT_FALSE(scored->genome.val_loss);
    EXPECT_FALSE(scored->weights.present());
    EXPECT_EQ(ranking_key(scored->genome), std::numeric_limits<float>::infinity());
  }
}

TEST(Evolve, GpuOnlyWithCpuTrainingIsRefused) {
  auto s = prepare_evolution(small_args());
  ASSERT_TRUE(s.has_value());
  FitnessRun run = run_of(*s);
  run.gpu_only = true;
  // score_individual makes its own check, with a message different from the one prepare_evolution
  // gives for the same conflict.
  auto r = score_individual(s->population[0], run, 1.0f, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "--gpu-only was requested together with CPU training");
}

// Keeps every event as a line; asks to stop after generation stop_after.
class Recorder final : public EvolveObserver {
 public:
  std::optional<uint64_t> stop_after;
  std::vector<std::string> lines;
  size_t ranked_count = 0, kept_count = 0, cpu_fallbacks = 0;
  std::vector<std::optional<Checkpoint>> champions;  // the champion at each generation's end

  void scored_on_cpu() override { ++cpu_fallbacks; }
  void ranked(const GenerationRecord& r) override {
    ++ranked_count;
    lines.push_back(generation_line(r));
  }
  void champion_kept(uint64_t id) override {
    ++kept_count;
    lines.push_back("kept " + std::to_string(id));
  }
  EvolveRequest generation_done(const GenerationEnd& end) override {
    // Takes a checkpoint every generation, as a saving observer would. When the champion just
    // changed, the checkpoint must exist and carry that champion's id.
    champions.push_back(end.champion_checkpoint());
    if (end.champion_changed) {
      EXPECT_EQ(end.champion->id, champions.back()->genome.id);
    }
    // An empty stop_after never equals a generation, so the run goes to its end.
    return stop_after == end.generation ? EvolveRequest::Stop : EvolveRequest::Continue;
  }
};

struct RunOutput {
  EvolveResult result;
  Recorder events;
  std::vector<Genome> last_population;
};

// Uses EXPECT, since ASSERT cannot return a value. The final generation breeds nothing, so
// last_population is the population scored last.
RunOutput run_small(EvolveArgs a, std::optional<uint64_t> stop_after = std::nullopt) {
  auto s = prepare_evolution(a);
  EXPECT_TRUE(s.has_value());
  RunOutput out;
  out.events.stop_after = stop_after;
  auto r = run_evolution(*s, out.events);
  out.last_population = s->population;
  EXPECT_TRUE(r.has_value());
  out.result = std::move(*r);
  return out;
}

TEST(Evolve, RunIsDeterministicWhateverTheWorkerCount) {
  const size_t workers = pool_threads();
  // With 3 workers and a population over 1 on the CPU, individuals train in parallel; with 1 they
  // are scored in turn. The old count is restored afterwards.
  set_pool_threads(1);
  const RunOutput one = run_small(small_args());
  set_pool_threads(3);
  const RunOutput three = run_small(small_args());
  set_pool_threads(workers);

  EXPECT_EQ(one.events.lines, three.events.lines);
  EXPECT_EQ(one.result.best, three.result.best);
  ASSERT_EQ(one.result.history.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(bits(one.result.history[i].best), bits(three.result.history[i].best));
  EXPECT_EQ(one.events.ranked_count, 3u);
  EXPECT_EQ(one.events.cpu_fallbacks, 0u);  // the CPU was asked for
  // Every individual once per generation, plus one re-training per champion change.
  const size_t retrainings = one.events.kept_count;
  EXPECT_GE(retrainings, 1u);
  // 4 individuals × 3 generations = 12 scorings, plus one per champion kept.
  EXPECT_EQ(one.result.evaluations, 12u + retrainings);
}

TEST(Evolve, ChampionCheckpointReproducesItsValidationLoss) {
  auto s = prepare_evolution(small_args());
  ASSERT_TRUE(s.has_value());
  Recorder events;
  auto r = run_evolution(*s, events);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->champion.has_value());
  const Checkpoint& ck = *r->champion;
  EXPECT_EQ(ck.dataset, "toy");
  EXPECT_EQ(ck.vocab_itos, s->corpus.vocab.itos());
  ASSERT_TRUE(ck.val_loss.has_value());

  // The file is removed before the load result is asserted, so a failed load leaves nothing
  // behind.
  const auto path = std::filesystem::path(testing::TempDir()) / "evolve-champion-test.json";
  ASSERT_TRUE(write_checkpoint(path.string(), ck).has_value());
  auto loaded = load_checkpoint(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(bits(evaluate(loaded->model, s->corpus.val)), bits(*ck.val_loss));
}

TEST(Evolve, ChildrenRotateThroughTheBestRanks) {
  EvolveArgs a = small_args();
  a.pop = 10;
  a.elite = 3;
  a.gens = 2;
  a.steps = 2;
  auto s = prepare_evolution(a);
  ASSERT_TRUE(s.has_value());
  // Rank generation 0 independently.
  std::vector<Genome> gen0;
  // Scores generation 0 outside the run. Deterministic scoring means this ranking matches the one
  // the run makes.
  for (auto& g : s->population) gen0.push_back(score_individual(g, run_of(*s), s->reference_complexity, false)->genome);
  sort_by_fitness(gen0);

  Recorder events;
  auto r = run_evolution(*s, events);
  ASSERT_TRUE(r.has_value());
  const auto& next = s->population;
  ASSERT_EQ(next.size(), 10u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(next[i].id, gen0[i].id);
  for (size_t i = 3; i < 10; ++i) {
    // e = min(3, 9) = 3 elites and parents = min(10, 2·3) = 6. Child 1000 takes rank 1000 % 6 = 4,
    // then 5, 0, 1, 2, 3, 4.
    const uint64_t c = 1000 + (i - 3);
    EXPECT_EQ(next[i].id, c);
    EXPECT_EQ(next[i].parent_id, std::optional<uint64_t>(gen0[c % 6].id));
    EXPECT_EQ(next[i].generation, 1u);
  }
  // 10 individuals × 2 generations = 20.
  EXPECT_EQ(r->evaluations, 20u + events.kept_count);
}

TEST(Evolve, AGenomesGenerationIsTheSearchGenerationItWasMadeFor) {
  // The champion row and the history rows count generations the same way: a
  // child bred for generation 2 is of generation 2, even when its parent is a
  // seed carried over as an elite (one step down its lineage).
  EvolveArgs a = small_args();
  a.pop = 10;
  a.elite = 3;
  a.gens = 3;
  a.steps = 2;
  auto s = prepare_evolution(a);
  ASSERT_TRUE(s.has_value());
  Recorder events;
  ASSERT_TRUE(run_evolution(*s, events).has_value());
  bool child_of_a_seed = false;
  // With 3 generations, the population left is the one bred after generation 1 for generation 2;
  // generation 2 breeds nothing.
  for (size_t i = 3; i < s->population.size(); ++i) {
    const Genome& child = s->population[i];
    EXPECT_EQ(child.generation, 2u) << child.id;
    // Seed ids run from 0 to 9 and child ids from 1000, so a parent below 1000 is a seed carried
    // over as an elite.
    child_of_a_seed = child_of_a_seed || child.parent_id < std::optional<uint64_t>(1000);
  }
  EXPECT_TRUE(child_of_a_seed);
}

TEST(Evolve, StopEndsTheRunAfterTheGenerationWithItsChampion) {
  const RunOutput full = run_small(small_args());
  // Stopping after generation 1 leaves rows for generations 0 and 1, and the champion held at that
  // end.
  const RunOutput stopped = run_small(small_args(), 1);
  EXPECT_TRUE(stopped.result.stopped);
  EXPECT_FALSE(full.result.stopped);
  ASSERT_EQ(stopped.result.history.size(), 2u);
  // The same generations up to the stop, and no breeding after it.
  EXPECT_EQ(stopped.events.lines, std::vector<std::string>(full.events.lines.begin(),
                                                           full.events.lines.begin() + stopped.events.lines.size()));
  ASSERT_TRUE(stopped.events.champions.back().has_value());
  ASSERT_TRUE(stopped.result.champion.has_value());
  EXPECT_EQ(stopped.result.champion->genome.id, stopped.events.champions.back()->genome.id);
}

TEST(Evolve, WantedGpuWithoutADeviceScoresOnTheCpuAndSaysSo) {
  EvolveArgs a = small_args();
  a.use_gpu = true;
  a.gens = 1;
  // run_small passes no GpuAccess, so every scoring that wants the GPU falls back to the CPU and
  // reports it.
  const RunOutput r = run_small(a);
  // Four individuals and the champion's re-training.
  EXPECT_EQ(r.events.cpu_fallbacks, 4u + r.events.kept_count);
}

}  // namespace
}  // namespace q

namespace q {
namespace {

// The noise floor and the warnings a run reports.
struct NoiseEvents : EvolveObserver {
  std::vector<NoiseFloor> floors;
  std::vector<NoiseVerdict> warnings;
  void noise_measured(const NoiseFloor& n) override { floors.push_back(n); }
  void noise_warning(const NoiseVerdict& v) override { warnings.push_back(v); }
};

Result<EvolveResult> run_with_noise(EvolveArgs args, bool measure, NoiseEvents& events) {
  auto s = prepare_evolution(args);
  if (!s) return err(s.error());
  // measure_noise belongs to the setup, not to EvolveArgs, so it is set after preparation.
  s->measure_noise = measure;
  return run_evolution(*s, events);
}

TEST(Noise, MeasuringTheFloorChangesNoResult) {
  NoiseEvents with, without;
  auto a = run_with_noise(small_args(), true, with);
  auto b = run_with_noise(small_args(), false, without);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(with.floors.size(), 1u);
  EXPECT_TRUE(without.floors.empty());
  // The extra noise scoring is not counted in evaluations, and no ranking, champion or weight may
  // change.
  EXPECT_EQ(a->evaluations, b->evaluations);
  ASSERT_EQ(a->history.size(), b->history.size());
  for (size_t i = 0; i < a->history.size(); ++i) {
    EXPECT_EQ(a->history[i].id, b->history[i].id);
    EXPECT_EQ(bits(a->history[i].best), bits(b->history[i].best));
    EXPECT_EQ(bits(a->history[i].mean), bits(b->history[i].mean));
  }
  EXPECT_EQ(a->best, b->best);
  ASSERT_TRUE(a->champion && b->champion);
  EXPECT_EQ(a->champion->genome, b->champion->genome);
  EXPECT_EQ(a->champion->out_w, b->champion->out_w);
  EXPECT_EQ(a->champion->embed, b->champion->embed);

  // The floor is the first genome's fitness against its repeat with another
  // seed, next to its untrained loss.
  const NoiseFloor& n = with.floors.front();
  // Genome 0 is the population's front, the one measured twice.
  EXPECT_EQ(n.genome_id, 0u);
  EXPECT_NE(bits(n.first), bits(n.repeat));
  EXPECT_EQ(bits(n.floor()), bits(std::abs(n.first - n.repeat)));
  // Training must lower the loss below the untrained model's.
  EXPECT_GT(n.untrained, n.first);
}

TEST(Noise, FiresOnceOnPureNoiseAndStaysQuietOnTheDemo) {
  // A learning rate of 0: every fitness is an untrained model's loss.
  EvolveArgs noise = small_args();
  // With no learning, every fitness is an untrained loss, so the ranking is pure noise.
  noise.lr = 0.0f;
  NoiseEvents pure;
  ASSERT_TRUE(run_with_noise(noise, true, pure));
  // After the first warning, later generations stay quiet, so three generations give one warning,
  // at generation 0.
  ASSERT_EQ(pure.warnings.size(), 1u);
  EXPECT_EQ(pure.warnings[0].generation, 0u);
  EXPECT_EQ(pure.warnings[0].steps, noise.steps);
  EXPECT_EQ(pure.warnings[0].pool_val, noise.pool_val);

  EvolveArgs demo = demo_args();
  // The demo is run on the CPU.
  demo.use_gpu = false;
  NoiseEvents quiet;
  ASSERT_TRUE(run_with_noise(demo, true, quiet));
  ASSERT_EQ(quiet.floors.size(), 1u);
  EXPECT_GT(quiet.floors[0].floor(), 0.0f);
  EXPECT_TRUE(quiet.warnings.empty());
}

TEST(Noise, VerdictsFromTheFloor) {
  const auto gen = [](std::vector<std::pair<float, float>> fv) {  // (fitness, val loss), sorted
    std::vector<Genome> out;
    for (auto [f, v] : fv) {
      Genome g = scored(out.size(), f);
      g.val_loss = v;
      out.push_back(g);
    }
    return out;
  };
  NoiseFloor n;
  n.first = 2.0f;
  n.repeat = 2.2f;  // floor 0.2: one scoring spreads about 0.14
  n.untrained = 4.0f;
  // Best 0.1 below the median: noise; 0.2 below: not.
  EXPECT_EQ(noise_verdict(n, gen({{1.9f, 1.9f}, {2.0f, 2.0f}, {2.1f, 2.1f}}), 2)->kind, NoiseKind::RankingIsNoise);
  EXPECT_FALSE(noise_verdict(n, gen({{1.8f, 1.8f}, {2.0f, 2.0f}, {2.1f, 2.1f}}), 2));
  // Two values are no ranking to judge; the best within three floors of the untrained loss is.
  EXPECT_FALSE(noise_verdict(n, gen({{1.9f, 1.9f}, {2.0f, 2.0f}}), 0));
  // Three floors are 3 × 0.2 = 0.6 below the untrained 4.0, which is 3.4. A best of 3.5 is above
  // that, so it is no better than untrained.
  const auto flat = noise_verdict(n, gen({{3.5f, 3.5f}, {3.9f, 3.9f}, {4.1f, 4.1f}}), 1);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->kind, NoiseKind::NoBetterThanUntrained);
  EXPECT_EQ(flat->best, 3.5f);
  // An unknown floor judges nothing.
  n.repeat = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(noise_verdict(n, gen({{1.9f, 1.9f}, {2.0f, 2.0f}, {2.1f, 2.1f}}), 2));
}

}  // namespace
}  // namespace q
