#pragma once
// Ctrl-C as a request to stop rather than an immediate end, for the long runs
// (training, evolution) that have work worth saving. One implementation per
// system in a sibling file (interrupt_posix.cpp).
//
// While an InterruptCatch exists, the first interrupt (SIGINT, Ctrl-C) only
// raises a flag that the run polls at its next safe point, where it saves and
// stops the way the Q key does. A second interrupt ends the process at once, as
// it would have without the catch. Destroying the catch puts back whatever
// handled the interrupt before (the default, or an outer handler such as the
// terminal restorer of a KeyReader). An interrupt the process was started
// with ignored (a job in the background) stays ignored.
//
// With StopSignals::InterruptOrTerminate the termination request (SIGTERM, as
// sent by a batch scheduler at its time limit) is caught the same way, so a
// long search saves before it ends; a second one ends the process.
namespace q {

enum class StopSignals { Interrupt, InterruptOrTerminate };

class InterruptCatch {
 public:
  explicit InterruptCatch(StopSignals which = StopSignals::Interrupt);
  ~InterruptCatch();
  InterruptCatch(const InterruptCatch&) = delete;
  InterruptCatch& operator=(const InterruptCatch&) = delete;

  // Whether an interrupt has arrived since this catch was made.
  bool requested() const;

 private:
  bool installed_ = false;
};

}  // namespace q
