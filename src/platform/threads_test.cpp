/*
 * Checks configured_threads against a table of QUORRIDGE_THREADS values, and usable_processors
 * against the affinity mask on Linux or the hardware concurrency elsewhere.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/threads.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace q {
namespace {

// Restores QUORRIDGE_THREADS as it was when the test ends.
class ThreadsSetting {
 public:
  // Captured before any case changes the variable; the destructor hands the same optional back to
  // set_env_value.
  ThreadsSetting() : saved_(env_value("QUORRIDGE_THREADS")) {}
  ~ThreadsSetting() { set_env_value("QUORRIDGE_THREADS", saved_); }

 private:
  std::optional<std::string> saved_;
};

TEST(Workers, SettingIsACountFromOneTo4096ElseTheUsableProcessors) {
  ThreadsSetting keep;
  const std::size_t usable = usable_processors();
  ASSERT_GE(usable, 1u);
  // Values that are zero, above 4096, empty, negative, padded, suffixed or too large for 64 bits
  // all fall back to usable.
  const struct {
    std::optional<std::string> value;
    std::size_t want;
  } cases[] = {
      {"3", 3}, {"+3", 3}, {"4096", 4096}, {"1", 1},
      {std::nullopt, usable}, {"0", usable}, {"4097", usable}, {"", usable},
      {"-2", usable}, {"3x", usable}, {" 3", usable}, {"99999999999999999999999", usable},
  };
  for (const auto& c : cases) {
    set_env_value("QUORRIDGE_THREADS", c.value);
    EXPECT_EQ(configured_threads(), c.want) << (c.value ? *c.value : "(unset)");
  }
}

#ifdef __linux__
TEST(Workers, UsableProcessorsFollowTheAffinity) {
  // A launcher that binds the process to one processor gets one worker, not
  // one per processor of the machine.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usable_processors(), static_cast<std::size_t>(CPU_COUNT(&saved)));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t bound = usable_processors();
  // Restores the mask before the expectation, so a failure there does not leave the rest of the
  // tests bound to one processor.
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(bound, 1u);
}
#else
TEST(Workers, UsableProcessorsAreAtMostTheMachinesProcessors) {
  const unsigned all = std::thread::hardware_concurrency();
  EXPECT_GE(usable_processors(), 1u);
  // hardware_concurrency returns 0 when the count is unknown, so the upper bound is checked only
  // when it is known.
  if (all > 0) {
    EXPECT_LE(usable_processors(), all);
  }
}
#endif

}  // namespace
}  // namespace q
