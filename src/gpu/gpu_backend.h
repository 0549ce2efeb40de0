#pragma once
// The GPU trainer behind the StepBackend interface, and the device as the
// backend chooser sees it.
#include <cstddef>
#include <memory>

#include "backend/device.h"
#include "backend/step_backend.h"
#include "core/error.h"
#include "engine/model.h"
#include "gpu/probe.h"

namespace q {

// A GPU trainer for the model, or why there is none. Builds without CUDA have
// no trainer.
Result<std::unique_ptr<StepBackend>> create_gpu_backend(const Model& model, size_t max_len);

// The probed device with this build's trainer and memory query.
GpuAccess gpu_access(const DeviceInfo& device);

}  // namespace q
