#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace q {

std::vector<std::string> command_line_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

uint64_t process_id() { return static_cast<uint64_t>(getpid()); }

std::size_t usable_processors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails only on machines with more processors than the set can name.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
  const unsigned all = std::thread::hardware_concurrency();
  return all == 0 ? 1 : all;
}

bool process_alive(uint64_t pid) {
  // 0 and negative values would signal process groups; larger values name no process.
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;  // EPERM: it runs, under another user
}

bool end_process(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

std::optional<std::string> env_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool env_present(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

void set_env_value(std::string_view name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(std::string(name).c_str(), value->c_str(), 1);
  else
    ::unsetenv(std::string(name).c_str());
}

namespace {

// The first executable regular file called `program` in a directory of PATH.
// Empty PATH entries (which would mean the current directory) are skipped.
std::optional<std::string> find_on_path(std::string_view program) {
  const std::string path = env_value("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(program);
    struct stat st{};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// Writes the whole of errno's value to fd; used in the child between fork and exec.
void report_errno(int fd, int code) {
  const char* p = reinterpret_cast<const char*>(&code);
  size_t left = sizeof code;
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::expected<void, std::string> open_with_default_app(const std::filesystem::path& file) {
  const std::optional<std::string> opener = find_on_path("xdg-open");
  if (!opener) return std::unexpected(std::string("找不到 xdg-open（需要桌面环境的 xdg-utils）"));
  // An absolute path can never be taken for one of the opener's options.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(file, ec);
  if (ec) target = file;
  const std::string target_text = target.string();

  // Everything the children need is prepared here: between fork and exec only
  // async-signal-safe calls are allowed (other threads may hold locks).
  char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(target_text.c_str()), nullptr};
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));

  // A middle child starts the opener in a new session and exits at once, so the
  // opener is adopted by init and nothing is left for this process to reap.
  const pid_t middle = fork();
  if (middle < 0) {
    const int e = errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return std::unexpected(std::string("fork: ") + std::strerror(e));
  }
  if (middle == 0) {
    close(pipe_fds[0]);
    setsid();
    const pid_t opener_pid = fork();
    if (opener_pid < 0) {
      report_errno(pipe_fds[1], errno);
      _exit(1);
    }
    if (opener_pid > 0) _exit(0);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      if (null_fd > STDERR_FILENO) close(null_fd);
    }
    execve(opener->c_str(), argv, environ);
    report_errno(pipe_fds[1], errno);
    _exit(127);
  }

  close(pipe_fds[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec; an errno value arrives when starting failed.
  int code = 0;
  size_t got = 0;
  char* p = reinterpret_cast<char*>(&code);
  while (got < sizeof code) {
    const ssize_t n = read(pipe_fds[0], p + got, sizeof code - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(pipe_fds[0]);
  if (got == sizeof code) return std::unexpected(*opener + ": " + std::strerror(code));
  return {};
}

}  // namespace q
