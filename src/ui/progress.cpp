#include "ui/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/process.h"
#include "ui/screen.h"

namespace q {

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
  log_every_ = std::max<uint64_t>((total_ + 19) / 20, 1);
}

bool ProgressBar::live() const { return env_present("QUORRIDGE_FORCE_TTY") || stdout_is_tty(); }

void ProgressBar::write(std::string_view s) { std::fwrite(s.data(), 1, s.size(), out_); }

void ProgressBar::update(uint64_t done, std::string_view label) {
  const uint64_t d = std::min(done, total_);
  if (!live()) {
    if (d % log_every_ == 0 || d == total_) {
      write(fmt::format("[{}/{}] {}\n", d, total_, label));
      std::fflush(out_);
    }
    return;
  }
  const MonoTime now = now_();
  if (d != total_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;

  const float fraction = static_cast<float>(d) / static_cast<float>(total_);
  const int filled = std::clamp(static_cast<int>(std::lround(kCells * fraction)), 0, kCells);
  const long percent = std::lround(100.0f * fraction);
  std::string text;
  if (d > 0) {
    const float elapsed = std::chrono::duration<float>(now - start_).count();
    const float eta = elapsed / static_cast<float>(d) * static_cast<float>(total_ - d);
    text = fmt::format("{:>3}%  {}/{}  {}  {}  eta {}", percent, d, total_, label, dim(format_duration(elapsed)),
                       dim(format_duration(eta)));
  } else {
    text = fmt::format("{:>3}%  {}/{}  {}", percent, d, total_, label);
  }
  const bool ascii = env_present("QUORRIDGE_ASCII");
  std::string full, empty;
  for (int i = 0; i < filled; ++i) full += ascii ? "#" : "█";
  for (int i = filled; i < kCells; ++i) empty += ascii ? "-" : "░";
  const std::string bar_line = "  " + cyan(full) + dim(empty) + "  " + text;

  clear();
  write(bar_line);
  std::fflush(out_);
  drawn_ = display_width_plain(bar_line);
  active_ = true;
}

void ProgressBar::clear() {
  if (drawn_ == 0) return;
  std::string blank(drawn_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  write(blank);
  std::fflush(out_);
  drawn_ = 0;
}

void ProgressBar::line(std::string_view text) {
  if (live()) clear();
  write(text);
  write("\n");
  std::fflush(out_);
  active_ = false;
}

}  // namespace q
