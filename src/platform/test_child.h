#pragma once
// Test support (POSIX): runs a check in a child process whose standard input
// is /dev/null, so that the test's own standard input and terminal are left alone.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace q {

// The result of `check` run in the child; false also when the child fails.
inline bool check_with_stdin_from_null(const std::function<bool()>& check) {
  int p[2];
  if (pipe(p) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    const char r = check() ? 'y' : 'n';
    (void)!write(p[1], &r, 1);
    _exit(0);
  }
  close(p[1]);
  char r = 0;
  const bool got = read(p[0], &r, 1) == 1;
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return got && r == 'y';
}

}  // namespace q
