#include <signal.h>

#include <cerrno>

#include "platform/interrupt.h"

namespace q {

namespace {

// Read and written by the signal handler, so only plain data and
// async-signal-safe calls.
volatile sig_atomic_t g_requested = 0;
struct sigaction g_previous{};

extern "C" void on_interrupt(int sig) {
  if (!g_requested) {
    g_requested = 1;
    return;
  }
  // The second interrupt: hand it to whatever handled it before (which ends
  // the process, restoring the terminal on the way when a key reader is
  // active). The signal is blocked while this handler runs, so it is
  // delivered as soon as the handler returns.
  const int saved_errno = errno;
  sigaction(sig, &g_previous, nullptr);
  raise(sig);
  errno = saved_errno;
}

}  // namespace

InterruptCatch::InterruptCatch() {
  struct sigaction previous{};
  if (sigaction(SIGINT, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
  g_previous = previous;
  g_requested = 0;
  struct sigaction sa{};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  installed_ = sigaction(SIGINT, &sa, nullptr) == 0;
}

InterruptCatch::~InterruptCatch() {
  if (!installed_) return;
  sigaction(SIGINT, &g_previous, nullptr);
  g_requested = 0;
}

bool InterruptCatch::requested() const { return installed_ && g_requested != 0; }

}  // namespace q
