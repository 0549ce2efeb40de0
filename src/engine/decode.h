#pragma once
// Incremental decoding and sampling. Generation feeds a model one token at a
// time: the cache keeps, for every slot, the rotated keys and the values of all
// tokens fed so far, so each new token costs one row through every slot plus
// one attention row over the cached positions. sample_next turns the newest
// logits into the next token id, greedily or by temperature and top-k.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/rng.h"
#include "engine/model.h"
#include "engine/tensor.h"

namespace q {

// The rotated keys of one head in tiles of sixteen positions: component c of
// the key at index i (counted from the start of the first tile) sits at
// data[((i / 16) * dh + c) * 16 + i % 16], so that the scores of a new query
// read each tile front to back, sixteen keys per vector, instead of a
// transpose per token. The kept keys are the count indices from start on;
// trimming moves start and drops whole tiles in front of it.
struct KeyTiles {
  std::vector<float> data;
  size_t start = 0;
  size_t count = 0;  // rows mirrored
};

// Keys and values of one slot: h tensors [n, dh] each, oldest row first. len
// counts the tokens fed through the slot's attention; it is the absolute
// position of the next token and is not reduced when rows are trimmed.
struct KvSlot {
  std::vector<Tensor> keys;    // h x [n, dh], already rotated
  std::vector<Tensor> values;  // h x [n, dh]
  size_t len = 0;
  // Tiled copies of keys, kept in step by forward_cached, trim_kv_cache and
  // clear_kv_cache; rebuilt from keys whenever their row counts disagree (after
  // an edit of keys made directly).
  std::vector<KeyTiles> key_tiles;
};

// One entry per slot of the model (not per group: the slots of a tied
// recursion see different inputs). FfnOnly slots keep empty tensors for ever.
// The model's residual spans are planned once, with the cache.
struct KvCache {
  std::vector<KvSlot> slots;
  SpanPlan spans;
};

// The ids generation never produces: padding and the unknown character.
inline constexpr std::array<size_t, 2> EXCLUDED_IDS = {0, 1};
// Temperatures at or below this sample greedily.
inline constexpr float GREEDY_TEMPERATURE = 0.001f;

// h empty [0, dh] key and value tensors and len 0 for every slot, and the
// model's span plan.
KvCache new_kv_cache(const Model& m);

// Feeds one token: returns the logits [1, V] of its position and appends its
// keys and values to every attention slot.
Tensor forward_cached(const Model& m, size_t token, KvCache& cache);

// Appends row ([1, c]) as the last row of t ([n, c] -> [n + 1, c]).
void push_row(Tensor& t, const Tensor& row);

// Positions the cache holds: the largest row count among its key tensors.
size_t kv_cache_length(const KvCache& cache);
// Keeps at most the last keep rows of every key and value tensor, unchanged
// and already rotated; len stays, so later tokens keep their absolute positions.
void trim_kv_cache(KvCache& cache, size_t keep);
// Empties every key and value tensor and resets every len to 0.
void clear_kv_cache(KvCache& cache);

// The next token from the last row of logits [T, V]: greedy at temperatures
// up to GREEDY_TEMPERATURE (first id with the largest finite value), otherwise
// a draw among the top_k heaviest of exp((v - max) / temperature) (top_k 0
// acts as 1). Excluded and non-finite ids never come out; none when nothing
// qualifies. The draw comes from a per-thread generator seeded from the
// operating system, so sampling differs from run to run.
std::optional<size_t> sample_next(const Tensor& logits, float temperature, size_t top_k,
                                  std::span<const size_t> excluded);
// The same with the 32-bit draw given (the top 24 bits pick the point).
std::optional<size_t> sample_next_with_draw(const Tensor& logits, float temperature, size_t top_k,
                                            std::span<const size_t> excluded, uint32_t draw);

// Sampling controls beyond temperature and top-k. At their neutral values
// (top_p 1 or above, repeat_penalty 1, or no recent ids) sampling takes
// exactly the path and the draw of sample_next.
struct SamplingControls {
  // Nucleus: of the top-k candidates, heaviest first, keep the shortest run
  // whose weights add up to at least top_p of their total (always at least one).
  float top_p = 1.0f;
  // Logits of the recent ids are divided by this (multiplied when negative)
  // before anything else, so text already written is less likely again.
  float repeat_penalty = 1.0f;
  // The ids the penalty applies to (each counted once however often it occurs).
  std::span<const size_t> recent;
};

// Whether the controls change nothing.
bool neutral(const SamplingControls& c);

// sample_next with the controls; the draw comes from rng when given, else from
// the per-thread generator of sample_next. Drawn only when a draw is needed.
std::optional<size_t> sample_next(const Tensor& logits, float temperature, size_t top_k,
                                  std::span<const size_t> excluded, const SamplingControls& controls,
                                  InitRng* rng);
// The same with the 32-bit draw given.
std::optional<size_t> sample_next_with_draw(const Tensor& logits, float temperature, size_t top_k,
                                            std::span<const size_t> excluded, const SamplingControls& controls,
                                            uint32_t draw);

}  // namespace q
