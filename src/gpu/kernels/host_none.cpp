// The CUDA side of a build without CUDA: there is never a device, so nothing
// past the probe is ever called. Copies and frees report that there is no
// device; launches do nothing.
#include "gpu/kernels/host_ops.h"

namespace q {

namespace {
constexpr int kNoDevice = 100;  // the runtime's "no CUDA-capable device is detected"
int init(int) { return -1; }
int count() { return 0; }
const char* name() { return ""; }
uint64_t mem() { return 0; }
float* alloc(uint64_t) { return nullptr; }
int free_(float* p) { return p ? kNoDevice : 0; }
int copy(float*, const float*, uint64_t) { return kNoDevice; }
int sync() { return 0; }
template <class... A>
void none(A...) {}
}  // namespace

const HostOps cuda_host_ops{
    init, count, name, mem, mem, alloc, free_, copy, copy, sync,
    none, none, none, none, none, none, none, none, none, none, none, none, none,
    none, none, none, none, none, none, none, none, none, none, none, none,
};

}  // namespace q
