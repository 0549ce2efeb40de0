#!/usr/bin/env bash
# Whether evolve --budget finds models users would keep: the budgeted search on
# the Tang poems and on the English corpus (spaces kept), then its champion
# and the default architecture each trained with the recipe at equal compute
# on three seeds, their difference and its spread against the verdict the
# program printed; beside them the search's rank correlations per rung, its
# compute share per rung, and its noise estimate against the spread measured
# here.
#
# "Trained for T" means the steps that T of one worker pays for at the rate
# the search measured for the default architecture (recorded in its metrics
# record), and for the champion the same compute at its own cost per step:
# step counts, so the figures do not depend on the load of the machine. The
# search itself (which measures that rate for about two seconds) runs under
# the machine's measurement lock when there is one; the trainings run niced,
# two side by side with one worker each.
#
# Usage: bench/search_budget.sh <quorridge binary> [corpora folder]
#   QUORRIDGE_BENCH_BUDGET  the search's budget (default 10m)
#   QUORRIDGE_BENCH_TRAIN   the training time of each model, in seconds (default 300)
#   QUORRIDGE_BENCH_CORPORA "tang en" (default both)
set -euo pipefail
bin=$(realpath "${1:?usage: bench/search_budget.sh <quorridge binary> [corpora folder]}")
data=${2:-$(cd "$(dirname "$0")/../.." && pwd)/shared/data}
budget=${QUORRIDGE_BENCH_BUDGET:-10m}
train_seconds=${QUORRIDGE_BENCH_TRAIN:-300}
corpora=${QUORRIDGE_BENCH_CORPORA:-tang en}
lock=/work/measure.lock
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
for c in tang-poems brown-en; do cp -r "$data/$c" "$work/data/"; done

locked() { if [ -e "$lock" ]; then flock "$lock" "$@"; else "$@"; fi; }

# The best validation loss of a training run's output.
val_of() { grep -oE '最优 val +[0-9.]+' "$1" | grep -oE '[0-9.]+$' | tail -1 || echo nan; }

for corpus in $corpora; do
  case $corpus in
    tang) args=(--data tang-poems) ;;
    en) args=(--data brown-en --keep-spaces) ;;
    *) echo "unknown corpus $corpus" >&2; exit 1 ;;
  esac
  dir="$work/$corpus"
  mkdir -p "$dir"
  ln -s "$work/data" "$dir/data"
  echo "== $corpus: quorridge evolve ${args[*]} --budget $budget"
  start=$(date +%s)
  (cd "$dir" && locked "$bin" evolve "${args[@]}" --budget "$budget" --log search.jsonl >search.out 2>search.err) ||
    { cat "$dir/search.err"; exit 1; }
  echo "search took $(( $(date +%s) - start )) s"
  grep -E '^  (算力|轮次|秩相关|算力分配|噪声|冠军|逐种子|结论) ' "$dir/search.out" || true

  # The figures the search recorded: the rate, the costs per step, the champion.
  python3 - "$dir" "$train_seconds" <<'EOF'
import json, sys
d, seconds = sys.argv[1], float(sys.argv[2])
rec = {}
for line in open(f"{d}/search.jsonl", encoding="utf-8"):
    r = json.loads(line)
    rec.setdefault(r["type"], []).append(r)
b, v = rec["budget"][-1], rec["verdict"][-1]
rate = b["flops_per_second"] / max(b["workers"], 1)  # one worker's rate
steps_default = max(int(seconds * rate / v["default_step_flops"]), 1)
steps_champion = max(int(seconds * rate / v["champion_step_flops"]), 1)
with open(f"{d}/champion.json", "w", encoding="utf-8") as f:
    f.write(v["champion_genome"])
recipe = json.loads(v["champion_genome"])["recipe"]
with open(f"{d}/plan", "w") as f:
    f.write(f"{steps_default} {steps_champion} {recipe['optim']} {recipe['lr']} {recipe['batch']} {recipe['seq']} "
            f"{v['verdict']} {v['champion_id']}\n")
rungs = rec.get("rung", [])
print("rungs: " + " · ".join(f"rung {r['rung'] + 1} ({r['count']} × {r['flops'] / 1e9:.2f} GFLOP): "
                             f"share {100 * r['share']:.0f}%, rank corr. with the rung before "
                             f"{'-' if r['correlation'] is None else format(r['correlation'], '.2f')}" for r in rungs))
print(f"final: rank corr. of the last rung with the final means "
      f"{'-' if v['correlation'] is None else format(v['correlation'], '.2f')}; "
      f"the program's verdict {v['verdict']}: {v['mean']:+.4f} ± {v['spread']:.4f} (champion {v['champion_id']} "
      f"{v['champion_tree']}), noise estimate {v['noise']:.4f}")
# Equal compute should take about equal time whatever the architecture: the
# seconds each candidate of a rung took (side by side on the workers).
for r in rungs:
    secs = sorted(x["seconds"] for x in rec.get("individual", []) if x["generation"] == r["rung"])
    if secs:
        print(f"rung {r['rung'] + 1}: seconds per candidate at equal compute min {secs[0]:.2f} "
              f"median {secs[len(secs) // 2]:.2f} max {secs[-1]:.2f} (max/min {secs[-1] / max(secs[0], 1e-9):.2f})")
print(f"equal compute for {seconds:.0f} s of one worker: default {steps_default} steps, champion {steps_champion} steps")
EOF
  read -r steps_default steps_champion optim lr batch seq verdict champion_id <"$dir/plan"
  # One validation, at the end, over every validation window. The champion's
  # genome file carries its recipe (train --genome follows it); the default
  # is what --recipe fast trains.
  once=(--eval-every 100000000 --cpu)
  for seed in 1 2 3; do
    (cd "$dir" && QUORRIDGE_THREADS=1 nice -n 19 "$bin" train "${args[@]}" --genome champion.json "${once[@]}" \
      --steps "$steps_champion" --seed "$seed" --out "c$seed.ckpt.json" >"c$seed.out" 2>&1) &
    (cd "$dir" && QUORRIDGE_THREADS=1 nice -n 19 "$bin" train "${args[@]}" --recipe fast "${once[@]}" \
      --steps "$steps_default" --seed "$seed" --out "d$seed.ckpt.json" >"d$seed.out" 2>&1)
    wait
  done
  grep -h '配方' "$dir/c1.out" || true
  python3 - "$dir" "$verdict" "$champion_id" <<EOF
import math, sys
d, verdict, champion_id = sys.argv[1], sys.argv[2], sys.argv[3]
c = [float("$(val_of "$dir/c1.out")"), float("$(val_of "$dir/c2.out")"), float("$(val_of "$dir/c3.out")")]
dd = [float("$(val_of "$dir/d1.out")"), float("$(val_of "$dir/d2.out")"), float("$(val_of "$dir/d3.out")")]
diff = [a - b for a, b in zip(c, dd)]
m = sum(diff) / len(diff)
def sd(v):
    mu = sum(v) / len(v)
    return math.sqrt(sum((x - mu) ** 2 for x in v) / (len(v) - 1))
# The spread the program's rule uses: the larger of the paired differences'
# and that of independently seeded trainings.
s = max(sd(diff), math.sqrt(sd(c) ** 2 + sd(dd) ** 2))
noise = math.sqrt((sd(c) ** 2 + sd(dd) ** 2) / 2)
measured = "beats" if -m > 2 * s else "loses" if m > 2 * s else "ties"
# How the program's verdict stands against the measurement: a champion it
# chose must not lose; a default it kept may have been beaten (a win missed).
if verdict == measured:
    agree = "agrees"
elif verdict != "beats" and measured != "beats":
    agree = "agrees: keep the default"
elif verdict != "beats":
    agree = "conservative: a win the search did not claim"
elif measured == "ties":
    agree = "champion not worse (a tie at this length)"
else:
    agree = "CONTRADICTED: the champion loses"
def speed_of(path):
    import re
    m = re.search(r"速度 +([0-9.]+)", open(path, encoding="utf-8").read())
    return float(m.group(1)) if m else float("nan")
# At equal compute both trainings should take about the same time.
tc = $steps_champion / speed_of(d + "/c1.out")
td = $steps_default / speed_of(d + "/d1.out")
print(f"equal compute, seed 1: champion {$steps_champion} steps in {tc:.1f} s, default {$steps_default} steps in {td:.1f} s "
      f"(time ratio {tc / td:.2f}; the cost measure says 1.00)")
print(f"trained at equal compute, 3 seeds: champion {['%.4f' % x for x in c]} default {['%.4f' % x for x in dd]}")
print(f"difference {m:+.4f} ± {s:.4f} (measured verdict {measured}; program said {verdict}; "
      f"{agree}); measured spread of one training {noise:.4f}")
EOF
done
