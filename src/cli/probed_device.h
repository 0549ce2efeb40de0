#pragma once
// The device as the commands see it: the probe, whose line is shown once on
// standard error the first time a command asks, and the GPU handed to a run.
#include <optional>

#include "backend/device_choice.h"
#include "gpu/probe.h"

namespace q {

// The probed device; the first call of the process probes and prints the
// probe's line to standard error.
const std::optional<DeviceInfo>& probed_device();

// The GPU a run may use: none when use_gpu is false (the device is then never
// probed) or when the probe found none.
GpuAccess run_gpu(bool use_gpu);

}  // namespace q
