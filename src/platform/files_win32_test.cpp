// The Windows file, process and environment layer on the real system calls:
// UTF-8 names, listing that reports links as links, the atomic writer's
// replace and its refusal, the append-only record file, environment values as
// UTF-8.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/process.h"

namespace q {
namespace {

// Each test works in its own folder under the temporary directory, with a subfolder whose name
// mixes Chinese characters and a space.
class WinFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep concurrent runs and different tests apart, so none
    // sees another's files.
    dir_ = temp_dir() / ("quorridge-win-test-" + std::to_string(process_id()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an earlier run that used the same folder name are cleared first.
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(create_dirs(dir_ / "唐 诗"));
  }
  void TearDown() override {
    std::error_code ec;
    // The error-code form keeps a folder that cannot be removed from throwing during teardown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST_F(WinFiles, Utf8NamesRoundTripThroughListingAndReading) {
  const std::filesystem::path file = dir_ / "唐 诗" / "春 晓.txt";
  ASSERT_TRUE(write_file_atomic(file, "春眠不觉晓"));
  // The narrow form of the path is the UTF-8 that built it.
  EXPECT_EQ(file.filename().string(), "春 晓.txt");
  auto entries = list_dir(dir_ / "唐 诗");
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "春 晓.txt");
  EXPECT_EQ((*entries)[0].type, EntryType::File);
  // Five Chinese characters, three bytes each in UTF-8, make 15 bytes.
  EXPECT_EQ((*entries)[0].size, 15u);
  EXPECT_EQ(*read_file((*entries)[0].path), "春眠不觉晓");
  const auto st = file_stat(file);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->type, EntryType::File);
  // The threshold holds only when the time is filled in and counted in nanoseconds.
  EXPECT_GT(st->mtime_ns, 1'600'000'000'000'000'000LL);
  EXPECT_EQ(file_stat(dir_ / "唐 诗")->type, EntryType::Directory);
  EXPECT_FALSE(file_stat(dir_ / "absent").has_value());
  EXPECT_FALSE(read_file(dir_ / "唐 诗").has_value());
}

TEST_F(WinFiles, LinksAreListedAsLinks) {
  ASSERT_TRUE(write_file_atomic(dir_ / "target.txt", "x"));
  const std::wstring link = (dir_ / "link.txt").native();
  // Without the right to make links the call fails, and the test is skipped rather than failed.
  if (!CreateSymbolicLinkW(link.c_str(), (dir_ / "target.txt").c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "symbolic links cannot be made here";
  // Some systems (wine) report success without making a link.
  const DWORD attrs = GetFileAttributesW(link.c_str());
  // A real link carries the reparse-point attribute; without it nothing was made.
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "this system reported a link but made none";
  auto entries = list_dir(dir_);
  ASSERT_TRUE(entries.has_value());
  bool seen = false;
  for (const auto& e : *entries) {
    if (e.name != "link.txt") continue;
    seen = true;
    // list_dir must report the link itself, not the file it points to.
    EXPECT_EQ(e.type, EntryType::Symlink);
  }
  EXPECT_TRUE(seen);
}

TEST_F(WinFiles, AtomicWriterReplacesAndLeavesNoTemporaryFile) {
  const std::filesystem::path target = dir_ / "模型.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  // The longer second content must fully replace the first.
  ASSERT_TRUE(write_file_atomic(target, "second, longer"));
  EXPECT_EQ(*read_file(target), "second, longer");
  auto entries = list_dir(dir_);
  ASSERT_TRUE(entries.has_value());
  // No name in the folder may parse as a writer's temporary file, so the temporary was renamed
  // away.
  for (const auto& e : *entries) EXPECT_FALSE(parse_temp_name(e.name).has_value()) << e.name;
}

TEST_F(WinFiles, TargetHeldWithoutDeleteSharingIsLeftWhole) {
  const std::filesystem::path target = dir_ / "held.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  // Another program holds the target open and refuses deletion: neither the
  // move nor the rename through the handle may replace it.
  const HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The handle above lacks FILE_SHARE_DELETE, so the target cannot be replaced while it is open,
  // and the write must fail.
  const auto r = write_file_atomic(target, "new");
  CloseHandle(held);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("write " + target.string() + ": ")) << r.error();
  // The failed write leaves the old content and, as checked below, no temporary file.
  EXPECT_EQ(*read_file(target), "old");
  const auto entries = list_dir(dir_);
  ASSERT_TRUE(entries.has_value());
  for (const auto& e : *entries) EXPECT_FALSE(parse_temp_name(e.name).has_value()) << e.name;
}

TEST_F(WinFiles, AppendFileAddsAtTheEndWhileOthersReadAndAppend) {
  const std::filesystem::path p = dir_ / "记录.jsonl";
  ASSERT_TRUE(write_file_atomic(p, "old\n"));
  {
    auto f = AppendFile::open(p);
    ASSERT_TRUE(f.has_value()) << f.error();
    ASSERT_TRUE(f->append("a\n").has_value());
    // A second opener on the same file appends after f's record, and f appends after g's: every
    // append lands at the current end.
    auto g = AppendFile::open(p);
    ASSERT_TRUE(g.has_value()) << g.error();
    ASSERT_TRUE(g->append("b\n").has_value());
    ASSERT_TRUE(f->append("c\n").has_value());
    // Readable while the writers hold it open.
    const auto text = read_file(p);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "old\na\nb\nc\n");
  }
  // A folder, a path under a missing folder and the NUL device are all refused; open creates files
  // but not folders.
  EXPECT_FALSE(AppendFile::open(dir_ / "唐 诗").has_value());
  EXPECT_FALSE(AppendFile::open(dir_ / "missing" / "x.jsonl").has_value());
  EXPECT_FALSE(AppendFile::open("NUL").has_value());
}

TEST(WinProcess, EnvironmentAndProcessIds) {
  set_env_value("QUORRIDGE_WIN_TEST", "训练 ok");
  EXPECT_EQ(env_value("QUORRIDGE_WIN_TEST"), "训练 ok");
  // An empty value still counts as present; only nullopt removes the variable.
  set_env_value("QUORRIDGE_WIN_TEST", "");
  EXPECT_TRUE(env_present("QUORRIDGE_WIN_TEST"));
  EXPECT_EQ(env_value("QUORRIDGE_WIN_TEST"), "");
  set_env_value("QUORRIDGE_WIN_TEST", std::nullopt);
  EXPECT_FALSE(env_present("QUORRIDGE_WIN_TEST"));
  EXPECT_EQ(process_id(), GetCurrentProcessId());
  EXPECT_TRUE(process_alive(process_id()));
  EXPECT_FALSE(process_alive(0));
  // A process id that no running process has.
  EXPECT_FALSE(process_alive(uint64_t{1} << 40));
}

TEST(WinProcess, EndingAProcessStopsItAtOnce) {
  // A copy of this test program, held suspended so that it cannot end by itself.
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Created suspended, the copy never runs its tests and cannot exit on its own.
  ASSERT_TRUE(CreateProcessW(self, nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
  EXPECT_TRUE(process_alive(pi.dwProcessId));
  EXPECT_TRUE(end_process(pi.dwProcessId));
  // Waits up to ten seconds for the ended process to be signalled.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  // The test expects end_process to leave exit code 1.
  EXPECT_EQ(code, 1u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Ids 0 and 2^40 name no process to end.
  EXPECT_FALSE(end_process(0));
  EXPECT_FALSE(end_process(uint64_t{1} << 40));
}

TEST(WinProcess, OpeningAMissingFileIsAnError) {
  // The name holds characters that the Windows command shell treats specially; the missing file
  // must still be reported as an error.
  const auto r = open_with_default_app(temp_dir() / "quorridge-absent & x ^ %PATH%.txt");
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace q
