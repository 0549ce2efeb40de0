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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace q {

// "12.3s" under a minute, "5m07s" under an hour, else "2h05m".
std::string format_duration(float seconds);

// One figure of the bar's text and how long it stays when the terminal is too
// narrow for the whole line: figures of lower `keep` are dropped first.
struct BarFigure {
  std::string text;
  int keep = 0;
};

// The importance of the bar's own figures, and of those callers usually pass.
namespace bar_keep {
inline constexpr int kCount = 100;      // "d/total"
inline constexpr int kMain = 90;        // the label's main figure (a loss)
inline constexpr int kPercent = 80;
inline constexpr int kEta = 70;
inline constexpr int kStepRate = 60;    // "12.3 步/s"
inline constexpr int kDetail = 50;      // secondary label figures (a learning rate)
inline constexpr int kElapsed = 40;
inline constexpr int kTokenRate = 30;   // "6,300 tok/s"
}  // namespace bar_keep

// The live line for the given figures (already in display order) within
// `budget` columns: the bar keeps its 28 cells while the line fits, then
// shrinks to 12, then the least important figures go one by one, and only
// then does the bar shrink further. `fraction` is the share of the cells
// filled; ascii draws "#" and "-" instead of "█" and "░".
std::string fit_bar_line(float fraction, std::span<const BarFigure> figures, std::size_t budget, bool ascii);

// "12.3" steps per second with about three significant digits ("0.412",
// "12.3", "482").
std::string rate_text(double per_second);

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
  // The same with the label given as figures, so that a narrow terminal drops
  // the least important ones first.
  void update(uint64_t done, std::span<const BarFigure> label);
  // Adds the speed to the line from then on: steps per second and, when
  // tokens_per_step > 0, tokens per second, both averaged since the start.
  void show_rates(uint64_t tokens_per_step) {
    rates_ = true;
    tokens_per_step_ = tokens_per_step;
  }
  // Removes the live line from the screen.
  void clear();
  // Prints text and a newline, clearing the live line first.
  void line(std::string_view text);

  bool active() const { return active_; }
  // Whether the bar is drawn in place (a terminal, or QUORRIDGE_FORCE_TTY).
  bool live() const;
  uint64_t total() const { return total_; }

 private:
  void write(std::string_view s);

  std::FILE* out_;
  std::function<MonoTime()> now_;
  MonoTime start_;
  MonoTime last_draw_;
  uint64_t total_;
  uint64_t log_every_;
  std::size_t drawn_ = 0;
  bool active_ = false;
  bool rates_ = false;
  uint64_t tokens_per_step_ = 0;
};

}  // namespace q
