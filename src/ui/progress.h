#pragma once
// ProgressBar: the progress line of a run. On a terminal (or with
// QUORRIDGE_FORCE_TTY) it is one live line redrawn in place at most every
// 33 ms; otherwise it prints "[d/total] label" lines about twenty times per run.
//
//   ProgressBar bar(steps);
//   for (...) { ...; bar.update(step + 1, label); }
//   bar.line("验证 ...");   // every other message while the bar is shown
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace q {

// "12.3s" under a minute, "5m07s" under an hour, else "2h05m".
std::string format_duration(float seconds);

class ProgressBar {
 public:
  static constexpr int kCells = 28;
  static constexpr auto kRedrawInterval = std::chrono::milliseconds(33);

  // A total of 0 counts as 1.
  explicit ProgressBar(uint64_t total);
  // The same, writing to `out` and reading the time from `now` (for tests).
  ProgressBar(uint64_t total, std::FILE* out, std::function<MonoTime()> now);

  // Shows progress `done` of total (values past the total count as the total).
  void update(uint64_t done, std::string_view label);
  // Removes the live line from the screen.
  void clear();
  // Prints text and a newline, clearing the live line first.
  void line(std::string_view text);

  bool active() const { return active_; }
  uint64_t total() const { return total_; }

 private:
  bool live() const;
  void write(std::string_view s);

  std::FILE* out_;
  std::function<MonoTime()> now_;
  MonoTime start_;
  MonoTime last_draw_;
  uint64_t total_;
  uint64_t log_every_;
  std::size_t drawn_ = 0;
  bool active_ = false;
};

}  // namespace q
