// Windows side of the interrupt catch: a console control handler.
//
// The interrupt is Ctrl-C or Ctrl-Break typed at the console (Ctrl-Break is
// also the only event a program can send to another console process group).
// With StopSignals::InterruptOrTerminate the console window being closed and
// the system shutting down (CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT) count as
// the termination request. The first request of either kind raises the flag;
// a second is passed on to the next handler, whose default ends the process.
//
// The system ends the process as soon as the handler returns from a close or
// shutdown event, so for those the handler does not return: it keeps the
// process alive while the run saves and ends by itself, up to the time limit
// the system gives (some seconds), after which the system ends it anyway.
#include <windows.h>

#include <atomic>

#include "platform/interrupt.h"

namespace q {

namespace {

std::atomic<bool> g_requested{false};
std::atomic<bool> g_terminate_too{false};

bool is_interrupt(DWORD type) { return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT; }
bool is_termination(DWORD type) { return type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT; }

BOOL WINAPI on_control(DWORD type) {
  const bool terminating = is_termination(type);
  if (!is_interrupt(type) && !(terminating && g_terminate_too.load())) return FALSE;
  if (g_requested.exchange(true)) return FALSE;
  if (terminating) {
    // This runs on a thread of its own, so waiting here holds up nothing
    // but the system's ending of the process.
    for (;;) Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

InterruptCatch::InterruptCatch(StopSignals which) {
  g_requested = false;
  g_terminate_too = which == StopSignals::InterruptOrTerminate;
  installed_ = SetConsoleCtrlHandler(on_control, TRUE) != 0;
}

InterruptCatch::~InterruptCatch() {
  if (!installed_) return;
  SetConsoleCtrlHandler(on_control, FALSE);
  g_requested = false;
  g_terminate_too = false;
}

bool InterruptCatch::requested() const { return installed_ && g_requested.load(); }

}  // namespace q
