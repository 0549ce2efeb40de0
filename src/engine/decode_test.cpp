#include "engine/decode.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "engine/kernels.h"
#include "engine/pool.h"

namespace q {
namespace {

using TS = TransformSpec;

Genome genome_of(TS root, size_t d, size_t vocab) {
  Genome g;
  g.d_model = d;
  g.vocab_size = vocab;
  g.max_seq = 64;
  g.root = std::move(root);
  return g;
}

struct Layout {
  std::string name;
  Genome genome;
};

// Layouts that exercise every path of the cached pass: tied recursion with a
// residual span repeated per copy, nested spans closing together, half-blocks,
// a plain decoder stack, and rows wider than one vector.
std::vector<Layout> layouts() {
  std::vector<Layout> out;
  out.push_back({"tied_recursion_residual",
                 genome_of(TS::recursive(3, true, TS::residual(TS::seq({TS::attention(2), TS::swiglu(20)}))), 8, 13)});
  out.push_back({"nested_spans_and_halves",
                 genome_of(TS::seq({TS::residual(TS::residual(TS::attention(4))), TS::swiglu(12),
                                    TS::residual(TS::seq({TS::decoder_block(2, 16), TS::attention(1)}))}),
                           8, 11)});
  out.push_back({"untied_decoder_stack",
                 genome_of(TS::recursive(2, false, TS::decoder_block(4, 24)), 12, 17)});
  // Rows wider than one 16-lane vector with a ragged tail, a feed-forward
  // width that is no multiple of four, and an output row wider than 128.
  out.push_back({"wide_rows", genome_of(TS::recursive(2, false, TS::decoder_block(3, 50)), 36, 151)});
  // Heads of 32 and 16 components, the widths whose value sums run four and
  // eight heads side by side, with heads left over; model rows wider than 128
  // and a feed-forward width that is no multiple of four.
  out.push_back({"vector_heads", genome_of(TS::seq({TS::decoder_block(5, 42), TS::attention(10)}), 160, 29)});
  return out;
}

// A token sequence long enough to fill several groups of cached key tiles.
std::vector<size_t> long_tokens(size_t n, size_t vocab) {
  std::vector<size_t> out;
  size_t t = 3;
  for (size_t i = 0; i < n; ++i) {
    t = (t * 29 + 11) % (vocab + 3);  // now and then past the vocabulary
    out.push_back(t);
  }
  return out;
}

float max_abs(std::span<const float> a) {
  float m = 0;
  for (float v : a) m = std::max(m, std::fabs(v));
  return m;
}

TEST(ForwardCached, MatchesFullForwardRowForRow) {
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    const Model m = build_model(l.genome, 1234);
    // Includes an id past the vocabulary, which embeds as row 0; the wider
    // layouts run long enough to attend over many tiles of keys.
    const std::vector<size_t> tokens = m.d_model >= 32 ? long_tokens(150, m.vocab_size)
                                                       : std::vector<size_t>{2, 5, 7, 3, 9, 10, 4, 6, 8, 40, 2, 2};
    const ForwardTrace full = forward(m, tokens);
    KvCache cache = new_kv_cache(m);
    for (size_t t = 0; t < tokens.size(); ++t) {
      const Tensor row = forward_cached(m, tokens[t], cache);
      ASSERT_EQ(row.shape, (std::vector<size_t>{1, m.vocab_size}));
      const std::span<const float> want(full.logits.data.data() + t * m.vocab_size, m.vocab_size);
      const float tol = 1e-5f * std::max(1.0f, max_abs(want));
      for (size_t c = 0; c < m.vocab_size; ++c) ASSERT_NEAR(row.data[c], want[c], tol) << "position " << t << " id " << c;
    }
    // Every attention slot holds one row per token; FfnOnly slots stay empty.
    for (size_t s = 0; s < m.slots.size(); ++s) {
      const BlockParams& p = m.pool[m.slots[s]];
      const size_t want = p.kind == BlockKind::FfnOnly ? 0 : tokens.size();
      EXPECT_EQ(cache.slots[s].len, want) << "slot " << s;
      ASSERT_EQ(cache.slots[s].keys.size(), p.heads);
      for (size_t h = 0; h < p.heads; ++h) {
        EXPECT_EQ(cache.slots[s].keys[h].shape, (std::vector<size_t>{want, m.d_model / p.heads}));
        EXPECT_EQ(cache.slots[s].values[h].shape, (std::vector<size_t>{want, m.d_model / p.heads}));
      }
    }
    EXPECT_EQ(kv_cache_length(cache), tokens.size());
  }
}

// A vocabulary large enough for the output product to be shared between two
// workers (with halves that end inside a vector) gives the bits of one worker.
TEST(ForwardCached, LargeVocabularySameBitsWithOneOrTwoWorkers) {
  Model m = build_model(genome_of(TS::decoder_block(2, 24), 16, 3001), 7);
  for (size_t c = 0; c < m.vocab_size; ++c) m.out_b.data[c] = static_cast<float>(c % 7) * 0.25f;
  const std::vector<size_t> tokens = long_tokens(12, m.vocab_size);
  std::vector<std::vector<float>> rows[2];
  for (size_t run = 0; run < 2; ++run) {
    set_pool_threads(run + 1);
    KvCache cache = new_kv_cache(m);
    for (size_t t : tokens) rows[run].push_back(forward_cached(m, t, cache).data);
  }
  set_pool_threads(0);
  for (size_t t = 0; t < tokens.size(); ++t)
    for (size_t c = 0; c < m.vocab_size; ++c)
      ASSERT_EQ(std::bit_cast<uint32_t>(rows[1][t][c]), std::bit_cast<uint32_t>(rows[0][t][c]))
          << "position " << t << " id " << c;
  const ForwardTrace full = forward(m, tokens);
  const std::span<const float> last(full.logits.data.data() + (tokens.size() - 1) * m.vocab_size, m.vocab_size);
  for (size_t c = 0; c < m.vocab_size; ++c)
    ASSERT_NEAR(rows[1].back()[c], last[c], 1e-5f * std::max(1.0f, max_abs(last))) << "id " << c;
}

TEST(ForwardCached, GreedyDecodingEqualsGreedyOverFullForward) {
  const Model m = build_model(layouts()[0].genome, 99);
  std::vector<size_t> cached_seq = {4}, full_seq = {4};
  KvCache cache = new_kv_cache(m);
  Tensor row = forward_cached(m, 4, cache);
  for (int i = 0; i < 20; ++i) {
    const auto id = sample_next(row, 0.0f, 20, EXCLUDED_IDS);
    ASSERT_TRUE(id);
    cached_seq.push_back(*id);
    row = forward_cached(m, *id, cache);
    const ForwardTrace tr = forward(m, full_seq);
    const auto full_id = sample_next(tr.logits, 0.0f, 20, EXCLUDED_IDS);
    ASSERT_TRUE(full_id);
    full_seq.push_back(*full_id);
  }
  EXPECT_EQ(cached_seq, full_seq);
}

TEST(ForwardCached, TrimKeepsAbsolutePositions) {
  // One attention slot: the cached key of the next token shows the position it
  // was rotated at.
  const Model m = build_model(genome_of(TS::attention(2), 8, 10), 5);
  KvCache cache = new_kv_cache(m);
  for (size_t t : {2, 3, 4, 5, 6}) forward_cached(m, t, cache);
  trim_kv_cache(cache, 2);
  EXPECT_EQ(kv_cache_length(cache), 2u);
  EXPECT_EQ(cache.slots[0].len, 5u);
  KvCache fresh = new_kv_cache(m);
  for (size_t t : {2, 3, 4, 5, 6}) forward_cached(m, t, fresh);
  // The kept rows are the last two, unchanged.
  for (size_t h = 0; h < 2; ++h)
    EXPECT_EQ(cache.slots[0].keys[h].data,
              std::vector<float>(fresh.slots[0].keys[h].data.end() - 8, fresh.slots[0].keys[h].data.end()));
  forward_cached(m, 7, cache);
  forward_cached(m, 7, fresh);
  EXPECT_EQ(cache.slots[0].len, 6u);
  for (size_t h = 0; h < 2; ++h) {
    ASSERT_EQ(cache.slots[0].keys[h].rows(), 3u) << "attends to the kept rows plus the new one";
    // The new key equals the untrimmed cache's key at absolute position 5.
    const std::vector<float> newest(cache.slots[0].keys[h].data.end() - 4, cache.slots[0].keys[h].data.end());
    const std::vector<float> want(fresh.slots[0].keys[h].data.end() - 4, fresh.slots[0].keys[h].data.end());
    EXPECT_EQ(newest, want);
  }
  clear_kv_cache(cache);
  EXPECT_EQ(kv_cache_length(cache), 0u);
  EXPECT_EQ(cache.slots[0].len, 0u);
  EXPECT_EQ(cache.slots[0].keys[0].shape, (std::vector<size_t>{0, 4}));
}

// Trimming by trim_kv_cache and by editing the tensors directly (as an owner
// may) must attend to the same rows, across many trims and regrowths; the
// wider layout grows past several tiles of keys between trims that cut
// through a tile.
TEST(ForwardCached, TrimmedAndDirectlyEditedCachesAgree) {
  auto edit_directly = [](KvCache& c, size_t keep) {
    for (KvSlot& e : c.slots)
      for (std::vector<Tensor>* list : {&e.keys, &e.values})
        for (Tensor& t : *list)
          if (t.rows() > keep) {
            const size_t cols = t.cols();
            t = Tensor(std::vector<float>(t.data.end() - static_cast<std::ptrdiff_t>(keep * cols), t.data.end()),
                       {keep, cols});
          }
  };
  for (const auto& [layout, steps] : {std::pair<size_t, int>{1, 40}, {4, 75}}) {
    SCOPED_TRACE(layouts()[layout].name);
    const Model m = build_model(layouts()[layout].genome, 77);
    KvCache a = new_kv_cache(m), b = new_kv_cache(m);
    size_t token = 2;
    for (const size_t keep : {5u, 0u, 17u, 3u, 70u}) {
      for (int i = 0; i < steps; ++i) {
        token = 2 + (token * 7 + 3) % 9;
        ASSERT_EQ(forward_cached(m, token, a), forward_cached(m, token, b)) << "keep " << keep << " step " << i;
      }
      trim_kv_cache(a, keep);
      edit_directly(b, keep);
      EXPECT_EQ(kv_cache_length(a), std::min<size_t>(keep, kv_cache_length(b)));
    }
    // Clearing starts over at position 0, as a new cache does.
    clear_kv_cache(a);
    KvCache fresh = new_kv_cache(m);
    for (size_t t : {3, 4, 5}) EXPECT_EQ(forward_cached(m, t, a), forward_cached(m, t, fresh));
  }
}

// A cache assembled without new_kv_cache plans the model's residual spans on
// first use.
TEST(ForwardCached, CacheWithoutSpanPlanPlansOnFirstUse) {
  const Model m = build_model(layouts()[1].genome, 5);
  KvCache planned = new_kv_cache(m), bare = new_kv_cache(m);
  bare.spans = {};
  for (size_t t : {3, 4, 5, 6}) EXPECT_EQ(forward_cached(m, t, bare), forward_cached(m, t, planned)) << "token " << t;
}

TEST(ForwardCachedDeath, InternalErrors) {
  const Model one = build_model(genome_of(TS::attention(2), 8, 10), 1);
  const Model two = build_model(genome_of(TS::seq({TS::attention(2), TS::swiglu(8)}), 8, 10), 1);
  KvCache cache = new_kv_cache(one);
  EXPECT_DEATH(forward_cached(two, 2, cache), "KV cache was built for a different architecture");
  Tensor t = Tensor::zeros({0, 3});
  EXPECT_DEATH(push_row(t, Tensor::zeros({2, 3})), "push_row expects a single row");
  EXPECT_DEATH(push_row(t, Tensor::zeros({1, 4})), "push_row: column mismatch");
  push_row(t, Tensor({1, 2, 3}, {1, 3}));
  push_row(t, Tensor({4, 5, 6}, {1, 3}));
  EXPECT_EQ(t, Tensor({1, 2, 3, 4, 5, 6}, {2, 3}));
}

Tensor logits_row(std::vector<float> v) {
  const size_t n = v.size();
  return Tensor(std::move(v), {1, n});
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SampleNext, GreedyAndTopOneChooseFirstLargestAllowedId) {
  // Ids 0 and 1 are the largest but excluded; ids 3 and 5 tie for the largest allowed value.
  const Tensor l = logits_row({9, 9, 1, 4, kNaN, 4, kInf, 2});
  for (float temp : {0.0f, 0.001f, -1.0f}) EXPECT_EQ(sample_next(l, temp, 20, EXCLUDED_IDS), 3u) << temp;
  for (uint32_t draw : {0u, 0x80000000u, 0xFFFFFFFFu})
    for (size_t k : {0u, 1u})
      for (float temp : {0.5f, 1.0f, 100.0f})
        EXPECT_EQ(sample_next_with_draw(l, temp, k, EXCLUDED_IDS, draw), 3u) << draw << " " << k << " " << temp;
  // Only the last row counts.
  const Tensor two_rows({0, 0, 0, 7, 0, 0, 9, 0}, {2, 4});
  EXPECT_EQ(sample_next(two_rows, 0.0f, 1, EXCLUDED_IDS), 2u);
}

TEST(SampleNext, NothingToChoose) {
  const std::vector<Tensor> cases = {logits_row({1, 2, kNaN, kInf, -kInf}), logits_row({3, 4}), Tensor::zeros({0, 5}),
                                     Tensor::zeros({1, 0})};
  for (const Tensor& l : cases) {
    EXPECT_EQ(sample_next(l, 0.0f, 5, EXCLUDED_IDS), std::nullopt);
    EXPECT_EQ(sample_next(l, 0.8f, 5, EXCLUDED_IDS), std::nullopt);
  }
}

TEST(SampleNext, DrawWalksTheTopKInWeightOrder) {
  // Equal weights keep ascending id order; the light id 6 falls outside top-3.
  const Tensor l = logits_row({0, 0, 5, 5, -20, 5, -20});
  struct Case {
    uint32_t draw;
    size_t want;
  };
  // t = 3 * (draw >> 8) / 2^24 walked over weights 1, 1, 1 of ids 2, 3, 5.
  for (const Case c : {Case{0u, 2u}, Case{0x55555500u, 2u}, Case{0x80000000u, 3u}, Case{0xAAAAAA00u, 3u}, Case{0xAAAAAC00u, 5u},
                       Case{0xFFFFFFFFu, 5u}})
    EXPECT_EQ(sample_next_with_draw(l, 1.0f, 3, EXCLUDED_IDS, c.draw), c.want) << std::hex << c.draw;
  // With every candidate, the tail ids 4 and 6 (weight e^-25) are reachable only at the very end.
  EXPECT_EQ(sample_next_with_draw(l, 1.0f, 100, EXCLUDED_IDS, 0xFFFFFFFFu), 5u);
  // Higher temperature flattens the weights enough to reach the tail.
  EXPECT_EQ(sample_next_with_draw(l, 1000.0f, 100, EXCLUDED_IDS, 0xF0000000u), 6u);
}

// The sampler against a plain reference: weights sorted by a stable sort and
// walked from the heaviest, for top-k sizes on both sides of the fast path,
// logits full of ties, and logits whose heaviest ids share vector lanes (ids
// 16 apart) so that lane-wise maxima undercount them.
TEST(SampleNext, MatchesStableSortReference) {
  InitRng rng(11);
  std::vector<float> ties(700);
  for (float& x : ties) x = static_cast<float>(rng.below(9)) * 0.5f;
  ties[17] = kNaN;
  std::vector<float> same_lane(3001);
  for (size_t i = 0; i < same_lane.size(); ++i)
    same_lane[i] = i % 16 == 3 ? 4.0f + static_cast<float>(rng.below(1000)) * 1e-3f : static_cast<float>(rng.below(1000)) * 1e-3f;
  for (const std::vector<float>& v : {ties, same_lane}) {
    const Tensor l = logits_row(v);
    const float temp = 0.7f;
    std::vector<size_t> ids;
    std::vector<float> w;
    float m = -INFINITY;
    for (size_t id = 2; id < v.size(); ++id)
      if (std::isfinite(v[id])) {
        ids.push_back(id);
        m = std::max(m, v[id]);
      }
    for (size_t id : ids) w.push_back(kern::exp_f32((v[id] - m) * (1.0f / temp)));
    std::vector<size_t> order(ids.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return w[a] > w[b]; });
    for (size_t k : {1u, 5u, 20u, 40u, 64u, 65u, 200u, 5000u}) {
      const size_t kk = std::min(k, ids.size());
      float total = 0;
      for (size_t i = 0; i < kk; ++i) total += w[order[i]];
      for (uint32_t draw : {0u, 0x12345600u, 0x80000000u, 0xC0000000u, 0xFFFFFFFFu}) {
        float t = total * (static_cast<float>(draw >> 8) * 0x1p-24f);
        size_t want = ids[order[0]];
        for (size_t i = 0; i < kk; ++i) {
          t -= w[order[i]];
          if (t <= 0) {
            want = ids[order[i]];
            break;
          }
        }
        EXPECT_EQ(sample_next_with_draw(l, temp, k, EXCLUDED_IDS, draw), want)
            << "vocabulary " << v.size() << " k " << k << " draw " << draw;
      }
    }
  }
}

TEST(SampleNext, RandomDrawsStayInTopK) {
  const Tensor l = logits_row({50, 50, 3, 2, 1, 0, -1});
  std::array<int, 7> seen{};
  for (int i = 0; i < 2000; ++i) {
    const auto id = sample_next(l, 1.0f, 2, EXCLUDED_IDS);
    ASSERT_TRUE(id);
    ++seen[*id];
  }
  EXPECT_EQ(seen[0] + seen[1] + seen[4] + seen[5] + seen[6], 0);
  // Weights 1 and e^-1: id 3 comes out about 27% of the time.
  EXPECT_GT(seen[3], 350);
  EXPECT_LT(seen[3], 750);
}

// With the controls at their neutral values the sampler must pick exactly what
// the plain one picks, for the same logits and the same draw.
TEST(SampleNextControls, NeutralValuesChooseAsThePlainSampler) {
  InitRng rng(5);
  std::vector<float> wide(300);
  for (float& x : wide) x = static_cast<float>(rng.below(50)) * 0.1f;
  wide[40] = kNaN;
  const std::vector<Tensor> logits = {logits_row({9, 9, 1, 4, kNaN, 4, kInf, 2}), logits_row({0, 0, 5, 5, -20, 5, -20}),
                                      logits_row(wide), logits_row({1, 2, kNaN})};
  const std::vector<size_t> recent = {2, 3, 5, 2};
  const std::vector<SamplingControls> neutrals = {SamplingControls{}, SamplingControls{1.0f, 1.0f, recent},
                                                  SamplingControls{2.0f, 1.0f, recent}, SamplingControls{1.0f, 3.0f, {}}};
  for (const Tensor& l : logits)
    for (const SamplingControls& c : neutrals)
      for (float temp : {0.0f, 0.5f, 0.8f, 1.5f})
        for (size_t k : {0u, 2u, 20u, 100u})
          for (uint32_t draw : {0u, 0x12345600u, 0x80000000u, 0xFFFFFFFFu})
            EXPECT_EQ(sample_next_with_draw(l, temp, k, EXCLUDED_IDS, c, draw),
                      sample_next_with_draw(l, temp, k, EXCLUDED_IDS, draw))
                << "vocabulary " << l.cols() << " temp " << temp << " k " << k << " draw " << draw << " top_p "
                << c.top_p << " penalty " << c.repeat_penalty;
}

TEST(SampleNextControls, TopPKeepsTheShortestHeaviestRun) {
  // Weights at temperature 1: id 2 = 4, id 3 = 2, ids 4 and 5 = 1 (total 8).
  const float l4 = std::log(4.0f), l2 = std::log(2.0f);
  const Tensor l = logits_row({0, 0, l4, l2, 0, 0});
  struct Case {
    float top_p;
    uint32_t draw;
    size_t want;
  };
  for (const Case c : {Case{0.0f, 0xFFFFFFFFu, 2u}, Case{0.5f, 0xFFFFFFFFu, 2u}, Case{0.7f, 0u, 2u},
                       Case{0.7f, 0xFFFFFFFFu, 3u}, Case{0.9f, 0xFFFFFFFFu, 5u}, Case{0.9f, 0xB0000000u, 3u}}) {
    const SamplingControls ctl{c.top_p, 1.0f, {}};
    EXPECT_EQ(sample_next_with_draw(l, 1.0f, 20, EXCLUDED_IDS, ctl, c.draw), c.want) << c.top_p << " " << c.draw;
  }
}

TEST(SampleNextControls, RepeatPenaltyWeakensRecentIds) {
  const std::vector<size_t> recent = {2, 2};
  const SamplingControls twice{1.0f, 2.0f, recent};
  // Positive logits are divided, negative ones multiplied: id 2 loses either way.
  EXPECT_EQ(sample_next_with_draw(logits_row({0, 0, 2.0f, 1.9f}), 0.0f, 20, EXCLUDED_IDS, twice, 0u), 3u);
  EXPECT_EQ(sample_next_with_draw(logits_row({0, 0, -1.0f, -1.5f}), 0.0f, 20, EXCLUDED_IDS, twice, 0u), 3u);
  // An id counts once however often it is recent: 2 / 2 = 1 still beats 0.9.
  EXPECT_EQ(sample_next_with_draw(logits_row({0, 0, 2.0f, 0.9f}), 0.0f, 20, EXCLUDED_IDS, twice, 0u), 2u);
}

TEST(SampleNextControls, SeededGeneratorRepeatsItsChoices) {
  std::vector<float> v(64);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 7) * 0.3f;
  const Tensor l = logits_row(v);
  auto run = [&](uint64_t seed) {
    InitRng rng(seed);
    std::vector<size_t> out;
    for (int i = 0; i < 50; ++i) out.push_back(*sample_next(l, 1.0f, 40, EXCLUDED_IDS, SamplingControls{}, &rng));
    return out;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

}  // namespace
}  // namespace q
