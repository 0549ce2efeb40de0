/*
 * Round-trips the scoring messages through encode and decode and checks that nothing is lost and
 * nothing damaged is accepted. One test runs a small search through a scorer that sends every
 * generation through all three messages, and requires the result to match a local search bit for
 * bit. Another checks exact score bits, error texts and the dropping of an elite's old fitness.
 * The last cuts, extends and corrupts each message and expects each one to be refused.
 */
#include "evolve/score_messages.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "evolve/evolve.h"

namespace q {
namespace {

EvolveArgs small_args() {
  // A small CPU-only search keeps the run short: five individuals over three generations.
  EvolveArgs a = demo_args();
  a.pop = 5;
  a.gens = 3;
  a.elite = 1;
  a.d_model = 16;
  a.steps = 4;
  a.use_gpu = false;
  return a;
}

// Scores each generation the way the helper processes do: the individuals
// and the settings travel as messages, are scored from the decoded copies (in
// batches of two, last batch first), and the results travel back.
class MessageScorer final : public GenerationScorer {
 public:
  Result<std::vector<ScoredIndividual>> score(std::span<const Genome> population, const FitnessRun& run,
                                              float reference) override {
    // The settings also make the round trip, so a field that the message dropped would change the
    // scores.
    auto settings = decode_settings(encode_settings(run, reference));
    if (!settings) return err(settings.error());
    const FitnessRun remote = settings->run({});
    std::vector<std::optional<ScoredIndividual>> slots(population.size());
    // Batches run from the end. For five individuals the items are 3 and 4, then 1 and 2, then 0
    // alone, after which end becomes 0 and the loop stops.
    for (size_t end = population.size(); end > 0; end = end >= 2 ? end - 2 : 0) {
      std::vector<WorkItem> items;
      for (size_t i = end >= 2 ? end - 2 : 0; i < end; ++i) items.push_back({i, population[i]});
      auto work = decode_work(encode_work(items));
      if (!work) return err(work.error());
      std::vector<Genome> genomes;
      for (const auto& w : *work) genomes.push_back(w.genome);
      auto scored = score_side_by_side(genomes, remote, settings->reference);
      std::vector<WorkResult> results;
      for (size_t k = 0; k < scored.size(); ++k) {
        if (!scored[k]) return err(scored[k].error());
        results.push_back({(*work)[k].index, std::nullopt, scored[k]->genome, scored[k]->cpu_fallback,
                           scored[k]->seconds});
      }
      auto back = decode_results(encode_results(results));
      if (!back) return err(back.error());
      // Results are placed by their decoded index, so the reversed batch order still gives the
      // population's order.
      for (auto& r : *back) slots[r.index] = ScoredIndividual{r.genome, {}, r.cpu_fallback, r.seconds};
    }
    std::vector<ScoredIndividual> out;
    // Every slot is filled because the batches together cover each index below population.size().
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
  }
};

TEST(ScoreMessages, SearchScoredThroughMessagesIsTheLocalSearch) {
  auto here = prepare_evolution(small_args());
  auto there = prepare_evolution(small_args());
  ASSERT_TRUE(here && there);
  MessageScorer scorer;
  there->scorer = &scorer;
  EvolveObserver quiet;
  auto a = run_evolution(*here, quiet);
  // Both runs come from identical args, so any difference comes from the message path.
  auto b = run_evolution(*there, quiet);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->best, b->best);
  // Fitness is compared by bits, so NaNs or values that differ only in their pattern are told
  // apart.
  EXPECT_EQ(std::bit_cast<uint32_t>(*a->best.fitness), std::bit_cast<uint32_t>(*b->best.fitness));
  ASSERT_EQ(a->history.size(), b->history.size());
  for (size_t g = 0; g < a->history.size(); ++g) {
    EXPECT_EQ(a->history[g].id, b->history[g].id);
    EXPECT_EQ(std::bit_cast<uint32_t>(a->history[g].mean), std::bit_cast<uint32_t>(b->history[g].mean));
  }
  ASSERT_TRUE(a->champion && b->champion);
  EXPECT_EQ(a->champion->genome, b->champion->genome);
  // Results never carry weights, yet the champion's weights must still match.
  EXPECT_EQ(a->champion->out_w.data, b->champion->out_w.data);
  EXPECT_EQ(a->champion->embed.data, b->champion->embed.data);
  EXPECT_EQ(here->hall_of_fame, there->hall_of_fame);
}

TEST(ScoreMessages, ScoresKeepTheirExactBitsAndErrorsTheirText) {
  Genome g = seed_genome(7, 16, 2, 4, 48, 20);
  // A NaN whose exact bits must survive the trip; a JSON number could not carry it.
  const float nan_payload = std::bit_cast<float>(0x7fc01234u);
  std::vector<WorkResult> sent = {
      {3, std::nullopt, g, true, 0.75},
      {4, std::nullopt, g, false, 12.5},
      {9, std::nullopt, g, false},
      {5, std::string("--gpu-only was requested but no GPU trainer could be created"), {}, false},
  };
  sent[0].genome.fitness = nan_payload;
  sent[0].genome.val_loss = std::numeric_limits<float>::infinity();
  sent[1].genome.fitness = 1.25f;
  // The smallest float above 1 shows that scores are not rounded on the way.
  sent[1].genome.val_loss = std::nextafter(1.0f, 2.0f);
  // sent[2] is unscored: a model too large to build has neither score.
  auto got = decode_results(encode_results(sent));
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), sent.size());
  // Only the three scored records are compared by genome; the fourth carries an error.
  for (size_t k = 0; k < 3; ++k) {
    const Genome& a = sent[k].genome;
    const Genome& b = (*got)[k].genome;
    EXPECT_EQ((*got)[k].index, sent[k].index);
    EXPECT_EQ((*got)[k].cpu_fallback, sent[k].cpu_fallback);
    EXPECT_EQ((*got)[k].seconds, sent[k].seconds);
    EXPECT_EQ(a.fitness.has_value(), b.fitness.has_value());
    EXPECT_EQ(a.val_loss.has_value(), b.val_loss.has_value());
    if (a.fitness && b.fitness) {
      EXPECT_EQ(std::bit_cast<uint32_t>(*a.fitness), std::bit_cast<uint32_t>(*b.fitness));
    }
    if (a.val_loss && b.val_loss) {
      EXPECT_EQ(std::bit_cast<uint32_t>(*a.val_loss), std::bit_cast<uint32_t>(*b.val_loss));
    }
    Genome a_plain = a, b_plain = b;
    // With the scores cleared, the rest of the genome must have survived the JSON round trip.
    a_plain.fitness = b_plain.fitness = std::nullopt;
    a_plain.val_loss = b_plain.val_loss = std::nullopt;
    EXPECT_EQ(a_plain, b_plain);
  }
  EXPECT_EQ((*got)[3].error, sent[3].error);

  // An elite carries its old (here NaN) fitness; the work message leaves it behind.
  Genome elite = g;
  elite.fitness = nan_payload;
  std::vector<WorkItem> items = {{2, elite}};
  auto work = decode_work(encode_work(items));
  ASSERT_TRUE(work) << work.error();
  EXPECT_FALSE((*work)[0].genome.fitness);
}

TEST(ScoreMessages, DamagedMessagesAreRefused) {
  Genome g = seed_genome(1, 16, 2, 4, 48, 20);
  FitnessRun run;
  const std::vector<Window> train = {{1, 2, 3}, {4, 5, 6}}, val = {{7, 8, 9}};
  run.train_pool = train;
  run.val_pool = val;
  std::vector<WorkItem> items = {{0, g}};
  std::vector<WorkResult> results = {{0, std::nullopt, g, false}};
  const std::string messages[] = {encode_settings(run, 2.0f), encode_work(items), encode_results(results)};
  auto decodes = [](int kind, std::string_view bytes) {
    switch (kind) {
      case 0: return decode_settings(bytes).has_value();
      case 1: return decode_work(bytes).has_value();
      default: return decode_results(bytes).has_value();
    }
  };
  for (int kind = 0; kind < 3; ++kind) {
    const std::string& whole = messages[kind];
    ASSERT_TRUE(decodes(kind, whole));
    // Every cut short, and one byte too many.
    for (size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(decodes(kind, whole.substr(0, n))) << kind << " " << n;
    // A trailing byte leaves at_end false.
    EXPECT_FALSE(decodes(kind, whole + '\0'));
    // A count far beyond the bytes is refused without allocating for it.
    std::string huge = whole;
    const size_t count_at = kind == 0 ? 9 * 8 : 0;  // the training pool's window count, or the item count
    for (size_t i = 0; i < 8; ++i) huge[count_at + i] = static_cast<char>(0xff);
    EXPECT_FALSE(decodes(kind, huge));
  }
  // A genome that is not valid JSON of a genome is refused, not scored.
  std::string bad = encode_work(items);
  // The 8-byte item count, 8-byte index and 8-byte text length come first, so the JSON starts at
  // offset 24.
  bad[24] = '[';  // the first character of the genome's JSON
  EXPECT_FALSE(decode_work(bad));
}

}  // namespace
}  // namespace q
