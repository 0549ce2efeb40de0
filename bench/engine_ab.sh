#!/usr/bin/env bash
# Two builds of the engine against each other: every benchmark of engine_bench
# runs as a pair, build A then build B, back to back and repeated, so that both
# sides of a ratio see the same machine load; the table gives each side's
# median and the median of the pairs' ratios B / A (above 1: B is faster).
# Used to show that a change to the kernels costs no speed.
# Usage: bench/engine_ab.sh <build-dir A> <build-dir B> [repeats] [seconds] [filter]
# QUORRIDGE_THREADS and QUORRIDGE_ISA pass through to both sides.
set -euo pipefail
a=${1:?usage: bench/engine_ab.sh <build-dir A> <build-dir B> [repeats] [seconds] [filter]}
b=${2:?usage: bench/engine_ab.sh <build-dir A> <build-dir B> [repeats] [seconds] [filter]}
repeats=${3:-5}
seconds=${4:-0.5}
filter=${5:-'^(train_step|evaluate|matmul)/'}
for dir in "$a" "$b"; do
  [ -x "$dir/bench/engine_bench" ] || { echo "engine_ab.sh: $dir/bench/engine_bench not found (configure with -DQUORRIDGE_BENCH=ON)" >&2; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
names=$("$a/bench/engine_bench" --benchmark_list_tests --benchmark_filter="$filter" | sed 's,/min_time:.*,,; s,/real_time$,,' | sort -u)
for rep in $(seq "$repeats"); do
  for name in $names; do
    echo "pair $rep/$repeats: $name" >&2
    for side in a b; do
      dir=$a; [ $side = b ] && dir=$b
      "$dir/bench/engine_bench" --benchmark_filter="^${name}(/|\$)" --benchmark_min_time="$seconds" \
        --benchmark_out="$tmp/$side.$rep.${name//\//_}.json" --benchmark_out_format=json >/dev/null
    done
  done
done
/usr/bin/python3 - "$tmp" <<'PY'
import collections, glob, json, os, re, statistics, sys
vals = collections.defaultdict(lambda: collections.defaultdict(dict))  # name -> side -> rep -> rate
for path in glob.glob(os.path.join(sys.argv[1], "*.json")):
    side, rep = os.path.basename(path).split(".")[:2]
    for bm in json.load(open(path))["benchmarks"]:
        name = re.sub(r"/(min_time:[^/]*|real_time)", "", bm.get("run_name", bm["name"]))
        rate = next((bm[c] for c in ("steps_per_s", "batches_per_s", "GFLOPs") if c in bm), None)
        if rate is not None:
            vals[name][side][int(rep)] = rate
print(f"{'benchmark':<28}{'A':>10}{'B':>10}{'B/A':>8}{'range':>14}")
for name in sorted(vals):
    reps = sorted(set(vals[name]["a"]) & set(vals[name]["b"]))
    if not reps:
        continue
    ratios = [vals[name]["b"][r] / vals[name]["a"][r] for r in reps]
    ma = statistics.median(vals[name]["a"][r] for r in reps)
    mb = statistics.median(vals[name]["b"][r] for r in reps)
    print(f"{name:<28}{ma:>10.2f}{mb:>10.2f}{statistics.median(ratios):>7.3f}x{min(ratios):>7.2f}-{max(ratios):.2f}")
PY
