#!/usr/bin/env bash
# Builds the release benchmarks and prints the figures of the file-system operations and the configuration load.
#   bench/run_fs_bench.sh [--large-mb N] [--small-files N] [--rounds N] [--dir FOLDER] [--other-dir FOLDER]
# The large file defaults to 1024 MB; it is written and moved in the benchmark's folder (default: a fresh folder
# under $TMPDIR or /tmp, removed afterwards), so that folder needs about twice that much free space. Moves across
# file systems go to --other-dir (default: a fresh folder in the tmpfs /dev/shm), which needs the same in memory.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZENFOLD_BENCH_BUILD:-build/bench-release}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENFOLD_BUILD_TESTS=OFF -DZENFOLD_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" --target fs_bench -j"$(nproc)" >/dev/null
exec "$build/bench/fs_bench" "$@"
