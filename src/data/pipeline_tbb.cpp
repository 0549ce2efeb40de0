/*
 * Runs the ordered pipeline on oneTBB inside an arena sized to the thread count. A serial in-order
 * filter produces, a parallel filter does the work, and a serial in-order filter finishes. The
 * in_flight value is the pipeline's token limit.
 */
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>

#include "data/pipeline.h"

namespace q {

void run_ordered_pipeline(std::size_t in_flight, std::size_t threads, const std::function<void*()>& produce,
                          const std::function<void(void*, std::size_t)>& work,
                          const std::function<void(void*)>& finish) {
  // Clamping makes a thread count of zero give one slot and keeps the value within int.
  tbb::task_arena arena(static_cast<int>(std::clamp<std::size_t>(threads, 1, 4096)));
  arena.execute([&] {
    tbb::parallel_pipeline(
        in_flight,
        tbb::make_filter<void, void*>(tbb::filter_mode::serial_in_order,
                                      [&](tbb::flow_control& fc) -> void* {
                                        void* item = produce();
                                        // A null item stops the pipeline; it is not passed to the
                                        // later filters.
                                        if (item == nullptr) fc.stop();
                                        return item;
                                      }) &
            tbb::make_filter<void*, void*>(tbb::filter_mode::parallel,
                                           [&](void* item) {
                                             // A negative index is mapped to 0 so the worker index
                                             // stays unsigned and below threads.
                                             const int index = tbb::this_task_arena::current_thread_index();
                                             work(item, index < 0 ? 0 : static_cast<std::size_t>(index));
                                             return item;
                                           }) &
            tbb::make_filter<void*, void>(tbb::filter_mode::serial_in_order, [&](void* item) { finish(item); }));
  });
}

}  // namespace q
