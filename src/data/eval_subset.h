#pragma once
// The fixed, seeded subset of the validation windows that a run validates on
// when every window would cost too much: the training run's periodic
// validations and the lower rungs of a budgeted search.
#include <cstdint>
#include <vector>

#include "data/corpus.h"

namespace q {

// The seed of the subset: the same windows for every run of a corpus.
inline constexpr uint64_t EVAL_SUBSET_SEED = 0x51A7E5EEDULL;

// n windows of val drawn without replacement with EVAL_SUBSET_SEED, kept in
// their order in val; all of val when n is 0 or at least its size.
std::vector<Window> eval_subset(const std::vector<Window>& val, uint64_t n);

}  // namespace q
