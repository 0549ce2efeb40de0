#include "data/eval_subset.h"

#include <algorithm>

#include "core/rng.h"

namespace q {

std::vector<Window> eval_subset(const std::vector<Window>& val, uint64_t n) {
  if (n == 0 || n >= val.size()) return val;
  // A partial Fisher-Yates draw of the indices, then back into corpus order.
  std::vector<size_t> idx(val.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  InitRng rng(EVAL_SUBSET_SEED);
  for (size_t i = 0; i < n; ++i) std::swap(idx[i], idx[i + rng.below(idx.size() - i)]);
  idx.resize(n);
  std::sort(idx.begin(), idx.end());
  std::vector<Window> out;
  out.reserve(n);
  for (size_t i : idx) out.push_back(val[i]);
  return out;
}

}  // namespace q
