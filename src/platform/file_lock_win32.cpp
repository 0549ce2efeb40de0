// Windows side of the file lock: LockFileEx on a byte far past the file's
// content, so that the content (the holder's id) stays readable by others;
// the system releases the lock when the handle is closed or the process ends.
#include <windows.h>

#include <string>
#include <utility>

#include "core/text.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/text_win32.h"

namespace q {
namespace {

// The locked byte: past any id the file holds.
constexpr DWORD kLockOffset = 0x40000000;

}  // namespace

std::expected<FileLock, LockRefused> FileLock::take(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LockRefused{0, win32::last_error()});
  OVERLAPPED at{};
  at.Offset = kLockOffset;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD e = GetLastError();
    LockRefused refused{0, win32::last_error()};
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) {
      // The holder writes its id just after taking the lock: a moment's wait
      // covers a lock taken an instant ago. Until it has, the file may still
      // hold the id of an earlier holder that was killed; an id that names no
      // running process is not taken for the holder.
      for (int tries = 0; tries < 50 && refused.holder == 0; ++tries) {
        char buf[32] = {};
        DWORD n = 0;
        OVERLAPPED start{};
        if (ReadFile(h, buf, sizeof buf - 1, &n, &start)) {
          std::string_view text(buf, n);
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
          refused.holder = parse_u64(text).value_or(0);
          if (refused.holder != 0 && !process_alive(refused.holder)) refused.holder = 0;
        }
        if (refused.holder == 0) Sleep(2);
      }
      refused.error.clear();
    }
    CloseHandle(h);
    return std::unexpected(refused);
  }
  const std::string pid = std::to_string(process_id()) + "\n";
  DWORD written = 0;
  OVERLAPPED start{};
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h) ||
      !WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, &start) || written != pid.size()) {
    LockRefused refused{0, win32::last_error()};
    CloseHandle(h);
    return std::unexpected(refused);
  }
  return FileLock(reinterpret_cast<intptr_t>(h));
}

void FileLock::release() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

}  // namespace q
