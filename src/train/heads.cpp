/*
 * Checks that a head count divides d_model; on failure it names the option and lists the usable
 * divisors.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/text.h"
#include "train/train.h"

namespace q {

Result<void> check_heads(uint64_t d_model, uint64_t heads, std::string_view option) {
  if (heads == 0) return err(fmt::format("{} 必须 ≥ 1", option));
  if (d_model == 0) return err(fmt::format("d_model 必须 ≥ 1（收到 {}）", d_model));
  if (d_model % heads == 0) return {};
  std::vector<std::string> divisors;
  // Only divisors up to 16 are offered, so for d_model 96 the list ends at 16 and leaves out 24,
  // 32, 48 and 96.
  for (uint64_t k = 1; k <= std::min<uint64_t>(d_model, 16); ++k)
    if (d_model % k == 0) divisors.push_back(std::to_string(k));
  return err(fmt::format("{0} {1} 不能整除 d_model {2}（每头维度必须是整数）；d_model {2} 可用的 {0}：{3}", option,
                         heads, d_model, join(divisors, "、")));
}

}  // namespace q
