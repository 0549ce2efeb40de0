/*
 * Windows versions of the private-folder helpers. ensure_private_dir creates the whole path, then
 * refuses a reparse point or a non-directory. replace_file_privately writes a uniquely named
 * temporary file in the same folder and moves it over the target. Error texts come from the system
 * message table.
 */
#include "platform/private_file.h"

#include <windows.h>

#include <string>

namespace q {
namespace {

std::string win_error(DWORD code) {
  char buf[512];
  // FormatMessageA returns 0 on failure, which gives an empty text.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                                 sizeof buf, nullptr);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(win_error(GetLastError()));
  // Any reparse point, a junction as well as a symbolic link, is refused with the same text.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(dir.string() + " is a symbolic link");
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(win_error(ERROR_DIRECTORY));
  return {};
}

std::expected<void, std::string> replace_file_privately(const std::filesystem::path& dir, std::string_view name,
                                                        std::string_view bytes) {
  // A fresh name created with CREATE_NEW never opens an existing file or link.
  const std::filesystem::path temp =
      dir / ("." + std::string(name) + "." + std::to_string(GetCurrentProcessId()) + "." +
             std::to_string(GetTickCount64()) + ".tmp");
  // The process id and tick count make the name unlikely to repeat. If it does repeat, CREATE_NEW
  // fails rather than opening the existing file, and share mode 0 keeps others from opening the
  // file while it is written.
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win_error(GetLastError()));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD n = 0;
    // WriteFile takes a DWORD count, so large buffers go in chunks of at most 1 GiB (1 << 30
    // bytes).
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    if (!WriteFile(h, p, chunk, &n, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      DeleteFileW(temp.c_str());
      return std::unexpected(win_error(code));
    }
    p += n;
    left -= n;
  }
  FlushFileBuffers(h);
  CloseHandle(h);
  // The temporary file sits in the same folder as the target, and MOVEFILE_REPLACE_EXISTING makes
  // the move replace an existing target instead of failing.
  if (!MoveFileExW(temp.c_str(), (dir / std::string(name)).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD code = GetLastError();
    DeleteFileW(temp.c_str());
    return std::unexpected(win_error(code));
  }
  return {};
}

}  // namespace q
