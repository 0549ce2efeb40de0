// Windows side of the process layer: the wide command line and environment
// as UTF-8, process ids, and opening a file through the shell's association.
#include <windows.h>
#include <shellapi.h>

#include <bit>
#include <thread>

#include "platform/process.h"
#include "platform/text_win32.h"

namespace q {

std::vector<std::string> command_line_args(int argc, char** argv) {
  // argv holds the arguments in the legacy code page; the wide command line
  // has them as typed.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < count; ++i) args.push_back(win32::utf8(wide[i]));
  LocalFree(wide);
  return args;
}

uint64_t process_id() { return GetCurrentProcessId(); }

std::size_t usable_processors() {
  const unsigned all = std::thread::hardware_concurrency();
  // The affinity mask names the processors of one group only; on machines with
  // several groups every logical processor counts.
  DWORD_PTR mine = 0, system = 0;
  if (GetActiveProcessorGroupCount() == 1 && GetProcessAffinityMask(GetCurrentProcess(), &mine, &system) && mine != 0)
    return static_cast<std::size_t>(std::popcount(static_cast<uint64_t>(mine)));
  return all == 0 ? 1 : all;
}

bool process_alive(uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFu) return false;
  const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // it runs, under another user
  DWORD code = 0;
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

bool end_process(uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFu) return false;
  const HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  // Status 1: the process did not end of its own accord.
  const bool ok = TerminateProcess(h, 1) != 0;
  CloseHandle(h);
  return ok;
}

namespace {

// The value, or none when the variable is not set (an empty value is set).
std::optional<std::wstring> env_wide(std::string_view name) {
  const std::wstring key = win32::wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.assign(n, L'\0');  // n counts the terminating NUL here
  }
}

}  // namespace

std::optional<std::string> env_value(std::string_view name) {
  auto v = env_wide(name);
  if (!v) return std::nullopt;
  return win32::utf8(*v);
}

bool env_present(std::string_view name) { return env_wide(name).has_value(); }

void set_env_value(std::string_view name, const std::optional<std::string>& value) {
  const std::wstring key = win32::wide(name);
  SetEnvironmentVariableW(key.c_str(), value ? win32::wide(*value).c_str() : nullptr);
  // The C runtime keeps its own copy, read by getenv.
  const std::wstring entry = key + L"=" + (value ? win32::wide(*value) : std::wstring());
  _wputenv(entry.c_str());
  if (value && value->empty()) SetEnvironmentVariableW(key.c_str(), L"");
}

std::expected<void, std::string> open_with_default_app(const std::filesystem::path& file) {
  // The shell opens the file with its associated application directly: no
  // command interpreter reads the name, so "&", "^" or "%" in it are plain
  // characters of one argument.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(file, ec);
  if (ec) target = file;
  const std::wstring wide = target.native();
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SetLastError(ERROR_SUCCESS);
  const auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  const DWORD code = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (result <= 32) {
    if (result == SE_ERR_NOASSOC) return std::unexpected(std::string("没有与这类文件关联的应用程序"));
    return std::unexpected(win32::error_text(code != ERROR_SUCCESS ? code : static_cast<DWORD>(result)));
  }
  return {};
}

}  // namespace q
