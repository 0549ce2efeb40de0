#!/usr/bin/env bash
# Two builds of the program against each other, as whole processes, pair by
# pair (A then B, back to back, repeated) so that both sides of a ratio see the
# same machine load:
#   train    `train --data tang-poems --steps 300 --eval-every 100` with one
#            worker: CPU seconds (the engine, the loop and the screens);
#   load     `train --data big --steps 1 --samples 1000` on a 1 GiB JSON Lines
#            corpus (the Tang poems repeated) with every worker: wall seconds
#            (the corpus reader);
#   evolve   `evolve --data tang-poems --pop 16 --gens 3` with every
#            worker: wall seconds.
# Prints each side's median and the median of the pairs' ratios B / A (above
# 1: B takes longer). Used to show that a change costs the Linux program no speed.
# Usage: bench/program_ab.sh <quorridge A> <quorridge B> [rounds] [corpora folder]
set -euo pipefail
a=$(realpath "${1:?usage: bench/program_ab.sh <quorridge A> <quorridge B> [rounds] [corpora folder]}")
b=$(realpath "${2:?usage: bench/program_ab.sh <quorridge A> <quorridge B> [rounds] [corpora folder]}")
rounds=${3:-5}
data=${4:-$(cd "$(dirname "$0")/../.." && pwd)/shared/data}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/big"
cp -r "$data/tang-poems" "$work/data/"
src="$data/tang-poems/train.jsonl"
while [ "$(stat -c %s "$work/data/big/train.jsonl" 2>/dev/null || echo 0)" -lt $((1 << 30)) ]; do
  cat "$src" >> "$work/data/big/train.jsonl"
done
export NO_COLOR=1

# Runs one case with one binary; prints "wall cpu".
measure() {
  local exe=$1 threads=$2; shift 2
  rm -rf "$work/models" "$work/out.json"
  { cd "$work" && env ${threads:+QUORRIDGE_THREADS=$threads} /usr/bin/time -f "@@ %e %U %S" "$exe" "$@" \
      --no-gpu 2>&1 >/dev/null; } | awk '/^@@/ { printf "%s %.3f\n", $2, $3 + $4 }'
}

results=$work/results
: > "$results"
for r in $(seq "$rounds"); do
  for side in A B; do
    exe=$a; [ $side = B ] && exe=$b
    echo "round $r/$rounds: $side" >&2
    echo "train $side $(measure "$exe" 1 train --data tang-poems --steps 300 --eval-every 100 --out "$work/out.json")" >> "$results"
    echo "load $side $(measure "$exe" "" train --data big --steps 1 --samples 1000 --out "$work/out.json")" >> "$results"
    echo "evolve $side $(measure "$exe" "" evolve --data tang-poems --pop 16 --gens 3 --out "$work/out.json")" >> "$results"
  done
done
/usr/bin/python3 - "$results" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(lambda: {"A": [], "B": []})
for line in open(sys.argv[1]):
    case, side, wall, cpu = line.split()
    runs[case][side].append(float(cpu) if case == "train" else float(wall))
print(f"{'case':8} {'measure':8} {'A median':>9} {'B median':>9} {'B/A (pairs)':>12}")
for case, sides in runs.items():
    ratios = [b / a for a, b in zip(sides["A"], sides["B"]) if a > 0]
    what = "cpu s" if case == "train" else "wall s"
    print(f"{case:8} {what:8} {statistics.median(sides['A']):9.2f} {statistics.median(sides['B']):9.2f} "
          f"{statistics.median(ratios):12.3f}")
PY
