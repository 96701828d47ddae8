#!/usr/bin/env bash
# Builds the release extraction benchmark, makes its large workbooks once with the fixture maker (node), and prints
# the figures. ZENFOLD_BENCH_BUILD picks the build folder; the workbooks are kept in it.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZENFOLD_BENCH_BUILD:-build/bench-release}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENFOLD_BUILD_TESTS=OFF -DZENFOLD_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" --target extract_bench -j2 >/dev/null
workbooks="$build/bench/workbooks"
if [ ! -f "$workbooks/sheetjs_large.xls" ]; then
    if [ ! -d tests/support/fixtures/node_modules ]; then
        (cd tests/support/fixtures && npm ci --no-audit --no-fund >/dev/null)
    fi
    node tests/support/fixtures/make_workbooks.js --large "$workbooks"
fi
exec "$build/bench/extract_bench" "$workbooks" "$@"
