#pragma once
// Process-level operations: the command-line arguments as UTF-8, the process
// id, environment variables, and opening a file with the application the
// desktop associates with it. One implementation per system in a sibling file
// (process_posix.cpp).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q {

// The arguments after the program name, as UTF-8 text, in order.
std::vector<std::string> command_line_args(int argc, char** argv);

uint64_t process_id();

// The number of logical processors this process may run on: those its
// processor affinity allows where the system keeps one (a launcher such as
// mpirun, a batch scheduler or taskset may narrow it), else every logical
// processor; at least 1.
std::size_t usable_processors();

// Whether a process with this id is running now (a process of another user
// counts). Ids that cannot name a process are not running. An id may be reused
// by an unrelated process, so "running" only means "not known to be gone".
bool process_alive(uint64_t pid);

// Ends a process of this user at once (SIGKILL on POSIX): for a peer process
// that stopped answering and would otherwise never end. False when the id
// names no process or the process may not be ended.
bool end_process(uint64_t pid);

// The value of an environment variable; none when it is not set.
std::optional<std::string> env_value(std::string_view name);
// Whether an environment variable is set, with any value (the empty value included).
bool env_present(std::string_view name);
// Sets an environment variable of this process, or removes it (none); for
// tests that control the settings the program reads.
void set_env_value(std::string_view name, const std::optional<std::string>& value);

// Starts the desktop's opener for `file` and returns without waiting for it
// (on POSIX `xdg-open` found on PATH, run directly with the absolute path as
// its single argument, in its own session, its standard streams on /dev/null).
// No shell is involved, so no character of the path has a special meaning.
// An error text when the opener cannot be found or started.
std::expected<void, std::string> open_with_default_app(const std::filesystem::path& file);

}  // namespace q
