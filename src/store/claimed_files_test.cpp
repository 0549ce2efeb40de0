/*
 * Tests for write_new's claims on a name and for the temporary sweep. Two claimers of one wanted
 * name get that name and its "-2" form, each file has a mark while its claim lives, and the marks
 * are gone once the claims are destroyed. A failing writer publishes nothing, and its error names
 * the wanted path. The sweep removes temporaries of an ended process whose targets are model
 * files, and keeps everything else.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process.h"
#include "store/model_store.h"
#include "store/test_util.h"

namespace q {
namespace {

using testing_store::slurp;
using testing_store::spit;
using testing_store::TempFolder;
using Names = std::vector<std::string>;

Names files_in(const std::filesystem::path& dir) {
  Names out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The id of a process that has ended (and was reaped).
uint64_t dead_pid() {
  // The child exits at once and waitpid reaps it, so process_alive should report its id as dead.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<uint64_t>(child);
}

// The text is captured by value, so the returned writer still holds it when write_new calls it
// later with the staged path.
auto writes(std::string text) {
  return [text](const std::string& staged) { return write_file_atomic(staged, text); };
}

TEST(ClaimedFiles, RunsWantingOneNameEachGetTheirOwnFile) {
  TempFolder tmp;
  const std::string wanted = tmp.file("quorridge-trained-toy-d8-20250101-000000.json");
  const std::string mark = in_use_marker("quorridge-trained-toy-d8-20250101-000000.json", process_id());
  {
    ClaimedFiles first, second;
    EXPECT_EQ(first.write_new(wanted, writes("first")), wanted);
    // The wanted name is already taken by the first claim, so the second claim moves on to the
    // numbered "-2" name.
    EXPECT_EQ(second.write_new(wanted, writes("second")), tmp.file("quorridge-trained-toy-d8-20250101-000000-2.json"));
    EXPECT_EQ(slurp(wanted), "first");
    EXPECT_EQ(slurp(tmp.file("quorridge-trained-toy-d8-20250101-000000-2.json")), "second");
    // While the claims live, each file has its mark; this process's own marks hold nothing against itself.
    EXPECT_TRUE(std::filesystem::exists(tmp.file(mark)));
    // names_in_use skips temporaries carrying this process's id, so the marks just made do not
    // count.
    EXPECT_EQ(names_in_use(tmp.path().string()), Names{});
  }
  // Leaving the scope ran both destructors, which removed the marks and left only the two
  // published files.
  EXPECT_EQ(files_in(tmp.path()), (Names{"quorridge-trained-toy-d8-20250101-000000-2.json",
                                         "quorridge-trained-toy-d8-20250101-000000.json"}));

  // A failed write publishes nothing and leaves no temporary.
  ClaimedFiles failing;
  const auto r = failing.write_new(wanted, [](const std::string& staged) -> std::expected<void, std::string> {
    return std::unexpected("write " + staged + ": disk full");
  });
  // The writer's error names the staged path; write_new puts the wanted path in its place.
  EXPECT_EQ(r, std::unexpected("write " + wanted + ": disk full"));
  EXPECT_EQ(files_in(tmp.path()).size(), 2u);
}

TEST(ClaimedFiles, StaleTemporariesOfEndedProcessesAreSweptOthersStay) {
  TempFolder tmp;
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(process_id());
  const std::string parent = std::to_string(::getppid());
  // Each name is a temporary of the dead id whose target leads to a ".json" name, including a
  // staged temporary of a temporary and the hidden index.
  const Names stale = {"a.json." + dead + ".tmp", "a.json.in-use." + dead + ".tmp",
                       "a.json.staged." + dead + ".tmp." + dead + ".tmp", "a.json.staged." + dead + ".tmp",
                       ".quorridge-index.json." + dead + ".tmp"};
  // These are kept: a plain file, temporaries of live processes (this one and its parent), a
  // non-model target, and names with no numeric id before ".tmp".
  const Names kept = {"a.json", "b.json." + self + ".tmp", "b.json." + parent + ".tmp",
                      "notes.txt." + dead + ".tmp", "a.json.tmp", "a.json.x1.tmp"};
  for (const auto& n : stale) spit(tmp.file(n), "");
  for (const auto& n : kept) spit(tmp.file(n), "");
  // This is a directory with a stale-looking name; the sweep only removes regular files.
  std::filesystem::create_directory(tmp.file("c.json." + dead + ".tmp"));

  Names removed = remove_stale_temporaries(tmp.path().string());
  std::sort(removed.begin(), removed.end());
  Names want = stale;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  Names left = kept;
  left.push_back("c.json." + dead + ".tmp");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(files_in(tmp.path()), left);
  // The parent's temporary marks its file as in use; this process's own does not.
  EXPECT_EQ(names_in_use(tmp.path().string()), Names{"b.json"});
}

}  // namespace
}  // namespace q
