/*
 * Checks which head counts check_heads accepts and the exact text of each error, including the
 * capped divisor list.
 */
#include <gtest/gtest.h>

#include "train/train.h"

namespace q {
namespace {

TEST(CheckHeads, AcceptsDivisorsAndNamesTheOptionOtherwise) {
  EXPECT_TRUE(check_heads(32, 4, "--heads"));
  // One head always divides, even for a prime width.
  EXPECT_TRUE(check_heads(7, 1, "--heads"));
  struct Case {
    uint64_t d, h;
    const char* want;
  } cases[] = {
      {32, 0, "--heads 必须 ≥ 1"},
      {0, 4, "d_model 必须 ≥ 1（收到 0）"},
      {30, 4, "--heads 4 不能整除 d_model 30（每头维度必须是整数）；d_model 30 可用的 --heads：1、2、3、5、6、10、15"},
      {7, 2, "--heads 2 不能整除 d_model 7（每头维度必须是整数）；d_model 7 可用的 --heads：1、7"},
      {96, 5, "--heads 5 不能整除 d_model 96（每头维度必须是整数）；d_model 96 可用的 --heads：1、2、3、4、6、8、12、16"},
  };
  for (const auto& c : cases) {
    auto r = check_heads(c.d, c.h, "--heads");
    ASSERT_FALSE(r) << c.d << "/" << c.h;
    EXPECT_EQ(r.error(), c.want);
  }
  // The option name passed in is echoed in both places of the message, instead of a fixed --heads.
  EXPECT_EQ(check_heads(10, 3, "--seed-heads").error(),
            "--seed-heads 3 不能整除 d_model 10（每头维度必须是整数）；d_model 10 可用的 --seed-heads：1、2、5、10");
}

}  // namespace
}  // namespace q
