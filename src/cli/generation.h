#pragma once
// What sample, chat and serve share to turn a checkpoint into text: the loaded
// model with its vocabulary, the sampling settings with their seeded
// generator, and sample's generation loop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "core/rng.h"
#include "data/vocab.h"
#include "engine/decode.h"
#include "store/checkpoint.h"

namespace q {

// The id generation stops after.
inline constexpr size_t STOP_ID = 3;

struct Generator {
  std::string path;
  LoadedCheckpoint loaded;
  Vocab vocab;
  std::string choice_lines;  // which file was taken and why, when no --model named one

  const Model& model() const { return loaded.model; }
  size_t vocab_size() const { return loaded.model.vocab_size; }
};

// The checkpoint of --model, else the newest one that loads (newer files that do
// not are named on the way); prints the load error itself.
std::optional<Generator> load_generator(CommandArgs args);

// The characters of ids as text; ids outside the vocabulary are left out.
std::string decode_ids(const Vocab& vocab, const std::vector<size_t>& ids);

// The ids of text the model can take: unknown characters become UNK_ID, and ids
// past the model's vocabulary are dropped.
std::vector<size_t> encode_for(const Generator& g, std::string_view text);

// The first id of a generation without a prompt: 6, or 6 modulo a vocabulary
// of 6 ids or fewer.
size_t empty_prompt_id(const Model& m);

// Sampling settings shared by sample and chat, and the state they need: the
// seeded generator (none: the sampler's own unseeded one) and the recent ids
// the repeat penalty looks at.
struct Sampling {
  float temp = 0.8f;
  uint64_t top_k = 20;
  float top_p = 1.0f;
  float repeat_penalty = 1.0f;
  std::optional<uint64_t> seed;
  std::optional<InitRng> rng;
  std::vector<size_t> recent;

  // How many of the latest context ids the repeat penalty covers.
  static constexpr size_t PENALTY_WINDOW = 64;

  void reseed(std::optional<uint64_t> s) {
    seed = s;
    rng.reset();
    if (s) rng.emplace(*s);
  }
  void note(size_t id) {
    recent.push_back(id);
    if (recent.size() > PENALTY_WINDOW) recent.erase(recent.begin());
  }
  std::optional<size_t> next(const Tensor& row) {
    const SamplingControls c{top_p, repeat_penalty, recent};
    return sample_next(row, temp, top_k, EXCLUDED_IDS, c, rng ? &*rng : nullptr);
  }
};

// Drops the oldest cached positions so that one more fits within limit.
void keep_room_for_one(KvCache& cache, uint64_t limit);

// Why a generation ended.
enum class TextEnd { Length, StopId, NoCandidate, Stopped };

// sample's generation on a fresh cache: feeds input (kept within ctx
// positions, the oldest dropped first), then draws up to tokens ids, handing
// each to on_id before it is fed back; on_id returns false to end there. The
// stop id is handed over too, and ends the generation.
TextEnd generate_ids(const Model& m, Sampling& sampling, std::span<const size_t> input, uint64_t tokens,
                           uint64_t ctx, const std::function<bool(size_t id)>& on_id);

}  // namespace q
