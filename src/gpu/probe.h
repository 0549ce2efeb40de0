#pragma once
// The one-time CUDA device probe. Every GPU user (the gpu command, the menu,
// the train and evolve runs, the GPU trainer) goes through probe_device(); the
// first call probes and the result, with the diagnostic line the command layer
// shows for it, is kept for the rest of the process.
#include <cstdint>
#include <optional>
#include <string>

namespace q {

// The device found by a successful probe. Device 0 is always the one used.
struct DeviceInfo {
  std::string name;           // driver name, invalid UTF-8 replaced by U+FFFD
  uint64_t total_memory = 0;  // bytes, read at probe time
};

// The device-layer calls the probe needs. A build without CUDA supplies a layer
// that reports no device; the CUDA build supplies the runtime-backed one.
struct DeviceApi {
  int (*count)();                 // number of CUDA devices
  int (*init)(int device);        // 0 on success
  std::string (*name)();          // raw name bytes of the initialised device
  uint64_t (*mem_total)();        // bytes
  uint64_t (*mem_free)();         // bytes, read fresh on every call
};

// The device layer this program was built with.
const DeviceApi& device_api();

struct ProbeResult {
  std::optional<DeviceInfo> device;
  std::string line;  // "  [gpu] ...\n": what the probe found, for standard error
};

// Runs the probe steps against a device layer. Exposed for tests; the program
// calls probe_device().
ProbeResult run_probe(const DeviceApi& api);

// The stored probe; the first call probes, later calls only read.
const ProbeResult& probe_device();

// Free device memory in bytes, read fresh; 0 when no device was found.
uint64_t device_free_memory();

}  // namespace q
