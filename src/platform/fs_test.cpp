/*
 * Tests the file-system layer. The atomic writer streams into a "<target>.<pid>.tmp" file beside
 * the target and renames it over the target on commit, so an abandoned, destroyed, failed or
 * killed writer leaves the previous file whole. The tests also cover sorted listings with types
 * and metadata, readers and writers that refuse non-regular files, publishing that never replaces,
 * appending from several writers and parsing of temporary names. The fixture gives each test its
 * own folder, keyed by process id and test name, and removes it afterwards.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace q {
namespace {

namespace stdfs = std::filesystem;

// A fresh folder under the temporary directory, removed afterwards.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent test processes and different tests apart;
    // removing first clears anything an earlier run left under the same name.
    dir_ = temp_dir() / ("quorridge-fs-test-" + std::to_string(::getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  static std::string slurp(const stdfs::path& p) {
    // A failed read records a non-fatal failure and yields an empty string, so the comparison that
    // follows also fails instead of crashing.
    auto r = read_file(p);
    EXPECT_TRUE(r.has_value()) << p;
    return r.value_or("");
  }
  // Names in the test folder.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const auto listed = list_dir(dir_);
    // value() throws if the listing fails, which ends the test as an error.
    for (const auto& e : listed.value()) out.push_back(e.name);
    return out;
  }

  stdfs::path dir_;
};

TEST_F(FsTest, WriteCreatesParentsReplacesAndLeavesNoTemporaryFile) {
  const auto target = dir_ / "a" / "b" / "model.json";
  ASSERT_TRUE(write_file_atomic(target, "first").has_value());
  EXPECT_EQ(slurp(target), "first");
  ASSERT_TRUE(write_file_atomic(target, "second, longer").has_value());
  EXPECT_EQ(slurp(target), "second, longer");
  ASSERT_TRUE(write_file_atomic(target, "").has_value());
  EXPECT_EQ(slurp(target), "");
  // A single entry shows that none of the three writes left its temporary file behind.
  EXPECT_EQ(list_dir(dir_ / "a" / "b").value().size(), 1u);
}

TEST_F(FsTest, StreamingThroughTheBufferKeepsEveryByte) {
  // Pieces of every size around the buffer size, single bytes in between.
  std::mt19937 gen(3);
  std::string want;
  auto f = AtomicFile::create(dir_ / "big.bin");
  ASSERT_TRUE(f.has_value());
  // The pieces total 160976 bytes plus 11 separators, 160987 in all; the zero-length piece checks
  // that an empty write changes nothing.
  const std::size_t sizes[] = {1, 7, 8191, 8192, 8193, 0, 20000, 3, 16384, 100000, 5};
  for (std::size_t n : sizes) {
    std::string piece(n, '\0');
    // The fixed seed makes the bytes repeatable while covering every byte value, zero included.
    for (auto& c : piece) c = static_cast<char>(gen());
    f->write(piece);
    want += piece;
    f->put('#');
    want += '#';
  }
  EXPECT_EQ(stdfs::path(f->temp_path()).filename().string(), "big.bin." + std::to_string(::getpid()) + ".tmp");
  EXPECT_FALSE(stdfs::exists(dir_ / "big.bin"));  // nothing under the target name before commit
  ASSERT_TRUE(f->commit().has_value());
  EXPECT_EQ(slurp(dir_ / "big.bin"), want);
  EXPECT_EQ(names(), std::vector<std::string>{"big.bin"});
}

TEST_F(FsTest, AbandonedOrDestroyedWriterLeavesTheOldFile) {
  const auto target = dir_ / "keep.txt";
  ASSERT_TRUE(write_file_atomic(target, "old").has_value());
  {
    auto f = AtomicFile::create(target);
    ASSERT_TRUE(f.has_value());
    f->write(std::string(50000, 'x'));
  }  // destroyed without commit
  {
    auto f = AtomicFile::create(target);
    ASSERT_TRUE(f.has_value());
    f->write("new");
    f->abandon();
    // After abandon the writer cannot commit, and the target keeps its old content.
    EXPECT_FALSE(f->commit().has_value());
  }
  EXPECT_EQ(slurp(target), "old");
  // Neither the destroyed writer nor the abandoned one leaves a temporary file.
  EXPECT_EQ(names(), std::vector<std::string>{"keep.txt"});
}

TEST_F(FsTest, FailuresAreWordedAndCleanUp) {
  // The parent "folder" is a file: the folder cannot be created.
  ASSERT_TRUE(write_file_atomic(dir_ / "plain", "x").has_value());
  auto r = write_file_atomic(dir_ / "plain" / "sub" / "f.json", "data");
  ASSERT_FALSE(r.has_value());
  // rfind(prefix, 0) == 0 is a starts-with test; the error names the folder that could not be
  // made, not the file.
  EXPECT_EQ(r.error().rfind("create dir " + (dir_ / "plain" / "sub").string() + ": ", 0), 0u) << r.error();

  // The target is a non-empty folder: the rename fails after the data was written.
  stdfs::create_directories(dir_ / "taken" / "inside");
  r = write_file_atomic(dir_ / "taken", std::string(30000, 'y'));
  ASSERT_FALSE(r.has_value());
  // Renaming onto a non-empty folder fails; the error carries the "write <target>: " prefix.
  EXPECT_EQ(r.error().rfind("write " + (dir_ / "taken").string() + ": ", 0), 0u) << r.error();
  EXPECT_TRUE(stdfs::is_directory(dir_ / "taken" / "inside"));
  // The temporary file is removed after the failed rename, and the folder's contents are
  // untouched.
  EXPECT_EQ(names(), (std::vector<std::string>{"plain", "taken"}));
}

TEST_F(FsTest, KilledWriterLeavesThePreviousFileIntact) {
  const auto target = dir_ / "ckpt.json";
  const std::string old = "{\"previous\":true}";
  ASSERT_TRUE(write_file_atomic(target, old).has_value());

  int ready[2];
  // The pipe lets the child say when 2 MB has been written, so the kill lands in the middle of
  // writing rather than before it starts.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto f = AtomicFile::create(target);
    // _exit keeps the forked child from running the test framework's exit handling twice.
    if (!f) ::_exit(2);
    const std::string chunk(100000, 'z');
    for (int i = 0; i < 20; ++i) f->write(chunk);  // 2 MB in flight, far past the buffer
    const char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    // Writing forever means the child never reaches commit; only the signal ends it.
    for (;;) {
      f->write(chunk);
      ::usleep(1000);
    }
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(slurp(target), old);
  // The killed writer's partial data sits only under its temporary name.
  const auto temp = stdfs::path(target.string() + "." + std::to_string(child) + ".tmp");
  ASSERT_TRUE(stdfs::exists(temp));
  // At most one buffer's worth can still be in memory at the kill, so at least 2,000,000 minus
  // kBufferSize bytes reached the temporary file.
  EXPECT_GE(stdfs::file_size(temp), 2'000'000u - AtomicFile::kBufferSize);
}

TEST_F(FsTest, ListingIsSortedByBytesWithTypesAndMetadata) {
  ASSERT_TRUE(write_file_atomic(dir_ / "b.txt", "12345").has_value());
  ASSERT_TRUE(write_file_atomic(dir_ / "B.txt", "").has_value());
  ASSERT_TRUE(write_file_atomic(dir_ / "a", "x").has_value());
  ASSERT_TRUE(create_dirs(dir_ / "sub").has_value());
  ASSERT_TRUE(create_dirs(dir_ / "sub").has_value());  // existing folder is fine
  stdfs::create_symlink(dir_ / "sub", dir_ / "link");
  auto listed = list_dir(dir_);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> got;
  for (const auto& e : *listed) got.push_back(e.name);
  // Byte order puts "B.txt" (0x42) before "a" (0x61); the listing includes files, folders and
  // links.
  EXPECT_EQ(got, (std::vector<std::string>{"B.txt", "a", "b.txt", "link", "sub"}));
  const auto& b = (*listed)[2];
  EXPECT_EQ(b.type, EntryType::File);
  EXPECT_TRUE(b.has_stat);
  EXPECT_EQ(b.size, 5u);
  EXPECT_EQ(b.path, dir_ / "b.txt");
  // An mtime past 1.6e9 seconds, counted in nanoseconds, shows the value uses the Unix epoch and
  // nanosecond units.
  EXPECT_GT(b.mtime_ns, int64_t{1'600'000'000} * 1'000'000'000);
  // The listing reports the link as a link even though, as the next check shows, it resolves to a
  // folder.
  EXPECT_EQ((*listed)[3].type, EntryType::Symlink);
  EXPECT_EQ((*listed)[4].type, EntryType::Directory);
  EXPECT_TRUE(stdfs::is_directory(dir_ / "link"));  // links followed here
  EXPECT_EQ(file_stat(dir_ / "b.txt")->mtime_ns, b.mtime_ns);

  auto rf = ReadFile::open(dir_ / "b.txt");
  ASSERT_TRUE(rf.has_value());
  char buf[8];
  // Asking for 8 bytes from a 5-byte file returns 5; the following read returns 0 at the end.
  EXPECT_EQ(rf->read_full(buf, sizeof buf).value(), 5u);
  EXPECT_EQ(std::string_view(buf, 5), "12345");
  EXPECT_EQ(rf->read(buf, sizeof buf).value(), 0u);
  EXPECT_FALSE(ReadFile::open(dir_ / "missing").has_value());

  ASSERT_TRUE(remove_file(dir_ / "a").has_value());
  EXPECT_FALSE(remove_file(dir_ / "a").has_value());
  // remove_file refuses a folder as well as a missing name.
  EXPECT_FALSE(remove_file(dir_ / "sub").has_value());
  EXPECT_FALSE(list_dir(dir_ / "missing").has_value());
  EXPECT_FALSE(read_file(dir_ / "missing").has_value());
  EXPECT_FALSE(file_stat(dir_ / "missing").has_value());
  EXPECT_TRUE(stdfs::is_directory(temp_dir()));
}

// Reading stops at a clear error instead of growing without end on a device or
// waiting forever on a FIFO with no writer.
TEST_F(FsTest, OnlyRegularFilesAreRead) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero never ends, a FIFO with no writer would block on open, and a folder has no content;
  // each must fail with some message.
  for (const stdfs::path& p : {stdfs::path("/dev/zero"), fifo, dir_}) {
    const auto r = read_file(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_EQ(read_file("/dev/zero").error(), "not a regular file");
  EXPECT_EQ(read_file(dir_).error(), "is a directory");
}

// A name is claimed once: the second publisher finds it taken and the first
// file is untouched.
TEST_F(FsTest, PublishNewNeverReplaces) {
  // An expected<void> converts to true on success.
  ASSERT_TRUE(write_file_atomic(dir_ / "a.staged", "first"));
  ASSERT_TRUE(write_file_atomic(dir_ / "b.staged", "second"));
  EXPECT_EQ(publish_new(dir_ / "a.staged", dir_ / "x.json"), Publish::Linked);
  // The second publish finds the name taken and leaves both the published file and its own staged
  // file as they were.
  EXPECT_EQ(publish_new(dir_ / "b.staged", dir_ / "x.json"), Publish::Taken);
  EXPECT_EQ(slurp(dir_ / "x.json"), "first");
  EXPECT_EQ(slurp(dir_ / "b.staged"), "second");
  EXPECT_FALSE(publish_new(dir_ / "missing", dir_ / "y.json").has_value());
}

TEST_F(FsTest, AppendFileKeepsWhatWasThereAndAddsWholeRecords) {
  const stdfs::path p = dir_ / "run.jsonl";
  {
    // The temporary stream writes and closes at the end of the statement, before any appender
    // opens the file.
    std::ofstream(p) << "old\n";
  }
  {
    auto f = AppendFile::open(p);
    ASSERT_TRUE(f.has_value()) << f.error();
    ASSERT_TRUE(f->append("a\n").has_value());
    // Another writer of the same file (a second run) lands after it, never over it.
    auto g = AppendFile::open(p);
    ASSERT_TRUE(g.has_value());
    // g opens while f is still open; each append lands at the end, so the records follow the order
    // of the calls.
    ASSERT_TRUE(g->append("b\n").has_value());
    ASSERT_TRUE(f->append("c\n").has_value());
  }
  EXPECT_EQ(slurp(p), "old\na\nb\nc\n");
  const auto fresh = dir_ / "new.jsonl";
  ASSERT_TRUE(AppendFile::open(fresh).has_value());
  EXPECT_TRUE(stdfs::exists(fresh));
  // A folder is no record.
  EXPECT_FALSE(AppendFile::open(dir_).has_value());
  EXPECT_FALSE(AppendFile::open(dir_ / "missing" / "x.jsonl").has_value());
}

TEST(TempNames, TheAtomicWritersPatternGivesTargetAndPid) {
  const std::vector<std::pair<std::string, std::optional<std::pair<std::string, uint64_t>>>> cases = {
      {"a.json.123.tmp", std::pair<std::string, uint64_t>{"a.json", 123}},
      {"a.json.in-use.7.tmp", std::pair<std::string, uint64_t>{"a.json.in-use", 7}},
      {"a.json.1.tmp.2.tmp", std::pair<std::string, uint64_t>{"a.json.1.tmp", 2}},
      {"a.json.tmp", std::nullopt},
      {"a.json..tmp", std::nullopt},
      {".5.tmp", std::nullopt},
      {"a.json.12x.tmp", std::nullopt},
      {"a.json.12345678901234567890.tmp", std::nullopt},  // more digits than any id
      {"a.json.5.TMP", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    const auto got = parse_temp_name(name);
    ASSERT_EQ(got.has_value(), want.has_value()) << name;
    if (got) {
      EXPECT_EQ(std::make_pair(got->target, got->pid), *want) << name;
    }
  }
  // The writer's own temporaries follow the pattern.
  auto f = AtomicFile::create(temp_dir() / "quorridge-temp-name.json");
  ASSERT_TRUE(f.has_value());
  const auto parsed = parse_temp_name(f->temp_path().filename().string());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->target, "quorridge-temp-name.json");
  EXPECT_EQ(parsed->pid, static_cast<uint64_t>(::getpid()));
}

TEST_F(FsTest, WritersReplaceOnlyRegularFilesAndCreateOnlyAskedFolders) {
  ASSERT_TRUE(write_file_atomic(dir_ / "file", "old").has_value());
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  stdfs::create_directory(dir_ / "dir");
  stdfs::create_symlink("/dev/null", dir_ / "null-link");
  // Devices, FIFOs and sockets share one message, including a symbolic link that leads to a
  // device.
  const std::string not_regular = "is not a regular file (a device, FIFO or socket)";
  struct Case {
    stdfs::path path;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {dir_ / "absent", ""},
      {dir_ / "file", ""},
      {dir_ / "dir", "Is a directory"},
      {dir_ / "fifo", not_regular},
      {"/dev/null", not_regular},
      {dir_ / "null-link", not_regular},
  };
  for (const Case& c : cases) {
    const auto checked = check_output_target(c.path);
    EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.path;
    const auto atomic = write_file_atomic(c.path, "new");
    // The atomic writer adds the "write <path>: " prefix to the error that check_output_target
    // gives, while AppendFile gives that error bare.
    EXPECT_EQ(atomic ? "" : atomic.error(), c.error.empty() ? "" : "write " + c.path.string() + ": " + c.error);
    auto append = AppendFile::open(c.path);
    EXPECT_EQ(append ? "" : append.error(), c.error) << c.path;
  }
  // The refused writes leave the FIFO, the link and the device as they were.
  EXPECT_TRUE(stdfs::is_fifo(dir_ / "fifo"));
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "null-link"));
  EXPECT_TRUE(stdfs::is_character_file("/dev/null"));

  const auto nested = dir_ / "a" / "b" / "x.svg";
  // With Folders::Existing the missing parents are not created, so the write fails and nothing is
  // made on the way.
  EXPECT_FALSE(write_file_atomic(nested, "x", Folders::Existing).has_value());
  EXPECT_FALSE(stdfs::exists(dir_ / "a"));
  EXPECT_TRUE(write_file_atomic(nested, "x", Folders::Create).has_value());
}

}  // namespace
}  // namespace q
