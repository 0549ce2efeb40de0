#!/usr/bin/env bash
# Runs the engine benchmarks and the PyTorch peer in the same run, alternating
# rounds so that both see the same machine load, and prints the ratios.
# Usage: bench/run.sh <build-dir configured with -DQUORRIDGE_BENCH=ON>
set -euo pipefail
build=${1:?usage: bench/run.sh <build-dir>}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bench/engine_bench
rounds=${QUORRIDGE_BENCH_ROUNDS:-2}
seconds=${QUORRIDGE_BENCH_SECONDS:-1}
[ -x "$bin" ] || { echo "run.sh: $bin not found (configure with -DQUORRIDGE_BENCH=ON)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The peer: OpenBLAS (pthreads build) as the BLAS, two threads, the AVX-512
# kernels when the processor has them.
peer_env=(OPENBLAS_NUM_THREADS=2 OMP_NUM_THREADS=2)
if grep -q avx512f /proc/cpuinfo 2>/dev/null; then peer_env+=(OPENBLAS_CORETYPE=SkylakeX); fi

for r in $(seq "$rounds"); do
  echo "round $r/$rounds: engine" >&2
  "$bin" --benchmark_min_time="$seconds" --benchmark_out="$tmp/ours.$r.json" --benchmark_out_format=json >/dev/null
  # OpenMP's spinning workers collapse on a busy machine; the passive wait
  # policy keeps the peer at its best there, the default one on an idle machine.
  for policy in PASSIVE ACTIVE; do
    echo "round $r/$rounds: peer ($policy)" >&2
    env "${peer_env[@]}" OMP_WAIT_POLICY=$policy /usr/bin/python3 "$here/peer_torch.py" "$seconds" \
      >"$tmp/peer.$r.$policy.jsonl"
  done
done
/usr/bin/python3 "$here/summary.py" "$tmp"
