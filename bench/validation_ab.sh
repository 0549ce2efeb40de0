#!/usr/bin/env bash
# The default Tang training run (`train --data tang-poems`, every worker) of
# two builds, pair by pair (A then B, back to back) so that both see the same
# machine load. Checks that both print the same run (every line but the
# figures of time and speed) and prints each side's median wall seconds, CPU
# seconds and share of the time spent validating, with the median of the
# pairs' wall ratios B / A (above 1: B takes longer).
# Usage: bench/validation_ab.sh <quorridge A> <quorridge B> [rounds] [corpora folder]
set -euo pipefail
usage="usage: bench/validation_ab.sh <quorridge A> <quorridge B> [rounds] [corpora folder]"
a=$(realpath "${1:?$usage}")
b=$(realpath "${2:?$usage}")
rounds=${3:-3}
data=${4:-$(cd "$(dirname "$0")/../.." && pwd)/shared/data}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
cp -r "$data/tang-poems" "$work/data/"
export NO_COLOR=1

# The run's screen without the lines whose figures depend on the machine's
# speed or the clock (rates, times, file names with a time stamp, the time
# taken).
same_part() { grep -v -E '^@@ |步/s|tok/s|用时|算力|输出|下一步|quorridge (chat|train)' "$1"; }

results=$work/results
: > "$results"
for r in $(seq "$rounds"); do
  for side in A B; do
    exe=$a; [ $side = B ] && exe=$b
    echo "round $r/$rounds: $side" >&2
    rm -rf "$work/models"
    (cd "$work" && /usr/bin/time -f "@@ %e %U %S" "$exe" train --data tang-poems --no-gpu > "$work/$side.out" 2>&1)
    share=$(grep -o '验证占 [0-9]*%' "$work/$side.out" | grep -o '[0-9]*')
    echo "$side $(awk '/^@@/ { printf "%s %.3f", $2, $3 + $4 }' "$work/$side.out") $share" >> "$results"
  done
  if ! diff <(same_part "$work/A.out") <(same_part "$work/B.out") > /dev/null; then
    echo "round $r: the two builds printed different runs" >&2
    diff <(same_part "$work/A.out") <(same_part "$work/B.out") >&2 || true
    exit 1
  fi
done
/usr/bin/python3 - "$results" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    side, wall, cpu, share = line.split()
    runs[side].append((float(wall), float(cpu), float(share)))
print(f"{'side':5} {'wall s':>8} {'cpu s':>8} {'validating':>11}")
for side in ("A", "B"):
    rows = runs[side]
    print(f"{side:5} {statistics.median(r[0] for r in rows):8.2f} {statistics.median(r[1] for r in rows):8.2f} "
          f"{statistics.median(r[2] for r in rows):10.0f}%")
ratios = [b[0] / a[0] for a, b in zip(runs["A"], runs["B"]) if a[0] > 0]
print(f"B / A wall (pairs) {statistics.median(ratios):.3f}; the printed runs are the same")
PY
