// Layout, mask, embedding and rotary kernels on the emulated device against
// plain loops.
#include <climits>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::blocks_of;
using harness::Case;
using harness::Guarded;
using harness::kEps;
using harness::launched;
using harness::Rng;

// Builds one fragment of a case name: n("rows", 3) gives "_rows3". A shape's fragments form the
// name that case_name hands to gtest, so no two cases of one suite may produce the same string.
std::string n(const char* key, long long v) { return std::string("_") + key + std::to_string(v); }

// A band of width columns that starts at column offset, in rows that lie stride elements apart.
// Every shape keeps offset + width within the row: 50 + 17 = 67 of 70, and 43 + 257 = 300 fills a
// row up to its last column.
struct BandShape {
  int rows, stride, width, offset;
};
const BandShape kBands[] = {{1, 1, 1, 0}, {3, 70, 17, 50}, {65, 64, 64, 0}, {7, 300, 257, 43}, {300, 3, 1, 2}};

std::vector<Case> head_cases() {
  std::vector<Case> cases;
  for (const BandShape s : kBands) {
    const std::string shape = n("rows", s.rows) + n("stride", s.stride) + n("width", s.width) + n("offset", s.offset);
    cases.push_back({"extract_heads" + shape, [=] {
      // Seeds come from the shape, so each case sees fixed data. write_heads adds 1 so that the
      // two cases of one shape draw different sequences.
      Rng rng(s.rows + s.stride);
      const Guarded<float> in(rng.floats(size_t(s.rows) * s.stride, -1, 1));
      // The 7.5 fill lies outside the [-1, 1) range of the inputs, so an output element the kernel
      // never writes cannot match the reference.
      Guarded<float> out(size_t(s.rows) * s.width, 7.5f);
      ASSERT_TRUE(harness::launch::extract_heads(out.data(), in.data(), s.rows, s.stride, s.width, s.offset));
      std::vector<double> want;
      for (int r = 0; r < s.rows; ++r) {
        for (int c = s.offset; c < s.offset + s.width; ++c) want.push_back(in[r * s.stride + c]);
      }
      EXPECT_TRUE(harness::exact("out", out.data(), want));
      EXPECT_GUARDS_INTACT(out);
    }});
    cases.push_back({"write_heads" + shape, [=] {
      Rng rng(s.rows + s.stride + 1);
      const Guarded<float> src(rng.floats(size_t(s.rows) * s.width, -1, 1));
      const auto dst0 = rng.floats(size_t(s.rows) * s.stride, -1, 1);
      Guarded<float> dst(dst0);
      ASSERT_TRUE(harness::launch::write_heads(dst.data(), src.data(), s.rows, s.stride, s.width, s.offset));
      // The band is replaced, every other column is left as it was.
      std::vector<double> want(dst0.begin(), dst0.end());
      for (int r = 0; r < s.rows; ++r) {
        // Only the band's columns take src. For {3, 70, 17, 50}, columns 50 to 66 of each row
        // change, and columns 0 to 49 and 67 to 69 must keep dst0.
        for (int c = 0; c < s.width; ++c) want[r * s.stride + s.offset + c] = src[r * s.width + c];
      }
      EXPECT_TRUE(harness::exact("dst", dst.data(), want));
      EXPECT_GUARDS_INTACT(dst);
    }});
  }

  // Pairs of {size, block}: a size x size score matrix for sequences of block positions packed one
  // after another. size need not be a multiple of block, so {37, 5} ends with a sequence of 2.
  const int masks[][2] = {{1, 1}, {6, 3}, {37, 5}, {70, 70}, {17, 1}};
  for (const auto& m : masks) {
    const int size = m[0], block = m[1];
    cases.push_back({"block_causal_mask" + n("n", size) + n("block", block), [=] {
      Rng rng(size * 7 + block);
      const auto s0 = rng.floats(size_t(size) * size, -3, 3);
      Guarded<float> scores(s0);
      ASSERT_TRUE(harness::launch::block_causal_mask(scores.data(), size, block));
      // A row sees the positions of its own sequence up to itself.
      std::vector<double> want(s0.size());
      for (int r = 0; r < size; ++r) {
        // This is the first position of the sequence that holds row r. With block 5, row 12 gives
        // 10, so columns 10 to 12 stay visible.
        const int first = r - r % block;
        for (int c = 0; c < size; ++c) {
          const bool visible = c >= first && c <= r;
          want[r * size + c] = visible ? s0[r * size + c] : -1e38f;
        }
      }
      EXPECT_TRUE(harness::exact("scores", scores.data(), want));
      EXPECT_GUARDS_INTACT(scores);
    }});
  }

  const int embeddings[][3] = {{1, 1, 1}, {17, 3, 7}, {300, 65, 1001}, {5, 257, 4}};
  for (const auto& e : embeddings) {
    const int rows = e[0], cols = e[1], vocab = e[2];
    const std::string shape = n("rows", rows) + n("cols", cols) + n("vocab", vocab);
    // Ids inside the vocabulary, repeated, and outside it on both sides.
    auto make_ids = [=](Rng& rng) {
      std::vector<int> ids(rows);
      for (int& id : ids) id = static_cast<int>(rng.next() % vocab);
      const int outside[] = {-1, vocab, vocab + 5, INT_MIN, INT_MAX};
      for (int i = 1; i < rows && i < 6; ++i) ids[i] = outside[i - 1];
      if (rows > 8) ids[7] = ids[0];
      return ids;
    };
    cases.push_back({"gather" + shape, [=] {
      Rng rng(rows + cols + vocab);
      const Guarded<float> table(rng.floats(size_t(vocab) * cols, -1, 1));
      const Guarded<int> ids(make_ids(rng));
      Guarded<float> out(size_t(rows) * cols, 7.5f);
      // The reference scales by 0.3f in float and compares exactly, so each output must equal the
      // float product of its table value and 0.3f.
      ASSERT_TRUE(harness::launch::gather(out.data(), table.data(), ids.data(), rows, cols, vocab, 0.3));
      std::vector<double> want(size_t(rows) * cols, 0.0);
      for (int r = 0; r < rows; ++r) {
        if (ids[r] < 0 || ids[r] >= vocab) continue;  // a zero row
        for (int c = 0; c < cols; ++c) want[r * cols + c] = table[ids[r] * cols + c] * 0.3f;
      }
      EXPECT_TRUE(harness::exact("out", out.data(), want));
      EXPECT_GUARDS_INTACT(out);
    }});
    cases.push_back({"scatter_add" + shape, [=] {
      Rng rng(rows + cols + vocab + 1);
      const auto table0 = rng.floats(size_t(vocab) * cols, -1, 1);
      const Guarded<int> ids(make_ids(rng));
      const Guarded<float> grad_rows(rng.floats(size_t(rows) * cols, -1, 1));
      Guarded<float> grad_table(table0);
      ASSERT_TRUE(
          harness::launch::scatter_add(grad_table.data(), ids.data(), grad_rows.data(), rows, cols, vocab, 0.3));
      std::vector<double> want(table0.begin(), table0.end());
      std::vector<double> magnitude(want.size());
      // terms counts the initial table value as 1. An entry hit by two rows, such as the one
      // shared by rows 0 and 7, therefore gets 3 eps of its summed magnitudes.
      std::vector<int> terms(want.size(), 1);
      for (size_t i = 0; i < want.size(); ++i) magnitude[i] = std::fabs(want[i]);
      for (int r = 0; r < rows; ++r) {
        if (ids[r] < 0 || ids[r] >= vocab) continue;  // ignored
        for (int c = 0; c < cols; ++c) {
          // The product is rounded in float before widening, so the terms are float products; the
          // tolerance covers the order in which they are added.
          const double add = double(grad_rows[r * cols + c] * 0.3f);
          want[ids[r] * cols + c] += add;
          magnitude[ids[r] * cols + c] += std::fabs(add);
          ++terms[ids[r] * cols + c];
        }
      }
      // Rows sharing an id add up in no fixed order: one rounding per term.
      EXPECT_TRUE(harness::close("grad_table", grad_table.data(), want,
                                 [&](size_t i) { return terms[i] * kEps * magnitude[i]; }));
      EXPECT_GUARDS_INTACT(grad_table);
    }});
  }
  return cases;
}

class HeadKernel : public ::testing::TestWithParam<Case> {};
TEST_P(HeadKernel, MatchesLoop) { GetParam().run(); }
INSTANTIATE_TEST_SUITE_P(Heads, HeadKernel, ::testing::ValuesIn(head_cases()), harness::case_name);

TEST(Heads, PackedSixBySixMaskKeepsTwoLowerTriangles) {
  Guarded<float> scores(36, 1.0f);
  ASSERT_TRUE(harness::launch::block_causal_mask(scores.data(), 6, 3));
  const char* rows[6] = {"x.....", "xx....", "xxx...", "...x..", "...xx.", "...xxx"};
  int masked = 0;
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) {
      const float want = rows[r][c] == 'x' ? 1.0f : -1e38f;
      EXPECT_EQ(scores[r * 6 + c], want) << "row " << r << " column " << c;
      masked += scores[r * 6 + c] == -1e38f;
    }
  }
  // Each triangle keeps 1 + 2 + 3 = 6 entries, so 36 - 12 = 24 entries are masked.
  EXPECT_EQ(masked, 24);
}

// Rotary frequencies as the host layer builds them: 10000^(-2i / head_dim).
std::vector<float> rope_freqs(int head_dim) {
  // The buffer has at least one element, so head_dim 1 still gets a non-empty freqs buffer. The
  // loop fills head_dim / 2 entries; head_dim 4 gives {1, 0.01}.
  std::vector<float> f(std::max(head_dim / 2, 1));
  for (int i = 0; i < head_dim / 2; ++i) f[i] = static_cast<float>(std::pow(10000.0, -2.0 * i / head_dim));
  return f;
}

// Rows lie stride elements apart, and each begins with heads heads of head_dim values. seq_len is
// the length of each packed sequence. Every shape keeps heads * head_dim within stride, e.g. 3 *
// 22 = 66 of 70.
struct RopeShape {
  int rows, seq_len, stride, heads, head_dim;
};
const RopeShape kRopes[] = {
    {1, 1, 1, 1, 1},        // head_dim 1: nothing to rotate
    {5, 0, 12, 2, 5},       // odd head size; seq_len 0 counts positions by row
    {9, 4, 70, 3, 22},      // packed sequences of 4, a wider row than the heads
    {3, 3, 4480, 70, 64},   // 2240 pairs on 1024 threads
    {2, 2, 1, 1, 1},
};

std::vector<Case> rope_cases() {
  std::vector<Case> cases;
  for (const RopeShape s : kRopes) {
    for (const bool inverse : {false, true}) {
      const std::string shape =
          n("rows", s.rows) + n("seq", s.seq_len) + n("stride", s.stride) + n("heads", s.heads) + n("dim", s.head_dim);
      cases.push_back({std::string(inverse ? "rope_heads_inv" : "rope_heads") + shape, [=] {
        Rng rng(s.rows * 3 + s.head_dim + inverse);
        const auto x0 = rng.floats(size_t(s.rows) * s.stride, -2, 2);
        Guarded<float> x(x0);
        const Guarded<float> freqs(rope_freqs(s.head_dim));
        const int half = s.head_dim / 2;
        // One thread per rotated pair, capped at 1024 and raised to at least 1. Seventy heads of
        // 32 pairs give 2240 pairs, more than one block holds, and head_dim 1 has no pairs at all.
        const unsigned threads = std::max(1, std::min(s.heads * half, 1024));
        auto kernel = inverse ? k_rope_heads_inv_dev : k_rope_heads_dev;
        ASSERT_TRUE(launched(kernel, dim3(s.rows), dim3(threads), 0, x.data(), s.rows, s.seq_len, s.stride, s.heads,
                             s.head_dim, freqs.data()));
        std::vector<double> want(x0.begin(), x0.end());
        for (int r = 0; r < s.rows; ++r) {
          // This is the position within the packed sequence: with seq_len 4, row 6 is at position
          // 2. A seq_len of 0 uses the row index instead.
          const int pos = s.seq_len >= 1 ? r % s.seq_len : r;
          for (int h = 0; h < s.heads; ++h) {
            // Element i of a head pairs with i + half, not with its neighbour. Head_dim 5 rotates
            // (0, 2) and (1, 3) and leaves element 4 as it was, as are columns past heads *
            // head_dim.
            for (int i = 0; i < half; ++i) {
              const double angle = (inverse ? -1.0 : 1.0) * pos * double(freqs[i]);
              const size_t ia = size_t(r) * s.stride + h * s.head_dim + i;
              const size_t ib = ia + half;
              const double a = x0[ia], b = x0[ib];
              want[ia] = float(a * std::cos(angle) - b * std::sin(angle));
              want[ib] = float(a * std::sin(angle) + b * std::cos(angle));
            }
          }
        }
        // Computed in double and rounded once: at most one float rounding
        // step apart from the reference's own rounding.
        EXPECT_TRUE(harness::close("x", x.data(), want, [&](size_t i) { return 2 * kEps * std::fabs(want[i]) + 1e-12; }));
        EXPECT_GUARDS_INTACT(x);
      }});
    }
  }
  return cases;
}

class RopeKernel : public ::testing::TestWithParam<Case> {};
TEST_P(RopeKernel, MatchesLoop) { GetParam().run(); }
INSTANTIATE_TEST_SUITE_P(Heads, RopeKernel, ::testing::ValuesIn(rope_cases()), harness::case_name);

// Position 0 stays, the last value of an odd head stays, and the inverse
// undoes the forward rotation up to rounding.
TEST(Heads, RopeInverseUndoesForwardAndLeavesFixedValues) {
  const int rows = 6, seq_len = 3, heads = 2, head_dim = 7, stride = heads * head_dim;
  Rng rng(99);
  const auto x0 = rng.floats(rows * stride, -2, 2);
  Guarded<float> x(x0);
  const Guarded<float> freqs(rope_freqs(head_dim));
  const dim3 block(heads * (head_dim / 2));
  ASSERT_TRUE(launched(k_rope_heads_dev, dim3(rows), block, 0, x.data(), rows, seq_len, stride, heads, head_dim,
                       freqs.data()));
  for (int r = 0; r < rows; ++r) {
    for (int h = 0; h < heads; ++h) {
      const int last = r * stride + h * head_dim + head_dim - 1;
      EXPECT_EQ(x[last], x0[last]) << "row " << r << " head " << h;
    }
    // Rows 0 and 3 each start a sequence. Position 0 gives angle 0, with cos 1 and sin 0, so the
    // whole row must come back unchanged.
    if (r % seq_len == 0) {
      for (int c = 0; c < stride; ++c) EXPECT_EQ(x[r * stride + c], x0[r * stride + c]) << "row " << r;
    }
  }
  ASSERT_TRUE(launched(k_rope_heads_inv_dev, dim3(rows), block, 0, x.data(), rows, seq_len, stride, heads, head_dim,
                       freqs.data()));
  std::vector<double> want(x0.begin(), x0.end());
  // The bound is 8 eps absolute, because values lie in [-2, 2) and the round trip adds the
  // rounding of two rotations.
  EXPECT_TRUE(harness::close("x", x.data(), want, [](size_t) { return 4 * kEps * 2; }));
}

}  // namespace
