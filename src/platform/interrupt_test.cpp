#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/interrupt.h"

namespace q {
namespace {

// Runs body in a child process and returns its wait status; the body's
// return value is the child's exit code.
template <class Body>
int in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

bool is_default(int sig) {
  struct sigaction sa{};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

TEST(InterruptCatch, FirstInterruptIsARequestSecondEndsTheProcess) {
  const int status = in_child([] {
    signal(SIGINT, SIG_DFL);
    InterruptCatch c;
    if (c.requested()) return 2;
    raise(SIGINT);
    if (!c.requested()) return 3;
    raise(SIGINT);  // ends the process here
    return 4;
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

TEST(InterruptCatch, EndingTheCatchRestoresTheDefaultAndClearsTheRequest) {
  const int status = in_child([] {
    signal(SIGINT, SIG_DFL);
    {
      InterruptCatch c;
      raise(SIGINT);
      if (!c.requested()) return 2;
    }
    if (!is_default(SIGINT)) return 3;
    InterruptCatch again;
    if (again.requested()) return 4;
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(InterruptCatch, AnIgnoredInterruptStaysIgnored) {
  const int status = in_child([] {
    signal(SIGINT, SIG_IGN);
    InterruptCatch c;
    raise(SIGINT);
    raise(SIGINT);
    if (c.requested()) return 2;
    struct sigaction sa{};
    sigaction(SIGINT, nullptr, &sa);
    return sa.sa_handler == SIG_IGN ? 0 : 3;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(InterruptCatch, TerminationIsARequestOnlyWhenAskedFor) {
  // Asked for: the first SIGTERM is a request, the second ends the process.
  const int caught = in_child([] {
    signal(SIGTERM, SIG_DFL);
    InterruptCatch c(StopSignals::InterruptOrTerminate);
    raise(SIGTERM);
    if (!c.requested()) return 3;
    raise(SIGTERM);
    return 4;
  });
  EXPECT_TRUE(WIFSIGNALED(caught) && WTERMSIG(caught) == SIGTERM) << caught;
  // Not asked for: SIGTERM keeps its default and ends the process at once.
  const int plain = in_child([] {
    signal(SIGTERM, SIG_DFL);
    InterruptCatch c;
    if (!is_default(SIGTERM)) return 2;
    raise(SIGTERM);
    return 3;
  });
  EXPECT_TRUE(WIFSIGNALED(plain) && WTERMSIG(plain) == SIGTERM) << plain;
  // Ending the catch gives both signals back their handlers.
  const int restored = in_child([] {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    { InterruptCatch c(StopSignals::InterruptOrTerminate); }
    return is_default(SIGINT) && is_default(SIGTERM) ? 0 : 2;
  });
  EXPECT_TRUE(WIFEXITED(restored) && WEXITSTATUS(restored) == 0) << restored;
}

}  // namespace
}  // namespace q
#endif
