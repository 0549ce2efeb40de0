#pragma once
// The process-wide work-stealing pool behind the two matrix products. One
// worker per logical processor unless QUORRIDGE_THREADS gives the count.
#include <cstddef>
#include <functional>

namespace q {

// Workers of the pool (at least 1).
size_t pool_threads();
// Replaces the pool by one of n workers (0: the default count). Only while no
// product runs; tests and benchmarks use it to compare worker counts.
void set_pool_threads(size_t n);

// Runs fn over [0, rows) split into row ranges on the pool, or on the calling
// thread when there is a single row or the work (multiply-adds) is too small to
// be worth sharing. Each row belongs to exactly one range.
void parallel_rows(size_t rows, size_t work, const std::function<void(size_t, size_t)>& fn);

// Runs fn(i) for i in [0, n) on the pool, one task per index.
void parallel_tasks(size_t n, const std::function<void(size_t)>& fn);

}  // namespace q
