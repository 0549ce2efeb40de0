#!/usr/bin/env bash
# The engine against the same model in PyTorch. Each benchmark runs as a pair,
# ours then the peer's, back to back and repeated, so that both sides of a
# ratio see the same machine load; the summary gives the median ratio of the
# pairs. Usage: bench/engine_compare.sh <build-dir> [repeats] [seconds]
set -euo pipefail
build=${1:?usage: bench/engine_compare.sh <build-dir> [repeats] [seconds]}
repeats=${2:-3}
seconds=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bench/engine_bench
[ -x "$bin" ] || { echo "engine_compare.sh: $bin not found (configure with -DQUORRIDGE_BENCH=ON)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The peer: OpenBLAS (pthreads build) as the BLAS, two threads, the AVX-512
# kernels when the processor has them.
peer_env=(OPENBLAS_NUM_THREADS=2 OMP_NUM_THREADS=2)
if grep -q avx512f /proc/cpuinfo 2>/dev/null; then peer_env+=(OPENBLAS_CORETYPE=SkylakeX); fi

names=(train_step/S3000 train_step/S100 train_step/M3000 evaluate/S3000 evaluate/S100 evaluate/M3000
       matmul/m:32/k:32/n:3000 matmul/m:64/k:128/n:3000 matmul/m:64/k:128/n:384 matmul/m:64/k:384/n:128
       matmul/m:512/k:512/n:512)
for rep in $(seq "$repeats"); do
  for name in "${names[@]}"; do
    echo "pair $rep/$repeats: $name" >&2
    "$bin" --benchmark_filter="^${name}(/|\$)" --benchmark_min_time="$seconds" \
      --benchmark_out="$tmp/ours.$rep.${name//\//_}.json" --benchmark_out_format=json >/dev/null
    # OpenMP's spinning workers collapse on a busy machine; the passive wait
    # policy keeps the peer at its best there, the default one on an idle
    # machine: the better of the two counts.
    for policy in PASSIVE ACTIVE; do
      env "${peer_env[@]}" OMP_WAIT_POLICY=$policy /usr/bin/python3 "$here/peer_torch.py" "$seconds" "$name" \
        | sed "s/^{/{\"rep\": $rep, /" >>"$tmp/peer.jsonl"
    done
  done
  "$bin" --benchmark_filter='^peak' --benchmark_out="$tmp/ours.$rep.peak.json" --benchmark_out_format=json >/dev/null
done
/usr/bin/python3 "$here/summary.py" "$tmp"
