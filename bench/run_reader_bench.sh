#!/usr/bin/env bash
# Builds the release reader benchmark (zenfold-reader is placed beside it) and prints its figures.
# ZENFOLD_BENCH_BUILD picks the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZENFOLD_BENCH_BUILD:-build/bench-release}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENFOLD_BUILD_TESTS=OFF -DZENFOLD_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" --target reader_bench -j2 >/dev/null
exec "$build/bench/reader_bench" "$@"
