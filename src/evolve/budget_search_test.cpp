#include "evolve/budget_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include "evolve/journal.h"

namespace q {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Genome scored(uint64_t id, std::optional<float> fitness) {
  Genome g = seed_genome(id, 8, 1, 1, 24, 10);
  g.fitness = fitness;
  g.val_loss = fitness;
  return g;
}

// A small budgeted search on the toy corpus.
EvolveArgs small_args() {
  EvolveArgs a = demo_args();
  a.d_model = 16;
  a.seq = 16;
  a.batch = 4;
  a.seed_layers = 1;
  a.seed_heads = 2;
  a.use_gpu = false;
  return a;
}

TEST(BudgetSearch, PlanHalvesCandidatesAndTriplesTheirComputeWithinTheBudget) {
  const HalvingPlan p = plan_halving(1'000'000);
  EXPECT_EQ(p.counts, (std::vector<uint64_t>{27, 9, 3}));
  ASSERT_EQ(p.flops.size(), 3u);
  EXPECT_EQ(p.flops[1], 3 * p.flops[0]);
  EXPECT_EQ(p.flops[2], 9 * p.flops[0]);
  EXPECT_EQ(p.final_flops, p.flops[2]);
  EXPECT_EQ(p.final_trainings, (kFinalists + 1) * kFinalSeeds);
  // 27 + 9·3 + 3·9 units on the rungs, 9 trainings of 9 units in the final.
  EXPECT_EQ(p.flops[0], 1'000'000u / 162);
  const std::vector<double> shares = p.shares();
  EXPECT_NEAR(std::accumulate(shares.begin(), shares.end(), 0.0), 1.0, 1e-12);
  EXPECT_NEAR(shares.back(), 0.5, 1e-12);
  // A budget too small for the plan still gives every candidate some compute.
  EXPECT_EQ(plan_halving(5).flops[0], 1u);
}

TEST(BudgetSearch, SmallBudgetsTrainFewerCandidatesLonger) {
  const uint64_t step = 1000;  // operations of one default step
  // 27 candidates take 162 units, 9 take 45 and 3 take 12; each first-rung
  // candidate needs kMinFirstRungSteps default steps.
  EXPECT_EQ(candidates_for(162 * kMinFirstRungSteps * step, step), 27u);
  EXPECT_EQ(candidates_for(162 * kMinFirstRungSteps * step - 1, step), 9u);
  EXPECT_EQ(candidates_for(45 * kMinFirstRungSteps * step, step), 9u);
  EXPECT_EQ(candidates_for(45 * kMinFirstRungSteps * step - 1, step), 3u);
  EXPECT_EQ(candidates_for(1, step), 3u);
  EXPECT_EQ(plan_halving(45 * step, 9).counts, (std::vector<uint64_t>{9, 3}));
  EXPECT_EQ(plan_halving(12 * step, 3).counts, (std::vector<uint64_t>{3}));
}

TEST(BudgetSearch, PromotionTakesTheBestByFitnessWithTiesInOrderAndUnscoredLast) {
  const std::vector<Genome> rung = {scored(0, 3.0f), scored(1, kNaN),        scored(2, 1.0f),
                                    scored(3, 2.0f), scored(4, std::nullopt), scored(5, 1.0f)};
  EXPECT_EQ(promote(rung, 3), (std::vector<size_t>{2, 5, 3}));
  EXPECT_EQ(promote(rung, 6), (std::vector<size_t>{2, 5, 3, 0, 1, 4}));
  EXPECT_EQ(promote(rung, 9).size(), 6u);
}

TEST(BudgetSearch, VerdictArithmetic) {
  struct Row {
    const char* name;
    std::vector<float> champion, default_arch;
    VerdictKind kind;
    float mean, spread;
  };
  const Row rows[] = {
      // Differences −0.2, −0.25, −0.15: mean −0.2, spread 0.05; 0.2 > 2 · 0.05.
      {"beats", {2.8f, 2.75f, 2.85f}, {3.0f, 3.0f, 3.0f}, VerdictKind::Beats, -0.2f, 0.05f},
      // Differences −0.1, 0.0, −0.2: mean −0.1, spread 0.1; 0.1 < 2 · 0.1.
      {"ties", {2.9f, 3.0f, 2.8f}, {3.0f, 3.0f, 3.0f}, VerdictKind::Ties, -0.1f, 0.1f},
      // Differences 0.3, 0.2, 0.4: mean 0.3, spread 0.1; 0.3 > 2 · 0.1.
      {"loses", {3.3f, 3.2f, 3.4f}, {3.0f, 3.0f, 3.0f}, VerdictKind::Loses, 0.3f, 0.1f},
      // The champion is the default itself: no difference, and the spread of
      // independent trainings, sqrt(0.1² + 0.1²).
      {"same model", {3.0f, 3.1f, 2.9f}, {3.0f, 3.1f, 2.9f}, VerdictKind::Ties, 0.0f, 0.1414214f},
      // Paired differences of −0.01 on every seed have no spread of their
      // own, but the models move by 0.2 from seed to seed: no verdict on that.
      {"paired by chance", {3.0f, 3.2f, 2.8f}, {3.01f, 3.21f, 2.81f}, VerdictKind::Ties, -0.01f, 0.2828427f},
  };
  for (const Row& r : rows) {
    const Verdict v = judge(r.champion, r.default_arch);
    EXPECT_EQ(v.kind, r.kind) << r.name;
    EXPECT_NEAR(v.mean, r.mean, 1e-5f) << r.name;
    EXPECT_NEAR(v.spread, r.spread, 1e-5f) << r.name;
    EXPECT_EQ(v.seeds, 3u) << r.name;
  }
  // A model that fails to train on a seed loses to one that trains.
  EXPECT_EQ(judge(std::vector<float>{kNaN, 2.0f}, std::vector<float>{3.0f, 3.0f}).kind, VerdictKind::Loses);
  EXPECT_EQ(judge(std::vector<float>{2.0f, 2.0f}, std::vector<float>{3.0f, kNaN}).kind, VerdictKind::Beats);
}

TEST(BudgetSearch, SpearmanRanksWithTiesAndUndefinedCases) {
  const std::vector<float> a = {1, 2, 3, 4}, up = {10, 20, 30, 40}, down = {4, 3, 2, 1};
  EXPECT_FLOAT_EQ(spearman(a, up), 1.0f);
  EXPECT_FLOAT_EQ(spearman(a, down), -1.0f);
  // Ties share their average rank: ranks 1, 2.5, 2.5, 4 against 1 … 4.
  EXPECT_NEAR(spearman(a, std::vector<float>{1, 2, 2, 3}), 0.9486833f, 1e-6f);
  EXPECT_TRUE(std::isnan(spearman(std::vector<float>{1, 2}, std::vector<float>{2, 1})));
  EXPECT_TRUE(std::isnan(spearman(a, std::vector<float>{5, 5, 5, 5})));
}

TEST(BudgetSearch, EqualComputeGivesASlowerGenomeFewerSteps) {
  Genome fast = seed_genome(1, 32, 1, 4, 96, 50);
  Genome slow = seed_genome(2, 32, 4, 4, 96, 50);
  const uint64_t seq = 16, batch = 4;
  const uint64_t fast_cost = model_cost(fast, seq).step_flops(seq, batch);
  const uint64_t slow_cost = model_cost(slow, seq).step_flops(seq, batch);
  ASSERT_GT(slow_cost, fast_cost);
  const uint64_t budget = 1000 * fast_cost;
  EXPECT_EQ(steps_for_budget(fast, budget, seq, batch), 1000u);
  EXPECT_EQ(steps_for_budget(slow, budget, seq, batch), budget / slow_cost);
  EXPECT_LT(steps_for_budget(slow, budget, seq, batch), 1000u);
  // Both spend no more than the budget; a budget below one step still trains one.
  EXPECT_LE(steps_for_budget(slow, budget, seq, batch) * slow_cost, budget);
  EXPECT_EQ(steps_for_budget(slow, 1, seq, batch), 1u);
}

TEST(BudgetSearch, FirstRungIsTheDefaultAndDistinctMutantsAroundIt) {
  const EvolveArgs a = small_args();
  const Genome d = default_architecture(a, 30);
  const std::vector<Genome> rung = first_rung(d, 12, a.seed, MutationLimits{10, 4, a.d_model});
  ASSERT_EQ(rung.size(), 12u);
  EXPECT_EQ(rung.front(), d);
  std::set<std::string> signatures;
  for (const Genome& g : rung) {
    EXPECT_TRUE(signatures.insert(arch_signature(g.root)).second) << display(g.root);
    EXPECT_EQ(validate(g), std::nullopt);
    EXPECT_EQ(g.vocab_size, 30u);
  }
  // The same seed gives the same candidates.
  EXPECT_EQ(first_rung(d, 12, a.seed, MutationLimits{10, 4, a.d_model}), rung);
}

// Scores from a table: a candidate's fitness is its id's entry plus a term
// per stage, so the table alone decides every promotion.
class ScriptedScorer final : public GenerationScorer {
 public:
  std::map<uint64_t, float> table;  // id → fitness (missing: by id)
  std::vector<std::vector<uint64_t>> calls;  // ids scored, per call
  std::vector<uint64_t> flops;               // compute of each call

  Result<std::vector<ScoredIndividual>> score(std::span<const Genome> population, const FitnessRun& run,
                                              float) override {
    calls.emplace_back();
    flops.push_back(run.compute ? run.compute->flops : 0);
    std::vector<ScoredIndividual> out;
    for (const Genome& g : population) {
      calls.back().push_back(g.id);
      ScoredIndividual s;
      s.genome = g;
      const float base = table.count(g.id) ? table[g.id] : 5.0f + 0.001f * static_cast<float>(g.id % 1000);
      // Each final seed moves every model alike, a little.
      const float f = base + (run.seed == small_args().seed ? 0.0f : 0.01f * static_cast<float>(run.seed % 3));
      s.genome.fitness = f;
      s.genome.val_loss = f;
      out.push_back(std::move(s));
    }
    return out;
  }
};

class Silent final : public EvolveObserver {};
class StopAfter final : public BudgetObserver {
 public:
  std::optional<size_t> stop_after;  // stages
  size_t stages = 0;
  EvolveRequest stage_done() override {
    return stop_after && ++stages > *stop_after ? EvolveRequest::Stop : EvolveRequest::Continue;
  }
};

TEST(BudgetSearch, SuccessiveHalvingOnAScriptedFitnessTable) {
  auto setup = prepare_evolution(small_args());
  ASSERT_TRUE(setup) << setup.error();
  ScriptedScorer scorer;
  const std::vector<Genome> rung0 =
      first_rung(default_architecture(setup->args, setup->corpus.vocab.size()), kBudgetCandidates, setup->args.seed,
                 MutationLimits{setup->max_layers, setup->max_heads, setup->d_model});
  ASSERT_EQ(rung0.size(), kBudgetCandidates);
  // Candidates 5, 9, 14 and 20 are good; 20 best. The default (index 0) is mediocre.
  const uint64_t good[] = {rung0[5].id, rung0[9].id, rung0[14].id, rung0[20].id};
  scorer.table = {{good[0], 2.4f}, {good[1], 2.3f}, {good[2], 2.2f}, {good[3], 2.0f}, {0, 3.0f}};
  setup->scorer = &scorer;
  BudgetState state;
  state.flops = 162'000'000;
  Silent screen;
  StopAfter observer;
  auto run = run_budget_search(*setup, state, screen, observer);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->outcome);

  ASSERT_EQ(scorer.calls.size(), 3u + kFinalSeeds);
  EXPECT_EQ(scorer.calls[0].size(), 27u);
  // The best nine by the table (ties of the default-free rest broken by id), best first.
  EXPECT_EQ(std::vector<uint64_t>(scorer.calls[1].begin(), scorer.calls[1].begin() + 4),
            (std::vector<uint64_t>{good[3], good[2], good[1], good[0]}));
  EXPECT_EQ(scorer.calls[1].size(), 9u);
  EXPECT_EQ(scorer.calls[2], (std::vector<uint64_t>{good[3], good[2], good[1]}));
  // The final: the two best finalists and the default architecture, on each seed.
  for (size_t k = 3; k < scorer.calls.size(); ++k)
    EXPECT_EQ(scorer.calls[k], (std::vector<uint64_t>{good[3], good[2], 0}));
  EXPECT_EQ(scorer.flops[1], 3 * scorer.flops[0]);
  EXPECT_EQ(scorer.flops[2], 9 * scorer.flops[0]);
  EXPECT_EQ(scorer.flops[3], scorer.flops[2]);

  const BudgetOutcome& o = *run->outcome;
  EXPECT_EQ(o.champion.id, good[3]);
  EXPECT_EQ(o.verdict.kind, VerdictKind::Beats);
  EXPECT_NEAR(o.verdict.mean, -1.0f, 1e-5f);
  // Every seed moves both alike, by at most 0.02.
  EXPECT_LT(o.verdict.spread, 0.03f);
  // The table ranks the same on every rung.
  EXPECT_FLOAT_EQ(o.correlations[1], 1.0f);
  EXPECT_EQ(setup->evaluations, 27u + 9 + 3 + 3 * kFinalSeeds);
}

TEST(BudgetSearch, AStoppedSearchResumedFromItsJournalEndsTheSame) {
  const auto outcome_of = [](std::optional<size_t> stop_after, BudgetState& state) {
    auto setup = prepare_evolution(small_args());
    EXPECT_TRUE(setup);
    ScriptedScorer scorer;
    setup->scorer = &scorer;
    Silent screen;
    StopAfter observer;
    observer.stop_after = stop_after;
    auto run = run_budget_search(*setup, state, screen, observer);
    EXPECT_TRUE(run);
    return *run;
  };
  BudgetState whole;
  whole.flops = 162'000'000;
  const BudgetRun reference = outcome_of(std::nullopt, whole);
  ASSERT_TRUE(reference.outcome);

  BudgetState part;
  part.text = "4000steps";
  part.flops = 162'000'000;
  const BudgetRun stopped = outcome_of(1, part);
  ASSERT_TRUE(stopped.stopped);
  ASSERT_EQ(part.rungs.size(), 2u);
  // Through the journal's text and back.
  auto setup = prepare_evolution(small_args());
  ASSERT_TRUE(setup);
  EvolveJournal j = journal_at(ResumePoint{*setup, nullptr}, corpus_identity(setup->corpus), "20260101-000000", {});
  j.budget = part;
  auto read = parse_journal(journal_json(j));
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->budget);
  EXPECT_FALSE(read->finished());
  EXPECT_EQ(read->budget->text, "4000steps");
  BudgetState resumed = *read->budget;
  const BudgetRun rest = outcome_of(std::nullopt, resumed);
  ASSERT_TRUE(rest.outcome);
  EXPECT_EQ(rest.outcome->champion, reference.outcome->champion);
  EXPECT_EQ(rest.outcome->champion_losses, reference.outcome->champion_losses);
  EXPECT_EQ(resumed.rungs, whole.rungs);

  // A rung larger than the plan is refused.
  j.budget->rungs[1].push_back(j.budget->rungs[1].front());
  auto bad = parse_journal(journal_json(j));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("budget rung 1 holds 10 candidates"), std::string::npos) << bad.error();
}

TEST(BudgetSearch, ScoringTrainsTheBudgetedStepsAndIsRepeatable) {
  auto setup = prepare_evolution(small_args());
  ASSERT_TRUE(setup);
  const Genome d = default_architecture(setup->args, setup->corpus.vocab.size());
  const uint64_t per_step = model_cost(d, setup->args.seq).step_flops(setup->args.seq, setup->args.batch);
  const FitnessRun run = rung_run(*setup, 30 * per_step, setup->corpus.val);
  auto a = score_individual(d, run, 1.0f, false);
  auto b = score_individual(d, run, 1.0f, false);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->genome.val_loss && std::isfinite(*a->genome.val_loss));
  EXPECT_EQ(a->genome.val_loss, b->genome.val_loss);
  // Trained: well below the untrained loss of ln(vocabulary).
  EXPECT_LT(*a->genome.val_loss, std::log(static_cast<float>(setup->corpus.vocab.size())) - 0.5f);
  // No penalty: equal compute already charges for the cost.
  EXPECT_EQ(a->genome.fitness, a->genome.val_loss);
  // Another final seed trains another model.
  FitnessRun other = run;
  other.seed = final_seed(run.seed, 1);
  auto c = score_individual(d, other, 1.0f, false);
  ASSERT_TRUE(c);
  EXPECT_NE(c->genome.val_loss, a->genome.val_loss);
}

}  // namespace
}  // namespace q
