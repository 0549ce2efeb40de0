#!/usr/bin/env bash
# Whole evolution runs: `quorridge demo` and `quorridge evolve --data tang-poems`
# with default settings, each with one worker and with one worker per logical
# processor, alternating so that both see the same machine load. Prints wall
# and CPU seconds, individuals scored per second, and the ratio of the two
# worker counts measured in the same round.
# Usage: bench/evolve_run.sh <quorridge binary> [corpora folder]
set -euo pipefail
bin=$(realpath "${1:?usage: bench/evolve_run.sh <quorridge binary> [corpora folder]}")
data=${2:-$(cd "$(dirname "$0")/../.." && pwd)/shared/data}
rounds=${QUORRIDGE_BENCH_ROUNDS:-2}
all=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
cp -r "$data/tang-poems" "$work/data/"

# Runs one case; prints "wall cpu evaluations".
measure() {
  local threads=$1; shift
  rm -rf "$work/models"
  local out
  out=$( { cd "$work" && env QUORRIDGE_THREADS="$threads" /usr/bin/time -f "@@ %e %U %S" "$bin" "$@" 2>&1 >"$work/stdout"; } )
  local times evals
  times=$(grep '^@@' <<<"$out" | tail -1)
  evals=$(grep -oE '评估次数[: ]+[0-9]+' "$work/stdout" | grep -oE '[0-9]+$')
  awk -v t="$times" -v e="$evals" 'BEGIN { split(t, f, " "); printf "%s %.2f %s\n", f[2], f[3] + f[4], e }'
}

printf "%-22s %7s %8s %8s %6s %10s\n" case workers wall_s cpu_s evals indiv/s
for r in $(seq "$rounds"); do
  for name in demo tang-poems; do
    if [ "$name" = demo ]; then args=(demo); else args=(evolve --data tang-poems); fi
    read -r w1 c1 e1 < <(measure 1 "${args[@]}")
    read -r wn cn en < <(measure "$all" "${args[@]}")
    printf "%-22s %7s %8s %8s %6s %10.1f\n" "$name (round $r)" 1 "$w1" "$c1" "$e1" "$(awk -v e="$e1" -v w="$w1" 'BEGIN{print e / w}')"
    printf "%-22s %7s %8s %8s %6s %10.1f\n" "$name (round $r)" "$all" "$wn" "$cn" "$en" "$(awk -v e="$en" -v w="$wn" 'BEGIN{print e / w}')"
    awk -v a="$w1" -v b="$wn" -v n="$all" 'BEGIN { printf "  speed-up with %d workers: %.2fx\n", n, a / b }'
  done
done
