/*
 * Bundles a probed device's name and total memory with this build's free-memory query and GPU
 * backend factory.
 */
#include "gpu/gpu_backend.h"

namespace q {

GpuAccess gpu_access(const DeviceInfo& device) {
  GpuAccess g;
  g.device_name = device.name;
  g.total_memory = device.total_memory;
  g.free_memory = device_free_memory;
  g.create = create_gpu_backend;
  return g;
}

}  // namespace q
