#pragma once
// The native file operations under AtomicFile, one implementation per system
// in a sibling file (fs_posix.cpp). Internal to the platform layer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace q::native {

// Opens path for reading.
std::expected<intptr_t, std::string> open_read(const std::filesystem::path& path);
// Up to n bytes; 0 at the end of the file.
std::expected<std::size_t, std::string> read_some(intptr_t handle, char* data, std::size_t n);
// Opens path for writing, creating it or truncating it; the handle as an integer.
std::expected<intptr_t, std::string> create_truncate(const std::filesystem::path& path);
// Opens path for appending, creating it when missing; every write lands at
// the end of the file. Only regular files are accepted.
std::expected<intptr_t, std::string> open_append(const std::filesystem::path& path);
// Writes all n bytes (retrying short writes and interruptions).
std::expected<void, std::string> write_all(intptr_t handle, const char* data, std::size_t n);
// Forces the file's data to disk.
std::expected<void, std::string> sync(intptr_t handle);
std::expected<void, std::string> close(intptr_t handle);
// Moves from onto to, replacing an existing file.
std::expected<void, std::string> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Makes a completed rename durable where the system needs that; failures are ignored.
void sync_dir(const std::filesystem::path& dir);
unsigned long process_id();

}  // namespace q::native
