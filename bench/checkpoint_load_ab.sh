#!/usr/bin/env bash
# Loading one checkpoint as a whole process: `sample --tokens 1` of two builds
# of the program and Python's json.load of the same file, round by round
# (A, B, Python back to back) so that all three see the same machine load.
# Prints each side's median wall seconds (process start included), CPU
# seconds and peak memory, and the medians of the rounds' ratios.
# The default checkpoint is the 79 MB one of the issue: d_model 256, 4 layers
# on the Tang vocabulary, made with A (one step) when it is not given.
# Usage: bench/checkpoint_load_ab.sh <quorridge A> <quorridge B> [rounds] [checkpoint] [corpora folder]
set -euo pipefail
usage="usage: bench/checkpoint_load_ab.sh <quorridge A> <quorridge B> [rounds] [checkpoint] [corpora folder]"
a=$(realpath "${1:?$usage}")
b=$(realpath "${2:?$usage}")
rounds=${3:-7}
ck=${4:-}
data=${5:-$(cd "$(dirname "$0")/../.." && pwd)/shared/data}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export NO_COLOR=1
if [ -z "$ck" ]; then
  mkdir -p "$work/data"
  cp -r "$data/tang-poems" "$work/data/"
  echo "making the checkpoint (d_model 256, 4 layers, one step)" >&2
  (cd "$work" && "$a" train --data tang-poems --d-model 256 --layers 4 --steps 1 --no-gpu --out "$work/ck.json" \
    > /dev/null 2>&1)
  ck=$work/ck.json
fi
ck=$(realpath "$ck")

# One timed process; prints "wall cpu peak_kb".
measure() {
  /usr/bin/time -f "@@ %e %U %S %M" "$@" 2>&1 >/dev/null | awk '/^@@/ { printf "%s %.3f %s\n", $2, $3 + $4, $5 }'
}

results=$work/results
: > "$results"
for r in $(seq "$rounds"); do
  echo "round $r/$rounds" >&2
  echo "A $(cd "$work" && measure "$a" sample --model "$ck" --tokens 1)" >> "$results"
  echo "B $(cd "$work" && measure "$b" sample --model "$ck" --tokens 1)" >> "$results"
  echo "python $(measure /usr/bin/python3 -c 'import json, sys; json.load(open(sys.argv[1], encoding="utf-8"))' "$ck")" \
    >> "$results"
done
/usr/bin/python3 - "$results" "$ck" <<'PY'
import collections, os, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    side, wall, cpu, kb = line.split()
    runs[side].append((float(wall), float(cpu), int(kb)))
print(f"checkpoint {os.path.getsize(sys.argv[2]) / 1e6:.1f} MB, {len(runs['A'])} rounds (medians)")
print(f"{'side':8} {'wall s':>8} {'cpu s':>8} {'peak MB':>8}")
for side in ("A", "B", "python"):
    rows = runs[side]
    print(f"{side:8} {statistics.median(r[0] for r in rows):8.3f} {statistics.median(r[1] for r in rows):8.3f} "
          f"{statistics.median(r[2] for r in rows) / 1024:8.1f}")
def ratio(x, y, k):
    return statistics.median(p[k] / q[k] for p, q in zip(runs[x], runs[y]) if q[k] > 0)
print(f"A / B (pairs)       wall {ratio('A', 'B', 0):6.2f}x  cpu {ratio('A', 'B', 1):6.2f}x")
print(f"python / B (pairs)  wall {ratio('python', 'B', 0):6.2f}x  cpu {ratio('python', 'B', 1):6.2f}x")
PY
