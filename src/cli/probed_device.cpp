/*
 * Shows the probe's line on standard error on the first call only, through call_once, and gives a
 * run GPU access only when it asks for one and a device was found.
 */
#include "cli/probed_device.h"

#include <mutex>

#include "gpu/gpu_backend.h"
#include "ui/screen.h"

namespace q {

const std::optional<DeviceInfo>& probed_device() {
  static std::once_flag once;
  const ProbeResult& probe = probe_device();
  std::call_once(once, [&] { print_err(probe.line); });
  return probe.device;
}

GpuAccess run_gpu(bool use_gpu) {
  if (!use_gpu) return {};
  const auto& device = probed_device();
  return device ? gpu_access(*device) : GpuAccess{};
}

}  // namespace q
