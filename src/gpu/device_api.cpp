// The probe's device layer is the kernel host layer: the CUDA runtime (in a
// build without CUDA, a layer that finds no device), or the emulated device
// when QUORRIDGE_SIM_GPU=1 is set.
#include "gpu/kernels/host.h"
#include "gpu/probe.h"

namespace q {

namespace {
std::string host_name() { return dev_name(); }
}  // namespace

const DeviceApi& device_api() {
  static const DeviceApi api{dev_count, dev_init, host_name, dev_mem_total, dev_mem_free};
  return api;
}

}  // namespace q
