#pragma once
// Helpers of the kernel harness: output buffers with guard bands, seeded
// input data, launches that must have run, and the comparison that reports
// the worst element. The CPU references live in the test files themselves,
// written from the kernels' definitions without sharing code with them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/kernels/kernels.cuh"
#include "gpu/kernels/launch_rules.h"
#include "gpu/kernels/ops.h"

namespace harness {

inline constexpr double kEps = 1.0 / (1 << 23);  // float epsilon, 2^-23
inline constexpr size_t kGuard = 67;              // elements on each side of an output

// A buffer with guard bands of a fixed bit pattern before and after it: a
// kernel writing out of bounds changes a guard.
template <class T>
class Guarded {
 public:
  explicit Guarded(size_t n, T fill = T{}) : n_(n), store_(n + 2 * kGuard) {
    const uint32_t pattern = 0x7FA5A5A5u;  // a NaN no kernel produces
    for (size_t i = 0; i < kGuard; ++i) {
      std::memcpy(&store_[i], &pattern, sizeof(T));
      std::memcpy(&store_[kGuard + n + i], &pattern, sizeof(T));
    }
    for (size_t i = 0; i < n; ++i) store_[kGuard + i] = fill;
    std::memcpy(&guard_value_, &pattern, sizeof(T));
  }
  explicit Guarded(const std::vector<T>& v) : Guarded(v.size()) {
    for (size_t i = 0; i < v.size(); ++i) store_[kGuard + i] = v[i];
  }
  T* data() { return store_.data() + kGuard; }
  const T* data() const { return store_.data() + kGuard; }
  size_t size() const { return n_; }
  T& operator[](size_t i) { return store_[kGuard + i]; }
  const T& operator[](size_t i) const { return store_[kGuard + i]; }
  std::vector<T> values() const { return std::vector<T>(data(), data() + n_); }

  // Empty when both guard bands are intact, else where the first damage is.
  std::string damaged_guard() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (std::memcmp(&store_[i], &guard_value_, sizeof(T)) != 0) {
        return "written " + std::to_string(kGuard - i) + " elements before the buffer";
      }
      if (std::memcmp(&store_[kGuard + n_ + i], &guard_value_, sizeof(T)) != 0) {
        return "written " + std::to_string(i) + " elements past the end (size " + std::to_string(n_) + ")";
      }
    }
    return {};
  }

 private:
  size_t n_;
  std::vector<T> store_;
  T guard_value_{};
};

#define EXPECT_GUARDS_INTACT(buf) EXPECT_EQ((buf).damaged_guard(), "") << #buf

// A small seeded generator, so that every case sees the same data.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_ >> 16);
  }
  // Uniform in [lo, hi).
  float uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(next() >> 8) / 16777216.0f; }
  std::vector<float> floats(size_t n, float lo, float hi) {
    std::vector<float> v(n);
    for (float& x : v) x = uniform(lo, hi);
    return v;
  }

 private:
  uint64_t state_;
};

inline unsigned blocks_of(long long count, int per_block) {
  return static_cast<unsigned>((count + per_block - 1) / per_block);
}

// Launches on the emulated device and checks that it ran exactly the blocks
// of the grid: a kernel that did not run cannot pass.
template <class... Params, class... Args>
::testing::AssertionResult launched(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared,
                                    Args&&... args) {
  const auto before = qk::emu_counters();
  const qk::EmuStatus status = qk::emu_launch(kernel, grid, block, shared, std::forward<Args>(args)...);
  if (status != qk::EmuStatus::success) {
    return ::testing::AssertionFailure() << "launch refused: " << qk::emu_status_string(status);
  }
  const auto after = qk::emu_counters();
  const uint64_t want = uint64_t{grid.x} * grid.y * grid.z;
  if (after.launches - before.launches != 1 || after.blocks - before.blocks != want) {
    return ::testing::AssertionFailure() << "ran " << after.blocks - before.blocks << " blocks, expected " << want;
  }
  return ::testing::AssertionSuccess();
}

// The operations of ops.h launched with the geometry of their rows, as the
// host layer launches them: harness::launch::softmax(x, rows, cols).
namespace launch {
#define Q_HARNESS_LAUNCH(name, params, args, geometry)                                                  \
  inline ::testing::AssertionResult name params {                                                       \
    using namespace q::launch_rules;                                                                    \
    const Launch g = geometry;                                                                          \
    return launched(k_##name##_dev, dim3(g.grid_x, g.grid_y), dim3(g.block_x, g.block_y), g.shared,      \
                    Q_GPU_UNPAREN args);                                                                \
  }
Q_GPU_KERNEL_OPS(Q_HARNESS_LAUNCH)
#undef Q_HARNESS_LAUNCH
}  // namespace launch

// Compares got with want element by element; tolerance(i) gives the allowed
// absolute error of element i (0: bit-identical values). A non-finite value
// passes only where the reference has the same one. The message names the
// worst element (largest error relative to its tolerance).
inline ::testing::AssertionResult close(const std::string& what, const float* got, const std::vector<double>& want,
                                        const std::function<double(size_t)>& tolerance) {
  double worst_ratio = 0.0;
  size_t worst = 0;
  size_t bad = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double g = got[i];
    const double w = want[i];
    double ratio;
    if (std::isnan(w) || std::isnan(g)) {
      ratio = std::isnan(w) && std::isnan(g) ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (std::isinf(w) || std::isinf(g)) {
      ratio = g == w ? 0.0 : std::numeric_limits<double>::infinity();
    } else {
      const double err = std::fabs(g - w);
      const double tol = tolerance(i);
      ratio = err == 0.0 ? 0.0 : (tol == 0.0 ? std::numeric_limits<double>::infinity() : err / tol);
    }
    if (ratio > 1.0) ++bad;
    if (ratio > worst_ratio) {
      worst_ratio = ratio;
      worst = i;
    }
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  std::ostringstream out;
  out.precision(9);
  out << what << ": " << bad << " of " << want.size() << " elements off; worst at " << worst << ": got "
      << got[worst] << ", want " << want[worst] << ", tolerance " << tolerance(worst);
  return ::testing::AssertionFailure() << out.str();
}

inline ::testing::AssertionResult exact(const std::string& what, const float* got, const std::vector<double>& want) {
  return close(what, got, want, [](size_t) { return 0.0; });
}

// One case of a parameterised kernel test: its name (kernel and shape) and
// its body.
struct Case {
  std::string name;
  std::function<void()> run;
};

inline std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

}  // namespace harness
