#!/usr/bin/env bash
# Builds the release tree and runs the pipeline's reliability runs and benchmarks. The full-disk and read-only
# runs mount a tmpfs and a read-only bind mount, so they need root; as another user they are skipped.
# Usage: bench/run_pipeline_stress.sh [seed]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZENFOLD_BENCH_BUILD:-build/pipeline-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENFOLD_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" --target pipeline_stress pipeline_bench
"$build/bench/pipeline_stress" "$@"
"$build/bench/pipeline_bench"
