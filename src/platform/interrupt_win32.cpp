// Windows side of the interrupt catch: a console control handler. The first
// Ctrl-C (or Ctrl-Break) raises the flag; a second is passed on to the next
// handler, whose default ends the process.
#include <windows.h>

#include <atomic>

#include "platform/interrupt.h"

namespace q {

namespace {

std::atomic<bool> g_requested{false};

BOOL WINAPI on_control(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (g_requested.exchange(true)) return FALSE;
  return TRUE;
}

}  // namespace

InterruptCatch::InterruptCatch() {
  g_requested = false;
  installed_ = SetConsoleCtrlHandler(on_control, TRUE) != 0;
}

InterruptCatch::~InterruptCatch() {
  if (!installed_) return;
  SetConsoleCtrlHandler(on_control, FALSE);
  g_requested = false;
}

bool InterruptCatch::requested() const { return installed_ && g_requested.load(); }

}  // namespace q
