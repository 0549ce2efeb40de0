#pragma once
// Clocks: a monotonic clock for timings and the local wall-clock time for the
// "YYYYMMDD-HHMMSS" stamps in file names.
#include <chrono>
#include <cstdint>
#include <string>

namespace q {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// Now on a clock that never goes back (unaffected by changes of the system time).
MonoTime monotonic_now();
// Seconds from `since` to now.
double seconds_since(MonoTime since);
// The wall clock now in nanoseconds since the epoch, as file times are given.
int64_t wall_clock_ns();

struct LocalTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The local wall-clock time now, in the system's time zone.
LocalTime local_time_now();
// "YYYYMMDD-HHMMSS", every field zero-padded (year 4 digits, the others 2).
std::string timestamp_text(const LocalTime& t);
// timestamp_text of the local time now.
std::string local_timestamp();

}  // namespace q
