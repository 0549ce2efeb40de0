#include "data/eval_subset.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace q {
namespace {

TEST(EvalSubset, SubsetIsFixedInCorpusOrderAndDrawnFromTheWindows) {
  std::vector<Window> val;
  for (size_t i = 0; i < 50; ++i) val.push_back(Window{i, i + 1});
  const std::vector<Window> a = eval_subset(val, 10), b = eval_subset(val, 10);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 10u);
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_NE(a, std::vector<Window>(val.begin(), val.begin() + 10));  // drawn, not the first ten
  for (size_t n : {0, 50, 51}) EXPECT_EQ(eval_subset(val, n), val) << n;
}

}  // namespace
}  // namespace q
