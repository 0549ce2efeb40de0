#include "gpu/probe.h"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>

#include "core/text.h"

// Read by the NVIDIA driver of hybrid-graphics (Optimus) laptops: run this
// process on the discrete GPU. It lives beside the probe so that every program
// that can probe a device links it.
extern "C" {
#if defined(_WIN32)
__declspec(dllexport) int32_t NvOptimusEnablementCuda = 1;
#else
__attribute__((visibility("default"), used)) int32_t NvOptimusEnablementCuda = 1;
#endif
}

namespace q {

ProbeResult run_probe(const DeviceApi& api) {
  if (api.count() <= 0) return {std::nullopt, "  [gpu] No CUDA devices found\n"};
  if (api.init(0) != 0) return {std::nullopt, "  [gpu] Failed to init CUDA device\n"};
  DeviceInfo info;
  info.name = utf8_encode(utf8_decode(api.name()));
  info.total_memory = api.mem_total();
  std::string line = fmt::format("  [gpu] INIT OK: {} ({} MB)\n", info.name, info.total_memory >> 20);
  return {std::move(info), std::move(line)};
}

const ProbeResult& probe_device() {
  static std::once_flag once;
  static ProbeResult result;
  std::call_once(once, [] { result = run_probe(device_api()); });
  return result;
}

uint64_t device_free_memory() {
  if (!probe_device().device) return 0;
  return device_api().mem_free();
}

}  // namespace q
