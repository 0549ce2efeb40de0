#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/terminal.h"

namespace q {

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }
bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

std::optional<int> terminal_columns() {
  struct winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return static_cast<int>(ws.ws_col);
}

// POSIX terminals interpret ANSI sequences and take UTF-8 bytes as they are.
void prepare_console() {}

namespace {

// The settings to restore and whether the terminal is currently switched.
// Read by the signal handler, so only plain data and async-signal-safe calls.
struct termios g_saved{};
volatile sig_atomic_t g_switched = 0;
int g_readers = 0;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction g_previous[kSignalCount];

void restore_terminal() {
  if (g_switched) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_switched = 0;
  }
}

extern "C" void restore_at_exit() { restore_terminal(); }

extern "C" void restore_on_signal(int sig) {
  const int saved_errno = errno;
  restore_terminal();
  // Put the previous disposition back and raise again: the signal is blocked
  // while this handler runs, so it is delivered as soon as the handler returns.
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  raise(sig);
  errno = saved_errno;
}

// Standard input is a terminal and this process belongs to its foreground job:
// a background job that changed the terminal settings or read from it would be
// stopped by SIGTTOU / SIGTTIN.
bool stdin_is_own_terminal() {
  if (!stdin_is_terminal()) return false;
  const pid_t fg = tcgetpgrp(STDIN_FILENO);
  return fg != -1 && fg == getpgrp();
}

bool enter_key_mode() {
  struct termios t{};
  if (tcgetattr(STDIN_FILENO, &t) != 0) return false;
  static bool exit_hook = false;
  if (!exit_hook) {
    std::atexit(restore_at_exit);
    exit_hook = true;
  }
  g_saved = t;
  struct sigaction sa{};
  sa.sa_handler = restore_on_signal;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    // A signal the process ignores (a job started in the background) stays ignored.
    sigaction(kSignals[i], nullptr, &g_previous[i]);
    if (g_previous[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &sa, nullptr);
  }

  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  g_switched = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
    g_switched = 0;
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    return false;
  }
  return true;
}

void leave_key_mode() {
  restore_terminal();
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
}

}  // namespace

KeyReader::KeyReader() {
  if (g_readers > 0) {
    // The terminal is already in key mode for an outer reader.
    usable_ = true;
    ++g_readers;
    return;
  }
  if (stdin_is_own_terminal() && enter_key_mode()) {
    usable_ = true;
    g_readers = 1;
  }
}

KeyReader::~KeyReader() {
  if (!usable_) return;
  if (--g_readers == 0) leave_key_mode();
}

std::vector<KeyEvent> KeyReader::read_pending() {
  if (!usable_) return {};
  std::string bytes;
  for (;;) {
    struct pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !(p.revents & POLLIN)) break;
    char buf[256];
    const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buf, static_cast<size_t>(got));
    // A flood of input is not a key press worth waiting for; the rest stays queued.
    if (bytes.size() >= 64 * 1024) break;
  }
  return decode_terminal_keys(bytes);
}

std::optional<std::string> read_stdin_line() {
  std::string line;
  int c;
  while ((c = std::getc(stdin)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') return line;
  }
  if (std::ferror(stdin) || line.empty()) return std::nullopt;
  return line;
}

}  // namespace q
