#pragma once
// Controls and counters of the emulated device, for tests. The device itself
// is reached through host.h (use_emulated_device(), or QUORRIDGE_SIM_GPU=1).
//
// The emulated device is device 0 of one, named "Quorridge emulated GPU
// (CPU)", of compute capability 8.6, with 4 GiB of memory: allocations are
// host memory, filled with NaN (device memory comes with no particular
// values), and fail once the live ones would exceed the 4 GiB; the free
// figure is 4 GiB minus the live allocations. Uploads copy at once;
// downloads copy the device values at once but hand them to the host
// destination only when the next dev_sync succeeds, as a device stream does
// not finish the copies queued behind a failed kernel.
#include <cstdint>
#include <string>

namespace q::emulated {

inline constexpr uint64_t kTotalMemory = uint64_t{4} << 30;
inline constexpr int kIllegalAddress = 700;  // the runtime's "an illegal memory access was encountered"

// Whether this build has the emulated device (it needs the emulation's fiber
// runtime, which some systems lack).
bool available();

struct Counters {
  uint64_t allocs = 0;     // successful dev_alloc calls
  uint64_t frees = 0;      // dev_free calls of a live region
  uint64_t uploads = 0;    // dev_upload calls
  uint64_t downloads = 0;  // dev_download calls
};
Counters counters();

// The geometry of the last launch issued under a label ("matmul", "rope_heads", ...).
struct Geometry {
  unsigned grid_x = 0, grid_y = 0, block_x = 0, block_y = 0;
  uint64_t shared = 0;
  uint64_t count = 0;  // launches issued under the label so far
};
Geometry last_launch(const std::string& label);

// The compute capability dev_init finds (8.6 unless changed).
void set_capability(int major, int minor);
// Makes the next dev_sync fail with this error code, as a kernel that failed
// while running would.
void fail_next_sync(int code = kIllegalAddress);
// Clears a pending launch error and a pending injected failure, dropping the
// queued downloads, so that a test can go on after provoking one.
void clear_errors();

}  // namespace q::emulated
