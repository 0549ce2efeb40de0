#!/usr/bin/env bash
# Corpus streaming benchmark: loads a generated JSON Lines corpus of 1 GiB and
# of 2 GiB (the Tang poems repeated, written under /tmp and deleted afterwards)
# with a small sample cap, the way `train --samples 1000` loads it, and compares
# the load with `cat file > /dev/null` on the same file in the same run.
# Reports the speed ratio (wall clock and CPU time) and the peak resident
# memory, which must not grow with the file size. Line files are classified by
# several workers, so the wall clock depends on free cores: the load average
# is printed with the figures.
#
#   bench/corpus_stream.sh [build-dir]      (default: build-bench)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build-bench}"
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
DATA="${QUORRIDGE_TEST_DATA:-$ROOT/../shared/data}"
SOURCE="$DATA/tang-poems/train.jsonl"
SAMPLES=1000
WINDOW=64
RUNS=3

[ -f "$SOURCE" ] || { echo "corpus_stream: $SOURCE not found (set QUORRIDGE_TEST_DATA)" >&2; exit 1; }

# The driver: the build's own target when the benchmarks are built with CMake,
# otherwise compiled here against the data libraries of the build.
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if ninja -C "$BUILD" -t query corpus_stream >/dev/null 2>&1; then
  ninja -C "$BUILD" corpus_stream >/dev/null
  DRIVER="$BUILD/bench/corpus_stream"
else
  ninja -C "$BUILD" q_data q_platform q_core >/dev/null
  DRIVER="$BUILD/corpus_stream"
  g++ -std=c++23 -O2 -I"$ROOT/src" "$ROOT/bench/corpus_stream.cpp" \
    "$BUILD/src/data/libq_data.a" "$BUILD/src/platform/libq_platform.a" "$BUILD/src/core/libq_core.a" \
    -lsimdjson -lutf8proc -lfmt -ltbb -o "$DRIVER"
fi

WORK="$(mktemp -d /tmp/quorridge-corpus-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

# make_corpus DIR BYTES: the source file repeated until DIR/train.jsonl holds at least BYTES.
make_corpus() {
  local dir="$1" want="$2" size reps
  size=$(stat -c %s "$SOURCE")
  reps=$(( (want + size - 1) / size ))
  mkdir -p "$dir"
  for _ in $(seq "$reps"); do cat "$SOURCE"; done >"$dir/train.jsonl"
}

# measure CMD...: prints "wall cpu peak_kib" of the fastest of RUNS runs.
measure() {
  local best="" line wall user sys rss
  for _ in $(seq "$RUNS"); do
    line=$( { /usr/bin/time -f "%e %U %S %M" "$@" >/dev/null; } 2>&1 | tail -1 )
    read -r wall user sys rss <<<"$line"
    line="$wall $(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u+s}') $rss"
    if [ -z "$best" ] || awk -v a="$wall" -v b="${best%% *}" 'BEGIN{exit !(a<b)}'; then best="$line"; fi
  done
  echo "$best"
}

report() {
  local label="$1" dir="$2" bytes mib c l cw cc lw lc lrss
  bytes=$(stat -c %s "$dir/train.jsonl")
  mib=$(( bytes / 1048576 ))
  cat "$dir/train.jsonl" >/dev/null  # same page-cache state for both
  c=$(measure cat "$dir/train.jsonl")
  l=$(measure "$DRIVER" "$dir" "$WINDOW" "$SAMPLES")
  read -r cw cc _ <<<"$c"
  read -r lw lc lrss <<<"$l"
  "$DRIVER" "$dir" "$WINDOW" "$SAMPLES" | head -1 | sed 's/^/  /'
  awk -v label="$label" -v mib="$mib" -v cw="$cw" -v cc="$cc" -v lw="$lw" -v lc="$lc" -v rss="$lrss" 'BEGIN{
    printf "  %-5s %6d MiB  cat %5.2f s (cpu %4.2f s)  load %5.2f s (cpu %4.2f s)  speed vs cat: %3.0f%% wall, %3.0f%% cpu  peak RSS %6.1f MiB\n",
      label, mib, cw, cc, lw, lc, 100*cw/lw, 100*cc/lc, rss/1024 }'
}

echo "corpus_stream: load_corpus with --samples $SAMPLES, W=$WINDOW, fastest of $RUNS runs; speed ratio = cat time / load time"
echo "  line-reading workers: ${QUORRIDGE_THREADS:-$(nproc) (one per logical processor)}; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
make_corpus "$WORK/c1g" $((1024 * 1048576))
report "1GiB" "$WORK/c1g"
rm -rf "$WORK/c1g"
make_corpus "$WORK/c2g" $((2048 * 1048576))
report "2GiB" "$WORK/c2g"
