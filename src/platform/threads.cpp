/*
 * Worker count: QUORRIDGE_THREADS if it parses as 1 to 4096, else the processors this process may
 * use.
 */
#include "platform/threads.h"

#include "core/text.h"
#include "platform/process.h"

namespace q {

std::size_t configured_threads() {
  if (const auto env = env_value("QUORRIDGE_THREADS")) {
    if (auto n = parse_u64(*env); n && *n > 0 && *n <= 4096) return static_cast<std::size_t>(*n);
  }
  return usable_processors();
}

}  // namespace q
