#pragma once
// The gpu command's screen, drawn from a probe result so that every outcome of
// the probe can be shown without a device.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gpu/probe.h"
#include "gpu/selftest.h"

namespace q {

// Whether the command's arguments ask for the self-test: none at all, or one
// of them "--selftest".
bool wants_selftest(std::span<const std::string> args);

// Prints the screen after the heading: the no-device warning, or the device's
// rows (name, free_bytes of its memory, the model files under models_dir),
// the self-test row when selftest is given (run only then), and the hint.
void print_gpu_status(const std::optional<DeviceInfo>& device, uint64_t free_bytes, std::string_view models_dir,
                      SelftestResult (*selftest)());

}  // namespace q
