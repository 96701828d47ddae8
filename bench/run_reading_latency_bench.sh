#!/usr/bin/env bash
# Builds the release benchmark of a command's latency while scans are read (zenfold-reader is placed beside it) and
# prints its figures. ZENFOLD_BENCH_BUILD picks the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZENFOLD_BENCH_BUILD:-build/bench-release}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENFOLD_BUILD_TESTS=OFF -DZENFOLD_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" --target reading_latency_bench -j2 >/dev/null
exec "$build/bench/reading_latency_bench" "$@"
