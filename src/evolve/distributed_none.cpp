// The program built without MPI: a distributed search cannot start.
#include "evolve/distributed.h"

namespace q {

// Holds nothing, since this build keeps no per-job state.
struct DistributedJob::State {};

DistributedJob::DistributedJob(std::unique_ptr<State> state) : state_(std::move(state)) {}
DistributedJob::~DistributedJob() = default;

// Ignores both arguments and always returns the error, so join never yields a DistributedJob in
// this build.
Result<std::unique_ptr<DistributedJob>> DistributedJob::join(double, const std::function<void(const std::string&)>&) {
  return err("--mpi 不可用：本程序构建时没有找到 MPI（安装 libopenmpi-dev 与 openmpi-bin 后重新构建）");
}

// Passes the status through unchanged.
int DistributedJob::finish(int status) { return status; }

// Reports a single process: rank 0 of 1.
int DistributedJob::rank() const { return 0; }
int DistributedJob::ranks() const { return 1; }

GenerationScorer& DistributedJob::scorer(std::function<void(const std::string&)>) {
  fatal("distributed scoring without MPI");
}

// There are no helper processes, so none can be lost.
bool DistributedJob::helpers_lost() const { return false; }

Result<void> DistributedJob::serve(const std::function<GpuAccess(bool)>&) { fatal("distributed scoring without MPI"); }

}  // namespace q
