#pragma once
// The terminal toolkit every screen uses: the process-wide colour and terminal
// decisions, text styles, column widths (East Asian wide characters count two
// columns), the terminal width, and the fixed screen elements.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q {

// ---- process-wide decisions, fixed once at start-up before any output ----

// Decides both flags from the environment and standard output: colour is on
// when standard output is a terminal and neither NO_COLOR nor QUORRIDGE_PLAIN
// is present (with any value, even empty).
void init_terminal_flags();
// Sets the two flags directly (start-up and tests). Flags never set read as false.
void set_terminal_flags(bool color, bool tty);

// Whether colour sequences are written. QUORRIDGE_FORCE_TTY makes it true unless
// NO_COLOR or QUORRIDGE_PLAIN is present; otherwise the start-up decision.
bool use_color();
// Whether standard output is an interactive terminal (the start-up decision).
bool stdout_is_tty();

// ---- styles ----

// "\x1b[<param>m" + text + "\x1b[0m" when colour is on, else text unchanged.
std::string style(std::string_view param, std::string_view text);
std::string bold(std::string_view text);    // 1
std::string dim(std::string_view text);     // 2
std::string red(std::string_view text);     // 31
std::string green(std::string_view text);   // 32
std::string yellow(std::string_view text);  // 33
std::string cyan(std::string_view text);    // 36

// ---- widths ----

// Columns of one code point: 2 for East Asian wide and full-width ranges, else 1
// (control characters and combining marks included, so that every code point
// takes a place and padded layouts stay predictable).
std::size_t char_width(char32_t cp);
// Columns of UTF-8 text, every byte of it (colour sequences count too).
std::size_t display_width(std::string_view text);
// Columns of UTF-8 text with every ESC ... 'm' sequence skipped.
std::size_t display_width_plain(std::string_view text);

// Terminal width in columns: QUORRIDGE_WIDTH, else COLUMNS (each trimmed, an
// unsigned decimal with an optional '+', clamped to 20..200), else the visible
// window of standard output's terminal (clamped likewise), else 80.
std::size_t terminal_width();

// One line of text (colour sequences allowed) broken into lines of at most
// width columns: a break goes after the last space that fits, else between
// characters; continuation lines start with indent spaces. Colour sequences
// open at a break are closed at the end of the line and opened again after
// the indent. A line that fits comes back unchanged.
std::vector<std::string> wrap_line(std::string_view line, std::size_t width, std::size_t indent);

// Whether a width is known: QUORRIDGE_WIDTH or COLUMNS is set to a number, or
// standard output is a terminal that reports its width. Output to a file or a
// pipe with neither has no width (terminal_width() then answers 80).
bool terminal_width_known();

// One line as it goes to standard output (without its final newline): on a
// terminal of known width narrower than the line, wrapped at word boundaries
// (wrap_line) with continuation lines indented by indent columns; anywhere
// else unchanged, so that files and pipes get the line whole.
std::string fit_terminal(std::string_view line, std::size_t indent);

// Text written a character at a time after a prefix (streamed generation),
// kept within the terminal: a character that would pass the right edge first
// starts a new line indented by indent columns. Where fit_terminal leaves
// lines whole, and for characters that fit, put() gives the character unchanged.
class TerminalStream {
 public:
  // column: the columns already on the line (the prefix).
  TerminalStream(std::size_t column, std::size_t indent);
  // What to write for the next character (UTF-8, one code point).
  std::string put(std::string_view ch);

 private:
  std::size_t width_;  // 0: no limit
  std::size_t column_;
  std::size_t indent_;
};

// ---- screen elements ----

// "\n" + dim("──") + " " + bold(title) + " " + dim(rule) + "\n", the rule filling
// the line to the terminal width (kept between 44 and 78 columns wide in all).
std::string section_heading_text(std::string_view title);
void section_heading(std::string_view title);  // prints it to standard output

// A double-lined box (no colour) around the title and an optional subtitle,
// 78 columns wide at a terminal width of 80; every line ends with a newline.
std::string banner_box_text(std::string_view title, std::optional<std::string_view> subtitle);
void banner_box(std::string_view title, std::optional<std::string_view> subtitle);  // prints it

// "  " + dim(key padded to 10 columns) + " " + value; the caller adds the newline.
std::string kv_line(std::string_view key, std::string_view value);

// "  label value   label value ...": each label dimmed, followed by a space and
// padded to 5 columns; the caller adds the newline.
std::string stat_row(const std::vector<std::pair<std::string, std::string>>& items);

// red("错误"): error lines are this label, a space and the message.
std::string error_label();

// Writes text to standard output / standard error as it is.
void print_out(std::string_view text);
void print_err(std::string_view text);
// error_label() + " " + message (shown through terminal_text) + "\n" on standard error.
void print_error_line(std::string_view message);

}  // namespace q
