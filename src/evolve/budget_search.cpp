/*
 * Runs an equal-compute architecture search by successive halving. A first rung of mutated
 * candidates plus the default architecture is scored at a small FLOP budget. Each later rung keeps
 * the best of the one before, about 1/eta of them, at eta times the budget. A final then trains
 * the finalists and the default on fresh seeds. plan_halving divides the total FLOPs among the
 * stages, and run_budget_search walks the plan, appending each scored rung and final seed to
 * BudgetState so that a stopped run resumes where it left off. The outcome takes the finalist with
 * the lowest mean loss, judges it against the default from per-seed losses, and reports rank
 * correlations between stages.
 */
#include "evolve/budget_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <utility>

#include "backend/recipe.h"
#include "backend/device_choice.h"
#include "backend/step_backend.h"
#include "core/saturating.h"
#include "data/eval_subset.h"
#include "engine/model.h"
#include "engine/pool.h"
#include "evolve/noise.h"
#include "platform/clock.h"

namespace q {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

uint64_t power(uint64_t base, size_t exp) {
  uint64_t v = 1;
  // Multiplies by base exp times through sat_mul; an exponent of 0 gives 1.
  for (size_t i = 0; i < exp; ++i) v = sat_mul(v, base);
  return v;
}

// Ranks from 1, ties sharing their average rank; non-finite values rank last.
std::vector<double> ranks(std::span<const float> v) {
  // NaNs and infinities all map to +infinity. They tie with each other and rank after every finite
  // value.
  const auto key = [&](size_t i) {
    return std::isfinite(v[i]) ? static_cast<double>(v[i]) : std::numeric_limits<double>::infinity();
  };
  std::vector<size_t> order(v.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  std::vector<double> r(v.size());
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    while (j + 1 < order.size() && key(order[j + 1]) == key(order[i])) ++j;
    // Sorted positions i..j share rank (i + j)/2 + 1. Example: keys {5, 2, 2} sort to 2, 2, 5; the
    // two 2s get (0+1)/2+1 = 1.5 and the 5 gets 3.
    const double avg = 0.5 * static_cast<double>(i + j) + 1.0;
    for (size_t k = i; k <= j; ++k) r[order[k]] = avg;
    i = j + 1;
  }
  return r;
}

float mean_of(std::span<const float> v) {
  // An empty span gives NaN, which callers treat like a failed score.
  if (v.empty()) return kNaN;
  double s = 0;
  for (float x : v) s += x;
  return static_cast<float>(s / static_cast<double>(v.size()));
}

// The sample standard deviation (n − 1); 0 for fewer than two values.
float sample_spread(std::span<const float> v) {
  if (v.size() < 2) return 0.0f;
  const double m = mean_of(v);
  double ss = 0;
  for (float x : v) ss += (x - m) * (x - m);
  return static_cast<float>(std::sqrt(ss / static_cast<double>(v.size() - 1)));
}

// An unscored genome gives NaN, which makes its mean non-finite and counts as a bad seed in judge.
float loss_of(const Genome& g) { return g.val_loss.value_or(kNaN); }

std::vector<float> keys_of(std::span<const Genome> scored) {
  std::vector<float> keys;
  for (const Genome& g : scored) keys.push_back(ranking_key(g));
  return keys;
}

// The finalists of the last rung: its best candidates other than the default
// architecture, best first.
std::vector<Genome> finalists_of(std::span<const Genome> last_rung, uint64_t default_id) {
  std::vector<Genome> out;
  // promote orders the whole rung by ranking_key. The walk skips the default and non-finite keys,
  // and stops once kFinalists are taken.
  for (size_t i : promote(last_rung, last_rung.size())) {
    if (out.size() == kFinalists) break;
    if (last_rung[i].id != default_id && std::isfinite(ranking_key(last_rung[i]))) out.push_back(last_rung[i]);
  }
  return out;
}

// A genome as a candidate is scored: no scores yet.
Genome unscored(Genome g) {
  g.fitness = std::nullopt;
  g.val_loss = std::nullopt;
  return g;
}

}  // namespace

std::vector<double> HalvingPlan::shares() const {
  std::vector<double> parts;
  // Each share is a rung's candidate count times its per-candidate FLOPs, over the total, with the
  // final's share last. Example: counts {9, 3}, flops {1, 3} and 6 final trainings of 3 give parts
  // 9, 9, 18 out of 36, which is 0.25, 0.25, 0.5.
  for (size_t r = 0; r < counts.size(); ++r) parts.push_back(static_cast<double>(counts[r]) * static_cast<double>(flops[r]));
  parts.push_back(static_cast<double>(final_trainings) * static_cast<double>(final_flops));
  const double total = std::accumulate(parts.begin(), parts.end(), 0.0);
  // A zero total makes every share 0 rather than dividing by zero.
  for (double& p : parts) p = total > 0 ? p / total : 0.0;
  return parts;
}

HalvingPlan plan_halving(uint64_t total_flops, uint64_t candidates, uint64_t eta, uint64_t finalists, uint64_t seeds) {
  HalvingPlan p;
  // eta is raised to at least 2, so the count shrinks each rung and the loop ends.
  eta = std::max<uint64_t>(eta, 2);
  uint64_t n = std::max<uint64_t>(candidates, 1);
  p.counts.push_back(n);
  // Each rung divides the count by eta, rounding up, until at most finalists + 1 remain. Example:
  // 27 candidates, eta 3 and 2 finalists give rungs of 27, 9 and 3.
  while (n > finalists + 1) {
    n = (n + eta - 1) / eta;
    p.counts.push_back(n);
  }
  const size_t last = p.counts.size() - 1;
  // Each seed of the final trains every finalist plus the default.
  p.final_trainings = (finalists + 1) * seeds;
  uint64_t units = 0;
  // Rung r costs counts[r] * eta^r units, and each final training costs the same as one last-rung
  // candidate. Example: 27, 9 and 3 with eta 3 and 6 final trainings give 27 + 27 + 27 + 54 = 135
  // units.
  for (size_t r = 0; r < p.counts.size(); ++r) units = sat_add(units, sat_mul(p.counts[r], power(eta, r)));
  units = sat_add(units, sat_mul(p.final_trainings, power(eta, last)));
  // The unit is floored by integer division, with a minimum of 1 FLOP, so rung r gets unit * eta^r
  // FLOPs per candidate.
  const uint64_t unit = std::max<uint64_t>(total_flops / std::max<uint64_t>(units, 1), 1);
  for (size_t r = 0; r < p.counts.size(); ++r) p.flops.push_back(sat_mul(unit, power(eta, r)));
  p.final_flops = p.flops.back();
  return p;
}

uint64_t candidates_for(uint64_t total_flops, uint64_t default_step_flops) {
  // Tries kBudgetCandidates, then that count divided by eta and by eta squared. It returns the
  // first whose first-rung budget covers at least kMinFirstRungSteps steps of the default
  // architecture, and otherwise the smallest.
  for (uint64_t n : {kBudgetCandidates, kBudgetCandidates / kHalvingEta, kBudgetCandidates / (kHalvingEta * kHalvingEta)})
    if (plan_halving(total_flops, n).flops[0] / std::max<uint64_t>(default_step_flops, 1) >= kMinFirstRungSteps) return n;
  return kBudgetCandidates / (kHalvingEta * kHalvingEta);
}

std::vector<size_t> promote(std::span<const Genome> scored, size_t keep) {
  std::vector<size_t> order(scored.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // The stable sort keeps earlier indices first among equal keys. A keep larger than the span
  // keeps every index.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return ranking_key(scored[a]) < ranking_key(scored[b]); });
  order.resize(std::min(keep, order.size()));
  return order;
}

float spearman(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  // Fewer than three pairs, counted over the shorter span, give NaN.
  if (n < 3) return kNaN;
  const std::vector<double> ra = ranks(a.first(n)), rb = ranks(b.first(n));
  // Average ranks of 1..n always have mean (n + 1)/2, even with ties.
  const double mean = 0.5 * static_cast<double>(n + 1);
  double cov = 0, va = 0, vb = 0;
  for (size_t i = 0; i < n; ++i) {
    cov += (ra[i] - mean) * (rb[i] - mean);
    va += (ra[i] - mean) * (ra[i] - mean);
    vb += (rb[i] - mean) * (rb[i] - mean);
  }
  // If either side's ranks are all equal, the correlation is undefined and NaN is returned.
  if (va == 0 || vb == 0) return kNaN;
  return static_cast<float>(cov / std::sqrt(va * vb));
}

Verdict judge(std::span<const float> champion, std::span<const float> default_arch) {
  Verdict v;
  const size_t n = std::min(champion.size(), default_arch.size());
  v.seeds = n;
  // With no seeds in common, the default-constructed verdict is returned with seeds 0.
  if (n == 0) return v;
  std::vector<float> diff;
  bool champion_bad = false, default_bad = false;
  for (size_t i = 0; i < n; ++i) {
    champion_bad |= !std::isfinite(champion[i]);
    default_bad |= !std::isfinite(default_arch[i]);
    diff.push_back(champion[i] - default_arch[i]);
  }
  // A model whose loss is not finite on some seed does not train reliably.
  if (champion_bad || default_bad) {
    v.mean = kNaN;
    v.spread = kNaN;
    // A non-finite loss on only one side decides the verdict against that side. If both sides have
    // one, the result is a tie.
    v.kind = champion_bad && !default_bad ? VerdictKind::Loses
             : default_bad && !champion_bad ? VerdictKind::Beats
                                            : VerdictKind::Ties;
    return v;
  }
  v.mean = mean_of(diff);
  const float a = sample_spread(champion.first(n)), b = sample_spread(default_arch.first(n));
  // The spread is the larger of two values: the spread of the paired differences, and the two
  // sides' spreads combined. Example: differences -0.05, -0.03, -0.04 with side spreads of 0.005
  // give mean -0.04, a difference spread of 0.01 and a combined 0.0071. The spread is then 0.01,
  // and since 0.04 > 0.02 the champion Beats.
  v.spread = std::max(sample_spread(diff), std::sqrt(a * a + b * b));
  if (-v.mean > 2.0f * v.spread) v.kind = VerdictKind::Beats;
  else if (v.mean > 2.0f * v.spread) v.kind = VerdictKind::Loses;
  else v.kind = VerdictKind::Ties;
  return v;
}

float pooled_spread(std::span<const std::vector<float>> per_model) {
  double ss = 0;
  size_t dof = 0;
  for (const auto& v : per_model) {
    if (v.size() < 2) continue;
    const float s = sample_spread(v);
    if (!std::isfinite(s)) continue;
    // Each model adds s^2 (n - 1). Models with fewer than two losses, or a non-finite spread, are
    // skipped, and no usable model gives NaN.
    ss += static_cast<double>(s) * s * static_cast<double>(v.size() - 1);
    dof += v.size() - 1;
  }
  return dof == 0 ? kNaN : static_cast<float>(std::sqrt(ss / static_cast<double>(dof)));
}

Genome default_architecture(const EvolveArgs& args, uint64_t vocab_size) {
  // first_rung starts from this genome and the final appends it. finalists_of leaves it out by its
  // id.
  Genome g = seed_genome(0, args.d_model, args.seed_layers, args.seed_heads, default_ffn_width(args.d_model), vocab_size);
  fit_heads(g.root, args.d_model);
  g.max_seq = args.seq;
  g.mutation = "default";
  return g;
}

std::vector<Genome> first_rung(const Genome& default_arch, uint64_t count, uint64_t seed,
                               const MutationLimits& limits, uint64_t next_child_id) {
  // The default is always candidate 0 of the first rung.
  std::vector<Genome> out{default_arch};
  std::set<std::string> seen{arch_signature(default_arch.root)};
  // The number of attempts is capped at 20 per wanted candidate, so the rung can end with fewer
  // than count genomes.
  const uint64_t tries = 20 * std::max<uint64_t>(count, 1);
  for (uint64_t c = next_child_id; out.size() < count && c < next_child_id + tries; ++c) {
    // Parents walk the earlier candidates, so distances from the default grow.
    const Genome& parent = out[(out.size() - 1) / 2];
    Genome child = mutate(parent, c, seed, limits);
    // The child takes the default's vocabulary and sequence length before it is checked.
    child.vocab_size = default_arch.vocab_size;
    child.max_seq = default_arch.max_seq;
    // Invalid genomes and models too large for the sequence length are dropped, and each rejection
    // still uses up one attempt.
    if (validate(child) || model_size_error(model_cost(child, child.max_seq), child.max_seq)) continue;
    // A duplicate architecture signature is dropped, so no two candidates share one.
    if (!seen.insert(arch_signature(child.root)).second) continue;
    out.push_back(std::move(child));
  }
  return out;
}

float stage_correlation(std::span<const Genome> earlier, std::span<const Genome> later,
                        std::span<const float> later_scores) {
  std::vector<float> before, after;
  // Each later genome is paired with the earlier genome of the same id, if there is one; later
  // genomes without a match are left out.
  for (size_t i = 0; i < later.size() && i < later_scores.size(); ++i) {
    for (const Genome& e : earlier) {
      if (e.id != later[i].id) continue;
      before.push_back(ranking_key(e));
      after.push_back(later_scores[i]);
      break;
    }
  }
  return spearman(before, after);
}

FitnessRun rung_run(const EvolveSetup& setup, uint64_t flops, std::span<const Window> val) {
  FitnessRun run = fitness_run(setup);
  // The run scores with the budget's FLOPs and the optimizer of FAST_RECIPE.
  run.lambda = 0.0f;  // equal compute already charges an architecture for its cost
  run.val_pool = val;
  run.compute = ComputeScoring{flops, FAST_RECIPE.optim};
  return run;
}

// Index k XORs run_seed with the constant times k + 1, so every index, 0 included, differs from
// the run seed.
uint64_t final_seed(uint64_t run_seed, uint64_t index) { return run_seed ^ (0xF1A1C0FFEEull * (index + 1)); }

Result<BudgetRun> run_budget_search(EvolveSetup& setup, BudgetState& state, EvolveObserver& screen,
                                    BudgetObserver& observer) {
  const EvolveArgs& a = setup.args;
  const uint64_t vocab = setup.corpus.vocab.size();
  const HalvingPlan plan = state.plan();
  const Genome default_arch = default_architecture(a, vocab);
  const MutationLimits limits{setup.max_layers, setup.max_heads, setup.d_model};
  // Rungs before the last score on this subset of validation windows, while the last rung and the
  // final use the whole validation set.
  const std::vector<Window> subset = eval_subset(setup.corpus.val, kRungValWindows);
  const size_t last = plan.counts.size() - 1;
  BudgetRun out;

  // Saves the resumable state before asking whether to stop, so a stop never loses a finished
  // stage.
  auto stage_end = [&]() {
    observer.resumable(state);
    return observer.stage_done() == EvolveRequest::Stop;
  };

  // The rungs: each scores the best of the one before at eta times the compute.
  while (state.rungs.size() < plan.counts.size()) {
    const size_t r = state.rungs.size();
    std::vector<Genome> population;
    if (r == 0) {
      population = first_rung(default_arch, plan.counts[0], a.seed, limits);
    } else {
      const auto& before = state.rungs[r - 1];
      // Each rung takes the top plan.counts[r] of the previous rung with their scores cleared.
      for (size_t i : promote(before, plan.counts[r])) population.push_back(unscored(before[i]));
    }
    const FitnessRun run = rung_run(setup, plan.flops[r], r == last ? std::span<const Window>(setup.corpus.val)
                                                                    : std::span<const Window>(subset));
    const MonoTime start = monotonic_now();
    screen.generation_started(r, population.size());
    setup.evaluations += population.size();
    auto scored = score_generation(population, run, 1.0f, screen, setup.scorer);
    if (!scored) return err(std::move(scored.error()));
    state.rungs.push_back(std::move(*scored));
    const auto& done = state.rungs.back();
    // The summary names the rung's best genome by promote(done, 1). From the second rung on, it
    // correlates the previous rung's keys with this rung's for the genomes carried over.
    RungSummary summary{r, done.size(), plan.flops[r], &done[promote(done, 1).front()], median_fitness(done),
                        r == 0 ? kNaN : stage_correlation(state.rungs[r - 1], done, keys_of(done)),
                        plan.shares()[r], seconds_since(start)};
    observer.rung_done(summary);
    if (stage_end()) {
      out.stopped = true;
      return out;
    }
  }

  // The final: the finalists and the default architecture on fresh seeds.
  std::vector<Genome> finalists = finalists_of(state.rungs.back(), default_arch.id);
  std::vector<Genome> final_population;
  for (const Genome& g : finalists) final_population.push_back(unscored(g));
  // The default goes last, so index n_final - 1 is always the default.
  final_population.push_back(default_arch);
  while (state.finals.size() < kFinalSeeds) {
    const size_t k = state.finals.size();
    FitnessRun run = rung_run(setup, plan.final_flops, setup.corpus.val);
    // Every final seed k uses its own seed, the same on each resume.
    run.seed = final_seed(a.seed, k);
    screen.generation_started(plan.counts.size() + k, final_population.size());
    setup.evaluations += final_population.size();
    auto scored = score_generation(final_population, run, 1.0f, screen, setup.scorer);
    if (!scored) return err(std::move(scored.error()));
    state.finals.push_back(std::move(*scored));
    observer.final_seed_done(k, state.finals.back());
    if (stage_end()) {
      out.stopped = true;
      return out;
    }
  }

  // The outcome: the finalist with the lowest mean loss against the default.
  BudgetOutcome o;
  o.default_arch = default_arch;
  const size_t n_final = final_population.size();
  std::vector<std::vector<float>> losses(n_final);
  for (const auto& seed_scores : state.finals)
    for (size_t i = 0; i < n_final && i < seed_scores.size(); ++i) losses[i].push_back(loss_of(seed_scores[i]));
  std::vector<float> means;
  for (const auto& l : losses) means.push_back(mean_of(l));
  // Only finalists compete for champion; if none has a finite mean, the default is the champion.
  size_t champion = n_final - 1;  // the default, when there is no finalist
  float best = std::numeric_limits<float>::infinity();
  for (size_t i = 0; i + 1 < n_final; ++i) {
    if (std::isfinite(means[i]) && means[i] < best) {
      best = means[i];
      champion = i;
    }
  }
  // The champion genome is taken from the first seed's scores, with its loss and fitness replaced
  // by the mean over seeds.
  o.champion = state.finals.front()[champion];
  o.champion.val_loss = means[champion];
  o.champion.fitness = means[champion];
  o.champion_losses = losses[champion];
  o.default_losses = losses.back();
  o.verdict = judge(o.champion_losses, o.default_losses);
  // The noise estimate pools every final model, the default included.
  o.noise = pooled_spread(losses);
  // Rank correlation of each stage's scores with the one before, over the
  // candidates promoted.
  for (size_t r = 0; r < state.rungs.size(); ++r)
    o.correlations.push_back(r == 0 ? kNaN : stage_correlation(state.rungs[r - 1], state.rungs[r], keys_of(state.rungs[r])));
  // The last correlation pairs the last rung's keys with the final mean losses, for the genomes
  // present in both.
  o.correlations.push_back(stage_correlation(state.rungs.back(), final_population, means));
  o.shares = plan.shares();
  o.final_flops = plan.final_flops;
  o.evaluations = setup.evaluations;
  out.outcome = std::move(o);
  return out;
}

Result<ScoredIndividual> train_champion(const EvolveSetup& setup, const BudgetOutcome& outcome, const Genome& which) {
  FitnessRun run = rung_run(setup, outcome.final_flops, setup.corpus.val);
  // Trains at the final budget with the seed of final index 0.
  run.seed = final_seed(setup.args.seed, 0);
  return score_individual(unscored(which), run, 1.0f, true);
}

double measure_compute_rate(const EvolveSetup& setup, double seconds) {
  const Genome g = default_architecture(setup.args, setup.corpus.vocab.size());
  const uint64_t batch = setup.args.batch, seq = setup.args.seq;
  // per_step is the default architecture's FLOPs for one batch at the run's sequence length.
  const uint64_t per_step = model_cost(g, seq).step_flops(seq, batch);
  const auto& train = setup.corpus.train;
  // Without training windows the rate is 0.
  if (train.empty()) return 0.0;
  // On a device the candidates train one after another: its rate is one model's.
  if (!scoring_on_cpu(fitness_run(setup))) {
    DeviceChoice choice = choose_device(build_model(g, 1), setup.corpus.val, seq, true, kScoringFirstLossFloor,
                                        setup.gpu, FAST_RECIPE.optim);
    // If no device is chosen, the measurement falls through to the CPU path below.
    if (choice.gpu) {
      size_t cursor = 0;
      uint64_t steps = 0;
      auto step = [&] {
        (void)choice.gpu->step(make_batch(train, cursor % train.size(), batch), 0.0f);
        cursor += batch;
      };
      // The first step is run outside the timing.
      step();
      const MonoTime start = monotonic_now();
      // At least three timed steps are taken, then steps continue until `seconds` have passed.
      while (steps < 3 || seconds_since(start) < seconds) {
        step();
        ++steps;
      }
      // The rate is FLOPs per second: steps times per_step, over the measured time.
      return static_cast<double>(steps) * static_cast<double>(per_step) / seconds_since(start);
    }
  }
  const size_t workers = std::max<size_t>(pool_threads(), 1);
  std::vector<uint64_t> steps(workers, 0);
  std::vector<double> took(workers, 0.0);
  // One model per worker, as the candidates are trained; the first step of
  // each sizes its buffers and is not timed.
  auto one = [&](size_t w) {
    CpuBackend backend(build_model(g, w + 1), Optimizer{.kind = FAST_RECIPE.optim});
    // Each worker starts at its own offset into the training windows, wrapping modulo their count.
    size_t cursor = w * batch;
    auto step = [&] {
      const std::vector<Window> b = make_batch(train, cursor % train.size(), batch);
      (void)backend.step(b, 0.0f);
      cursor += batch;
    };
    step();
    const MonoTime start = monotonic_now();
    while (steps[w] < 3 || seconds_since(start) < seconds) {
      step();
      ++steps[w];
    }
    took[w] = seconds_since(start);
  };
  if (workers > 1) parallel_tasks(workers, one);
  else one(0);
  double rate = 0;
  for (size_t w = 0; w < workers; ++w)
    if (took[w] > 0) rate += static_cast<double>(steps[w]) * static_cast<double>(per_step) / took[w];
  return rate;
}

}  // namespace q
