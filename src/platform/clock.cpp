#include "platform/clock.h"

#include <cstdio>

namespace q {

MonoTime monotonic_now() { return MonoClock::now(); }

double seconds_since(MonoTime since) {
  return std::chrono::duration<double>(MonoClock::now() - since).count();
}

int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string timestamp_text(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

std::string local_timestamp() { return timestamp_text(local_time_now()); }

}  // namespace q
