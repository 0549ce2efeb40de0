#pragma once
// File-system operations the program needs beyond what the standard library
// gives portably: directory listing with entry types and metadata, file
// metadata, whole-file reading, directory creation, deletion, the temporary
// directory, and the one atomic file writer (AtomicFile / write_file_atomic).
//
// Errors are returned as text. Functions that act on a single path return the
// operating system's own error text ("No such file or directory"); callers put
// their own prefix in front. The atomic writer words its errors completely
// ("create dir {dir}: {error}", "write {target}: {error}") because every
// writer of the program reports them the same way.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q {

enum class EntryType { File, Directory, Symlink, Other };

// Metadata of one file-system object. Listing reports the entry itself
// (a symbolic link is a Symlink); file_stat follows links.
struct FileStat {
  EntryType type = EntryType::Other;
  uint64_t size = 0;      // bytes
  int64_t mtime_ns = 0;   // last modification, nanoseconds since 1970-01-01 00:00:00 UTC
};

struct DirEntry {
  std::string name;             // file name as stored (bytes)
  std::filesystem::path path;   // the listed directory joined with name
  EntryType type = EntryType::Other;
  bool has_stat = false;        // false when the metadata could not be read
  uint64_t size = 0;            // as FileStat, 0 without metadata
  int64_t mtime_ns = 0;
};

// Entries of dir, without "." and "..", sorted by name in byte order.
// Symbolic links are reported as links (their targets are not examined).
std::expected<std::vector<DirEntry>, std::string> list_dir(const std::filesystem::path& dir);

// Metadata of path, links followed; none when it does not exist or cannot be read.
std::optional<FileStat> file_stat(const std::filesystem::path& path);

// The whole content of a file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// A file opened for sequential reading through the caller's own buffer.
class ReadFile {
 public:
  static std::expected<ReadFile, std::string> open(const std::filesystem::path& path);
  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();
  // Up to n bytes into buf; 0 at the end of the file.
  std::expected<std::size_t, std::string> read(char* buf, std::size_t n);
  // Fills buf as far as the file allows: fewer than n bytes only at the end.
  std::expected<std::size_t, std::string> read_full(char* buf, std::size_t n);

 private:
  explicit ReadFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

// Creates dir and any missing ancestors; an existing directory is success.
std::expected<void, std::string> create_dirs(const std::filesystem::path& dir);

// Whether a writer may put a file at path: nothing is there, or a regular file
// (links followed). A folder, a device, a FIFO or a socket is refused, so
// that no output ever replaces or writes into one: the system's text for a
// folder ("Is a directory") or "is not a regular file (a device, FIFO or
// socket)". Every writer of the program checks
// its target through this.
std::expected<void, std::string> check_output_target(const std::filesystem::path& path);

// Whether a writer creates the missing folders of its target.
enum class Folders { Create, Existing };

// Deletes one file (not a directory).
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

// The user's temporary directory.
std::filesystem::path temp_dir();

// How publish_new placed a file.
enum class Publish {
  Linked,  // from is now also reachable as to; from still exists
  Moved,   // from was moved to to (the system has no hard links there)
  Taken,   // to exists already; nothing changed
};

// Makes the complete file from visible under the name to only when no file of
// that name exists, so that two processes can never both claim one name: a
// hard link where the file system has them (from stays, the caller removes it
// when done), otherwise a rename that refuses to replace. Other failures are
// the system's error text.
std::expected<Publish, std::string> publish_new(const std::filesystem::path& from, const std::filesystem::path& to);

// For a temporary file name of the atomic writer ("{target}.{pid}.tmp"), the
// writer's process id and the target's file name; none for any other name.
struct TempName {
  std::string target;  // file name of the target, without folder
  uint64_t pid = 0;
};
std::optional<TempName> parse_temp_name(std::string_view file_name);

// AtomicFile: a file written under a temporary name and moved over its target
// only when complete, so the target name always holds either the previous
// file or the whole new one.
//
//   auto f = AtomicFile::create("models/x.json");   // parent folders are created
//   if (!f) return err(f.error());
//   f->write(...); f->write(...);                    // buffered, 8 KiB at a time
//   if (auto r = f->commit(); !r) return err(r.error());
//
// The temporary file is "{target}.{pid}.tmp" in the target's folder. Data goes
// through an 8 KiB buffer, so a file of any size is written in constant memory.
// commit() flushes the buffer, forces the data to disk, closes the file and
// renames it over the target. The first failing write is remembered and
// reported by commit(); later writes are ignored. On any failure, and when the
// object is destroyed or abandon()ed without a successful commit, the temporary
// file is removed and the target is left as it was.
class AtomicFile {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Checks the target (check_output_target), creates its parent folders when
  // asked ("create dir {dir}: {error}") and the temporary file
  // ("write {target}: {error}").
  static std::expected<AtomicFile, std::string> create(const std::filesystem::path& target,
                                                       Folders folders = Folders::Create);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  void write(std::string_view bytes);
  void put(char c);
  // False once a write has failed; the failure is reported by commit().
  bool ok() const { return error_.empty(); }

  // Finishes the file; "write {target}: {error}" on failure.
  std::expected<void, std::string> commit();
  // Drops the temporary file; the target is untouched.
  void abandon();

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, intptr_t handle);
  void flush_buffer();
  void fail(std::string error);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  intptr_t handle_ = -1;   // open native file, -1 when closed
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::string error_;      // first failure, system text
};

// A file that grows by whole records: each append() hands its bytes to the
// system in one go, so a process killed between appends leaves every earlier
// record complete. Nothing is buffered in the process; the data reaches the
// disk when the system writes its cache back.
//
//   auto f = AppendFile::open("run.jsonl");   // created when missing, kept when present
//   if (!f) return err(f.error());
//   if (auto r = f->append("{...}\n"); !r) ...
class AppendFile {
 public:
  // Opens (creating when missing) a regular file for appending; the error of
  // check_output_target or the system's error text on failure.
  static std::expected<AppendFile, std::string> open(const std::filesystem::path& path);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  std::expected<void, std::string> append(std::string_view bytes);
  // Whether the file, as opened, held bytes after its last line break (a
  // record cut by a full disk or a killed writer).
  bool opened_mid_line() const { return mid_line_; }

 private:
  AppendFile(intptr_t handle, bool mid_line) : handle_(handle), mid_line_(mid_line) {}
  intptr_t handle_ = -1;
  bool mid_line_ = false;
};

// Replaces path with bytes atomically (AtomicFile in one go).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   Folders folders = Folders::Create);

}  // namespace q
