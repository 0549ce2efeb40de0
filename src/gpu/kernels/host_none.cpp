// The CUDA side of a build without CUDA: there is never a device, so nothing
// past the probe is ever called. Copies and frees report that there is no
// device; launches do nothing.
#include "gpu/kernels/host_ops.h"

namespace q::no_device {

namespace {
constexpr int kNoDevice = 100;  // the runtime's "no CUDA-capable device is detected"
int dev_init(int) { return -1; }
int dev_count() { return 0; }
const char* dev_name() { return ""; }
uint64_t dev_mem_free() { return 0; }
uint64_t dev_mem_total() { return 0; }
float* dev_alloc(uint64_t) { return nullptr; }
int dev_free(float* p) { return p ? kNoDevice : 0; }
int dev_upload(float*, const float*, uint64_t) { return kNoDevice; }
int dev_download(float*, const float*, uint64_t) { return kNoDevice; }
int dev_sync() { return 0; }
#define Q_NO_LAUNCH(name, params, args, geometry) void launch_##name params {}
Q_GPU_OPS(Q_NO_LAUNCH)
#undef Q_NO_LAUNCH
}  // namespace

}  // namespace q::no_device

namespace q {

#define Q_GPU_HOST_IMPL no_device
const HostOps cuda_host_ops = Q_GPU_HOST_OPS_TABLE;
#undef Q_GPU_HOST_IMPL

}  // namespace q
