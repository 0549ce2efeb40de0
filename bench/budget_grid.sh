#!/usr/bin/env bash
# Validation loss reached by `train --time` budgets on the Tang poems and on
# the English text (--keep-spaces), for several settings, one worker and two,
# measured so that a shared machine's load does not change the figures.
#
# Training is deterministic: the loss after a given number of steps does not
# depend on the load or on the worker count. So each setting's times are
# measured briefly while holding the machine's measurement lock (the step time
# the program measures itself at the start of a budgeted run, one validation
# over every window, and what a run takes before it plans), and the budgeted
# run is then replayed niced, without the lock, with those times fixed
# (QUORRIDGE_BUDGET_TIMES): it plans exactly what the quiet machine planned
# and runs every planned step.
#
# Usage: bench/budget_grid.sh <quorridge binary> [corpora folder]
#   QUORRIDGE_GRID_MINUTES  budgets in minutes (default "2 5 10")
#   QUORRIDGE_GRID_THREADS  worker counts (default "1 2")
#   QUORRIDGE_GRID_ONLY     extended regex over "corpus setting" names (default: all)
#   QUORRIDGE_GRID_TIMES    a file of measured times to reuse (written by an earlier run
#                           as times.txt beside its output); skips the measurement
#   QUORRIDGE_GRID_OUT      folder for the runs' screens and records (default: a temporary one)
# Prints one row per run: corpus, setting, workers, minutes, planned steps,
# validation loss (every window, best weights), planned share of validation.
set -euo pipefail
bin=$(realpath "${1:?usage: bench/budget_grid.sh <quorridge binary> [corpora folder]}")
data=${2:-$(cd "$(dirname "$0")/../.." && pwd)/shared/data}
minutes=${QUORRIDGE_GRID_MINUTES:-2 5 10}
threads=${QUORRIDGE_GRID_THREADS:-1 2}
only=${QUORRIDGE_GRID_ONLY:-.}
if [ -n "${QUORRIDGE_GRID_OUT:-}" ]; then
  work=$(realpath -m "$QUORRIDGE_GRID_OUT")
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/data"
for c in tang-poems brown-en poem-instructions; do [ -e "$work/data/$c" ] || cp -r "$data/$c" "$work/data/"; done

# name | corpus options | setting options. "defaults" is the program as it
# comes; "sgd" the hand-tuned SGD; "recipe" the fast recipe.
settings=(
  "tang defaults|--data tang-poems|"
  "tang sgd|--data tang-poems|--lr 1.0 --d-model 64"
  "tang recipe|--data tang-poems|--recipe fast"
  "english defaults|--data brown-en --keep-spaces|"
  "english sgd|--data brown-en --keep-spaces|--lr 0.5 --d-model 128 --layers 4"
  "english recipe|--data brown-en --keep-spaces|--recipe fast"
  "instructions recipe|--data poem-instructions|--recipe fast"
)

# Times of one setting with n workers: "step full_eval setup" in seconds.
measure() {
  local n=$1
  shift
  local out started ended val step
  # The step time the program measures for its own plan.
  out=$(cd "$work" && QUORRIDGE_THREADS=$n "$bin" train --cpu --out "$work/m.json" --keep 0 "$@" --time 6s 2>&1)
  step=$(grep -oE '实测每步 [0-9.]+ ms' <<<"$out" | grep -oE '[0-9.]+')
  # One step and one validation over every window: the validation's own time,
  # and what the run took before its first step.
  rm -f "$work/m.jsonl"
  started=$(date +%s.%N)
  (cd "$work" && QUORRIDGE_THREADS=$n "$bin" train --cpu --out "$work/m.json" --keep 0 --log "$work/m.jsonl" "$@" \
    --steps 1 --eval-every 1 >/dev/null 2>&1)
  ended=$(date +%s.%N)
  val=$(grep '"type":"validation"' "$work/m.jsonl" | grep -oE '"seconds":[0-9.e-]+' | cut -d: -f2)
  rm -f "$work"/m.json*
  python3 -c "import sys; s, v, a, b = map(float, sys.argv[1:]); print(s / 1000, v, max(b - a - v - s / 1000, 0))" \
    "$step" "$val" "$started" "$ended"
}

times_file=${QUORRIDGE_GRID_TIMES:-$work/times.txt}
if [ -z "${QUORRIDGE_GRID_TIMES:-}" ]; then
  : >"$times_file"
  for row in "${settings[@]}"; do
    IFS='|' read -r name corpus opts <<<"$row"
    grep -qE "$only" <<<"$name" || continue
    for n in $threads; do
      # shellcheck disable=SC2086
      t=$(flock /work/measure.lock bash -c "$(declare -f measure); work='$work' bin='$bin' measure $n $corpus $opts")
      echo "$name|$n|$t" >>"$times_file"
    done
  done
fi

printf "%-20s %-8s %-4s %-8s %-10s %-8s\n" setting workers min steps val valshare
for row in "${settings[@]}"; do
  IFS='|' read -r name corpus opts <<<"$row"
  grep -qE "$only" <<<"$name" || continue
  for n in $threads; do
    read -r step full setup < <(grep -F "$name|$n|" "$times_file" | cut -d'|' -f3)
    for m in $minutes; do
      tag="${name// /-}-w$n-${m}m"
      # Any worker count gives the same bits; the replay uses one, niced.
      # shellcheck disable=SC2086
      (cd "$work" && QUORRIDGE_THREADS=1 QUORRIDGE_BUDGET_TIMES="$step,$full,$setup" nice -n 19 "$bin" train --cpu \
        --out "$work/$tag.json" --keep 0 --log "$work/$tag.jsonl" $corpus $opts --time "${m}m" >"$work/$tag.txt" 2>&1)
      steps=$(grep -oE '计划 +[0-9]+ 步' "$work/$tag.txt" | grep -oE '[0-9]+')
      val=$(grep -oE '最优 val +[0-9.]+' "$work/$tag.txt" | grep -oE '[0-9.]+$')
      # The planned share of validation: the periodic validations over their
      # windows and, when those are a subset, the two checks over all of them.
      share=$(python3 - "$work/$tag.txt" "$full" "$m" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
full, budget = float(sys.argv[2]), 60 * float(sys.argv[3])
windows = int(re.search(r"验证 (\d+) 个窗口", text).group(1))
all_windows = int(re.search(r"验证 +(\d+) 条", text).group(1))
evals = len(re.findall(r"\] val ", text))
seconds = evals * full * windows / all_windows + (2 * full if windows < all_windows else 0)
print(f"{100 * seconds / budget:.1f}%")
EOF
)
      printf "%-20s %-8s %-4s %-8s %-10s %-8s\n" "$name" "$n" "$m" "$steps" "$val" "$share"
    done
  done
done
