#pragma once
// One evolve search spread over the processes (ranks) of an MPI job. Rank 0,
// the leader, runs the search exactly as a single process would: the loop, the
// corpus, the screen, the hot keys and every file. The other ranks, the
// helpers, receive the run's scoring settings and pools once, then score the
// batches of individuals the leader hands to whichever helper is free and send
// each scored genome back; the leader puts the results in population order, so
// the search is the same for any number of ranks.
//
// Faults: a helper that has exited (seen through its process id when it runs
// on the leader's machine) or that has not answered within the wait limit is
// dropped for the rest of the run, and its unfinished individuals go to the
// other helpers, or are scored by the leader itself when none is left. A helper
// that loses its leader the same way leaves with an error. Whether a rank's
// death ends the whole job first is up to the launcher (Open MPI's mpirun ends
// every rank unless started with --enable-recovery).
//
// Built with MPI in distributed_mpi.cpp; without it, distributed_none.cpp
// refuses to start.
#include <functional>
#include <memory>
#include <string>

#include "backend/device_choice.h"
#include "core/error.h"
#include "evolve/generation_scorer.h"

namespace q {

// Default of the shortest wait for an answer, in seconds.
inline constexpr double DEFAULT_RANK_TIMEOUT = 300.0;

class DistributedJob {
 public:
  // Joins the MPI job this process was started in (alone as rank 0 of a job of
  // one when it was not started by an MPI launcher). timeout_seconds is the
  // shortest wait for an answer before a peer counts as lost; the wait grows to
  // four times the slowest batch seen so far when that is longer. An error when
  // the program was built without MPI.
  // MPI's own start-up cannot be polled: when it has not finished within
  // timeout_seconds (a rank died while starting), stuck(message) is called
  // and the process ends with status 1.
  static Result<std::unique_ptr<DistributedJob>> join(double timeout_seconds,
                                                      const std::function<void(const std::string&)>& stuck = {});
  // Leaves the job as finish(1) does, unless finish was called.
  ~DistributedJob();
  DistributedJob(const DistributedJob&) = delete;
  DistributedJob& operator=(const DistributedJob&) = delete;

  // Leaves the MPI job and returns status, the process's exit status. The
  // leader first tells every helper to stop; when a helper it dropped for not
  // answering is still running (it would keep the job from ever ending), the
  // leader has MPI end every rank instead, exiting with status. A helper that
  // lost its leader just leaves.
  int finish(int status);

  int rank() const;
  int ranks() const;
  bool leader() const { return rank() == 0; }

  // Leader: the scorer of the run, which hands generations to the helpers.
  // note receives one line (no line break) for each helper dropped.
  GenerationScorer& scorer(std::function<void(const std::string&)> note);
  // Leader: whether the job had helpers and every one of them has been dropped.
  bool helpers_lost() const;

  // Helper: scores what the leader sends until it says stop. gpu_for gives the
  // device for the run's use_gpu setting. An error when the leader was lost or
  // sent a damaged message.
  Result<void> serve(const std::function<GpuAccess(bool use_gpu)>& gpu_for);

  struct State;

 private:
  explicit DistributedJob(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace q
