#include "gpu/probe.h"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>

#include "core/text.h"

// Read by the NVIDIA driver of hybrid-graphics (Optimus) laptops: run this
// process on the discrete GPU. It lives beside the probe so that every program
// that can probe a device links it.
#if defined(_WIN32)
extern "C" __declspec(dllexport) int32_t NvOptimusEnablementCuda = 1;
#else
extern "C" __attribute__((visibility("default"), used)) int32_t NvOptimusEnablementCuda = 1;
#endif

namespace q {

std::optional<DeviceInfo> run_probe(const DeviceApi& api, std::FILE* err) {
  if (api.count() <= 0) {
    fmt::print(err, "  [gpu] No CUDA devices found\n");
    return std::nullopt;
  }
  if (api.init(0) != 0) {
    fmt::print(err, "  [gpu] Failed to init CUDA device\n");
    return std::nullopt;
  }
  DeviceInfo info;
  info.name = utf8_encode(utf8_decode(api.name()));
  info.total_memory = api.mem_total();
  fmt::print(err, "  [gpu] INIT OK: {} ({} MB)\n", info.name, info.total_memory >> 20);
  return info;
}

const std::optional<DeviceInfo>& probe_device() {
  static std::once_flag once;
  static std::optional<DeviceInfo> result;
  std::call_once(once, [] { result = run_probe(device_api(), stderr); });
  return result;
}

uint64_t device_free_memory() {
  if (!probe_device()) return 0;
  return device_api().mem_free();
}

}  // namespace q
