#!/usr/bin/env bash
# Distributed evolution: `evolve --data tang-poems --pop 16 --gens 3` as one
# process and as 2 and 4 MPI ranks (evolve --mpi; rank 0 leads, the others
# score). Prints wall seconds, individuals scored per second and their ratio to
# the single process in the same round, and rank 0's own account of its
# message traffic (bytes each way, and the time it spent sending and receiving
# as a share of the time the generations took). On a 2-core machine ranks
# beyond the cores show the overhead, not a speed-up.
# QUORRIDGE_BENCH_RANKS lists the cases (default "1 2 4"), QUORRIDGE_BENCH_ARGS
# adds options to the search (e.g. "--steps 200" for longer individuals), and
# QUORRIDGE_THREADS sets every rank's workers.
# Usage: bench/evolve_mpi.sh <quorridge binary built with MPI> [corpora folder]
set -euo pipefail
bin=$(realpath "${1:?usage: bench/evolve_mpi.sh <quorridge binary> [corpora folder]}")
data=${2:-$(cd "$(dirname "$0")/../.." && pwd)/shared/data}
rounds=${QUORRIDGE_BENCH_ROUNDS:-1}
mpirun=${MPIEXEC:-mpirun}
command -v "$mpirun" >/dev/null || { echo "evolve_mpi: no $mpirun, skipped"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
cp -r "$data/tang-poems" "$work/data/"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 NO_COLOR=1
args=(evolve --data tang-poems --pop 16 --gens 3 ${QUORRIDGE_BENCH_ARGS:-})

# Runs one case ("1" without MPI, else the number of ranks); prints "wall evaluations".
measure() {
  local ranks=$1
  rm -rf "$work/models"
  local start end
  start=$(date +%s.%N)
  if [ "$ranks" = 1 ]; then
    (cd "$work" && "$bin" "${args[@]}" >"$work/stdout" 2>"$work/stderr")
  else
    # --bind-to none: Open MPI binds each of one or two ranks to a single core,
    # where a rank's workers would then share that core.
    (cd "$work" && "$mpirun" --oversubscribe --bind-to none -n "$ranks" "$bin" "${args[@]}" --mpi >"$work/stdout" 2>"$work/stderr")
  fi
  end=$(date +%s.%N)
  local evals
  evals=$(grep -oE '评估次数[: ]+[0-9]+' "$work/stdout" | grep -oE '[0-9]+$')
  awk -v s="$start" -v e="$end" -v n="$evals" 'BEGIN { printf "%.2f %s\n", e - s, n }'
}

printf "%-16s %6s %8s %6s %8s %9s\n" case ranks wall_s evals indiv/s vs_single
for r in $(seq "$rounds"); do
  base=""
  for ranks in ${QUORRIDGE_BENCH_RANKS:-1 2 4}; do
    read -r wall evals < <(measure "$ranks")
    [ -z "$base" ] && base=$wall
    printf "%-16s %6s %8s %6s %8.2f %8.2fx\n" "round $r" "$ranks" "$wall" "$evals" \
      "$(awk -v e="$evals" -v w="$wall" 'BEGIN{print e / w}')" "$(awk -v a="$base" -v b="$wall" 'BEGIN{print a / b}')"
    if [ "$ranks" != 1 ]; then grep -o 'MPI 通信.*' "$work/stderr" | sed 's/^/    /' || true; fi
  done
done
