// The pool on standard threads, for builds without oneTBB (the Windows
// program). Workers take pieces of rows from a shared counter, the calling
// thread among them; every row is computed by one thread exactly as on the
// oneTBB pool, so results are the same bits. A product started from inside a
// pool task runs on its own thread.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "engine/pool.h"

namespace q {
namespace {

// Below this many multiply-adds a product stays on the calling thread: waking
// a worker costs more than it saves.
constexpr size_t SHARE_THRESHOLD = size_t{1} << 16;

thread_local bool t_in_pool = false;

class Workers {
 public:
  explicit Workers(size_t n) : count_(n) {
    for (size_t i = 1; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  size_t count() const { return count_; }

  // Runs piece(i) for i in [0, pieces) on the workers and the calling thread.
  void run(size_t pieces, const std::function<void(size_t)>& piece) {
    std::unique_lock lock(mutex_);
    job_ = &piece;
    pieces_ = pieces;
    next_.store(0);
    busy_ = threads_.size();
    ++generation_;
    lock.unlock();
    wake_.notify_all();
    drain();
    lock.lock();
    done_.wait(lock, [&] { return busy_ == 0; });
    job_ = nullptr;
  }

 private:
  void drain() {
    const bool was = t_in_pool;
    t_in_pool = true;
    for (;;) {
      const size_t i = next_.fetch_add(1);
      if (i >= pieces_) break;
      (*job_)(i);
    }
    t_in_pool = was;
  }

  void loop() {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      lock.unlock();
      drain();
      lock.lock();
      if (--busy_ == 0) done_.notify_one();
    }
  }

  size_t count_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(size_t)>* job_ = nullptr;
  size_t pieces_ = 0;
  std::atomic<size_t> next_{0};
  size_t busy_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

std::unique_ptr<Workers>& workers() {
  static std::unique_ptr<Workers> w = std::make_unique<Workers>(configured_threads());
  return w;
}

}  // namespace

size_t pool_threads() { return workers()->count(); }

void set_pool_threads(size_t n) {
  workers().reset();
  workers() = std::make_unique<Workers>(n == 0 ? configured_threads() : n);
}

void parallel_rows(size_t rows, size_t work, const std::function<void(size_t, size_t)>& fn) {
  Workers& w = *workers();
  if (rows < 2 || work < SHARE_THRESHOLD || w.count() < 2 || t_in_pool) {
    if (rows > 0) fn(0, rows);
    return;
  }
  const size_t grain = std::max<size_t>(4, rows / (8 * w.count()));
  const size_t pieces = (rows + grain - 1) / grain;
  w.run(pieces, [&](size_t i) { fn(i * grain, std::min(rows, (i + 1) * grain)); });
}

void parallel_tasks(size_t n, const std::function<void(size_t)>& fn) {
  Workers& w = *workers();
  if (n < 2 || w.count() < 2 || t_in_pool) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  w.run(n, fn);
}

}  // namespace q
