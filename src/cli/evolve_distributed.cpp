#include "cli/evolve_distributed.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/text.h"

#include "gpu/gpu_backend.h"
#include "gpu/probe.h"
#include "ui/screen.h"

namespace q {

namespace {

// The value of --mpi-timeout when it is a positive finite number of seconds,
// read like every decimal option.
std::optional<double> timeout_value(CommandArgs args) {
  const auto text = option_value(args, "--mpi-timeout");
  if (!text) return std::nullopt;
  const std::optional<float> v = parse_f32(*text);
  if (!v || !std::isfinite(*v) || *v <= 0) return std::nullopt;
  return *v;
}

}  // namespace

Result<std::unique_ptr<DistributedJob>> join_distributed(CommandArgs args) {
  return DistributedJob::join(timeout_value(args).value_or(DEFAULT_RANK_TIMEOUT), [](const std::string& message) {
    print_err(fmt::format("evolve: {}\n", message));
    std::fflush(stderr);
  });
}

std::optional<std::string> distributed_option_error(CommandArgs args) {
  const bool mpi = has_switch(args, "--mpi");
  if (const auto text = option_value(args, "--mpi-timeout")) {
    if (!mpi) return "--mpi-timeout 只用于 --mpi 的分布式进化";
    if (!timeout_value(args)) return fmt::format("--mpi-timeout 需要一个大于 0 的秒数，收到 '{}'", *text);
  }
  return std::nullopt;
}

int serve_as_helper(DistributedJob& job) {
  // The device is probed silently: only the leader shows what it found.
  auto gpu_for = [](bool use_gpu) {
    if (!use_gpu) return GpuAccess{};
    const ProbeResult& probe = probe_device();
    return probe.device ? gpu_access(*probe.device) : GpuAccess{};
  };
  if (auto served = job.serve(gpu_for); !served) {
    print_err(fmt::format("evolve: {}\n", terminal_text(served.error())));
    return job.finish(1);
  }
  return job.finish(0);
}

}  // namespace q
