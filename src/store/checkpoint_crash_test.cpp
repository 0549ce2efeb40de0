// A checkpoint writer killed in the middle of writing must leave the previous
// file under the target name whole. POSIX only: the writer runs in a forked
// child that is killed with SIGKILL.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "store/checkpoint.h"
#include "store/test_util.h"

namespace q {
namespace {

using testing_store::param_bits;
using testing_store::small_itos;
using testing_store::TempFolder;
namespace fs = std::filesystem;

TEST(CheckpointCrash, KilledWriterLeavesThePreviousFileLoadable) {
  TempFolder tmp;
  const std::string target = tmp.file("ck.json");
  // The file already there: a small model.
  const Genome small = seed_genome(1, 8, 1, 2, 24, 10);
  const Model before = build_model(small, 3);
  ASSERT_TRUE(save_checkpoint(target, before, small, small_itos(), "toy", 1.0f).has_value());

  // The replacement: large enough (tens of megabytes of text) to be caught mid-write.
  std::vector<char32_t> itos = small_itos();
  for (char32_t c = U'一'; itos.size() < 4000; ++c) itos.push_back(c);
  const Genome big = seed_genome(1, 256, 4, 4, 768, itos.size());
  const Model big_model = build_model(big, 4);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) (void)save_checkpoint(target, big_model, big, itos, "toy", 0.5f);
  }
  const fs::path temp = target + "." + std::to_string(child) + ".tmp";
  bool caught = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    const auto size = fs::file_size(temp, ec);
    if (!ec && size > (4u << 20)) {
      caught = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(caught) << "the writer never got under way";
  ASSERT_TRUE(WIFSIGNALED(status));

  // Either the old file or a complete new one; being caught at 4 MB of the
  // first pass it is the old one.
  auto loaded = load_checkpoint(target);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  if (loaded->checkpoint.genome == small) {
    EXPECT_EQ(param_bits(loaded->model), param_bits(before));
  } else {
    EXPECT_EQ(param_bits(loaded->model), param_bits(big_model));
  }
  EXPECT_EQ(loaded->checkpoint.genome, small);
}

}  // namespace
}  // namespace q
#endif
