// POSIX side of the file lock: flock on a descriptor of the file, released
// when the descriptor is closed (also when the process ends).
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/text.h"
#include "platform/file_lock.h"
#include "platform/process.h"

namespace q {

std::expected<FileLock, LockRefused> FileLock::take(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(LockRefused{0, std::strerror(errno)});
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int e = errno;
    LockRefused refused{0, std::strerror(e)};
    if (e == EWOULDBLOCK) {
      // The holder writes its id just after taking the lock: a moment's wait
      // covers a lock taken an instant ago. Until it has, the file may still
      // hold the id of an earlier holder that was killed; an id that names no
      // running process is not taken for the holder.
      for (int tries = 0; tries < 50 && refused.holder == 0; ++tries) {
        char buf[32] = {};
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
        refused.holder = parse_u64(text).value_or(0);
        if (refused.holder != 0 && !process_alive(refused.holder)) refused.holder = 0;
        if (refused.holder == 0) ::usleep(2000);
      }
      refused.error.clear();
    }
    ::close(fd);
    return std::unexpected(refused);
  }
  const std::string pid = std::to_string(process_id()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    LockRefused refused{0, std::strerror(errno)};
    ::close(fd);
    return std::unexpected(refused);
  }
  return FileLock(fd);
}

void FileLock::release() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace q
