/*
 * Implements InitRng as a ChaCha keystream of 12 rounds. Its key comes from eight PCG32 steps of
 * the seed, and its output is read through a 64-word buffer holding four blocks. refill() computes
 * four consecutive block counters, either as four vector lanes with GCC-style vectors or one block
 * at a time through block(). Both paths use stream 0 and the same counters, so they give the same
 * words. next_u32 and next_u64 consume the buffer, and the bounded, coin and unit draws all build
 * on next_u64.
 */
#include "core/rng.h"

#include <bit>
#include <cmath>

namespace q {

namespace {

// The rounds work on 32-bit words, or on vectors of them that carry several
// blocks side by side.
template <class W>
inline W rotl(W v, int n) { return (v << n) | (v >> (32 - n)); }

template <class W>
inline void quarter(W* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

// Each pass is a double round, four column quarter rounds and then four diagonal ones, so rounds
// must be even (12 here, 20 in the test vector).
template <class W>
void chacha_rounds(W* x, int rounds) {
  for (int r = 0; r < rounds; r += 2) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
}

constexpr std::array<uint32_t, 4> kSigma = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"

#if defined(__GNUC__)
// Four blocks side by side: lane b of a vector holds the word of block b.
using Lanes = uint32_t __attribute__((vector_size(16)));

// The 12-round blocks for counters counter .. counter + 3 of stream 0, block
// after block, into out.
void four_blocks(const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t* out) {
  Lanes in[16];
  // Adding a scalar to Lanes{} broadcasts it to all four lanes, since the blocks share the
  // constants and the key. Only the counter words differ per lane.
  for (int i = 0; i < 4; ++i) in[i] = Lanes{} + kSigma[i];
  for (int i = 0; i < 8; ++i) in[4 + i] = Lanes{} + key[i];
  for (int b = 0; b < 4; ++b) {
    // The high word takes the carry of counter + b, matching how block() splits a 64-bit counter.
    in[12][b] = static_cast<uint32_t>(counter + b);
    in[13][b] = static_cast<uint32_t>((counter + b) >> 32);
  }
  in[14] = in[15] = Lanes{};
  Lanes x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  chacha_rounds(x, 12);
  for (int i = 0; i < 16; ++i) {
    // Adds the input back, then transposes so that out[b * 16 + i] is word i of block b and each
    // block's words lie contiguously.
    const Lanes w = x[i] + in[i];
    for (int b = 0; b < 4; ++b) out[b * 16 + i] = w[b];
  }
}
#endif

}  // namespace

std::array<uint32_t, 16> InitRng::block(const std::array<uint32_t, 8>& key, uint64_t counter, uint64_t stream,
                                        int rounds) {
  std::array<uint32_t, 16> in = {kSigma[0], kSigma[1], kSigma[2], kSigma[3],
                                 key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
                                 static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                                 static_cast<uint32_t>(stream), static_cast<uint32_t>(stream >> 32)};
  std::array<uint32_t, 16> x = in;
  chacha_rounds(x.data(), rounds);
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  return x;
}

InitRng::InitRng(uint64_t seed) {
  // Eight PCG32 outputs become the eight key words (stored little-endian, in order).
  uint64_t state = seed;
  for (auto& word : key_) {
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<uint32_t>(state >> 59);
    // Masking with & 31 keeps the left shift below 32 when rot is 0, where a shift by 32 would be
    // undefined.
    word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }
}

void InitRng::refill() {
#if defined(__GNUC__)
  four_blocks(key_, counter_, buf_.data());
  counter_ += 4;
#else
  for (int b = 0; b < 4; ++b) {
    const auto words = block(key_, counter_++, 0, 12);
    for (int i = 0; i < 16; ++i) buf_[b * 16 + i] = words[i];
  }
#endif
  index_ = 0;
}

uint32_t InitRng::next_u32() {
  // index_ starts at 64, so the first draw triggers a refill.
  if (index_ >= buf_.size()) refill();
  return buf_[index_++];
}

uint64_t InitRng::next_u64() {
  const size_t len = buf_.size();
  if (index_ < len - 1) {
    const uint64_t lo = buf_[index_], hi = buf_[index_ + 1];
    index_ += 2;
    return (hi << 32) | lo;
  }
  if (index_ >= len) {
    refill();
    index_ = 2;
    return (static_cast<uint64_t>(buf_[1]) << 32) | buf_[0];
  }
  // Exactly one word is left (index 63): it becomes the low half and the first new word the high
  // half, the same as two next_u32 calls.
  const uint64_t lo = buf_[len - 1];
  refill();
  index_ = 1;
  return (static_cast<uint64_t>(buf_[0]) << 32) | lo;
}

uint64_t InitRng::below(uint64_t n) {
  if (n == 0) return next_u64();
  // zone + 1 equals n * 2^s with s = countl_zero(n). Each result k then has exactly 2^s accepted
  // low halves, so the result is uniform. For n = 3, zone + 1 = 3 * 2^62: each of 0, 1 and 2 gets
  // 2^62 draws, and a quarter of all draws are retried.
  const uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    // The high 64 bits of draw * n are the result in [0, n); the low 64 bits decide whether the
    // draw is accepted.
    if (static_cast<uint64_t>(m) <= zone) return static_cast<uint64_t>(m >> 64);
  }
}

bool InitRng::coin() { return (next_u64() >> 63) == 0; }

bool InitRng::chance_below(uint64_t threshold) { return next_u64() < threshold; }

// A 53-bit integer times 2^-53 is an exact multiple of 2^-53 in [0, 1).
double InitRng::next_unit_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

uint64_t chance_threshold(double p) {
  if (p <= 0) return 0;
  if (p >= 1) return UINT64_MAX;
  // Scaling by 2^64 is exact, so the threshold is the double nearest p, truncated. For 0.4 this
  // gives 0x6666666666666800. p >= 1 is clamped because 2^64 does not fit in 64 bits.
  return static_cast<uint64_t>(p * 18446744073709551616.0);
}

}  // namespace q
