#!/usr/bin/env bash
# Builds the release benchmarks and prints the model store's figures: the download over loopback against
# curl -o, and verify_model_sha256 against openssl dgst -sha256 (with GB/s).
#   bench/run_model_bench.sh [--download-mb N] [--hash-gb N] [--rounds N] [--dir FOLDER]
# Defaults: a 1024 MB download and a 3 GiB sparse file, in a fresh folder under $TMPDIR or /tmp that is removed
# afterwards (about twice the download size of free space is needed there).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZENFOLD_BENCH_BUILD:-build/bench-release}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENFOLD_BUILD_TESTS=OFF -DZENFOLD_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" --target model_bench -j"$(nproc)" >/dev/null
exec "$build/bench/model_bench" "$@"
