// Generation speed of the sample command's loop: one forward_cached and one
// sample_next per token (temperature 0.8, top-k 20), for a d_model 128,
// 4-layer model, generating a whole context of 64 and of 512 positions from a
// one-token prompt. Prints one JSON object per context length: tokens per
// second over the whole context and the mean time per token in the first and
// the last 32 positions (their difference is the attention over the cached
// positions). The PyTorch peer (generate_peer.py) runs the same model and loop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/decode.h"
#include "engine/model.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  const double min_seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const size_t vocab = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3000;
  const q::Genome genome = q::seed_genome(1, 128, 4, 4, 384, vocab);
  const q::Model model = q::build_model(genome, q::DEFAULT_INIT_SEED);
  for (const size_t ctx : {size_t{64}, size_t{512}}) {
    std::vector<double> per_token(ctx, 0.0);
    size_t rounds = 0;
    double total = 0.0;
    // At least three rounds, and at least min_seconds of generation.
    while (rounds < 3 || total < min_seconds) {
      q::KvCache cache = q::new_kv_cache(model);
      size_t token = 6;
      const auto start = Clock::now();
      auto last = start;
      for (size_t pos = 0; pos < ctx; ++pos) {
        const q::Tensor logits = q::forward_cached(model, token, cache);
        token = q::sample_next(logits, 0.8f, 20, q::EXCLUDED_IDS).value_or(6);
        const auto now = Clock::now();
        per_token[pos] += seconds(last, now);
        last = now;
      }
      total += seconds(start, last);
      ++rounds;
    }
    auto mean_us = [&](size_t from, size_t to) {
      double s = 0.0;
      for (size_t i = from; i < to; ++i) s += per_token[i];
      return s / static_cast<double>((to - from) * rounds) * 1e6;
    };
    std::printf(
        "{\"impl\":\"quorridge\",\"ctx\":%zu,\"vocab\":%zu,\"tok_per_s\":%.1f,\"us_first32\":%.2f,\"us_last32\":%.2f}\n",
        ctx, vocab, static_cast<double>(ctx * rounds) / total, mean_us(0, 32), mean_us(ctx - 32, ctx));
  }
  return 0;
}
