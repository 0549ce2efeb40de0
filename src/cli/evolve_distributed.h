#pragma once
// evolve --mpi: joining the MPI job, and the helper ranks' side of it.
#include <memory>

#include "cli/options.h"
#include "evolve/distributed.h"

namespace q {

// Joins the MPI job with the wait limit of --mpi-timeout (the default when it
// is absent or not a positive number: the leader refuses such a value later,
// with the other option errors). An error when the program has no MPI.
Result<std::unique_ptr<DistributedJob>> join_distributed(CommandArgs args);

// A helper rank's whole run: it scores what the leader sends and prints
// nothing unless it fails. Returns the exit status.
int serve_as_helper(DistributedJob& job);

// The option checks of --mpi and --mpi-timeout; an error text to print.
std::optional<std::string> distributed_option_error(CommandArgs args);

}  // namespace q
