#pragma once
// Test support for the store: a fresh temporary folder per test, file helpers
// and a small model with its vocabulary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/model.h"
#include "genome/genome.h"
#include "platform/fs.h"

namespace q::testing_store {

namespace fs = std::filesystem;

// A folder named after the running test, removed at the end of the scope.
class TempFolder {
 public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = temp_dir() / ("quorridge-store-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

// Runs the scope inside dir and returns to the previous working folder after.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline uint32_t f32_bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// The bits of every parameter, for bit-for-bit comparisons.
inline std::vector<uint32_t> param_bits(const Model& m) {
  std::vector<uint32_t> out;
  auto add = [&](std::span<const float> v) {
    for (float f : v) out.push_back(f32_bits(f));
  };
  add(m.embed.data);
  for (const BlockParams& g : m.pool) {
    for_each_block_tensor(g, [&](const BlockTensorInfo&, const auto& x) { add(values_of(x)); });
  }
  add(m.final_gain);
  add(m.out_w.data);
  add(m.out_b.data);
  return out;
}

// The reserved ids, then a, b, c, 递 and a quote that needs escaping.
inline std::vector<char32_t> small_itos() { return {0, 1, 2, 3, 4, 5, U'a', U'b', U'"', U'递'}; }

// d = 8, two untied decoder blocks with 2 heads and d_ff 24, vocabulary 10.
inline Genome small_genome() { return seed_genome(1, 8, 2, 2, 24, 10); }

}  // namespace q::testing_store
