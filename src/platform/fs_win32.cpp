// Windows side of the file-system layer: the wide API on paths whose narrow
// form is UTF-8, listing with FindFirstFileW (reparse points such as junctions
// and symbolic links are reported as links, their targets never examined),
// metadata through a handle (links followed), and the native operations under
// AtomicFile.
#include <windows.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/fs_native.h"
#include "platform/text_win32.h"

namespace q {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;

int64_t to_unix_ns(FILETIME t) {
  const int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (ticks - kEpochDifference) * 100;
}

EntryType type_of(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return EntryType::Symlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryType::Directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return EntryType::Other;
  return EntryType::File;
}

std::unexpected<std::string> fail() { return std::unexpected(win32::last_error()); }

}  // namespace

std::expected<std::vector<DirEntry>, std::string> list_dir(const std::filesystem::path& dir) {
  const std::filesystem::path pattern = (dir.empty() ? std::filesystem::path(L".") : dir) / L"*";
  WIN32_FIND_DATAW data{};
  const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};  // an empty root
    return fail();
  }
  std::vector<DirEntry> out;
  do {
    const std::wstring_view wname(data.cFileName);
    if (wname == L"." || wname == L"..") continue;
    DirEntry entry;
    entry.name = win32::utf8(wname);
    entry.path = dir / std::wstring(wname);
    entry.type = type_of(data.dwFileAttributes);
    entry.has_stat = true;
    entry.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (entry.type != EntryType::File) entry.size = 0;
    entry.mtime_ns = to_unix_ns(data.ftLastWriteTime);
    out.push_back(std::move(entry));
  } while (FindNextFileW(find, &data));
  const DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return std::unexpected(win32::error_text(code));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::optional<FileStat> file_stat(const std::filesystem::path& path) {
  // No access rights are needed for metadata; backup semantics open folders too.
  const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  const DWORD kind = GetFileType(h);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  FileStat s;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) s.type = EntryType::Directory;
  else if (kind == FILE_TYPE_DISK) s.type = EntryType::File;
  else s.type = EntryType::Other;
  s.size = s.type == EntryType::File ? (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow : 0;
  s.mtime_ns = to_unix_ns(info.ftLastWriteTime);
  return s;
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) return fail();
  return {};
}

std::expected<Publish, std::string> publish_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A hard link fails with "already exists" when the name is taken; where the
  // volume has no hard links, a move without replace refuses the same way.
  if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return Publish::Linked;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return Publish::Taken;
  if (code != ERROR_INVALID_FUNCTION && code != ERROR_NOT_SUPPORTED && code != ERROR_NOT_SAME_DEVICE &&
      code != ERROR_TOO_MANY_LINKS && code != ERROR_ACCESS_DENIED)
    return std::unexpected(win32::error_text(code));
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return Publish::Moved;
  code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return Publish::Taken;
  return std::unexpected(win32::error_text(code));
}

namespace native {

namespace {

HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Renames an open file over `to` through its handle, replacing what is there.
bool rename_by_handle(const std::filesystem::path& from, const std::filesystem::path& to) {
  const HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring& target = to.native();
  const size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  const bool ok = SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(bytes)) != 0;
  const DWORD code = GetLastError();
  CloseHandle(h);
  SetLastError(code);
  return ok;
}

}  // namespace

std::expected<intptr_t, std::string> open_read(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return std::unexpected(std::string("is a directory"));
    return std::unexpected(win32::error_text(code));
  }
  // Only files on disk are read: a device or a pipe may never end.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return std::unexpected(std::string("not a regular file"));
  }
  return reinterpret_cast<intptr_t>(h);
}

std::expected<std::size_t, std::string> read_some(intptr_t handle, char* data, std::size_t n) {
  DWORD got = 0;
  const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  if (!::ReadFile(as_handle(handle), data, chunk, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail();
  }
  return got;
}

std::expected<intptr_t, std::string> create_truncate(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail();
  return reinterpret_cast<intptr_t>(h);
}

std::expected<intptr_t, std::string> open_append(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at
  // the end of the file, whatever else has written there in between. Readers
  // (a plot of the same record) and other appenders (a second run recording
  // into the same file) may open it meanwhile.
  const HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return std::unexpected(std::string("is a directory"));
    return std::unexpected(win32::error_text(code));
  }
  // Only files on disk: a device name (NUL, CON) or a pipe is refused.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return std::unexpected(std::string("not a regular file"));
  }
  return reinterpret_cast<intptr_t>(h);
}

std::expected<void, std::string> write_all(intptr_t handle, const char* data, std::size_t n) {
  while (n > 0) {
    DWORD written = 0;
    const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    if (!WriteFile(as_handle(handle), data, chunk, &written, nullptr)) return fail();
    data += written;
    n -= written;
  }
  return {};
}

std::expected<void, std::string> sync(intptr_t handle) {
  if (!FlushFileBuffers(as_handle(handle))) return fail();
  return {};
}

std::expected<void, std::string> close(intptr_t handle) {
  if (!CloseHandle(as_handle(handle))) return fail();
  return {};
}

std::expected<void, std::string> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD code = GetLastError();
  // A move is refused with "access denied" while another program (a virus
  // scanner, an indexer) holds the target open with delete sharing; a rename
  // through the file's own handle still replaces it then.
  if (code == ERROR_ACCESS_DENIED && rename_by_handle(from, to)) return {};
  return std::unexpected(win32::error_text(code));
}

// The move itself is written through; folders need no separate flush here.
void sync_dir(const std::filesystem::path&) {}

unsigned long process_id() { return GetCurrentProcessId(); }

}  // namespace native
}  // namespace q
