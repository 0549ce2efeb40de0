#!/usr/bin/env bash
# Training steps per second of the program on Tang poems (default shape,
# vocabulary 5,919, every worker) against the same model in PyTorch at its
# better thread count, round by round so that both sides see the same machine
# load. Our side is `train --cpu --data tang-poems --steps N` validating only
# at its end, its rate taken from the summary record as steps over the time
# of the steps without the validation; the peer's is peer_torch.py's TANG step
# with one and with two threads. Prints every round and the median of the
# rounds' ratios, with the steps' GFLOP/s and share of the measured ceiling
# as the record gives them.
# Usage: bench/tang_vs_torch.sh <quorridge binary> [rounds] [steps] [corpora folder]
set -euo pipefail
usage="usage: bench/tang_vs_torch.sh <quorridge binary> [rounds] [steps] [corpora folder]"
bin=$(realpath "${1:?$usage}")
rounds=${2:-3}
steps=${3:-300}
data=${4:-$(cd "$(dirname "$0")/../.." && pwd)/shared/data}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
cp -r "$data/tang-poems" "$work/data/"
export NO_COLOR=1
peer_env=(OPENBLAS_NUM_THREADS=2 OMP_NUM_THREADS=2)
if grep -q avx512f /proc/cpuinfo 2>/dev/null; then peer_env+=(OPENBLAS_CORETYPE=SkylakeX); fi

results=$work/results
: > "$results"
for r in $(seq "$rounds"); do
  echo "round $r/$rounds: ours" >&2
  rm -rf "$work/models" "$work/run.jsonl"
  (cd "$work" && "$bin" train --cpu --data tang-poems --steps "$steps" --eval-every $((steps + 1)) \
      --out "$work/out.json" --log "$work/run.jsonl" >/dev/null)
  ours=$(/usr/bin/python3 -c '
import json, sys
s = [json.loads(l) for l in open(sys.argv[1])][-1]
print(s["steps"] / (s["elapsed"] - s["validation_seconds"]), s.get("gflops"), s.get("peak_share"))' "$work/run.jsonl")
  best=0
  for threads in 1 2; do
    for policy in PASSIVE ACTIVE; do
      echo "round $r/$rounds: PyTorch, $threads thread(s), $policy" >&2
      rate=$(env "${peer_env[@]}" OMP_WAIT_POLICY=$policy QUORRIDGE_PEER_THREADS=$threads \
        /usr/bin/python3 "$here/peer_torch.py" 2 train_step/TANG | /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["rate"])')
      best=$(awk -v a="$best" -v b="$rate" 'BEGIN { print (b > a ? b : a) }')
    done
  done
  echo "$ours $best" >> "$results"
done
/usr/bin/python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
print(f"{'round':>5} {'ours steps/s':>13} {'GFLOP/s':>8} {'of peak':>8} {'PyTorch best':>13} {'ratio':>7}")
ratios = []
for i, (ours, gf, share, peer) in enumerate(rows, 1):
    ratio = float(ours) / float(peer)
    ratios.append(ratio)
    gf_text = f"{float(gf):8.1f}" if gf != "None" else f"{'-':>8}"
    share_text = f"{100 * float(share):7.0f}%" if share != "None" else f"{'-':>8}"
    print(f"{i:5} {float(ours):13.1f} {gf_text} {share_text} {float(peer):13.1f} {ratio:7.2f}")
print(f"median ratio (ours / PyTorch's better thread count): {statistics.median(ratios):.2f}")
PY
