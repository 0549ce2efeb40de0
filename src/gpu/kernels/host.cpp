// The plain functions of the host layer, forwarding to the implementation
// chosen once per process: one load of a pointer and an indirect call per
// operation, nothing next to a kernel launch.
#include "gpu/kernels/host.h"

#include <atomic>

#include "gpu/kernels/host_ops.h"
#include "platform/process.h"

namespace q {

namespace {

std::atomic<const HostOps*> chosen{nullptr};

const HostOps* from_environment() {
  std::optional<std::string> sim = env_value("QUORRIDGE_SIM_GPU");
  return sim && *sim == "1" ? &emulated_host_ops : &cuda_host_ops;
}

const HostOps& ops() {
  const HostOps* o = chosen.load(std::memory_order_acquire);
  if (o) [[likely]]
    return *o;
  const HostOps* expected = nullptr;
  o = from_environment();
  if (!chosen.compare_exchange_strong(expected, o, std::memory_order_acq_rel)) o = expected;
  return *o;
}

}  // namespace

void use_emulated_device(bool on) {
  chosen.store(on ? &emulated_host_ops : from_environment(), std::memory_order_release);
}

bool emulated_device_in_use() { return &ops() == &emulated_host_ops; }

#define Q_FORWARD_DEVICE_CALL(ret, name, params, args) \
  ret name params { return ops().name args; }
Q_GPU_DEVICE_CALLS(Q_FORWARD_DEVICE_CALL)
#undef Q_FORWARD_DEVICE_CALL

#define Q_FORWARD_LAUNCH(name, params, args, geometry) \
  void launch_##name params { ops().launch_##name args; }
Q_GPU_OPS(Q_FORWARD_LAUNCH)
#undef Q_FORWARD_LAUNCH

}  // namespace q
