// Row kernels, the bias gradient and the whole-buffer sums on the emulated
// device against plain loops in double precision.
//
// Tolerances follow the kernels' arithmetic: a row sum is a strided partial
// of ceil(cols / 256) terms per thread and then an 8-level tree, so its
// relative error is at most (ceil(cols / 256) + 8) eps of the sum of
// magnitudes; expf, logf and rsqrtf add a few ulp.
#include <algorithm>
#include <cmath>
#include <limits>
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

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string n(const char* key, long long v) { return std::string("_") + key + std::to_string(v); }

// Relative bound of a row sum, per the header: blocks_of(cols, 256) terms per thread plus 8 tree
// levels. For example, 1001 columns give 4 + 8 = 12 eps, and a single column gives 9 eps.
double sum_error(int cols) { return (blocks_of(cols, 256) + 8) * kEps; }

struct RowShape {
  int rows, cols;
};
// The shapes cover one column, a single long row, many one-column rows, and widths on either side
// of 256 such as 257 and 1001.
const RowShape kRowShapes[] = {{1, 1}, {1, 4096}, {300, 1}, {3, 17}, {6, 257}, {2, 1001}, {7, 64}};

// Row contents that need care: a +inf, a -inf, a NaN, a fully masked row, and
// one row of values all below the mask value. Applied to the first rows of
// cases with at least six rows.
void plant_special_rows(std::vector<float>& x, int rows, int cols) {
  // Planting uses rows 0 to 4 and applies only to cases of at least six rows. Among these shapes
  // that means {300, 1}, {6, 257} and {7, 64}.
  if (rows < 6) return;
  x[0 * cols + cols / 2] = kInf;
  x[1 * cols + cols - 1] = -kInf;
  x[2 * cols] = kNaN;
  for (int c = 0; c < cols; ++c) x[3 * cols + c] = -1e38f;
  // -3e38f lies below the mask value, so this row has no value above it. It counts as unusable
  // rather than as an ordinary row of equal logits.
  for (int c = 0; c < cols; ++c) x[4 * cols + c] = -3e38f;
}

// The softmax of one row as defined: zeros for an unusable row.
std::vector<double> softmax_ref(const float* v, int cols, bool* non_finite) {
  // Starting the maximum at the mask value means that if every finite value of a row is at or
  // below -1e38, mx stays there and the row is unusable.
  double mx = -1e38f;
  *non_finite = false;
  for (int c = 0; c < cols; ++c) {
    if (!std::isfinite(v[c])) {
      *non_finite = true;
    } else if (v[c] > mx) {
      mx = v[c];
    }
  }
  std::vector<double> p(cols, 0.0);
  // Any inf or NaN in the row, or no value above the mask, gives a row of zeros.
  if (*non_finite || mx <= -1e38f) return p;
  double sum = 0.0;
  for (int c = 0; c < cols; ++c) sum += std::exp(double(v[c]) - mx);
  // The 1e-9 in the denominator is part of the definition that the kernel is checked against.
  for (int c = 0; c < cols; ++c) p[c] = std::exp(double(v[c]) - mx) / (sum + 1e-9);
  return p;
}

std::vector<Case> row_cases() {
  std::vector<Case> cases;
  for (const RowShape s : kRowShapes) {
    const std::string shape = n("rows", s.rows) + n("cols", s.cols);
    const size_t count = size_t(s.rows) * s.cols;
    cases.push_back({"softmax" + shape, [=] {
      Rng rng(s.rows * 5 + s.cols);
      auto x0 = rng.floats(count, -8, 8);
      plant_special_rows(x0, s.rows, s.cols);
      Guarded<float> x(x0);
      ASSERT_TRUE(harness::launch::softmax(x.data(), s.rows, s.cols));
      std::vector<double> want;
      for (int r = 0; r < s.rows; ++r) {
        bool bad;
        const auto p = softmax_ref(&x0[r * s.cols], s.cols, &bad);
        want.insert(want.end(), p.begin(), p.end());
      }
      // The bound is the sum error plus 6 eps for expf and the division, taken relative to each
      // probability; for 257 columns that is 2 + 8 + 6 = 16 eps. The 1e-37 floor keeps the bound
      // positive where want is 0.
      const double rel = sum_error(s.cols) + 6 * kEps;
      EXPECT_TRUE(harness::close("x", x.data(), want, [&](size_t i) { return rel * want[i] + 1e-37; }));
      EXPECT_GUARDS_INTACT(x);
    }});
    cases.push_back({"softmax_backward" + shape, [=] {
      Rng rng(s.rows * 5 + s.cols + 1);
      std::vector<float> y0(count);
      // y is built from true softmax rows, so the backward formula is checked on valid
      // probabilities.
      for (int r = 0; r < s.rows; ++r) {
        auto logits = rng.floats(s.cols, -3, 3);
        bool bad;
        const auto p = softmax_ref(logits.data(), s.cols, &bad);
        for (int c = 0; c < s.cols; ++c) y0[r * s.cols + c] = float(p[c]);
      }
      const Guarded<float> y(y0);
      const Guarded<float> dy(rng.floats(count, -1, 1));
      Guarded<float> dx(count, 7.5f);
      ASSERT_TRUE(harness::launch::softmax_backward(dx.data(), dy.data(), y.data(), s.rows, s.cols));
      std::vector<double> want(count), tol(count);
      for (int r = 0; r < s.rows; ++r) {
        double dot = 0.0, magnitude = 0.0;
        for (int c = 0; c < s.cols; ++c) {
          dot += double(dy[r * s.cols + c]) * y[r * s.cols + c];
          magnitude += std::fabs(double(dy[r * s.cols + c]) * y[r * s.cols + c]);
        }
        for (int c = 0; c < s.cols; ++c) {
          const size_t i = size_t(r) * s.cols + c;
          // dx = y (dy - the row's sum of dy * y).
          want[i] = y[i] * (dy[i] - dot);
          // The error of the row dot is bounded by its sum of magnitudes. One rounding each for
          // the subtraction and the product is added, and the whole bound is scaled by y.
          tol[i] = y[i] * (sum_error(s.cols) * magnitude + 2 * kEps * (std::fabs(dy[i]) + std::fabs(dot)));
        }
      }
      EXPECT_TRUE(harness::close("dx", dx.data(), want, [&](size_t i) { return tol[i]; }));
      EXPECT_GUARDS_INTACT(dx);
    }});
    for (const double eps : {1e-5, 1e-6}) {
      cases.push_back({"rmsnorm" + shape + (eps == 1e-5 ? "_eps1em5" : "_eps1em6"), [=] {
        Rng rng(s.rows * 5 + s.cols + 2);
        auto x0 = rng.floats(count, -3, 3);
        // Row 1 is all zeros, so its mean square is 0 and only eps keeps the divisor positive.
        // Every output of that row must be 0.
        if (s.rows > 1) std::fill_n(x0.begin() + s.cols, s.cols, 0.0f);  // a zero row: 1 / sqrt(eps)
        const Guarded<float> x(x0);
        const Guarded<float> gain(rng.floats(s.cols, 0.5f, 1.5f));
        Guarded<float> out(count, 7.5f);
        ASSERT_TRUE(harness::launch::rmsnorm(out.data(), x.data(), gain.data(), s.rows, s.cols, eps));
        std::vector<double> want(count);
        for (int r = 0; r < s.rows; ++r) {
          double ss = 0.0;
          for (int c = 0; c < s.cols; ++c) ss += double(x0[r * s.cols + c]) * x0[r * s.cols + c];
          // eps is rounded to float before it is added, so 1e-6 enters as the nearest float value.
          const double inv = 1.0 / std::sqrt(ss / s.cols + float(eps));
          for (int c = 0; c < s.cols; ++c) want[r * s.cols + c] = inv * x0[r * s.cols + c] * gain[c];
        }
        // The device's rsqrtf is within 2 ulp; the emulation's is exact.
        const double rel = sum_error(s.cols) + 8 * kEps;
        EXPECT_TRUE(harness::close("out", out.data(), want, [&](size_t i) { return rel * std::fabs(want[i]); }));
        EXPECT_GUARDS_INTACT(out);
      }});
    }
    cases.push_back({"rmsnorm_backward" + shape, [=] {
      Rng rng(s.rows * 5 + s.cols + 3);
      const double eps = 1e-5;
      const Guarded<float> x(rng.floats(count, -3, 3));
      const Guarded<float> gain(rng.floats(s.cols, 0.5f, 1.5f));
      const Guarded<float> dy(rng.floats(count, -1, 1));
      const auto d_gain0 = rng.floats(s.cols, -1, 1);  // the gain gradient accumulates onto this
      Guarded<float> d_gain(d_gain0);
      Guarded<float> dx(count, 7.5f);
      ASSERT_TRUE(harness::launch::rmsnorm_backward(dx.data(), d_gain.data(), dy.data(), x.data(), gain.data(), s.rows,
                                                    s.cols, eps));
      std::vector<double> want_dx(count), tol_dx(count);
      std::vector<double> want_gain(d_gain0.begin(), d_gain0.end()), tol_gain(s.cols);
      // Each accumulated gain starts with one rounding of its initial value.
      for (int c = 0; c < s.cols; ++c) tol_gain[c] = kEps * std::fabs(d_gain0[c]);
      const double rel = sum_error(s.cols) + 8 * kEps;
      for (int r = 0; r < s.rows; ++r) {
        const float* xr = &x[r * s.cols];
        const float* dyr = &dy[r * s.cols];
        double ss = 0.0, dot = 0.0, dot_magnitude = 0.0;
        for (int c = 0; c < s.cols; ++c) {
          ss += double(xr[c]) * xr[c];
          dot += double(gain[c]) * dyr[c] * xr[c];
          dot_magnitude += std::fabs(double(gain[c]) * dyr[c] * xr[c]);
        }
        const double inv = 1.0 / std::sqrt(ss / s.cols + float(eps));
        // With inv = 1 / rms, dx = inv g dy - inv coef x. Here coef = inv^2 sum(g dy x) / cols is
        // the part that passes through the normaliser.
        const double coef = inv * inv * dot / s.cols;
        // The error of coef is the dot's error, bounded by its magnitudes, plus coef's own
        // relative error.
        const double coef_error = inv * inv * dot_magnitude / s.cols * rel + std::fabs(coef) * rel;
        for (int c = 0; c < s.cols; ++c) {
          const size_t i = size_t(r) * s.cols + c;
          const double first = inv * gain[c] * dyr[c];
          const double second = inv * coef * xr[c];
          want_dx[i] = first - second;
          // Each of the two terms carries rel, and x times the error of coef adds to it.
          tol_dx[i] = rel * (std::fabs(first) + std::fabs(second)) + inv * std::fabs(xr[c]) * coef_error;
          const double term = inv * dyr[c] * xr[c];
          want_gain[c] += term;
          // Each row's term is bounded by (rows + 8) eps of its magnitude plus rel for the term
          // itself. With 300 rows that gives 308 eps.
          tol_gain[c] += (s.rows + 8) * kEps * std::fabs(term) + rel * std::fabs(term);
        }
      }
      EXPECT_TRUE(harness::close("dx", dx.data(), want_dx, [&](size_t i) { return tol_dx[i]; }));
      EXPECT_TRUE(harness::close("d_gain", d_gain.data(), want_gain, [&](size_t i) { return tol_gain[i]; }));
      EXPECT_GUARDS_INTACT(dx);
      EXPECT_GUARDS_INTACT(d_gain);
    }});
    cases.push_back({"accum_bias_grad" + shape, [=] {
      Rng rng(s.rows * 5 + s.cols + 4);
      const Guarded<float> dy(rng.floats(count, -1, 1));
      const auto bias0 = rng.floats(s.cols, -1, 1);
      Guarded<float> d_bias(bias0);
      ASSERT_TRUE(harness::launch::accum_bias_grad(d_bias.data(), dy.data(), s.rows, s.cols));
      std::vector<double> want(bias0.begin(), bias0.end()), tol(s.cols);
      // Each column adds every row of dy to its initial value, and its magnitude starts from that
      // value.
      for (int c = 0; c < s.cols; ++c) {
        double magnitude = std::fabs(bias0[c]);
        for (int r = 0; r < s.rows; ++r) {
          want[c] += dy[r * s.cols + c];
          magnitude += std::fabs(dy[r * s.cols + c]);
        }
        tol[c] = (s.rows + 1) * kEps * magnitude;  // a sequential sum in increasing row
      }
      EXPECT_TRUE(harness::close("d_bias", d_bias.data(), want, [&](size_t i) { return tol[i]; }));
      EXPECT_GUARDS_INTACT(d_bias);
    }});
  }

  // A count of 0 leaves the 1.5 unchanged. 255 and 257 sit on either side of 256, and 100003 needs
  // many terms per thread.
  const int sums[] = {0, 1, 255, 257, 100003};
  for (const int count : sums) {
    for (const bool squares : {false, true}) {
      cases.push_back({std::string(squares ? "sum_sq_acc" : "sum_acc") + n("n", count), [=] {
        Rng rng(count + squares);
        const Guarded<float> x(rng.floats(count, -2, 2));
        Guarded<float> acc(1, 1.5f);  // the sum adds to what is there
        ASSERT_TRUE((squares ? harness::launch::sum_sq_acc(acc.data(), x.data(), count)
                             : harness::launch::sum_acc(acc.data(), x.data(), count)));
        double want = 1.5, magnitude = 1.5;
        for (int i = 0; i < count; ++i) {
          // sum_sq_acc adds x squared, with the square taken in double.
          const double term = squares ? double(x[i]) * x[i] : x[i];
          want += term;
          magnitude += std::fabs(term);
        }
        // This allows one rounding more than a row sum, for the add onto acc. 100003 elements give
        // 391 + 8 + 1 = 400 eps of the summed magnitudes.
        const double tol = (sum_error(count) + kEps) * magnitude;
        EXPECT_TRUE(harness::close("acc", acc.data(), {want}, [&](size_t) { return tol; }));
        EXPECT_GUARDS_INTACT(acc);
      }});
    }
  }
  return cases;
}

class RowKernel : public ::testing::TestWithParam<Case> {};
TEST_P(RowKernel, MatchesLoop) { GetParam().run(); }
INSTANTIATE_TEST_SUITE_P(Rows, RowKernel, ::testing::ValuesIn(row_cases()), harness::case_name);

// A whole row of the mask value would become uniform if the kernel did not
// treat it as unusable.
TEST(Rows, SoftmaxOfSpecialRowsIsZero) {
  const int cols = 5;
  // The rows hold +inf, -inf, a NaN, the mask value, and zeros.
  std::vector<float> x0 = {1, 2, kInf, 3, 4,  1, -kInf, 2, 3, 4,  kNaN, 1, 2, 3, 4,
                           -1e38f, -1e38f, -1e38f, -1e38f, -1e38f,  0, 0, 0, 0, 0};
  Guarded<float> x(x0);
  ASSERT_TRUE(harness::launch::softmax(x.data(), 5, cols));
  std::vector<double> want(25, 0.0);
  // Only the zero row is usable, and the first four rows must be 0. Its uniform value is computed
  // in float, where 1e-9 is lost against 5, giving 0.2f.
  for (int c = 0; c < cols; ++c) want[20 + c] = 1.0f / (5.0f + 1e-9f);
  EXPECT_TRUE(harness::exact("x", x.data(), want));
}

struct CeShape {
  int rows, vocab;
};
// Only shapes of eight or more rows get the special rows below. {4, 7} instead gets a weight of
// 0.25 in row 1.
const CeShape kCeShapes[] = {{1, 1}, {4, 7}, {8, 259}, {8, 4096}, {9, 1001}};

std::vector<Case> cross_entropy_cases() {
  std::vector<Case> cases;
  for (const CeShape s : kCeShapes) {
    cases.push_back({"cross_entropy_forward" + n("rows", s.rows) + n("vocab", s.vocab), [=] {
      Rng rng(s.rows * 11 + s.vocab);
      const size_t count = size_t(s.rows) * s.vocab;
      auto logits0 = rng.floats(count, -6, 6);
      std::vector<int> targets(s.rows);
      std::vector<float> scale(s.rows, 1.0f);
      for (int r = 0; r < s.rows; ++r) targets[r] = static_cast<int>(rng.next() % s.vocab);
      // Rows that need care, when the case has them: a NaN logit, a fully
      // masked row, a target below and one beyond the vocabulary, a weight
      // of 0, a weight of 0.5, a negative weight.
      if (s.rows >= 8) {
        logits0[0 * s.vocab + s.vocab / 3] = kNaN;
        for (int c = 0; c < s.vocab; ++c) logits0[1 * s.vocab + c] = -1e38f;
        targets[2] = -1;
        targets[3] = s.vocab;
        scale[4] = 0.0f;
        scale[5] = 0.5f;
        scale[6] = -1.0f;
      } else if (s.rows > 1) {
        scale[1] = 0.25f;
      }
      const Guarded<float> logits(logits0);
      const Guarded<int> target_buf(targets);
      const Guarded<float> scale_buf(scale);
      Guarded<float> d_logits(count, 7.5f);
      Guarded<float> row_loss(s.rows, 7.5f);
      ASSERT_TRUE(harness::launch::cross_entropy_forward(d_logits.data(), row_loss.data(), logits.data(),
                                                         target_buf.data(), scale_buf.data(), s.rows, s.vocab));
      std::vector<double> want_d(count), tol_d(count), want_loss(s.rows), tol_loss(s.rows);
      const double rel = sum_error(s.vocab) + 8 * kEps;
      for (int r = 0; r < s.rows; ++r) {
        bool non_finite;
        const auto p = softmax_ref(&logits0[r * s.vocab], s.vocab, &non_finite);
        // Recomputes the finite maximum so that the row is classified the same way softmax_ref
        // does.
        double mx = -1e38f;
        for (int c = 0; c < s.vocab; ++c) {
          if (std::isfinite(logits0[r * s.vocab + c])) mx = std::max(mx, double(logits0[r * s.vocab + c]));
        }
        const bool unusable = non_finite || mx <= -1e38f;
        const int t = targets[r];
        const double w = scale[r];
        // A row counts only if it is usable, its target is in range and its weight is positive.
        // Rows 1, 2, 3, 4 and 6 therefore give no loss and no gradient.
        const bool counted = !unusable && t >= 0 && t < s.vocab && w > 0;
        // A non-finite logit must give a NaN loss, as in row 0, and close accepts that only when
        // the kernel also returns NaN. A masked or uncounted row gives 0.
        want_loss[r] = unusable && non_finite ? std::nan("") : counted ? -w * std::log(p[t] + 1e-9) : 0.0;
        // The bound is scaled by |w|, so the zero-weight row gets tolerance 0 and its loss must be
        // exactly 0.
        tol_loss[r] = std::fabs(w) * (rel + kEps * std::fabs(std::log(counted ? p[t] + 1e-9 : 1.0)));
        for (int c = 0; c < s.vocab; ++c) {
          const size_t i = size_t(r) * s.vocab + c;
          const double one_hot = c == t ? 1.0 : 0.0;
          want_d[i] = counted ? w * (p[c] - one_hot) : 0.0;
          // The 2 eps term covers the -w subtracted at the target column. The 1e-37 floor keeps
          // the bound positive where p is 0.
          tol_d[i] = std::fabs(w) * (rel * p[c] + 2 * kEps * one_hot) + 1e-37;
        }
      }
      EXPECT_TRUE(harness::close("row_loss", row_loss.data(), want_loss, [&](size_t i) { return tol_loss[i]; }));
      EXPECT_TRUE(harness::close("d_logits", d_logits.data(), want_d, [&](size_t i) { return tol_d[i]; }));
      EXPECT_GUARDS_INTACT(d_logits);
      EXPECT_GUARDS_INTACT(row_loss);
    }});
  }
  return cases;
}

class CrossEntropyKernel : public ::testing::TestWithParam<Case> {};
TEST_P(CrossEntropyKernel, MatchesLoop) { GetParam().run(); }
INSTANTIATE_TEST_SUITE_P(Rows, CrossEntropyKernel, ::testing::ValuesIn(cross_entropy_cases()), harness::case_name);

// Half a row weight halves both the gradient and the loss of the same row.
TEST(Rows, CrossEntropyRowWeightScalesLossAndGradient) {
  const int vocab = 11;
  Rng rng(5);
  const auto row = rng.floats(vocab, -2, 2);
  // Two identical rows with the same target and weights 1 and 0.5.
  std::vector<float> logits0(row);
  logits0.insert(logits0.end(), row.begin(), row.end());
  const Guarded<float> logits(logits0);
  const Guarded<int> targets(std::vector<int>{4, 4});
  const Guarded<float> scale(std::vector<float>{1.0f, 0.5f});
  Guarded<float> d(2 * vocab), loss(2);
  ASSERT_TRUE(harness::launch::cross_entropy_forward(d.data(), loss.data(), logits.data(), targets.data(), scale.data(),
                                                     2, vocab));
  // Halving a float is exact, so the half-weight row must match to the bit.
  EXPECT_EQ(loss[1], loss[0] * 0.5f);
  for (int c = 0; c < vocab; ++c) EXPECT_EQ(d[vocab + c], d[c] * 0.5f) << "column " << c;
  // With a positive weight, the gradient at the target is p - 1, which is negative.
  EXPECT_LT(d[4], 0.0f);
}

}  // namespace
