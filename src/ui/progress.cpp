/*
 * Draws training progress. When output is live (a terminal, or the force variable set), update
 * redraws one line in place, throttled to kRedrawInterval; otherwise it logs a line at every
 * twentieth of the total and at the end. Each redraw gathers percent, count, caller labels,
 * elapsed time, ETA and rates as ranked figures, and fit_bar_line shrinks the bar or drops
 * low-ranked figures to fit the terminal. clear blanks the drawn width recorded in drawn_, and
 * line prints a lasting line over the bar.
 */
#include "ui/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/process.h"
#include "core/text.h"
#include "ui/screen.h"

namespace q {

// For example 75.4 gives "1m15s" and 3725 gives "1h02m"; seconds are truncated, not rounded.
std::string format_duration(float seconds) {
  if (seconds < 60.0f) return fmt::format("{:.1f}s", seconds);
  const auto whole = static_cast<uint64_t>(seconds);
  if (seconds < 3600.0f) return fmt::format("{}m{:02}s", whole / 60, whole % 60);
  return fmt::format("{}h{:02}m", whole / 3600, (whole % 3600) / 60);
}

ProgressBar::ProgressBar(uint64_t total) : ProgressBar(total, stdout, monotonic_now) {}

ProgressBar::ProgressBar(uint64_t total, std::FILE* out, std::function<MonoTime()> now)
    : out_(out), now_(std::move(now)), total_(std::max<uint64_t>(total, 1)) {
  start_ = now_();
  // Far enough in the past that the first update draws.
  last_draw_ = start_ - std::chrono::seconds(10);
  // The ceiling of total / 20, e.g. total 300 gives 15, so a log gets about twenty lines.
  log_every_ = std::max<uint64_t>((total_ + 19) / 20, 1);
}

bool ProgressBar::live() const { return env_present("QUORRIDGE_FORCE_TTY") || stdout_is_tty(); }

void ProgressBar::write(std::string_view s) { std::fwrite(s.data(), 1, s.size(), out_); }

std::string rate_text(double per_second) {
  // Negative, NaN or infinite rates read as "0".
  if (!(per_second >= 0.0) || !std::isfinite(per_second)) return "0";
  if (per_second < 1.0) return fmt::format("{:.3f}", per_second);
  if (per_second < 10.0) return fmt::format("{:.2f}", per_second);
  if (per_second < 100.0) return fmt::format("{:.1f}", per_second);
  return fmt::format("{:.0f}", per_second);
}

// The line is "  ", the bar, "  " and the figures joined by two spaces, so it takes 4 + cells +
// text width. The bar is kept at full length if possible, otherwise shrunk to no less than
// kMinCells; failing that, figures are dropped, and with one figure left the bar takes whatever
// remains, down to none.
std::string fit_bar_line(float fraction, std::span<const BarFigure> figures, std::size_t budget, bool ascii) {
  constexpr std::size_t kMinCells = 12;
  std::vector<bool> kept(figures.size(), true);
  auto text_width = [&] {
    std::size_t w = 0, n = 0;
    for (std::size_t i = 0; i < figures.size(); ++i)
      if (kept[i]) w += display_width_plain(figures[i].text) + (n++ > 0 ? 2 : 0);
    return w;
  };
  std::size_t cells = ProgressBar::kCells;
  for (;;) {
    const std::size_t tw = text_width();
    if (4 + ProgressBar::kCells + tw <= budget) break;
    if (4 + kMinCells + tw <= budget) {
      // For example a budget of 50 with 30 columns of text gives 16 cells.
      cells = budget - 4 - tw;
      break;
    }
    // Drop the least important figure still shown (the last of equals).
    std::size_t drop = figures.size(), shown = 0;
    for (std::size_t i = 0; i < figures.size(); ++i) {
      if (!kept[i]) continue;
      ++shown;
      // <= makes the last of equally ranked figures the one dropped.
      if (drop == figures.size() || figures[i].keep <= figures[drop].keep) drop = i;
    }
    if (shown > 1) {
      kept[drop] = false;
      continue;
    }
    cells = budget > 4 + tw ? budget - 4 - tw : 0;
    break;
  }
  const int filled = std::clamp(static_cast<int>(std::lround(static_cast<float>(cells) * fraction)), 0,
                                static_cast<int>(cells));
  std::string full, empty;
  for (int i = 0; i < filled; ++i) full += ascii ? "#" : "█";
  for (int i = filled; i < static_cast<int>(cells); ++i) empty += ascii ? "-" : "░";
  std::string text;
  for (std::size_t i = 0; i < figures.size(); ++i) {
    if (!kept[i]) continue;
    if (!text.empty()) text += "  ";
    text += figures[i].text;
  }
  // Without a bar, only the text follows the indent.
  if (cells == 0) return "  " + text;
  return "  " + cyan(full) + dim(empty) + "  " + text;
}

void ProgressBar::update(uint64_t done, std::string_view label) {
  const BarFigure figure{std::string(label), bar_keep::kMain};
  update(done, std::span<const BarFigure>(&figure, 1));
}

void ProgressBar::update(uint64_t done, std::span<const BarFigure> label) {
  const uint64_t d = std::min(done, total_);
  const bool is_live = live();
  // Logged output writes only at multiples of log_every_ and at the end.
  if (!is_live && !(d % log_every_ == 0 || d == total_)) return;
  const MonoTime now = now_();
  // The final update always draws, so the bar ends at 100%.
  if (is_live && d != total_ && now - last_draw_ < kRedrawInterval) return;

  const float elapsed = std::chrono::duration<float>(now - start_).count();
  std::vector<BarFigure> rates;
  if (rates_ && d > 0 && elapsed > 0.0f) {
    const double steps_per_s = static_cast<double>(d) / static_cast<double>(elapsed);
    rates.push_back({rate_text(steps_per_s) + " 步/s", bar_keep::kStepRate});
    if (tokens_per_step_ > 0)
      rates.push_back({group_thousands(static_cast<uint64_t>(std::llround(steps_per_s * static_cast<double>(tokens_per_step_)))) +
                           " tok/s",
                       bar_keep::kTokenRate});
  }
  if (!is_live) {
    std::string text;
    for (const BarFigure& f : label) text += (text.empty() ? "" : "  ") + f.text;
    for (const BarFigure& f : rates) text += "  " + f.text;
    write(fmt::format("[{}/{}] {}\n", d, total_, text));
    std::fflush(out_);
    return;
  }
  last_draw_ = now;

  const float fraction = static_cast<float>(d) / static_cast<float>(total_);
  const long percent = std::lround(100.0f * fraction);
  std::vector<BarFigure> figures;
  figures.push_back({fmt::format("{:>3}%", percent), bar_keep::kPercent});
  figures.push_back({fmt::format("{}/{}", d, total_), bar_keep::kCount});
  for (const BarFigure& f : label) figures.push_back(f);
  if (d > 0) {
    // Remaining time at the average pace so far; 30 s for 100 of 400 steps gives 90 s.
    const float eta = elapsed / static_cast<float>(d) * static_cast<float>(total_ - d);
    figures.push_back({dim(format_duration(elapsed)), bar_keep::kElapsed});
    figures.push_back({"eta " + dim(format_duration(eta)), bar_keep::kEta});
  }
  for (BarFigure& f : rates) figures.push_back(std::move(f));
  // One column is left free: a line that fills the last column makes some
  // terminals wrap before the next redraw.
  const std::size_t width = terminal_width();
  const std::string bar_line = fit_bar_line(fraction, figures, width > 1 ? width - 1 : width,
                                            env_present("QUORRIDGE_ASCII"));

  clear();
  write(bar_line);
  std::fflush(out_);
  // Records the width just written so clear can blank exactly that much.
  drawn_ = display_width_plain(bar_line);
  active_ = true;
}

void ProgressBar::clear() {
  if (drawn_ == 0) return;
  // A CR, drawn_ + 1 spaces, then a CR: the cursor goes back to the start, the old bar is
  // overwritten, and the cursor returns to the start again.
  std::string blank(drawn_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  write(blank);
  std::fflush(out_);
  drawn_ = 0;
}

void ProgressBar::line(std::string_view text) {
  // Only live output can have a bar on the current line to remove.
  if (live()) clear();
  write(text);
  write("\n");
  std::fflush(out_);
  active_ = false;
}

}  // namespace q
