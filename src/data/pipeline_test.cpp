#include "data/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace q {
namespace {

// Items finish in the order they were produced whatever the order the middle
// stage completes them in, never more than in_flight at a time, and each
// worker index names one thread.
TEST(OrderedPipeline, FinishesInOrderWithBoundedItems) {
  for (const std::size_t threads : {1u, 2u, 4u}) {
    constexpr int kItems = 200;
    constexpr std::size_t kInFlight = 3;
    std::vector<int> values(kItems);
    int produced = 0;
    std::atomic<int> outstanding{0};
    int most_outstanding = 0;
    std::vector<int> finished;
    std::mutex m;
    std::vector<std::set<std::thread::id>> ids(threads);
    run_ordered_pipeline(
        kInFlight, threads,
        [&]() -> void* {
          if (produced == kItems) return nullptr;
          values[produced] = produced;
          const int now = ++outstanding;
          most_outstanding = std::max(most_outstanding, now);
          return &values[produced++];
        },
        [&](void* item, std::size_t worker) {
          ASSERT_LT(worker, threads);
          {
            std::lock_guard lock(m);
            ids[worker].insert(std::this_thread::get_id());
          }
          // Later items of a batch finish their middle stage first.
          if (*static_cast<int*>(item) % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          *static_cast<int*>(item) *= 2;
        },
        [&](void* item) {
          finished.push_back(*static_cast<int*>(item));
          --outstanding;
        });
    ASSERT_EQ(finished.size(), static_cast<std::size_t>(kItems)) << threads;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(finished[i], 2 * i) << threads;
    EXPECT_LE(most_outstanding, static_cast<int>(kInFlight)) << threads;
    for (const auto& s : ids) EXPECT_LE(s.size(), 1u) << threads;
  }
}

TEST(OrderedPipeline, NothingToProduce) {
  int calls = 0;
  run_ordered_pipeline(2, 2, [] { return static_cast<void*>(nullptr); }, [&](void*, std::size_t) { ++calls; },
                       [&](void*) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace q
