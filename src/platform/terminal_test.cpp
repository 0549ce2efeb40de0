// The key reader against a real pseudo-terminal: the terminal settings while
// it is active and after every way out, and the keys it delivers.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/terminal.h"
#include "platform/test_child.h"

namespace q {
namespace {

// A child process whose standard streams are the slave side of a new
// pseudo-terminal that is its controlling terminal. The parent keeps both
// sides to read the terminal settings and type keys, and a pipe from the child.
struct PtyChild {
  int master = -1;
  int slave = -1;
  int from_child = -1;
  pid_t pid = -1;

  explicit PtyChild(const std::function<void(int to_parent)>& body) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      close(master);
      const int keep = dup(slave);
      if (login_tty(keep) != 0) _exit(90);
      body(p[1]);
      _exit(0);
    }
    close(p[1]);
    from_child = p[0];
  }
  ~PtyChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {master, slave, from_child})
      if (fd >= 0) close(fd);
  }
  // The next byte the child sends, or 0 after 5 s / on end of stream.
  char receive() {
    struct pollfd pf{from_child, POLLIN, 0};
    if (poll(&pf, 1, 5000) <= 0) return 0;
    char c = 0;
    return read(from_child, &c, 1) == 1 ? c : 0;
  }
  bool key_mode() const {
    struct termios t{};
    tcgetattr(slave, &t);
    return (t.c_lflag & ICANON) == 0 && (t.c_lflag & ECHO) == 0 && (t.c_iflag & IXON) == 0;
  }
  bool cooked() const { return is_cooked(slave); }
  // Line editing, echo and flow control on: the terminal's ordinary settings.
  static bool is_cooked(int fd) {
    struct termios t{};
    tcgetattr(fd, &t);
    return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0 && (t.c_iflag & IXON) != 0;
  }
  int wait_status() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

void send(int fd, char c) { (void)!write(fd, &c, 1); }

TEST(KeyReader, KeyModeOnlyWhileAliveAndKeysArrive) {
  PtyChild child([](int out) {
    // The settings before the reader, told by the child itself: the parent
    // reading them may come after the reader has started.
    send(out, PtyChild::is_cooked(STDIN_FILENO) ? 'C' : 'c');
    {
      KeyReader reader;
      send(out, reader.usable() ? 'U' : 'u');
      // Wait for the parent's keys, then report what arrived.
      std::u32string got;
      for (int i = 0; i < 500 && got.size() < 4; ++i) {
        for (const KeyEvent& e : reader.read_pending()) got.push_back(e.key ? static_cast<char32_t>(e.key) : e.ch);
        usleep(10000);
      }
      send(out, got == U"SQS-" ? 'K' : 'k');
    }
    send(out, 'D');
    pause();
  });
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(child.receive(), 'C');
  ASSERT_EQ(child.receive(), 'U');
  EXPECT_TRUE(child.key_mode());
  (void)!write(child.master, "sq\x13-", 4);
  EXPECT_EQ(child.receive(), 'K');
  ASSERT_EQ(child.receive(), 'D');
  EXPECT_TRUE(child.cooked());
}

TEST(KeyReader, TerminalRestoredOnEveryWayOut) {
  struct Case {
    const char* name;
    int signal;       // sent by the parent; 0 when the child ends by itself
    bool by_exit;     // the child calls exit() with the reader alive
  };
  for (const Case c : {Case{"SIGINT", SIGINT, false}, Case{"SIGTERM", SIGTERM, false}, Case{"SIGHUP", SIGHUP, false},
                       Case{"abort", SIGABRT, false}, Case{"exit", 0, true}}) {
    PtyChild child([&](int out) {
      KeyReader reader;
      send(out, reader.usable() ? 'U' : 'u');
      if (c.by_exit || c.signal == SIGABRT) {
        // Wait for the parent's key, then leave with the reader still alive.
        while (reader.read_pending().empty()) usleep(10000);
        if (c.by_exit) std::exit(3);
        std::abort();
      }
      for (;;) pause();
    });
    ASSERT_GT(child.pid, 0) << c.name;
    ASSERT_EQ(child.receive(), 'U') << c.name;
    EXPECT_TRUE(child.key_mode()) << c.name;
    if (c.by_exit || c.signal == SIGABRT)
      (void)!write(child.master, "g", 1);
    else
      kill(child.pid, c.signal);
    const int status = child.wait_status();
    if (c.by_exit) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << c.name;
    } else {
      // The signal still ends the process as it would have without the reader.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name << " status " << status;
    }
    EXPECT_TRUE(child.cooked()) << c.name;
  }
}

TEST(KeyReader, NotUsableWithoutATerminal) {
  EXPECT_TRUE(check_with_stdin_from_null([] {
    KeyReader reader;
    return !reader.usable() && reader.read_pending().empty();
  }));
}

}  // namespace
}  // namespace q

#endif
