#pragma once
// InitRng: the seedable generator behind every reproducible choice (parameter
// initialisation, corpus sampling, batch order, mutations). ChaCha with 12
// rounds, keyed by eight PCG32 steps from a 64-bit seed, read through a buffer
// of four blocks (64 words).
#include <array>
#include <cstddef>
#include <cstdint>

namespace q {

class InitRng {
 public:
  explicit InitRng(uint64_t seed);

  uint32_t next_u32();
  // Two consecutive words, low word first; across a refill the last old word is
  // the low half and the first new word the high half.
  uint64_t next_u64();
  // Uniform integer in [0, n) by the widening multiply with a rejection zone;
  // n == 0 means the full 64-bit range.
  uint64_t below(uint64_t n);
  // Fair coin: true when the top bit of a 64-bit draw is clear.
  bool coin();
  // Biased coin: true when a 64-bit draw is below the threshold floor(p * 2^64).
  bool chance_below(uint64_t threshold);
  // Double in [0, 1) from the top 53 bits of a 64-bit draw.
  double next_unit_f64();

  // The ChaCha block function: 16 output words for a key, 64-bit block counter,
  // 64-bit stream and round count.
  static std::array<uint32_t, 16> block(const std::array<uint32_t, 8>& key, uint64_t counter, uint64_t stream,
                                        int rounds);

 private:
  void refill();

  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;
  std::array<uint32_t, 64> buf_{};
  std::size_t index_ = 64;
};

// Threshold of a biased coin with probability p (p in [0, 1)).
uint64_t chance_threshold(double p);

}  // namespace q
