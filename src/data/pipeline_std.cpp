// The ordered pipeline on standard threads, for builds without oneTBB (the
// Windows program): the calling thread produces and finishes in order, worker
// threads do the middle stage.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "data/pipeline.h"

namespace q {

void run_ordered_pipeline(std::size_t in_flight, std::size_t threads, const std::function<void*()>& produce,
                          const std::function<void(void*, std::size_t)>& work,
                          const std::function<void(void*)>& finish) {
  if (in_flight == 0) in_flight = 1;
  if (threads < 2) {
    while (void* item = produce()) {
      work(item, 0);
      finish(item);
    }
    return;
  }
  struct Slot {
    void* item;
    bool done;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Slot> order;          // items in production order, until finished
  std::deque<Slot*> waiting;       // produced, not yet taken by a worker
  bool ending = false;

  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      std::unique_lock lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return ending || !waiting.empty(); });
        if (waiting.empty()) return;
        Slot* slot = waiting.front();
        waiting.pop_front();
        lock.unlock();
        work(slot->item, w);
        lock.lock();
        slot->done = true;
        changed.notify_all();
      }
    });
  }
  bool produced_all = false;
  std::unique_lock lock(mutex);
  while (!produced_all || !order.empty()) {
    while (!produced_all && order.size() < in_flight) {
      lock.unlock();
      void* item = produce();
      lock.lock();
      if (item == nullptr) {
        produced_all = true;
        break;
      }
      order.push_back(Slot{item, false});
      waiting.push_back(&order.back());
      changed.notify_all();
    }
    if (order.empty()) break;
    changed.wait(lock, [&] { return order.front().done; });
    void* item = order.front().item;
    order.pop_front();
    lock.unlock();
    finish(item);
    lock.lock();
  }
  ending = true;
  changed.notify_all();
  lock.unlock();
  for (auto& t : workers) t.join();
}

}  // namespace q
