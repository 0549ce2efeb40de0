#pragma once
// The table of operations one implementation of the host layer provides. The
// plain functions of host.h forward to the table chosen once per process; each
// implementation fills one table from functions of its own namespace, so both
// can be linked into the same program. Fields and their order come from the
// lists of ops.h, and Q_GPU_HOST_OPS_TABLE fills a table from the functions of
// one namespace that carry the fields' names.
#include <cstdint>

#include "gpu/kernels/ops.h"

namespace q {

// dev_* fields for the device calls, launch_<name> fields for the operations.
struct HostOps {
#define Q_DEVICE_CALL_FIELD(ret, name, params, args) ret(*name) params;
  Q_GPU_DEVICE_CALLS(Q_DEVICE_CALL_FIELD)
#undef Q_DEVICE_CALL_FIELD
#define Q_LAUNCH_FIELD(name, params, args, geometry) void(*launch_##name) params;
  Q_GPU_OPS(Q_LAUNCH_FIELD)
#undef Q_LAUNCH_FIELD
};

// The table of the functions of namespace Q_GPU_HOST_IMPL, which the
// implementation defines before it expands this.
#define Q_HOST_OPS_ENTRY(ret, name, params, args) Q_GPU_HOST_IMPL::name,
#define Q_HOST_OPS_LAUNCH_ENTRY(name, params, args, geometry) Q_GPU_HOST_IMPL::launch_##name,
#define Q_GPU_HOST_OPS_TABLE HostOps{Q_GPU_DEVICE_CALLS(Q_HOST_OPS_ENTRY) Q_GPU_OPS(Q_HOST_OPS_LAUNCH_ENTRY)}

// The CUDA runtime implementation; in a build without CUDA, one that finds no device.
extern const HostOps cuda_host_ops;
// The emulated device: host memory, kernels run on the CPU.
extern const HostOps emulated_host_ops;

}  // namespace q
