// The device layer of a build without CUDA: there is never a device.
#include "gpu/probe.h"

namespace q {

namespace {
int none_count() { return 0; }
int none_init(int) { return 1; }
std::string none_name() { return {}; }
uint64_t none_mem() { return 0; }
}  // namespace

const DeviceApi& device_api() {
  static const DeviceApi api{none_count, none_init, none_name, none_mem, none_mem};
  return api;
}

}  // namespace q
