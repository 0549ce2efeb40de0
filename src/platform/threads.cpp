#include "platform/threads.h"

#include <charconv>
#include <string>

#include "platform/process.h"

namespace q {

std::size_t configured_threads() {
  if (const auto env = env_value("QUORRIDGE_THREADS")) {
    std::size_t n = 0;
    const char* begin = env->data() + (env->starts_with('+') ? 1 : 0);
    const char* end = env->data() + env->size();
    const auto [at, ec] = std::from_chars(begin, end, n);
    if (ec == std::errc() && at == end && n > 0 && n <= 4096) return n;
  }
  return usable_processors();
}

}  // namespace q
