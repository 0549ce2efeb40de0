/*
 * Measures matrix-product throughput on device 0. It allocates two 1024 × 1024 inputs, uploads a
 * repeating pattern into both, runs one untimed product, then times ten products on the monotonic
 * clock. Without a device or when any allocation fails it returns the default result, with ok
 * false.
 */
#include "gpu/selftest.h"

#include <chrono>
#include <optional>
#include <vector>

#include "gpu/device_buffer.h"
#include "gpu/kernels/host.h"
#include "gpu/probe.h"
#include "platform/clock.h"

namespace q {

SelftestResult gpu_selftest() {
  if (!probe_device().device) return {};
  constexpr uint64_t n = uint64_t{kSelftestSize} * kSelftestSize;
  std::optional<DeviceBuffer> a = DeviceBuffer::alloc(n);
  if (!a) return {};
  std::optional<DeviceBuffer> b = DeviceBuffer::alloc(n);
  if (!b) return {};  // a goes back to the pool on the way out
  // Values from -1 to 1 in steps of 0.125.
  std::vector<float> host(n);
  for (uint64_t j = 0; j < n; ++j) host[j] = (static_cast<float>(j % 17) - 8.0f) / 8.0f;
  a->upload(host);
  b->upload(host);
  {
    // A warm-up product in its own scope, so its output buffer is gone before timing starts.
    std::optional<DeviceBuffer> c = DeviceBuffer::alloc(n);
    if (!c) return {};
    launch_matmul(c->ptr(), a->ptr(), b->ptr(), kSelftestSize, kSelftestSize, kSelftestSize);
    sync_or_abort();
  }
  const MonoTime start = monotonic_now();
  for (int i = 0; i < kSelftestRuns; ++i) {
    std::optional<DeviceBuffer> c = DeviceBuffer::alloc(n);
    if (!c) return {};
    gpu_matmul(*c, *a, *b, kSelftestSize, kSelftestSize, kSelftestSize);
  }
  // One sync after the loop, so the measured time ends only once every product has finished.
  sync_or_abort();
  const auto elapsed = monotonic_now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  SelftestResult r;
  r.ok = true;
  r.ms = (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
  // The numerator is 10 × 2 × 1024³ operations; 100 ms would give about 214.7 GFLOPS.
  r.gflops = 21474836480.0 / (r.ms / 1000.0) / 1e9;
  return r;
}

}  // namespace q
