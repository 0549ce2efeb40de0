/*
 * Picks the worker thread count: a QUORRIDGE_THREADS value from 1 to 4096 wins; anything else
 * falls back to the hardware count, or 1 when that count is unknown.
 */
#include "core/threads.h"

#include <cstdlib>
#include <thread>

#include "core/text.h"

namespace q {

std::size_t configured_threads() {
  if (const char* env = std::getenv("QUORRIDGE_THREADS")) {
    if (auto n = parse_u64(env); n && *n > 0 && *n <= 4096) return static_cast<std::size_t>(*n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

}  // namespace q
