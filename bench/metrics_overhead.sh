#!/usr/bin/env bash
# What the metrics record costs: the same train and evolve runs without
# --log, with --log, and (when a second binary is given, for example one built
# before the record existed) with that binary, alternating so that all see the
# same machine load. Prints CPU seconds (user + system) per case and the ratio
# to the run without --log measured in the same round, and for evolve the
# share of the run spent on the extra scoring of the noise floor.
# Usage: bench/metrics_overhead.sh <quorridge binary> [baseline binary] [corpora folder]
set -euo pipefail
bin=$(realpath "${1:?usage: bench/metrics_overhead.sh <quorridge binary> [baseline binary] [corpora folder]}")
base=${2:+$(realpath "$2")}
data=${3:-$(cd "$(dirname "$0")/../.." && pwd)/shared/data}
rounds=${QUORRIDGE_BENCH_ROUNDS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
cp -r "$data/tang-poems" "$work/data/"

# Runs one case with one worker; prints its CPU seconds.
cpu_seconds() {
  local exe=$1; shift
  rm -rf "$work/models" "$work/run.jsonl"
  { cd "$work" && env QUORRIDGE_THREADS=1 /usr/bin/time -f "@@ %U %S" "$exe" "$@" 2>&1 >/dev/null; } |
    awk '/^@@/ { printf "%.3f\n", $2 + $3 }'
}

train=(train --data tang-poems --steps 600 --eval-every 50 --out "$work/m.json")
evolve=(evolve --data tang-poems --gens 3 --out "$work/c.json")
printf "%-24s %9s %9s %9s %9s\n" case off_s log_s log/off base/off
for r in $(seq "$rounds"); do
  for name in train evolve; do
    if [ "$name" = train ]; then args=("${train[@]}"); else args=("${evolve[@]}"); fi
    off=$(cpu_seconds "$bin" "${args[@]}")
    on=$(cpu_seconds "$bin" "${args[@]}" --log "$work/run.jsonl")
    if [ "$name" = evolve ]; then
      noise=$(grep '"type":"noise"' "$work/run.jsonl" | grep -oE '"seconds":[0-9.e-]+' | cut -d: -f2)
      total=$(grep '"type":"summary"' "$work/run.jsonl" | grep -oE '"elapsed":[0-9.e-]+' | cut -d: -f2)
    fi
    b=""
    if [ -n "$base" ]; then b=$(cpu_seconds "$base" "${args[@]}"); fi
    printf "%-24s %9s %9s %9.3f %9s\n" "$name (round $r)" "$off" "$on" "$(awk -v a="$on" -v b="$off" 'BEGIN{print a / b}')" \
      "$( [ -n "$b" ] && awk -v a="$b" -v o="$off" 'BEGIN{printf "%.3f", a / o}' || echo -)"
    if [ "$name" = evolve ]; then
      awk -v n="$noise" -v t="$total" 'BEGIN { printf "  noise floor: %.2fs of %.2fs (%.1f%%)\n", n, t, 100 * n / t }'
    fi
  done
done
