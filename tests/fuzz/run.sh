#!/usr/bin/env bash
# Runs every fuzz target of a build folder: first over its seed corpus alone
# (inputs that once failed must pass), then fuzzing afresh for SECONDS seconds
# from those seeds. New inputs and any failing input stay in the build folder;
# the seed folders in the tree are only read.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="${2:-20}"
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/*_fuzz.cpp; do targets+=("$(basename "$f" _fuzz.cpp)"); done
fi

# A finding ends the run with a report; leaks count as findings.
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
limits=(-rss_limit_mb=2048 -timeout=10)

failed=()
for t in "${targets[@]}"; do
  bin="$build/tests/fuzz/${t}_fuzz"
  seeds="$here/$t"
  work="$build/fuzz-corpus/$t"
  artifacts="$build/fuzz-findings/$t"
  mkdir -p "$work" "$artifacts"
  echo "== $t: seed corpus"
  if ! "$bin" "${limits[@]}" -artifact_prefix="$artifacts/" "$seeds"/* > "$artifacts/regression.log" 2>&1; then
    tail -n 40 "$artifacts/regression.log"
    failed+=("$t (seed corpus: $(grep -a '^Running: ' "$artifacts/regression.log" | tail -n 1 | cut -c10-))")
    continue
  fi
  echo "== $t: fuzzing for $seconds s"
  start=$(date +%s)
  if ! "$bin" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$artifacts/" "$work" "$seeds" > "$artifacts/fuzz.log" 2>&1; then
    tail -n 40 "$artifacts/fuzz.log"
    failed+=("$t (fuzzing; input saved in $artifacts)")
    continue
  fi
  grep -E '^#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb' "$artifacts/fuzz.log" | sed 's/^/   /'
  echo "   $(( $(date +%s) - start )) s"
done

if [ ${#failed[@]} -ne 0 ]; then
  printf 'fuzz: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets clean"
