#!/usr/bin/env bash
# Which settings learn fastest at the sizes users train: validation loss after
# the same number of steps, two runs side by side with one worker each
# (QUORRIDGE_THREADS=1), so that a loaded machine slows both alike; then the
# recommended recipe with a time budget on each corpus.
#
# Usage: bench/recipe.sh <quorridge binary> [corpora folder]
#   QUORRIDGE_BENCH_STEPS  steps of the paired runs (default 1000)
#   QUORRIDGE_BENCH_TIME   budget of the recipe runs (default 10m; "" skips them)
# Prints one row per run: corpus, settings, validation loss, steps per second.
set -euo pipefail
bin=$(realpath "${1:?usage: bench/recipe.sh <quorridge binary> [corpora folder]}")
data=${2:-$(cd "$(dirname "$0")/../.." && pwd)/shared/data}
steps=${QUORRIDGE_BENCH_STEPS:-1000}
budget=${QUORRIDGE_BENCH_TIME-10m}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"
for c in tang-poems brown-en poem-instructions; do cp -r "$data/$c" "$work/data/"; done

# One run; prints "val steps_per_s".
run() {
  local out
  out=$(cd "$work" && "$bin" train --cpu --out "$work/$RANDOM$RANDOM.json" "$@" 2>&1)
  printf "%s %s\n" "$(grep -oE '最优 val +[0-9.]+' <<<"$out" | grep -oE '[0-9.]+$' || echo -)" \
    "$(grep -oE '速度 +[0-9.]+' <<<"$out" | grep -oE '[0-9.]+$' || echo -)"
}

# Pairs of settings per corpus, compared at equal steps.
pair() {
  local corpus=$1 a=$2 b=$3
  local ra rb
  read -r -a A <<<"$a"
  read -r -a B <<<"$b"
  read -r -a C <<<"$corpus"
  QUORRIDGE_THREADS=1 run "${C[@]}" --steps "$steps" --eval-every "$steps" "${A[@]}" >"$work/a" &
  QUORRIDGE_THREADS=1 run "${C[@]}" --steps "$steps" --eval-every "$steps" "${B[@]}" >"$work/b"
  wait
  ra=$(cat "$work/a")
  rb=$(cat "$work/b")
  printf "%-34s %-48s %s\n%-34s %-48s %s\n" "$corpus" "${a:-(defaults)}" "$ra" "$corpus" "$b" "$rb"
}

printf "%-34s %-48s %s\n" corpus settings "val steps/s"
tang="--data tang-poems"
en="--data brown-en --keep-spaces"
pi="--data poem-instructions"
pair "$tang" "" "--lr 1.0 --d-model 64"
pair "$tang" "--optim adamw --lr 0.003" "--optim adamw --lr 0.003 --d-model 64"
pair "$tang" "--optim adamw --lr 0.01 --d-model 64" "--optim adamw --lr 0.001 --d-model 64"
pair "$en" "" "--lr 1.0 --d-model 64"
pair "$en" "--lr 0.5 --d-model 128 --layers 4" "--optim adamw --lr 0.003 --d-model 32"
pair "$en" "--optim adamw --lr 0.003 --d-model 64" "--optim adamw --lr 0.003 --d-model 128 --layers 4"
# A corpus the recipe was not chosen on.
pair "$pi" "" "--recipe fast"

if [ -n "$budget" ]; then
  for corpus in "$tang" "$en" "$pi"; do
    read -r -a C <<<"$corpus"
    printf "%-34s %-48s %s\n" "$corpus" "--recipe fast --time $budget" "$(run "${C[@]}" --recipe fast --time "$budget")"
  done
  printf "%-34s %-48s %s\n" "$en" "--optim adamw --d-model 128 --layers 4 --time $budget" \
    "$(run --data brown-en --keep-spaces --optim adamw --d-model 128 --layers 4 --time "$budget")"
fi
