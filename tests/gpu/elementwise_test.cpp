// Element-wise kernels on the emulated device against plain loops.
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

// Lengths include 1, an odd 17, and values just below and above 256 and 4096, so a kernel whose
// thread count does not divide the length is caught.
const int kSizes[] = {1, 17, 255, 257, 4097};

// Single-rounding operations: the kernel and the loop must agree bit for bit.
std::vector<Case> simple_cases() {
  // Each size adds add, scale, axpy, two adamw variants, zero and d2d_copy cases. The bias shapes
  // then add six cases of their own.
  std::vector<Case> cases;
  for (int n : kSizes) {
    const std::string shape = "_n" + std::to_string(n);
    // The reference is built from the copy x0 because the kernel overwrites x in place. The sum is
    // written as y + x0, the same single float addition the exact check expects.
    cases.push_back({"add" + shape, [=] {
      Rng rng(n);
      const auto x0 = rng.floats(n, -4, 4);
      const Guarded<float> y(rng.floats(n, -4, 4));
      Guarded<float> x(x0);
      ASSERT_TRUE(harness::launch::add(x.data(), y.data(), n));
      std::vector<double> want(n);
      for (int i = 0; i < n; ++i) want[i] = y[i] + x0[i];
      EXPECT_TRUE(harness::exact("x", x.data(), want));
      EXPECT_GUARDS_INTACT(x);
    }});
    cases.push_back({"scale" + shape, [=] {
      Rng rng(n + 1);
      const auto x0 = rng.floats(n, -4, 4);
      Guarded<float> x(x0);
      const double s = 0.1;  // not a float: the kernel rounds it to float first
      ASSERT_TRUE(harness::launch::scale(x.data(), s, n));
      std::vector<double> want(n);
      // Multiplying by 0.1f rather than 0.1 reproduces the kernel's float rounding of s, so the
      // exact comparison can hold.
      for (int i = 0; i < n; ++i) want[i] = x0[i] * 0.1f;
      EXPECT_TRUE(harness::exact("x", x.data(), want));
      EXPECT_GUARDS_INTACT(x);
    }});
    cases.push_back({"axpy" + shape, [=] {
      Rng rng(n + 2);
      const auto y0 = rng.floats(n, -4, 4);
      const Guarded<float> x(rng.floats(n, -4, 4));
      Guarded<float> y(y0);
      ASSERT_TRUE(harness::launch::axpy(y.data(), x.data(), 0.1f, n));
      std::vector<double> want(n);
      for (int i = 0; i < n; ++i) want[i] = y0[i] - 0.1f * x[i];  // subtracts: param -= lr * grad
      EXPECT_TRUE(harness::exact("y", y.data(), want));
      EXPECT_GUARDS_INTACT(y);
    }});
    for (int decay : {0, 1}) {
      cases.push_back({"adamw" + shape + "_decay" + std::to_string(decay), [=] {
        Rng rng(n + 4 + decay);
        const auto p0 = rng.floats(n, -4, 4);
        // v is drawn from [0, 2) because it is a second moment, and its square root must stay
        // real.
        auto m0 = rng.floats(n, -1, 1), v0 = rng.floats(n, 0, 2), g0 = rng.floats(n, -4, 4);
        m0[0] = v0[0] = g0[0] = 0.0f;  // an update of 0 / eps
        Guarded<float> p(p0), m(m0), v(v0);
        const Guarded<float> g(g0);
        // The corrections of the third step, as the host computes them: 1 - 0.9^3, 1 - 0.95^3.
        const double c1 = 1.0 - 0.9 * 0.9 * 0.9, c2 = 1.0 - 0.95 * 0.95 * 0.95;
        const float lr = 0.003f;
        ASSERT_TRUE(harness::launch::adamw(p.data(), m.data(), v.data(), g.data(), lr, 0.9, 0.95, 1e-8, 0.1, c1, c2,
                                           decay, n));
        const float b1 = 0.9f, b2 = 0.95f;
        std::vector<double> want_p(n), want_m(n), want_v(n);
        for (int i = 0; i < n; ++i) {
          // These expressions are evaluated in float in this order because the comparison is
          // exact, bit for bit. A different grouping could change the last bit.
          const float mi = b1 * m0[i] + (1.0f - b1) * g0[i];
          const float vi = b2 * v0[i] + (1.0f - b2) * (g0[i] * g0[i]);
          const float step = (mi / static_cast<float>(c1)) / (std::sqrt(vi / static_cast<float>(c2)) + 1e-8f);
          // With decay the parameter is first scaled by 1 - lr * 0.1 = 0.9997, then the Adam step
          // is subtracted. Without decay p0 is used unchanged.
          const float kept = decay ? p0[i] * (1.0f - lr * 0.1f) : p0[i];
          want_m[i] = mi;
          want_v[i] = vi;
          want_p[i] = kept - lr * step;
        }
        EXPECT_TRUE(harness::exact("m", m.data(), want_m));
        EXPECT_TRUE(harness::exact("v", v.data(), want_v));
        EXPECT_TRUE(harness::exact("p", p.data(), want_p));
        EXPECT_GUARDS_INTACT(p);
        EXPECT_GUARDS_INTACT(m);
        EXPECT_GUARDS_INTACT(v);
      }});
    }
    cases.push_back({"zero" + shape, [=] {
      // Filling with 7.5 means an element the kernel skips stays visibly non-zero.
      Guarded<float> x(n, 7.5f);
      ASSERT_TRUE(harness::launch::zero(x.data(), n));
      EXPECT_TRUE(harness::exact("x", x.data(), std::vector<double>(n, 0.0)));
      EXPECT_GUARDS_INTACT(x);
    }});
    cases.push_back({"d2d_copy" + shape, [=] {
      Rng rng(n + 3);
      const Guarded<float> src(rng.floats(n, -4, 4));
      // The 7.5 fill makes any element left uncopied differ from src.
      Guarded<float> dst(n, 7.5f);
      ASSERT_TRUE(harness::launch::d2d_copy(dst.data(), src.data(), n));
      const auto s = src.values();
      EXPECT_TRUE(harness::exact("dst", dst.data(), std::vector<double>(s.begin(), s.end())));
      EXPECT_GUARDS_INTACT(dst);
    }});
  }
  // The shapes cover a single element, one long row, one long column, and odd sizes on both axes.
  const int bias_shapes[][2] = {{1, 1}, {1, 4096}, {4096, 1}, {3, 17}, {65, 3}, {7, 259}};
  for (const auto& shape : bias_shapes) {
    const int rows = shape[0], cols = shape[1];
    cases.push_back({"add_bias_rows" + std::to_string(rows) + "_cols" + std::to_string(cols), [=] {
      // The seed depends on both dimensions, so {3, 17} and {65, 3} draw different data.
      Rng rng(rows * 31 + cols);
      const auto x0 = rng.floats(size_t(rows) * cols, -4, 4);
      const Guarded<float> bias(rng.floats(cols, -4, 4));
      Guarded<float> x(x0);
      ASSERT_TRUE(harness::launch::add_bias(x.data(), bias.data(), rows, cols));
      std::vector<double> want(x0.size());
      for (int r = 0; r < rows; ++r) {
        // The column index c picks the bias entry, so every row receives the same bias vector.
        for (int c = 0; c < cols; ++c) want[r * cols + c] = bias[c] + x0[r * cols + c];
      }
      EXPECT_TRUE(harness::exact("x", x.data(), want));
      EXPECT_GUARDS_INTACT(x);
    }});
  }
  return cases;
}

class SimpleKernel : public ::testing::TestWithParam<Case> {};
TEST_P(SimpleKernel, MatchesLoop) { GetParam().run(); }
// case_name gives each generated Case its test name.
INSTANTIATE_TEST_SUITE_P(Elementwise, SimpleKernel, ::testing::ValuesIn(simple_cases()), harness::case_name);

TEST(Elementwise, AxpySubtracts) {
  Guarded<float> y(1, 1.0f);
  const Guarded<float> x(1, 2.0f);
  ASSERT_TRUE(harness::launch::axpy(y.data(), x.data(), 0.1f, 1));
  // Subtracting gives 1 - 0.1 * 2 = 0.8. A kernel that added would give 1.2.
  EXPECT_FLOAT_EQ(y[0], 0.8f);
}

// Gates over the whole range, the clamp edges included.
std::vector<float> gate_values(Rng& rng, int n) {
  std::vector<float> g = rng.floats(n, -30, 30);
  const float edges[] = {20.0f, -20.0f, 20.5f, -20.5f, 25.0f, -25.0f, 0.0f, -1.2784645f, 1e-3f, -19.99f};
  // Only the first min(n, 10) gates are replaced. With n = 1, only 20.0f is tested, and the rest
  // stay random in [-30, 30).
  for (int i = 0; i < n && i < 10; ++i) g[i] = edges[i];
  return g;
}

// Reference SiLU pieces in double.
struct SiluRef {
  double silu, sigma;
};
SiluRef silu_ref(double g) {
  // The comparisons are strict, so a gate of exactly 20 or -20 goes through the exp formula. Only
  // values beyond those limits are clamped.
  if (g > 20) return {g, 1.0};
  if (g < -20) return {0.0, 0.0};
  const double s = 1.0 / (1.0 + std::exp(-g));
  return {g * s, s};
}

std::vector<Case> swiglu_cases() {
  std::vector<Case> cases;
  for (int n : kSizes) {
    cases.push_back({"swiglu_forward_n" + std::to_string(n), [=] {
      Rng rng(n + 10);
      const Guarded<float> gate(gate_values(rng, n));
      const Guarded<float> up(rng.floats(n, -3, 3));
      Guarded<float> out(n, 7.5f);
      ASSERT_TRUE(harness::launch::swiglu_forward(out.data(), gate.data(), up.data(), n));
      std::vector<double> want(n);
      // The reference product is formed in double and compared within a relative bound rather than
      // exactly.
      for (int i = 0; i < n; ++i) want[i] = silu_ref(gate[i]).silu * up[i];
      // expf within 2 ulp, then an addition, a division and a product.
      EXPECT_TRUE(harness::close("out", out.data(), want, [&](size_t i) { return 8 * kEps * std::fabs(want[i]); }));
      EXPECT_GUARDS_INTACT(out);
    }});
    cases.push_back({"swiglu_backward_full_n" + std::to_string(n), [=] {
      Rng rng(n + 11);
      const Guarded<float> gate(gate_values(rng, n));
      const Guarded<float> up(rng.floats(n, -3, 3));
      const Guarded<float> dy(rng.floats(n, -2, 2));
      Guarded<float> d_gate(n, 7.5f);
      Guarded<float> d_up(n, 7.5f);
      ASSERT_TRUE(
          harness::launch::swiglu_backward_full(d_gate.data(), d_up.data(), dy.data(), gate.data(), up.data(), n));
      std::vector<double> want_gate(n), want_up(n), scale(n);
      for (int i = 0; i < n; ++i) {
        const SiluRef r = silu_ref(gate[i]);
        const double g = gate[i];
        // Above 20 the reference takes the derivative as exactly 1. This matches
        // SiluClampsAreExact below.
        if (g > 20) {
          want_gate[i] = double(dy[i]) * up[i];
        } else {
          // The derivative of g * sigma(g) is sigma + silu * (1 - sigma). For example, g = 0 gives
          // 0.5 + 0 * 0.5 = 0.5. For g < -20 both parts are 0, so want_gate is 0.
          want_gate[i] = double(dy[i]) * up[i] * (r.sigma + r.silu * (1 - r.sigma));
        }
        // For clamped gates, silu is either g itself or 0. d_up is therefore dy * g or exactly
        // zero.
        want_up[i] = double(dy[i]) * r.silu;
        // sigma is rounded once (error eps * sigma) and then multiplied by silu.
        scale[i] = std::fabs(double(dy[i]) * up[i]) * (r.sigma + std::fabs(r.silu) * r.sigma);
      }
      EXPECT_TRUE(harness::close("d_gate", d_gate.data(), want_gate,
                                 [&](size_t i) { return 8 * kEps * (std::fabs(want_gate[i]) + scale[i]); }));
      EXPECT_TRUE(harness::close("d_up", d_up.data(), want_up,
                                 [&](size_t i) { return 8 * kEps * std::fabs(want_up[i]); }));
      EXPECT_GUARDS_INTACT(d_gate);
      EXPECT_GUARDS_INTACT(d_up);
    }});
  }
  return cases;
}

class SwigluKernel : public ::testing::TestWithParam<Case> {};
TEST_P(SwigluKernel, MatchesLoop) { GetParam().run(); }
INSTANTIATE_TEST_SUITE_P(Elementwise, SwigluKernel, ::testing::ValuesIn(swiglu_cases()), harness::case_name);

// Beyond +-20 SiLU is exactly the identity or exactly zero, forward and backward.
TEST(Elementwise, SiluClampsAreExact) {
  const Guarded<float> gate(std::vector<float>{25.0f, -25.0f, 20.5f, -20.5f});
  const Guarded<float> up(std::vector<float>{1.7f, 1.7f, -0.3f, 3.0f});
  const Guarded<float> dy(std::vector<float>{0.9f, 0.9f, 1.1f, -2.0f});
  Guarded<float> out(4), d_gate(4), d_up(4);
  ASSERT_TRUE(harness::launch::swiglu_forward(out.data(), gate.data(), up.data(), 4));
  ASSERT_TRUE(harness::launch::swiglu_backward_full(d_gate.data(), d_up.data(), dy.data(), gate.data(), up.data(), 4));
  // The expected values are float products rounded once, the same rounding the kernel must produce
  // when the clamps apply.
  EXPECT_TRUE(harness::exact("out", out.data(), {25.0f * 1.7f, 0.0, 20.5f * -0.3f, 0.0}));
  EXPECT_TRUE(harness::exact("d_gate", d_gate.data(), {0.9f * 1.7f, 0.0, 1.1f * -0.3f, 0.0}));
  EXPECT_TRUE(harness::exact("d_up", d_up.data(), {25.0f * 0.9f, 0.0, 20.5f * 1.1f, 0.0}));
}

}  // namespace
