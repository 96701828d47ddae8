#!/usr/bin/env bash
# Builds the release text recognition benchmark (zenfold-reader is placed beside it) and prints its table: time per
# page through the reader against Tesseract's command line, and character accuracy. Needs ImageMagick, img2pdf,
# tesseract-ocr with tesseract-ocr-deu and tesseract-ocr-chi-sim, and a Chinese font (scripts/bootstrap).
#   bench/run_ocr_bench.sh [ROUNDS]        ZENFOLD_BENCH_BUILD picks the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZENFOLD_BENCH_BUILD:-build/bench-release}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENFOLD_BUILD_TESTS=OFF -DZENFOLD_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" --target ocr_bench -j2 >/dev/null
exec "$build/bench/ocr_bench" "$@"
