#include "ui/screen.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/text.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace q {

namespace {

std::atomic<bool> g_color{false};
std::atomic<bool> g_tty{false};

bool no_color_requested() { return env_present("NO_COLOR") || env_present("QUORRIDGE_PLAIN"); }

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// A width setting: the text trimmed of white space, an unsigned decimal with an
// optional '+', clamped to 20..200; none when it does not parse.
std::optional<std::size_t> width_setting(std::string_view name) {
  const std::optional<std::string> v = env_value(name);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  const std::optional<uint64_t> n = parse_u64(s);
  if (!n) return std::nullopt;
  return static_cast<std::size_t>(std::clamp<uint64_t>(*n, 20, 200));
}

// The usable line width for headings and boxes: the terminal width less two, kept to 44..78.
std::size_t heading_avail(std::size_t w) {
  if (w < 2) return 78;
  return std::clamp<std::size_t>(w - 2, 44, 78);
}

}  // namespace

void init_terminal_flags() {
  const bool tty = stdout_is_terminal();
  set_terminal_flags(tty && !no_color_requested(), tty);
}

void set_terminal_flags(bool color, bool tty) {
  g_color.store(color, std::memory_order_relaxed);
  g_tty.store(tty, std::memory_order_relaxed);
}

bool use_color() {
  if (env_present("QUORRIDGE_FORCE_TTY")) return !no_color_requested();
  return g_color.load(std::memory_order_relaxed);
}

bool stdout_is_tty() { return g_tty.load(std::memory_order_relaxed); }

std::string style(std::string_view param, std::string_view text) {
  if (!use_color()) return std::string(text);
  std::string out = "\x1b[";
  out.append(param);
  out.push_back('m');
  out.append(text);
  out.append("\x1b[0m");
  return out;
}

std::string bold(std::string_view text) { return style("1", text); }
std::string dim(std::string_view text) { return style("2", text); }
std::string red(std::string_view text) { return style("31", text); }
std::string green(std::string_view text) { return style("32", text); }
std::string yellow(std::string_view text) { return style("33", text); }
std::string cyan(std::string_view text) { return style("36", text); }

// A fixed table rather than the Unicode East Asian Width data (utf8proc):
// boxes and padded columns must measure the same on every build, and the
// Unicode data would give combining marks and controls 0 columns and emoji 2.
std::size_t char_width(char32_t c) {
  struct Range {
    char32_t from, to;
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
      {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x3FFFD},
  };
  for (const Range& r : kWide)
    if (c >= r.from && c <= r.to) return 2;
  return 1;
}

std::size_t display_width(std::string_view text) {
  std::size_t w = 0;
  for (char32_t c : utf8_decode(text)) w += char_width(c);
  return w;
}

std::size_t display_width_plain(std::string_view text) {
  std::size_t w = 0;
  bool in_escape = false;
  for (char32_t c : utf8_decode(text)) {
    if (in_escape) {
      if (c == U'm') in_escape = false;
      continue;
    }
    if (c == 0x1B) {
      in_escape = true;
      continue;
    }
    w += char_width(c);
  }
  return w;
}

std::size_t terminal_width() {
  if (auto w = width_setting("QUORRIDGE_WIDTH")) return *w;
  if (auto w = width_setting("COLUMNS")) return *w;
  if (auto cols = terminal_columns()) return static_cast<std::size_t>(std::clamp(*cols, 20, 200));
  return 80;
}

bool terminal_width_known() {
  return width_setting("QUORRIDGE_WIDTH") || width_setting("COLUMNS") || terminal_columns().has_value();
}

// Lines are fitted on a terminal of known width only: a terminal that reports
// none (the one mpirun gives its ranks) may be any width.
bool fits_lines() { return stdout_is_tty() && terminal_width_known(); }

std::string fit_terminal(std::string_view line, std::size_t indent) {
  if (!fits_lines()) return std::string(line);
  return join(wrap_line(line, terminal_width(), indent), "\n");
}

TerminalStream::TerminalStream(std::size_t column, std::size_t indent)
    : width_(fits_lines() ? terminal_width() : 0), column_(column), indent_(indent < width_ ? indent : 0) {}

std::string TerminalStream::put(std::string_view ch) {
  if (ch == "\n") {
    column_ = 0;
    return std::string(ch);
  }
  const std::vector<char32_t> cp = utf8_decode(ch);
  const std::size_t w = char_width(cp.empty() ? U'\uFFFD' : cp[0]);
  std::string out;
  if (width_ > 0 && column_ + w > width_ && column_ > indent_) {
    out = "\n" + std::string(indent_, ' ');
    column_ = indent_;
  }
  out.append(ch);
  column_ += w;
  return out;
}

std::string section_heading_text(std::string_view title) {
  const std::size_t avail = heading_avail(terminal_width());
  const std::size_t used = display_width(title) + 4;
  const std::size_t rule = std::max<std::size_t>(4, avail > used ? avail - used : 0);
  std::string out = "\n";
  out += dim("──");
  out += ' ';
  out += bold(title);
  out += ' ';
  out += dim(repeat("─", rule));
  out += '\n';
  return out;
}

void section_heading(std::string_view title) { print_out(section_heading_text(title)); }

std::string banner_box_text(std::string_view title, std::optional<std::string_view> subtitle) {
  std::size_t inner = display_width(title);
  if (subtitle) inner = std::max(inner, display_width(*subtitle));
  inner += 2;
  const std::size_t o = std::max(inner, heading_avail(terminal_width()) - 4);
  std::string out = "╔" + repeat("═", o + 2) + "╗\n";
  auto row = [&](std::string_view text) {
    std::string c = "  ";
    c.append(text);
    const std::size_t w = display_width(c);
    out += "║ " + c + std::string(o > w ? o - w : 0, ' ') + " ║\n";
  };
  row(title);
  if (subtitle) row(*subtitle);
  out += "╚" + repeat("═", o + 2) + "╝\n";
  return out;
}

void banner_box(std::string_view title, std::optional<std::string_view> subtitle) {
  print_out(banner_box_text(title, subtitle));
}

std::string kv_line(std::string_view key, std::string_view value) {
  std::string padded(key);
  const std::size_t w = display_width(key);
  if (w < 10) padded.append(10 - w, ' ');
  std::string out = "  ";
  out += dim(padded);
  out += ' ';
  out.append(value);
  return out;
}

std::string stat_row(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = "  ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& [label, value] = items[i];
    if (i > 0) out += "   ";
    out += dim(label);
    out += ' ';
    const std::size_t w = display_width(label);
    if (w < 5) out.append(5 - w, ' ');
    out += value;
  }
  return out;
}

std::string error_label() { return red("错误"); }

void print_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void print_err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void print_error_line(std::string_view message) {
  // Whatever standard output still holds belongs before the error.
  std::fflush(stdout);
  std::string line = error_label();
  line += ' ';
  // Messages quote names, paths and values read from files: shown escaped.
  line += terminal_text(message);
  line += '\n';
  print_err(line);
}

namespace {

// Full-width punctuation that stays with the character before it (no line
// starts with it) or with the one after it (no line ends with it).
bool closing_mark(char32_t c) {
  static constexpr std::u32string_view marks = U"，。、；：！？）」』》〉】〕";
  return marks.find(c) != std::u32string_view::npos;
}
bool opening_mark(char32_t c) {
  static constexpr std::u32string_view marks = U"（「『《〈【〔";
  return marks.find(c) != std::u32string_view::npos;
}

}  // namespace

std::vector<std::string> wrap_line(std::string_view line, std::size_t width, std::size_t indent) {
  if (display_width_plain(line) <= width) return {std::string(line)};
  if (indent + 1 >= width) indent = 0;
  std::vector<std::string> out;
  std::string cur;       // the line being built
  std::size_t cols = 0;  // its columns
  std::size_t base = 0;  // columns of its indent
  std::string open;      // colour sequences in force (since the last reset)
  // The last place cur may break: after a space, or before or after a wide
  // character (East Asian text breaks between any two characters, punctuation
  // aside). Only places past the indent count: a break there would gain nothing.
  std::size_t break_at = std::string::npos;
  std::string open_at_break;
  bool prev_wide = false, prev_opening = false;
  auto finish = [&](std::string text, bool coloured) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (coloured) text += "\x1b[0m";
    out.push_back(std::move(text));
  };
  auto start_line = [&](const std::string& colour) {
    cur = std::string(indent, ' ') + colour;
    cols = base = indent;
    break_at = std::string::npos;
  };
  auto mark_break = [&] {
    if (cols > base) {
      break_at = cur.size();
      open_at_break = open;
    }
  };
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      const std::size_t m = line.find('m', i);
      const std::size_t end = m == std::string_view::npos ? line.size() : m + 1;
      const std::string_view seq = line.substr(i, end - i);
      cur.append(seq);
      if (seq == "\x1b[0m")
        open.clear();
      else
        open.append(seq);
      i = end;
      continue;
    }
    const unsigned char b = static_cast<unsigned char>(line[i]);
    const std::size_t len = std::min<std::size_t>(b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4, line.size() - i);
    const std::vector<char32_t> cp = utf8_decode(line.substr(i, len));
    const char32_t c = cp.empty() ? U'\uFFFD' : cp[0];
    const std::size_t w = char_width(c);
    i += len;
    // A continuation line starts at its first non-space character.
    if (c == U' ' && cols == base && !out.empty()) continue;
    // East Asian text may break before a wide character and after one, but
    // never before closing punctuation or after opening punctuation.
    if ((w == 2 || prev_wide) && !prev_opening && !closing_mark(c)) mark_break();
    prev_wide = w == 2;
    prev_opening = opening_mark(c);
    if (cols + w > width && cols > base) {
      if (c == U' ') {
        // A space that does not fit ends the line and is dropped.
        finish(cur, !open.empty());
        start_line(open);
        continue;
      }
      if (break_at != std::string::npos) {
        // What followed the break moves to the next line.
        std::string rest = cur.substr(break_at);
        finish(cur.substr(0, break_at), !open_at_break.empty());
        start_line(open_at_break);
        const std::size_t lead = rest.find_first_not_of(' ');
        rest.erase(0, lead == std::string::npos ? rest.size() : lead);
        cur += rest;
        cols += display_width_plain(rest);
      }
      if (cols + w > width && cols > base) {
        finish(cur, !open.empty());
        start_line(open);
      }
    }
    cur.append(line.substr(i - len, len));
    cols += w;
    if (c == U' ') mark_break();
  }
  if (cols > base || out.empty()) out.push_back(cur);
  return out;
}

}  // namespace q
