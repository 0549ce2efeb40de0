#include "engine/pool.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "platform/threads.h"

namespace q {
namespace {

// Below this many multiply-adds a product stays on the calling thread: waking
// a worker costs more than it saves.
constexpr size_t SHARE_THRESHOLD = size_t{1} << 16;

struct Pool {
  size_t threads = 1;
  // Lifts the library's default limit (one worker per processor) when more
  // workers are asked for.
  std::unique_ptr<tbb::global_control> limit;
  std::unique_ptr<tbb::task_arena> arena;

  void reset(size_t n) {
    threads = n;
    arena.reset();
    limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
    arena = std::make_unique<tbb::task_arena>(static_cast<int>(n));
  }
};

Pool& pool() {
  static Pool p = [] {
    Pool x;
    x.reset(configured_threads());
    return x;
  }();
  return p;
}

}  // namespace

size_t pool_threads() { return pool().threads; }

void set_pool_threads(size_t n) {
  pool().reset(n == 0 ? configured_threads() : n);
}

void parallel_rows(size_t rows, size_t work, const std::function<void(size_t, size_t)>& fn) {
  Pool& p = pool();
  if (rows < 2 || work < SHARE_THRESHOLD || p.threads < 2) {
    if (rows > 0) fn(0, rows);
    return;
  }
  // Pieces of a few register blocks of rows: when a worker is slow to start
  // (a busy machine), the calling thread takes over the pieces it has not
  // begun instead of waiting for one large half.
  const size_t grain = std::max<size_t>(4, rows / (8 * p.threads));
  p.arena->execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, grain),
                      [&](const tbb::blocked_range<size_t>& r) { fn(r.begin(), r.end()); },
                      tbb::simple_partitioner());
  });
}

void parallel_tasks(size_t n, const std::function<void(size_t)>& fn) {
  Pool& p = pool();
  if (n < 2 || p.threads < 2) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  p.arena->execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i < r.end(); ++i) fn(i);
    });
  });
}

}  // namespace q
