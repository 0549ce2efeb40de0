// Systems without the emulation's fiber runtime have no emulated device: it
// reports no device, like a machine without a GPU.
#include "gpu/kernels/host_emulated.h"
#include "gpu/kernels/host_ops.h"

namespace q::emulated {

bool available() { return false; }
Counters counters() { return {}; }
Geometry last_launch(const std::string&) { return {}; }
void set_capability(int, int) {}
void fail_next_sync(int) {}
void clear_errors() {}

}  // namespace q::emulated

namespace q {

namespace {
int init(int) { return -1; }
int count() { return 0; }
const char* name() { return ""; }
uint64_t mem() { return 0; }
float* alloc(uint64_t) { return nullptr; }
int free_(float* p) { return p ? 1 : 0; }
int copy(float*, const float*, uint64_t) { return 1; }
int sync() { return 0; }
template <class... A>
void none(A...) {}
}  // namespace

const HostOps emulated_host_ops{
    init, count, name, mem, mem, alloc, free_, copy, copy, sync,
    none, none, none, none, none, none, none, none, none, none, none, none, none,
    none, none, none, none, none, none, none, none, none, none, none, none,
};

}  // namespace q
