#pragma once
// An ordered pipeline of three stages over items the caller owns: `produce`
// runs on one thread at a time in order and returns null at the end, `work`
// runs on up to `threads` threads at once, and `finish` runs on one thread at
// a time in the order the items were produced. At most `in_flight` items are
// between produce and finish. `work` is told the index of the thread it runs
// on (below `threads`), for scratch state kept per thread.
#include <cstddef>
#include <functional>

namespace q {

void run_ordered_pipeline(std::size_t in_flight, std::size_t threads, const std::function<void*()>& produce,
                          const std::function<void(void*, std::size_t)>& work,
                          const std::function<void(void*)>& finish);

}  // namespace q
