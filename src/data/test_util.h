#pragma once
// Helpers for the data module's tests: a scratch folder per test and file writing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace q::testing_util {

namespace stdfs = std::filesystem;

// A fresh folder under the temporary directory for the running test, removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = temp_dir() / ("quorridge-data-test-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
                         info->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Writes bytes to dir/rel (creating folders) and returns the path.
  stdfs::path put(const stdfs::path& rel, std::string_view bytes) const {
    const auto p = dir_ / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  stdfs::path dir_;
};

// The shared corpora folder (QUORRIDGE_TEST_DATA), or empty when unset.
inline stdfs::path test_data() {
  const char* d = std::getenv("QUORRIDGE_TEST_DATA");
  return d ? stdfs::path(d) : stdfs::path();
}

// n lines made by line(i), each ended by LF.
template <class F>
std::string lines(std::size_t n, F line) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += line(i);
    out += '\n';
  }
  return out;
}

}  // namespace q::testing_util
