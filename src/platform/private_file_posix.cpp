/*
 * POSIX versions of the private-folder helpers. ensure_private_dir creates the folder and then
 * inspects it without following links. replace_file_privately writes into the folder through a
 * mkstemp name and renames that over the target, so a reader sees either the old file or the whole
 * new one. Every failure path after creation removes the temporary file and returns the strerror
 * text.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace q {
namespace {

std::string sys_error(int code) { return std::strerror(code); }

}  // namespace

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // Parents get default rights; only the last component is made 0700. EEXIST is accepted because
  // the checks below judge whatever already sits there, and mkdir does not follow a link at that
  // name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_error(errno));
  struct stat st;
  // lstat, not stat, so a link at dir is seen as a link rather than as its target.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys_error(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(sys_error(ENOTDIR));
  // Compared with the effective user, the identity under which this process creates files.
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  return {};
}

std::expected<void, std::string> replace_file_privately(const std::filesystem::path& dir, std::string_view name,
                                                        std::string_view bytes) {
  std::string temp = (dir / ("." + std::string(name) + ".XXXXXX")).string();
  // mkstemp creates the file with O_CREAT | O_EXCL and mode 0600.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(sys_error(errno));
  // Used only while fd is still open; after close, the failure paths unlink without it.
  auto fail = [&](int code) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(sys_error(code));
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop advances by what was written; EINTR
    // retries the same chunk.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the rename makes it visible under the target name.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(sys_error(code));
  }
  // rename replaces whatever sits at the target name (a link included) itself.
  if (::rename(temp.c_str(), (dir / std::string(name)).c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(sys_error(code));
  }
  return {};
}

}  // namespace q
