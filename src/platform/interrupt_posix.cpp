#include <signal.h>

#include <cerrno>

#include "platform/interrupt.h"

namespace q {

namespace {

// Read and written by the signal handler, so only plain data and
// async-signal-safe calls.
volatile sig_atomic_t g_requested = 0;

// The signals a catch may take, with what handled each before it.
constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr int kSignalCount = 2;
struct sigaction g_previous[kSignalCount]{};
bool g_caught[kSignalCount]{};

int slot_of(int sig) { return sig == SIGINT ? 0 : 1; }

extern "C" void on_interrupt(int sig) {
  if (!g_requested) {
    g_requested = 1;
    return;
  }
  // The second request: hand it to whatever handled the signal before (which
  // ends the process, restoring the terminal on the way when a key reader is
  // active). The signal is blocked while this handler runs, so it is
  // delivered as soon as the handler returns.
  const int saved_errno = errno;
  sigaction(sig, &g_previous[slot_of(sig)], nullptr);
  raise(sig);
  errno = saved_errno;
}

}  // namespace

InterruptCatch::InterruptCatch(StopSignals which) {
  g_requested = 0;
  const int count = which == StopSignals::InterruptOrTerminate ? kSignalCount : 1;
  for (int i = 0; i < count; ++i) {
    struct sigaction previous{};
    if (sigaction(kSignals[i], nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    g_previous[i] = previous;
    struct sigaction sa{};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // Either signal arriving while the handler runs for the other waits for it.
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    g_caught[i] = sigaction(kSignals[i], &sa, nullptr) == 0;
    installed_ = installed_ || g_caught[i];
  }
}

InterruptCatch::~InterruptCatch() {
  for (int i = 0; i < kSignalCount; ++i) {
    if (!g_caught[i]) continue;
    sigaction(kSignals[i], &g_previous[i], nullptr);
    g_caught[i] = false;
  }
  g_requested = 0;
}

bool InterruptCatch::requested() const { return installed_ && g_requested != 0; }

}  // namespace q
