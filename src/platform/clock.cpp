#include "platform/clock.h"

#include <time.h>

#include <cstdio>

namespace q {

namespace {

// The one call that differs between the systems: the local broken-down time of
// now, false when the system cannot give it.
bool local_tm(const time_t& now, struct tm& out) {
#ifdef _WIN32
  return localtime_s(&out, &now) == 0;
#else
  return localtime_r(&now, &out) != nullptr;
#endif
}

}  // namespace

MonoTime monotonic_now() { return MonoClock::now(); }

double seconds_since(MonoTime since) {
  return std::chrono::duration<double>(MonoClock::now() - since).count();
}

int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

LocalTime local_time_now() {
  const time_t now = time(nullptr);
  struct tm tm{};
  LocalTime t;
  if (!local_tm(now, tm)) return t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return t;
}

std::string timestamp_text(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

std::string local_timestamp() { return timestamp_text(local_time_now()); }

}  // namespace q
