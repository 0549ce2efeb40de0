/*
 * Exercises the POSIX process functions against the running process, forked children and a
 * per-test temporary directory. The environment and id checks run first, then process_alive and
 * end_process on a live, a reaped and a stopped child and on ids outside pid_t. The fixture saves
 * PATH and the working directory and restores both in TearDown, so each opener test can point PATH
 * at its own bin folder holding a script in the place of xdg-open.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace q {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

// An empty value still counts as set: env_present is true and env_value gives "" rather than none.
TEST(Env, PresentEvenWhenEmpty) {
  setenv("QUORRIDGE_TEST_EMPTY", "", 1);
  unsetenv("QUORRIDGE_TEST_ABSENT");
  EXPECT_TRUE(env_present("QUORRIDGE_TEST_EMPTY"));
  EXPECT_EQ(env_value("QUORRIDGE_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_FALSE(env_present("QUORRIDGE_TEST_ABSENT"));
  EXPECT_EQ(env_value("QUORRIDGE_TEST_ABSENT"), std::nullopt);
  EXPECT_EQ(process_id(), static_cast<uint64_t>(getpid()));
}

TEST(ProcessAlive, RunningEndedAndImpossibleIds) {
  EXPECT_TRUE(process_alive(process_id()));
  EXPECT_TRUE(process_alive(static_cast<uint64_t>(getppid())));
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  // Reaping first matters: an unreaped zombie still answers kill(pid, 0), so it would count as
  // alive.
  waitpid(child, &status, 0);
  EXPECT_FALSE(process_alive(static_cast<uint64_t>(child)));
  // 0 and ids beyond pid_t would address process groups or nothing at all.
  for (uint64_t pid : {uint64_t{0}, uint64_t{1} << 31, UINT64_MAX}) EXPECT_FALSE(process_alive(pid)) << pid;
}

TEST(EndProcess, EndsAStoppedProcessAndRefusesImpossibleIds) {
  // A stopped process cannot take a polite request; it is ended all the same.
  const pid_t child = fork();
  if (child == 0) {
    raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  // WUNTRACED makes this return once the child has stopped, so end_process only ever meets a
  // stopped process.
  waitpid(child, &status, WUNTRACED);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(end_process(static_cast<uint64_t>(child)));
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // With a 32-bit pid_t, 1 << 31 = 2147483648 is one past its maximum, so it is refused before
  // kill is called.
  for (uint64_t pid : {uint64_t{0}, uint64_t{1} << 31, UINT64_MAX}) EXPECT_FALSE(end_process(pid)) << pid;
}

class OpenWithDefaultApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps concurrent test runs apart; remove_all clears leftovers of an
    // earlier run.
    dir_ = fs::temp_directory_path() / ("quorridge-open-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // An unset PATH is saved as "" and comes back set but empty.
    old_path_ = env_value("PATH").value_or("");
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // A stand-in opener that records each argument on its own line.
  void install_fake_opener() {
    const fs::path script = dir_ / "bin" / "xdg-open";
    // Writing to a .part file and renaming it means wait_for_args never reads a half-written list.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir_ / "args.txt").string()
                          << ".part\"\n/bin/mv \"" << (dir_ / "args.txt").string() << ".part\" \"" << (dir_ / "args.txt").string()
                          << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string wait_for_args() {
    const fs::path out = dir_ / "args.txt";
    // At most 500 × 10 ms = 5 s; if the file never appears the result is empty and the comparison
    // fails.
    for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::string old_path_;
  fs::path old_cwd_;
};

TEST_F(OpenWithDefaultApp, PassesThePathAsOneAbsoluteArgument) {
  install_fake_opener();
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  // The relative name then resolves to dir_/name, which the opener must receive.
  fs::current_path(dir_);
  // Shell metacharacters and a leading dash must reach the opener untouched.
  const std::string name = "-a b;$(touch pwned)&.jpg";
  auto r = open_with_default_app(name);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(wait_for_args(), (dir_ / name).string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(OpenWithDefaultApp, MissingOpenerIsAnError) {
  // The bin folder is empty here, so the PATH search finds no opener.
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  auto r = open_with_default_app("x.jpg");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("xdg-open"), std::string::npos);
}

TEST_F(OpenWithDefaultApp, UnstartableOpenerReportsTheSystemError) {
  // Executable bit set but no valid interpreter line: exec fails with ENOEXEC or similar.
  const fs::path script = dir_ / "bin" / "xdg-open";
  std::ofstream(script) << "#!/nonexistent/interpreter\n";
  fs::permissions(script, fs::perms::owner_all);
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  auto r = open_with_default_app("x.jpg");
  ASSERT_FALSE(r.has_value());
  // The error must start with the opener's full path and ": ", the prefix put before strerror of
  // the errno the child reported.
  EXPECT_EQ(r.error().rfind(script.string() + ": ", 0), 0u) << r.error();
}

#endif

}  // namespace
}  // namespace q
