#!/usr/bin/env bash
# The benchmarks of `make bench`, each against its peer measured in the same run.
# Usage: bench/run.sh <build-dir configured with -DQUORRIDGE_BENCH=ON>
# QUORRIDGE_BENCH_ROUNDS sets the repeats, QUORRIDGE_BENCH_SECONDS the time per measurement.
set -euo pipefail
build=${1:?usage: bench/run.sh <build-dir>}
here=$(cd "$(dirname "$0")" && pwd)
rounds=${QUORRIDGE_BENCH_ROUNDS:-3}
seconds=${QUORRIDGE_BENCH_SECONDS:-1}

# The CPU engine against the same model in PyTorch, benchmark by benchmark.
"$here/engine_compare.sh" "$build" "$rounds" "$seconds"

# Checkpoint save and load against Python's json module on the same file.
"$build/bench/checkpoint_bench" "$rounds"

# Generation speed of sample's decoding loop against a PyTorch key/value-cache decoder.
QUORRIDGE_BENCH_ROUNDS="$rounds" QUORRIDGE_BENCH_SECONDS="$seconds" "$here/generate_run.sh" "$build"

# Corpus streaming of a 1 GiB and a 2 GiB generated corpus against `cat`, with peak memory.
"$here/corpus_stream.sh" "$build"

# Whole runs: train (toy, default Tang) and evolve (demo, default Tang), wall/CPU/peak memory.
"$here/train_run.sh" "$build/src/cli/quorridge"
"$here/evolve_run.sh" "$build/src/cli/quorridge"

# Distributed evolution over 1, 2 and 4 MPI ranks (skipped without mpirun).
"$here/evolve_mpi.sh" "$build/src/cli/quorridge"
# The emulated device: fiber switch against swapcontext, kernels against plain loops.
"$build/bench/emulation_bench" "$rounds"

# serve: streamed short completions over HTTP against the same generation in-process, 1/8/32 clients.
"$build/bench/serve_bench" "$seconds"
