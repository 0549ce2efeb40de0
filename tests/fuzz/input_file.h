#pragma once
// The readers under test take files, so each fuzz input is first written to a
// file of this process in the temporary folder (a RAM-backed one when the
// system has it), rewritten for every input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace q::fuzz {

// A folder of its own for this process: ".../quorridge-fuzz-{pid}".
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto d = base / ("quorridge-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Writes the bytes to name inside scratch_dir() and returns its path.
inline std::filesystem::path write_input(std::string_view name, const uint8_t* data, size_t size) {
  auto path = scratch_dir() / name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

}  // namespace q::fuzz
