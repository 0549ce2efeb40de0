// POSIX side of the file-system layer: listing with lstat, metadata with stat,
// and the native operations under AtomicFile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fs.h"
#include "platform/fs_native.h"

namespace q {
namespace {

// strerror gives the system's error text, the form this layer returns.
std::string sys_error(int code) { return std::strerror(code); }

// Sockets, FIFOs and devices fall to Other.
EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

FileStat to_stat(const struct stat& st) {
  FileStat s;
  s.type = type_of(st.st_mode);
  s.size = static_cast<uint64_t>(st.st_size);
  // Example: 2 seconds and 5 nanoseconds give 2'000'000'005.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace

std::expected<std::vector<DirEntry>, std::string> list_dir(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(sys_error(errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      const int code = errno;
      ::closedir(d);
      if (code != 0) return std::unexpected(sys_error(code));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = std::string(name);
    entry.path = dir / entry.name;
    struct stat st;
    // lstat reports a link itself rather than its target. When it fails, the type comes from the
    // entry's d_type and has_stat stays false; DT_UNKNOWN or any other type leaves Other.
    if (::lstat(entry.path.c_str(), &st) == 0) {
      const FileStat s = to_stat(st);
      entry.type = s.type;
      entry.has_stat = true;
      entry.size = s.size;
      entry.mtime_ns = s.mtime_ns;
    } else if (e->d_type == DT_DIR) {
      entry.type = EntryType::Directory;
    } else if (e->d_type == DT_REG) {
      entry.type = EntryType::File;
    } else if (e->d_type == DT_LNK) {
      entry.type = EntryType::Symlink;
    }
    out.push_back(std::move(entry));
  }
  // std::string compares characters as unsigned bytes, which gives the byte order the header
  // promises.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::optional<FileStat> file_stat(const std::filesystem::path& path) {
  struct stat st;
  // stat follows links, so a link whose target is missing has no metadata.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return to_stat(st);
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  // unlink refuses directories, which keeps remove_file to files.
  if (::unlink(path.c_str()) != 0) return std::unexpected(sys_error(errno));
  return {};
}

std::expected<Publish, std::string> publish_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  // link() fails with EEXIST when the name is taken, atomically, on every file
  // system with hard links; where there are none, renameat2 refuses to replace.
  if (::link(from.c_str(), to.c_str()) == 0) return Publish::Linked;
  int code = errno;
  if (code == EEXIST) return Publish::Taken;
  // These codes mean a hard link cannot be made for this pair of paths; any other error is final.
  if (code != EPERM && code != ENOTSUP && code != EOPNOTSUPP && code != EXDEV && code != EMLINK)
    return std::unexpected(sys_error(code));
  // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing, in one step, so two
  // processes cannot both claim to.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Publish::Moved;
  code = errno;
  if (code == EEXIST) return Publish::Taken;
  return std::unexpected(sys_error(code));
}

namespace native {

std::expected<intptr_t, std::string> open_read(const std::filesystem::path& path) {
  // Only regular files are read: a device such as /dev/zero never ends and a FIFO
  // would block, so both are refused. O_NONBLOCK keeps the open itself from waiting
  // on a FIFO; it is cleared again for the reads.
  int fd;
  // An open interrupted by a signal is retried.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(sys_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(sys_error(e));
  }
  // Folders get their own message; everything else that is not a regular file gets a general one.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file"));
  }
  // If F_GETFL fails, the flags are left as they were.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return static_cast<intptr_t>(fd);
}

std::expected<std::size_t, std::string> read_some(intptr_t handle, char* data, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(static_cast<int>(handle), data, n);
    // A return of 0 is end of file; EINTR repeats the read.
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return std::unexpected(sys_error(errno));
  }
}

std::expected<intptr_t, std::string> create_truncate(const std::filesystem::path& path) {
  int fd;
  do {
    // The 0666 mode is reduced by the process umask.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(sys_error(errno));
  return static_cast<intptr_t>(fd);
}

std::expected<intptr_t, std::string> open_append(const std::filesystem::path& path) {
  int fd;
  do {
    // O_APPEND moves each write to the current end, so records from several openers do not
    // overwrite one another; O_NONBLOCK again keeps the open from waiting on a FIFO.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(sys_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = errno;
    ::close(fd);
    // st is zero-initialised, so after a failed fstat S_ISDIR is false and the failure text comes
    // from errno.
    return std::unexpected(S_ISDIR(st.st_mode) ? std::string("is a directory")
                                               : e != 0 ? sys_error(e) : std::string("not a regular file"));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return static_cast<intptr_t>(fd);
}

std::expected<void, std::string> write_all(intptr_t handle, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(static_cast<int>(handle), data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    // A short write advances past the bytes written, and the rest is written again.
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::expected<void, std::string> sync(intptr_t handle) {
  if (::fsync(static_cast<int>(handle)) != 0) return std::unexpected(sys_error(errno));
  return {};
}

std::expected<void, std::string> close(intptr_t handle) {
  // The descriptor is released even when close reports an error; never retry.
  if (::close(static_cast<int>(handle)) != 0 && errno != EINTR) return std::unexpected(sys_error(errno));
  return {};
}

std::expected<void, std::string> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // std::rename replaces an existing file at to in one step on POSIX systems.
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(sys_error(errno));
  return {};
}

void sync_dir(const std::filesystem::path& dir) {
  // An empty folder stands for the current one, as for a target given without a folder.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

}  // namespace native
}  // namespace q
