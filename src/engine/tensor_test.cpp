/*
 * Tests Tensor construction and the kern:: kernels against plain reference loops, mostly bit for
 * bit. The kernels covered are the full, strided and causal matrix products, softmax, exp,
 * rmsnorm, the rotary embedding, the small reductions and the normal fills. Inputs come from
 * normal_fill with fixed seeds, so every run sees the same values. Exact comparisons use ASSERT_EQ
 * on floats, or on std::bit_cast bit patterns where NaNs must match, which float == cannot
 * express. A global environment sets the death-test style before any test runs.
 */
#include "engine/tensor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "engine/kernels.h"
#include "engine/model.h"
#include "engine/pool.h"

namespace q {
namespace {

// Death tests fork; re-executing the binary keeps the pool's threads out of it.
struct ThreadsafeDeathTests : ::testing::Environment {
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
// The initializer registers the environment when the binary loads. gtest takes ownership of the
// object allocated with new.
const auto* const death_env = ::testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

// Returns a seeded [m, n] matrix of standard normal samples. The same seed always gives the same
// matrix, which makes the inputs reproducible.
Tensor filled(size_t m, size_t n, uint64_t seed) {
  InitRng rng(seed);
  Tensor t = Tensor::zeros({m, n});
  normal_fill(t.data, 1.0, rng);
  return t;
}

// Element (r, c).
float at(const Tensor& t, size_t r, size_t c) { return t.data[r * t.cols() + c]; }

// x [m, n] -> [n, m], written as the plain loop (the reference for the
// transposing kernels).
Tensor transposed(const Tensor& x) {
  // Element (i, c) at i*n+c moves to (c, i) at c*m+i. Example: with m=2 and n=3, source index 1
  // lands at index 2.
  const size_t m = x.rows(), n = x.cols();
  Tensor y = Tensor::zeros({n, m});
  for (size_t i = 0; i < m; ++i)
    for (size_t c = 0; c < n; ++c) y.data[c * m + i] = x.data[i * n + c];
  return y;
}

// a [m, k] times b [k, n] by the product kernel.
Tensor product(const Tensor& a, const Tensor& b) {
  Tensor y = Tensor::zeros({a.rows(), b.cols()});
  // The kernel takes its sizes as m = a.rows(), k = a.cols(), n = b.cols() and fills all m*n
  // outputs of y.
  kern::matmul(y.data.data(), a.data.data(), b.data.data(), a.rows(), a.cols(), b.cols());
  return y;
}

// a_t [k, m] transposed times b [k, n] by the kernel that reads a transposed.
Tensor product_t1(const Tensor& a_t, const Tensor& b) {
  Tensor y = Tensor::zeros({a_t.cols(), b.cols()});
  // The sizes go in as k = a_t.rows(), then m = a_t.cols(), then n, the order matmul_t1 expects
  // for a transposed left factor.
  kern::matmul_t1(y.data.data(), a_t.data.data(), b.data.data(), a_t.rows(), a_t.cols(), b.cols());
  return y;
}

// The product written as the plain loop it must match bit for bit.
Tensor naive_matmul(const Tensor& a, const Tensor& b) {
  const size_t m = a.rows(), k = a.cols(), n = b.cols();
  Tensor y = Tensor::zeros({m, n});
  // For each output the sum runs over j in increasing order, one add after each product. This
  // fixes the rounding sequence that every product kernel must reproduce exactly.
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < k; ++j)
      for (size_t c = 0; c < n; ++c) y.data[i * n + c] = y.data[i * n + c] + a.data[i * k + j] * b.data[j * n + c];
  return y;
}

TEST(Tensor, ConstructorChecksLengthAndAccessors) {
  // The regex escapes the brackets of the "[2, 2]" that shape_text produces.
  EXPECT_DEATH(Tensor({1, 2, 3}, {2, 2}), "data len 3 != shape \\[2, 2\\]");
  const Tensor t({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(t.rows(), 2u);
  EXPECT_EQ(t.cols(), 3u);
  // A rank-0 tensor holds one element because the empty shape's product is 1. cols() reports 1,
  // while rows() stops the program.
  EXPECT_EQ(Tensor({7}, {}).cols(), 1u);
  EXPECT_DEATH(Tensor({7}, {}).rows(), "rank-0");
  std::vector<float> tt(6);
  // Transposing [2, 3] rows {1,2,3},{4,5,6} gives [3, 2] rows {1,4},{2,5},{3,6}.
  kern::transpose(tt.data(), t.data.data(), 2, 3);
  EXPECT_EQ(tt, (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST(Tensor, ProductsMatchThePlainLoopOnAwkwardShapes) {
  // Shapes that cross every register tile (64, 32, 16, 8 columns, a scalar
  // tail; 8-row blocks for narrow products, 4-row blocks and single rows).
  for (size_t m : {1, 3, 4, 5, 9, 12, 33})
    for (size_t n : {1, 7, 8, 15, 16, 17, 33, 64, 79, 130})
      for (size_t k : {1, 2, 13}) {
        // Seeds are derived from the shape, so each combination gets its own inputs, and b's seed
        // formula differs from a's.
        const Tensor a = filled(m, k, m * 1000 + n * 10 + k), b = filled(k, n, 7 + m + n + k);
        const Tensor want = naive_matmul(a, b);
        // Each of the three layouts (plain, a transposed and b transposed) must equal the plain
        // loop exactly, with no tolerance.
        ASSERT_EQ(product(a, b).data, want.data) << m << "x" << k << "x" << n;
        ASSERT_EQ(product_t1(transposed(a), b).data, want.data) << m << "x" << k << "x" << n;
        Tensor nt = Tensor::zeros({m, n});
        // matmul_nt reads b already transposed, as [n, k].
        kern::matmul_nt(nt.data.data(), a.data.data(), transposed(b).data.data(), m, k, n);
        ASSERT_EQ(nt.data, want.data) << m << "x" << k << "x" << n;
      }
}

// Copies x [m, n] into columns [c0, c0 + n) of a [m, ld] matrix of sentinels.
std::vector<float> widen(const Tensor& x, size_t ld, size_t c0) {
  // Every entry outside the copied block stays at -7.5. A kernel that writes past its n columns,
  // or reads the gaps, therefore shows up as a mismatch.
  std::vector<float> w(x.rows() * ld, -7.5f);
  // A block that would not fit records a test failure and returns the all-sentinel matrix instead
  // of writing past a row.
  if (c0 + x.cols() > ld) {
    ADD_FAILURE() << "widen: " << x.cols() << " columns at " << c0 << " in " << ld;
    return w;
  }
  for (size_t i = 0; i < x.rows(); ++i)
    for (size_t c = 0; c < x.cols(); ++c) w[i * ld + c0 + c] = x.data[i * x.cols() + c];
  return w;
}

TEST(Tensor, SubMatrixProductsMatchThePlainLoopAndLeaveOtherColumns) {
  using kern::Epilogue;
  for (size_t m : {1, 9, 32})
    for (size_t n : {1, 8, 17, 32})
      for (size_t k : {3, 8}) {
        const Tensor a = filled(m, k, m + 3 * n + k), b = filled(k, n, 11 * m + n + k);
        const Tensor want = naive_matmul(a, b);
        // Every leading dimension is wider than its block and each block starts at column 5, so
        // the kernels must honour the strides. Example: k=3 gives lda=10, with a's columns at
        // 5..7; ldo=n+6 leaves one sentinel column after the output block.
        const size_t c0 = 5, lda = k + 7, ldb = n + 9, ldo = n + 6;
        const std::vector<float> aw = widen(a, lda, c0), bw = widen(b, ldb, c0);
        const std::vector<float> atw = widen(transposed(a), m + 6, c0), btw = widen(transposed(b), k + 8, c0);
        const float s = 0.37f;
        for (int form = 0; form < 3; ++form)
          for (Epilogue epi : {Epilogue::Store, Epilogue::StoreScaled}) {
            std::vector<float> out(m * ldo, -7.5f);
            // Offsetting each pointer by c0 makes every block look to the kernel like a plain
            // strided matrix.
            if (form == 0) kern::matmul_sub(out.data() + c0, ldo, aw.data() + c0, lda, bw.data() + c0, ldb, m, k, n, epi, s);
            // matmul_t1_sub receives a transposed as [k, m] with stride m + 6, and takes its sizes
            // in the order k, m, n.
            if (form == 1)
              kern::matmul_t1_sub(out.data() + c0, ldo, atw.data() + c0, m + 6, bw.data() + c0, ldb, k, m, n, epi, s);
            if (form == 2)
              kern::matmul_nt_sub(out.data() + c0, ldo, aw.data() + c0, lda, btw.data() + c0, k + 8, m, k, n, epi, s);
            for (size_t i = 0; i < m; ++i)
              for (size_t c = 0; c < ldo; ++c) {
                const bool inside = c >= c0 && c < c0 + n;
                // Store must give the plain result and StoreScaled the plain result times s, each
                // computed as the same float product. Columns outside [c0, c0 + n) must still hold
                // the sentinel.
                const float w = !inside ? -7.5f
                                : epi == Epilogue::Store ? want.data[i * n + c - c0]
                                                         : want.data[i * n + c - c0] * s;
                ASSERT_EQ(out[i * ldo + c], w) << "form " << form << " " << m << "x" << k << "x" << n << " at " << i
                                               << "," << c;
              }
          }
      }
}

TEST(Tensor, ProductsGiveTheSameBitsWithOneOrSeveralWorkers) {
  // 97 rows and 300 columns are not multiples of the usual block sizes, so the work splits
  // unevenly among workers.
  const Tensor a = filled(97, 64, 1), b = filled(64, 300, 2);
  set_pool_threads(1);
  const Tensor one = product(a, b), one_t1 = product_t1(transposed(a), b);
  set_pool_threads(3);
  // The products with one worker are the reference. With 3 workers the tensors must be identical,
  // so the way rows are split among threads must not change any sum.
  EXPECT_EQ(product(a, b), one);
  EXPECT_EQ(product_t1(transposed(a), b), one_t1);
  // A single output row stays on the calling thread and agrees with the rest.
  const Tensor row({a.data.begin(), a.data.begin() + 64}, {1, 64});
  const Tensor r = product(row, b);
  EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), one.data.begin()));
  set_pool_threads(0);
}

TEST(Tensor, NonFiniteFactorsAreNotSkipped) {
  const float inf = std::numeric_limits<float>::infinity();
  const Tensor a({0.0f, 1.0f}, {1, 2}), b({inf, 2.0f}, {2, 1});
  // The kernel must multiply even when the factor from a is zero: skipping zero factors would drop
  // the NaN that 0 * inf produces.
  EXPECT_TRUE(std::isnan(product(a, b).data[0]));  // 0 * inf is NaN
}

TEST(Tensor, SoftmaxRowsMaskedAndNonFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rows 0 and 1 hold a NaN and an infinity, and row 2 holds only -1e38. The kernel must output
  // all zeros for each of these rows. Row 3 has one -1e38 entry, which must come out exactly 0
  // while the other two share the whole mass.
  const Tensor x({1.0f, nan, 3.0f,  //
                  1.0f, 2.0f, inf,  //
                  -1e38f, -1e38f, -1e38f,  //
                  0.5f, -1e38f, 0.25f},
                 {4, 3});
  Tensor p = Tensor::zeros({4, 3});
  kern::softmax_rows(p.data.data(), x.data.data(), 4, 3);
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(at(p, 0, c), 0.0f);
    EXPECT_EQ(at(p, 1, c), 0.0f);
    EXPECT_EQ(at(p, 2, c), 0.0f);
  }
  EXPECT_EQ(at(p, 3, 1), 0.0f);
  const float sum = at(p, 3, 0) + at(p, 3, 2);
  // The sum may fall slightly short of 1, but must never exceed it by more than 1e-7.
  EXPECT_LT(sum, 1.0f + 1e-7f);
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  // The ratio p0/p2 must be exp(0.5 - 0.25) = exp(0.25).
  EXPECT_NEAR(at(p, 3, 0) / at(p, 3, 2), std::exp(0.25f), 1e-5f);
}

TEST(Tensor, ExpStaysWithinTwoUlpOfTheLibrary) {
  // The step is 5/256, which is exact in float, so x walks the range without accumulating
  // rounding, about 8960 points in all.
  for (float x = -87.0f; x < 88.0f; x += 0.01953125f) {
    const float got = kern::exp_f32(x), want = std::exp(x);
    // The tolerance is 2.5 units in the last place of the library result, measured as the gap from
    // that result to the next float above it.
    ASSERT_LE(std::fabs(got - want), 2.5f * (std::nextafter(want, INFINITY) - want)) << x;
  }
  EXPECT_EQ(kern::exp_f32(0.0f), 1.0f);
  // -1e38, the masked score in the softmax tests, must map to exactly 0.
  EXPECT_EQ(kern::exp_f32(-1e38f), 0.0f);
  EXPECT_EQ(kern::exp_f32(-std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_TRUE(std::isinf(kern::exp_f32(100.0f)));
  EXPECT_TRUE(std::isnan(kern::exp_f32(std::numeric_limits<float>::quiet_NaN())));
  // A row goes through the same lanes as a single value, whatever its length.
  std::vector<float> xs(37), ys(37);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = -3.0f + 0.37f * static_cast<float>(i);
  kern::exp_row(ys.data(), xs.data(), xs.size());
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(ys[i], kern::exp_f32(xs[i]));
}

// x [m, n] normalised by the kernel.
Tensor rmsnorm(const Tensor& x, const std::vector<float>& gain) {
  Tensor y = Tensor::zeros(x.shape);
  kern::rmsnorm_forward(y.data.data(), x.data.data(), gain.data(), x.rows(), x.cols());
  return y;
}

TEST(Tensor, RmsnormOfZerosAndItsBackward) {
  const Tensor z = Tensor::zeros({2, 4});
  const std::vector<float> gain(4, 1.5f);
  // An all-zero input must normalise to exact zeros, so a zero mean square yields no NaN or
  // infinity.
  EXPECT_EQ(rmsnorm(z, gain), z);
  // Against a central difference of sum(dy * rmsnorm(x)).
  const Tensor x = filled(3, 5, 11), dy = filled(3, 5, 12);
  const std::vector<float> g = {0.5f, 1.0f, 1.5f, -0.5f, 2.0f};
  Tensor dx = Tensor::zeros({3, 5});
  std::vector<float> dgain(5);
  kern::rmsnorm_backward(dx.data.data(), dgain.data(), dy.data.data(), x.data.data(), g.data(), 3, 5);
  // The objective is sum(dy * rmsnorm(x)). Its gradients with respect to x and to gain are what
  // the backward kernel returns as dx and dgain.
  auto objective = [&](const Tensor& xx, const std::vector<float>& gg) {
    const Tensor y = rmsnorm(xx, gg);
    double s = 0;
    for (size_t i = 0; i < y.size(); ++i) s += static_cast<double>(y.data[i]) * dy.data[i];
    return s;
  };
  for (size_t i = 0; i < x.size(); ++i) {
    Tensor xp = x, xm = x;
    xp.data[i] += 1e-3f;
    xm.data[i] -= 1e-3f;
    // The divisor uses the perturbed values as actually stored in float rather than 2e-3, because
    // x +/- 1e-3 rounds.
    const double fd = (objective(xp, g) - objective(xm, g)) / (static_cast<double>(xp.data[i]) - xm.data[i]);
    // The tolerance is 2e-3 absolute plus 1% of the difference quotient, to absorb the float noise
    // in differences of summed outputs.
    EXPECT_NEAR(dx.data[i], fd, 2e-3 + 1e-2 * std::fabs(fd)) << i;
  }
  for (size_t j = 0; j < g.size(); ++j) {
    auto gp = g, gm = g;
    gp[j] += 1e-3f;
    gm[j] -= 1e-3f;
    const double fd = (objective(x, gp) - objective(x, gm)) / (static_cast<double>(gp[j]) - gm[j]);
    EXPECT_NEAR(dgain[j], fd, 2e-3 + 1e-2 * std::fabs(fd)) << j;
  }
}

// Rotary positions p0 .. over x [t, dh] by the kernel, or the inverse rotation.
Tensor rope(const Tensor& x, size_t p0, bool inverse = false) {
  Tensor y = Tensor::zeros(x.shape);
  const size_t t = x.rows(), dh = x.cols();
  // Each row gets dh/2 cosines and dh/2 sines. rope_table fills them for positions p0 through p0 +
  // t - 1.
  std::vector<float> cs(t * (dh / 2)), sn(t * (dh / 2));
  kern::rope_table(cs.data(), sn.data(), t, dh, p0);
  kern::rope_apply(y.data.data(), x.data.data(), t, dh, cs.data(), sn.data(), inverse);
  return y;
}

TEST(Tensor, RopeAtPositionZeroAndItsInverse) {
  const Tensor x = filled(6, 9, 21);  // odd width: the last column is copied
  const Tensor y = rope(x, 0);
  // Row 0 sits at position 0 and must come out unchanged, bit for bit.
  for (size_t c = 0; c < 9; ++c) EXPECT_EQ(at(y, 0, c), at(x, 0, c));
  for (size_t r = 0; r < 6; ++r) EXPECT_EQ(at(y, r, 8), at(x, r, 8));
  const Tensor back = rope(y, 0, true);
  // The round trip has to hold only within 1e-5, not exactly.
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(back.data[i], x.data[i], 1e-5f);
  // An offset shifts the positions: row 0 at offset 2 is row 2 at offset 0.
  const Tensor same({x.data.begin(), x.data.begin() + 9}, {1, 9});
  Tensor three = Tensor::zeros({3, 9});
  // Three copies of the same row sit at positions 0, 1 and 2. The single row rotated at offset 2
  // must equal the third copy bit for bit.
  for (size_t r = 0; r < 3; ++r) std::copy_n(same.data.begin(), 9, three.data.begin() + r * 9);
  const Tensor a = rope(same, 2), b = rope(three, 0);
  for (size_t c = 0; c < 9; ++c) EXPECT_EQ(at(a, 0, c), at(b, 2, c));
  const Tensor narrow = filled(3, 1, 5);
  // A width-1 row has no pair to rotate (dh/2 is 0), so its single column is copied unchanged at
  // any offset.
  EXPECT_EQ(rope(narrow, 4), narrow);
}

// The whole-row rotation must give the bits of the head-by-head one, both
// directions, for head widths that split a vector, fill it, span several, and
// rows that end inside a vector.
TEST(Tensor, RopeAllHeadsMatchesHeadByHead) {
  // Each pair is {d, dh}, where d is the row width over all heads and a multiple of dh. ld = d + 3
  // adds three columns the kernels must not touch; they stay 7.0 in both outputs and are compared
  // too.
  const size_t shapes[][2] = {{32, 8}, {24, 6}, {8, 2}, {64, 32}, {128, 64}, {48, 16}, {40, 4}, {12, 4}, {20, 10}};
  for (const auto& sh : shapes) {
    const size_t d = sh[0], dh = sh[1], t = 7, half = dh / 2, ld = d + 3;
    SCOPED_TRACE(testing::Message() << "d " << d << " dh " << dh);
    const Tensor x = filled(t, ld, d + dh);
    std::vector<float> cs(t * half), sn(t * half), a(t * d), b(t * d);
    kern::rope_table(cs.data(), sn.data(), t, dh, 0);
    // The per-head tables are expanded into [t, d] arrays a and b, which the whole-row kernel
    // reads.
    kern::rope_all_heads_table(a.data(), b.data(), cs.data(), sn.data(), t, d, dh);
    for (bool inverse : {false, true}) {
      std::vector<float> want(t * ld, 7.0f), got(t * ld, 7.0f);
      // The reference calls rope_apply_sub once per head, at columns 0, dh, 2dh and so on.
      for (size_t c0 = 0; c0 < d; c0 += dh)
        kern::rope_apply_sub(want.data() + c0, ld, x.data.data() + c0, ld, t, dh, cs.data(), sn.data(), inverse);
      kern::rope_all_heads(got.data(), ld, x.data.data(), ld, t, d, dh, a.data(), b.data(), inverse);
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "at " << i;
    }
  }
}

// The causal softmax must give the bits of masking above the diagonal and
// taking the full softmax, dead rows (a NaN, an infinity, everything at the
// mask value or below) included.
TEST(Tensor, CausalSoftmaxMatchesTheMaskedOne) {
  const float inf = std::numeric_limits<float>::infinity();
  for (size_t t : {1, 5, 8, 19, 32, 40}) {
    SCOPED_TRACE(testing::Message() << "t " << t);
    Tensor x = filled(t, t, t);
    // Scaling by 30 spreads the scores so the exponentials in a row span a wide range.
    for (float& v : x.data) v *= 30.0f;
    if (t > 4) {
      // For t > 4, rows 2 and 3 get a NaN and an infinity on or below the diagonal. Row 4's five
      // visible entries all sit at or below -1e38, which makes it a dead row as well.
      x.data[2 * t + 1] = std::numeric_limits<float>::quiet_NaN();
      x.data[3 * t + 3] = inf;
      for (size_t j = 0; j <= 4; ++j) x.data[4 * t + j] = j % 2 ? -1e38f : -3e38f;
      x.data[1 * t + 3] = inf;  // above the diagonal: masked away
    }
    // got starts at 5.0, a value no softmax output takes, so any entry the causal kernel leaves
    // unwritten fails the comparison.
    std::vector<float> masked = x.data, got(t * t, 5.0f);
    for (size_t r = 0; r < t; ++r)
      for (size_t j = r + 1; j < t; ++j) masked[r * t + j] = MASKED_SCORE;
    kern::softmax_rows(masked.data(), masked.data(), t, t);
    kern::softmax_causal_rows(got.data(), x.data.data(), t);
    for (size_t i = 0; i < t * t; ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(masked[i])) << "at " << i;
  }
}

TEST(Tensor, CausalAttentionProductsGiveTheFullOnesBits) {
  using kern::Causal;
  using kern::Epilogue;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (size_t t : {1, 5, 8, 19, 32, 40})
    for (size_t dh : {3, 8}) {
      SCOPED_TRACE(testing::Message() << "t " << t << " dh " << dh);
      Tensor sc = filled(t, t, t + dh);
      std::vector<float> p(t * t);
      kern::softmax_causal_rows(p.data(), sc.data.data(), t);
      const Tensor v = filled(t, dh, 3 * t), da = filled(t, dh, 5 * t), kr = filled(t, dh, 7 * t),
                   qr = filled(t, dh, 9 * t);
      auto same = [&](const std::vector<float>& got, const std::vector<float>& want, const char* what) {
        for (size_t i = 0; i < got.size(); ++i)
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << what << " at " << i;
      };
      // o = p v and dv = p^T da, whole and causal
      std::vector<float> full(t * dh), part(t * dh);
      kern::matmul_sub(full.data(), dh, p.data(), t, v.data.data(), dh, t, t, dh);
      // With Causal::InnerUpToRow, output row r must still give the full product's bits from p's
      // lower triangle.
      kern::matmul_sub(part.data(), dh, p.data(), t, v.data.data(), dh, t, t, dh, Epilogue::Store, 1.0f, true,
                       Causal::InnerUpToRow);
      same(part, full, "p v");
      kern::matmul_t1_sub(full.data(), dh, p.data(), t, da.data.data(), dh, t, t, dh);
      // For p^T da, output row r reads column r of p, whose nonzero entries are rows r and below;
      // hence Causal::InnerFromRow.
      kern::matmul_t1_sub(part.data(), dh, p.data(), t, da.data.data(), dh, t, t, dh, Epilogue::Store, 1.0f, true,
                          Causal::InnerFromRow);
      same(part, full, "p^T da");
      // dp = da v^T, then ds: the causal form sees NaN above the diagonal
      std::vector<float> dp(t * t), tri(t * t, nan);
      kern::matmul_nt_sub(dp.data(), t, da.data.data(), dh, v.data.data(), dh, t, dh, t);
      kern::matmul_nt_sub(tri.data(), t, da.data.data(), dh, v.data.data(), dh, t, dh, t, Epilogue::Store, 1.0f,
                          true, Causal::ColsUpToRow);
      // The upper triangle is reset to NaN after the product, so softmax_grad_causal_rows must
      // never read it.
      for (size_t r = 0; r < t; ++r)
        for (size_t j = r + 1; j < t; ++j) tri[r * t + j] = nan;
      // The reference softmax gradient is ds = (dp - sum_j dp*p) * p for each row, with the sum
      // taken in increasing j.
      for (size_t r = 0; r < t; ++r) {
        float sig = 0.0f;
        for (size_t j = 0; j < t; ++j) sig = sig + dp[r * t + j] * p[r * t + j];
        for (size_t j = 0; j < t; ++j) dp[r * t + j] = (dp[r * t + j] - sig) * p[r * t + j];
      }
      // The kernel works in place on tri. Entries above the diagonal must become exactly 0 and the
      // rest must match ds bit for bit.
      kern::softmax_grad_causal_rows(tri.data(), p.data(), t);
      for (size_t i = 0; i < t * t; ++i) {
        if (i % t > i / t) ASSERT_EQ(tri[i], 0.0f) << "above the diagonal at " << i;
        else ASSERT_EQ(std::bit_cast<uint32_t>(tri[i]), std::bit_cast<uint32_t>(dp[i])) << "ds at " << i;
      }
      // dqr = (ds kr) c and dkr = (ds^T qr) c
      kern::matmul_sub(full.data(), dh, dp.data(), t, kr.data.data(), dh, t, t, dh, Epilogue::StoreScaled, 0.3f);
      kern::matmul_sub(part.data(), dh, tri.data(), t, kr.data.data(), dh, t, t, dh, Epilogue::StoreScaled, 0.3f,
                       true, Causal::InnerUpToRow);
      same(part, full, "ds kr");
      kern::matmul_t1_sub(full.data(), dh, dp.data(), t, qr.data.data(), dh, t, t, dh, Epilogue::StoreScaled, 0.3f);
      kern::matmul_t1_sub(part.data(), dh, tri.data(), t, qr.data.data(), dh, t, t, dh, Epilogue::StoreScaled,
                          0.3f, true, Causal::InnerFromRow);
      same(part, full, "ds^T qr");
    }
}

TEST(Tensor, MaxAbsTurnsEveryNonFiniteValueIntoInfinity) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> long_row(37, 1.0f);
  long_row[33] = -6.5f;
  const struct {
    std::vector<float> x;
    float want;
  } cases[] = {{{}, 0.0f},         {{1.0f, -3.0f, 2.0f}, 3.0f}, {long_row, 6.5f}, {{1.0f, -inf}, inf},
               {{nan, 1.0f}, inf}, {std::vector<float>(20, 0.5f), 0.5f}};
  for (const auto& c : cases) EXPECT_EQ(kern::max_abs(c.x.data(), c.x.size()), c.want);
  // A NaN at index 5, before the maximum, must still turn the result into inf.
  long_row[5] = nan;
  EXPECT_EQ(kern::max_abs(long_row.data(), long_row.size()), inf);
}

TEST(Tensor, SmallRowOps) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};  // [2, 3]
  std::vector<float> sums = {100, 200, 300};
  // With false the column sums overwrite what was in sums, so 100, 200 and 300 vanish. With true
  // they are added to it, giving twice the sums.
  kern::sum_rows(sums.data(), x.data(), 2, 3, false);
  EXPECT_EQ(sums, (std::vector<float>{5, 7, 9}));
  kern::sum_rows(sums.data(), x.data(), 2, 3, true);
  EXPECT_EQ(sums, (std::vector<float>{10, 14, 18}));
  std::vector<float> y = x;
  kern::scale(y.data(), 0.5f, y.size());
  EXPECT_EQ(y, (std::vector<float>{0.5f, 1, 1.5f, 2, 2.5f, 3}));
  // add runs with its output aliased to its first input.
  kern::add(y.data(), y.data(), x.data(), y.size());
  EXPECT_EQ(y, (std::vector<float>{1.5f, 3, 4.5f, 6, 7.5f, 9}));
}

TEST(Tensor, NormalFillPairsAndDrawCount) {
  // An odd length still takes both draws of its last pair.
  InitRng a(42), b(42);
  std::vector<float> three(3);
  normal_fill(three, 1.0, a);
  for (int i = 0; i < 4; ++i) b.next_u64();
  EXPECT_EQ(a.next_u64(), b.next_u64());
  // The pair is (cos(2 pi u2) r, r sin(2 pi u2)) with r = sqrt(-2 ln u1) sigma.
  InitRng c(42), d(42);
  std::vector<float> two(2);
  normal_fill(two, 0.5, c);
  // The unit draws are rebuilt as the top 53 bits of each draw times 2^-53, and normal_fill must
  // give exactly the floats computed from them.
  const double u1 = static_cast<double>(d.next_u64() >> 11) * 0x1p-53;
  const double u2 = static_cast<double>(d.next_u64() >> 11) * 0x1p-53;
  const double r = std::sqrt(-2.0 * std::log(u1)) * 0.5;
  EXPECT_EQ(two[0], static_cast<float>(std::cos(u2 * 6.283185307179586) * r));
  EXPECT_EQ(two[1], static_cast<float>(r * std::sin(u2 * 6.283185307179586)));
  // 0.5 is exact, so the first sample at sigma 0.5 is the sigma-1 sample halved, bit for bit.
  EXPECT_EQ(two[0], three[0] * 0.5f);
  // glorot: sigma = sqrt(2 / (rows + cols)) rounded to f32.
  InitRng e(9), f(9);
  const Tensor w = glorot_normal(3, 5, e);
  std::vector<float> want(15);
  // A 3 x 5 matrix has rows + cols = 8, so sigma = sqrt(2/8) = 0.5.
  normal_fill(want, static_cast<double>(static_cast<float>(std::sqrt(2.0 / 8.0))), f);
  EXPECT_EQ(w.data, want);
  EXPECT_EQ(w.shape, (std::vector<size_t>{3, 5}));
}

}  // namespace
}  // namespace q
