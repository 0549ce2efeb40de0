#pragma once
// What both implementations of the host layer share, so that the emulated
// device launches with exactly the CUDA geometry and reports the same way:
// the launch shapes the rows of ops.h name, the compute-capability rule, and
// the rotary frequency table with its report limit. Plain C++ that nvcc also compiles.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace q::launch_rules {

constexpr int kFlatThreads = 256;  // threads per block of flat and row kernels
constexpr int kTile = 64;            // output rows and columns of one product block
constexpr int kTileThreads = 16;     // threads per side of a product block
constexpr int kRopeMaxThreads = 1024;
constexpr int kRopeMaxHalf = 1024;   // the frequency table holds 1024 floats

// ⌈x / 256⌉ and ⌈x / 64⌉ in 32-bit signed arithmetic, as the launch statement computes them.
constexpr int flat_blocks(int x) { return (x + 255) / 256; }
constexpr int tile_blocks(int x) { return (x + 63) / 64; }

// Grid, block and dynamic shared memory of one launch, as the geometry column
// of ops.h gives them.
struct Launch {
  unsigned grid_x = 1, grid_y = 1;
  unsigned block_x = 1, block_y = 1;
  unsigned shared = 0;  // bytes
};

// Products: one block of 16 × 16 threads per 64 × 64 output tile.
constexpr Launch tiles(int m, int n) {
  return {static_cast<unsigned>(tile_blocks(n)), static_cast<unsigned>(tile_blocks(m)), kTileThreads, kTileThreads, 0};
}
// One thread per element, 256 to a block.
constexpr Launch flat(int count) { return {static_cast<unsigned>(flat_blocks(count)), 1, kFlatThreads, 1, 0}; }
// One block of 256 threads per row, with floats_per_thread floats of shared
// memory for each thread.
constexpr Launch per_row(int rows, int floats_per_thread) {
  return {static_cast<unsigned>(rows), 1, kFlatThreads, 1,
          static_cast<unsigned>(floats_per_thread * kFlatThreads * 4)};
}
// A single block of 256 threads (the whole-buffer sums).
constexpr Launch one_block(int floats_per_thread) {
  return {1, 1, kFlatThreads, 1, static_cast<unsigned>(floats_per_thread * kFlatThreads * 4)};
}

// Devices below compute capability 7.5 have no code in this build.
constexpr bool capability_supported(int major, int minor) { return major > 7 || (major == 7 && minor >= 5); }

// dev_init's capability step: 0 when supported, else prints the refusal and
// returns -4.
inline int check_capability(int major, int minor) {
  if (capability_supported(major, minor)) return 0;
  std::fprintf(stderr,
               "[CUDA] compute capability %d.%d is below the %d.%d this build was compiled for (SASS for 7.5/8.0/8.6, "
               "PTX for 8.6) \xE2\x80\x94 using the CPU instead\n",
               major, minor, 7, 5);
  std::fflush(stderr);
  return -4;
}

// The rotary state of one implementation: the device frequency table (never
// freed), the head size it holds, and how many refusals were reported.
struct RopeState {
  float* table = nullptr;
  int table_head_dim = 0;
  int reports = 0;
};

// Prints a refused rotary operation; only the first four reports of the
// process are printed.
inline void rope_report(RopeState& st, const char* verb, int head_dim) {
  if (st.reports++ > 3) return;
  std::fprintf(stderr, "[CUDA_KERNEL_ERR] rope: cannot %s dk=%d (needs 1..%d)\n", verb, head_dim, 2 * kRopeMaxHalf);
  std::fflush(stderr);
}

// freq[i] = 10000^(-2i / head_dim) for i < head_dim / 2.
inline std::vector<float> rope_frequencies(int head_dim) {
  std::vector<float> freq(static_cast<size_t>(std::max(head_dim / 2, 0)));
  for (size_t i = 0; i < freq.size(); ++i)
    freq[i] = static_cast<float>(std::pow(10000.0, (static_cast<double>(i) * -2.0) / static_cast<double>(head_dim)));
  return freq;
}

// Makes the table hold the frequencies of head_dim, allocating it on first use
// and uploading only when the head size changed.
template <class Alloc, class Upload>
void rope_fill(RopeState& st, int head_dim, Alloc alloc, Upload upload) {
  int count = head_dim / 2;
  if (count < 1 || count > kRopeMaxHalf) return;
  if (!st.table) {
    st.table = alloc(uint64_t{kRopeMaxHalf});
    if (!st.table) return;
  }
  if (st.table_head_dim == head_dim) return;
  std::vector<float> freq = rope_frequencies(head_dim);
  upload(st.table, freq.data(), static_cast<uint64_t>(count));
  st.table_head_dim = head_dim;
}

// launch_rope_heads up to the launch: refuses what the table cannot serve and
// gives the table and thread count, or false when nothing is to be launched.
template <class Alloc, class Upload>
bool rope_prepare(RopeState& st, int head_dim, int n_heads, int inverse, Alloc alloc, Upload upload,
                  const float** table, int* threads) {
  int half = head_dim / 2;
  if (half == 0) return false;
  if (half > kRopeMaxHalf || half < 0) {
    rope_report(st, inverse ? "invert" : "rotate", head_dim);
    return false;
  }
  rope_fill(st, head_dim, alloc, upload);
  if (!st.table) {
    rope_report(st, "allocate frequencies for", head_dim);
    return false;
  }
  *table = st.table;
  *threads = std::min(n_heads * half, kRopeMaxThreads);
  return true;
}

}  // namespace q::launch_rules
