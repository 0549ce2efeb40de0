#include "core/rng.h"

#include <gtest/gtest.h>

#include <vector>

namespace q {

TEST(InitRng, BlockFunctionMatchesTheChaCha20TestVector) {
  // Key 00 01 .. 1f; the 96-bit nonce 00000009 0000004a 00000000 with block counter 1
  // lays out as the 64-bit counter 1 | 0x09000000 << 32 and the stream 0x4a000000.
  std::array<uint32_t, 8> key{};
  for (uint32_t i = 0; i < 8; ++i)
    key[i] = (4 * i) | ((4 * i + 1) << 8) | ((4 * i + 2) << 16) | ((4 * i + 3) << 24);
  const auto out = InitRng::block(key, 1 | (uint64_t{0x09000000} << 32), 0x4a000000, 20);
  const std::array<uint32_t, 16> want = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                         0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                         0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, want);
}

TEST(InitRng, SixtyFourBitDrawsStraddleTheRefill) {
  InitRng a(42), b(42);
  // a: 63 single words, then one 64-bit draw takes word 63 (low) and the next block's word 0 (high).
  for (int i = 0; i < 63; ++i) a.next_u32();
  const uint64_t straddle = a.next_u64();
  for (int i = 0; i < 63; ++i) b.next_u32();
  const uint64_t lo = b.next_u32();
  const uint64_t hi = b.next_u32();
  EXPECT_EQ(straddle, (hi << 32) | lo);
  EXPECT_EQ(a.next_u32(), b.next_u32());
}

TEST(InitRng, StreamOfTheCorpusSamplingSeed) {
  // Words from each block of the first buffer and from the next three buffers;
  // they fix the samples every corpus load keeps. The expected words come from
  // the separately written Python generator of the end-to-end tests
  // (tests/e2e/reference_model.py, RefRng(0x5EED1234ABCD0001).next_u32()).
  InitRng r(0x5EED1234ABCD0001ull);
  std::vector<uint32_t> words(200);
  for (auto& w : words) w = r.next_u32();
  const std::vector<std::pair<int, uint32_t>> want = {
      {0, 0xb7905d6b},  {1, 0x95f3869d},  {20, 0xc37ae7d2},  {40, 0xc05f868b},  {62, 0xf8b76014},  {63, 0x347bb630},
      {64, 0x3ce634fd}, {65, 0xa3c4dcf6}, {100, 0x0a83f317}, {150, 0xf212e2e7}, {198, 0x64451467}, {199, 0xda6d3b9e}};
  for (const auto& [i, w] : want) EXPECT_EQ(words[static_cast<std::size_t>(i)], w) << "word " << i;
}

TEST(InitRng, SameSeedSameStreamAndBoundedUniforms) {
  InitRng a(7), b(7), c(8);
  bool differs = false;
  for (int i = 0; i < 200; ++i) {
    const uint64_t x = a.next_u64();
    EXPECT_EQ(x, b.next_u64());
    differs |= x != c.next_u64();
  }
  EXPECT_TRUE(differs);
  for (uint64_t n : {1ull, 2ull, 3ull, 10ull, 1000003ull}) {
    for (int i = 0; i < 100; ++i) EXPECT_LT(a.below(n), n);
  }
  EXPECT_EQ(chance_threshold(0.4), 0x6666666666666800ull);
}

}  // namespace q
