// The three matrix products on the emulated device against triple loops.
// Each output is accumulated with fused multiply-adds in increasing k, the
// order the loops below use too, so the results must match bit for bit.
#include <cmath>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Case;
using harness::Guarded;
using harness::Rng;

struct Shape {
  int M, K, N;
};
const Shape kShapes[] = {{1, 1, 1}, {65, 17, 3}, {3, 70, 129}, {64, 16, 64}, {130, 33, 1},
                         {1, 300, 65}, {17, 0, 5}, {129, 65, 66}};

enum class Layout { plain, t1, nt };

std::vector<Case> product_cases() {
  std::vector<Case> cases;
  for (const Shape s : kShapes) {
    for (const Layout layout : {Layout::plain, Layout::t1, Layout::nt}) {
      const char* name = layout == Layout::plain ? "matmul" : layout == Layout::t1 ? "matmul_t1" : "matmul_nt";
      cases.push_back({std::string(name) + "_M" + std::to_string(s.M) + "_K" + std::to_string(s.K) + "_N" +
                           std::to_string(s.N),
                       [=] {
        const int M = s.M, K = s.K, N = s.N;
        Rng rng(M * 1000 + K * 10 + N + int(layout));
        // A is stored M x K (K x M for t1), B is stored K x N (N x K for nt).
        const Guarded<float> A(rng.floats(size_t(M) * K, -1, 1));
        const Guarded<float> B(rng.floats(size_t(K) * N, -1, 1));
        Guarded<float> C(size_t(M) * N, 7.5f);  // overwritten, whatever was there
        auto a_at = [&](int row, int k) { return layout == Layout::t1 ? A[k * M + row] : A[row * K + k]; };
        auto b_at = [&](int k, int col) { return layout == Layout::nt ? B[col * K + k] : B[k * N + col]; };
        switch (layout) {
          case Layout::plain:
            ASSERT_TRUE(harness::launch::matmul(C.data(), A.data(), B.data(), M, K, N));
            break;
          case Layout::t1:
            ASSERT_TRUE(harness::launch::matmul_t1(C.data(), A.data(), B.data(), M, K, N));
            break;
          case Layout::nt:
            ASSERT_TRUE(harness::launch::matmul_nt(C.data(), A.data(), B.data(), M, K, N));
            break;
        }
        std::vector<double> want(size_t(M) * N);
        for (int i = 0; i < M; ++i) {
          for (int j = 0; j < N; ++j) {
            float acc = 0.0f;
            for (int k = 0; k < K; ++k) acc = std::fma(a_at(i, k), b_at(k, j), acc);
            want[size_t(i) * N + j] = acc;
          }
        }
        EXPECT_TRUE(harness::exact("C", C.data(), want));
        EXPECT_GUARDS_INTACT(C);
      }});
    }
  }
  return cases;
}

class ProductKernel : public ::testing::TestWithParam<Case> {};
TEST_P(ProductKernel, MatchesTripleLoop) { GetParam().run(); }
INSTANTIATE_TEST_SUITE_P(Products, ProductKernel, ::testing::ValuesIn(product_cases()), harness::case_name);

}  // namespace
