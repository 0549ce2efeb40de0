#!/usr/bin/env bash
# Generation speed of sample's decoding loop against the PyTorch peer with a
# key/value cache, alternating rounds so that both see the same machine load;
# prints tokens per second of both and their ratio for contexts 64 and 512.
# Usage: bench/generate_run.sh <build-dir configured with -DQUORRIDGE_BENCH=ON>
set -euo pipefail
build=${1:?usage: bench/generate_run.sh <build-dir>}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bench/generate_bench
rounds=${QUORRIDGE_BENCH_ROUNDS:-2}
seconds=${QUORRIDGE_BENCH_SECONDS:-1}
[ -x "$bin" ] || { echo "generate_run.sh: $bin not found (configure with -DQUORRIDGE_BENCH=ON)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for r in $(seq "$rounds"); do
  echo "round $r/$rounds: generate (ours)" >&2
  "$bin" "$seconds" >>"$tmp/ours.jsonl"
  # The peer with one and with two threads; its better figure counts.
  for threads in 1 2; do
    echo "round $r/$rounds: generate (peer, $threads thread(s))" >&2
    OMP_NUM_THREADS=$threads /usr/bin/python3 "$here/generate_peer.py" "$seconds" 3000 "$threads" >>"$tmp/peer.jsonl"
  done
done
/usr/bin/python3 - "$tmp" <<'PY'
import json, sys, os
tmp = sys.argv[1]
def load(name):
    best = {}
    for line in open(os.path.join(tmp, name)):
        r = json.loads(line)
        if r["ctx"] not in best or r["tok_per_s"] > best[r["ctx"]]["tok_per_s"]:
            best[r["ctx"]] = r
    return best
ours, peer = load("ours.jsonl"), load("peer.jsonl")
print("generation, d_model 128, 4 layers, vocab 3000, temperature 0.8, top-k 20 (best round of each)")
print(f"{'ctx':>5}  {'ours tok/s':>11}  {'peer tok/s':>11}  {'ratio':>6}  {'ours µs/token first32 → last32':>32}  {'peer µs/token first32 → last32':>32}")
for ctx in sorted(ours):
    o, p = ours[ctx], peer[ctx]
    print(f"{ctx:>5}  {o['tok_per_s']:>11.1f}  {p['tok_per_s']:>11.1f}  {o['tok_per_s'] / p['tok_per_s']:>5.1f}x"
          f"  {o['us_first32']:>15.1f} → {o['us_last32']:<14.1f}  {p['us_first32']:>15.1f} → {p['us_last32']:<14.1f}")
PY
