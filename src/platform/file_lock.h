#pragma once
// An exclusive lock on a file, held while the object lives, so that two
// processes never work from one file at once. The lock goes with the process:
// a process that is killed holds nothing. The locked file holds the holder's
// process id, so that another process can say who holds it. One
// implementation per system in a sibling file (file_lock_posix.cpp).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>
#include <string>

namespace q {

// Why a lock was not taken: another process holds it (holder is its id, 0
// when it could not be read), or the file could not be opened (error is the
// system's text, holder 0).
struct LockRefused {
  uint64_t holder = 0;
  std::string error;
};

class FileLock {
 public:
  // Takes the lock on path (created when missing) without waiting, and
  // writes this process's id into the file.
  static std::expected<FileLock, LockRefused> take(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

 private:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  void release();  // closes the system's handle; the one part each system writes itself
  intptr_t handle_ = -1;
};

}  // namespace q
