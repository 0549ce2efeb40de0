/*
 * Writes an error message to standard error and aborts, after first flushing standard output.
 */
#include "core/error.h"

#include <cstdio>
#include <cstdlib>

namespace q {

void fatal(std::string_view msg) {
  std::fflush(stdout);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace q
