#pragma once
// The GPU trainer behind the StepBackend interface, and the device as the
// backend chooser sees it.
#include <cstddef>
#include <memory>

#include "backend/device_choice.h"
#include "backend/step_backend.h"
#include "core/error.h"
#include "engine/model.h"
#include "gpu/probe.h"

namespace q {

// A GPU trainer holding a copy of the model with its weights uploaded and
// stepping with the given optimiser, or why there is none (no usable device, a
// head size the kernels cannot take, or too little device memory).
Result<std::unique_ptr<StepBackend>> create_gpu_backend(const Model& model, size_t max_len, OptimizerKind optim);

// The probed device with this build's trainer and memory query.
GpuAccess gpu_access(const DeviceInfo& device);

}  // namespace q
