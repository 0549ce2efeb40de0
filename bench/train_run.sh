#!/usr/bin/env bash
# Whole training runs, measured as whole processes: `train --data toy --steps 300`,
# the default Tang-poem run, and the same Tang run validating only at its end (so
# that the step cost can be told apart from validation). Prints wall and CPU
# seconds, peak resident memory and steps per wall-clock second.
# Usage: bench/train_run.sh <quorridge binary> [corpora folder]
set -euo pipefail
bin=$(realpath "${1:?usage: bench/train_run.sh <quorridge binary> [corpora folder]}")
data=${2:-$(cd "$(dirname "$0")/../.." && pwd)/shared/data}
rounds=${QUORRIDGE_BENCH_ROUNDS:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
cp -r "$data/tang-poems" "$work/data/"

# Runs one case; prints "wall cpu peak_kib steps".
measure() {
  rm -rf "$work/models"
  local out steps
  out=$( { cd "$work" && /usr/bin/time -f "@@ %e %U %S %M" "$bin" train --cpu "$@" 2>&1 >"$work/stdout"; } )
  steps=$(grep -oE '计划 +[0-9]+ 步' "$work/stdout" | grep -oE '[0-9]+')
  awk -v t="$(grep '^@@' <<<"$out" | tail -1)" -v s="$steps" \
    'BEGIN { split(t, f, " "); printf "%s %.2f %s %s\n", f[2], f[3] + f[4], f[5], s }'
}

printf "%-32s %8s %8s %9s %7s\n" case wall_s cpu_s peak_MiB steps/s
for r in $(seq "$rounds"); do
  for c in "toy|--data toy --steps 300" "tang default|--data tang-poems" \
           "tang, validate at end|--data tang-poems --eval-every 1000"; do
    name=${c%%|*}
    read -r -a args <<<"${c#*|}"
    read -r wall cpu peak steps < <(measure "${args[@]}")
    printf "%-32s %8s %8s %9.1f %7.1f\n" "$name (round $r)" "$wall" "$cpu" "$(awk -v k="$peak" 'BEGIN{print k/1024}')" \
      "$(awk -v s="$steps" -v w="$wall" 'BEGIN{print s / w}')"
  done
done
