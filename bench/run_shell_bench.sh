#!/usr/bin/env bash
# Start-up and memory of the desktop app against a bare WebKitGTK window, the invoke round trip, and the main
# window with 1,000 files to review, on a display of their own.
# Usage: bench/run_shell_bench.sh [BUILD_DIR] [RUNS]   (default build/release, 5 runs).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
runs="${2:-5}"
cmake --build "$build" --target zenfold shell_start_bench bare_webview >/dev/null

displayfile="$(mktemp)"
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp 4>"$displayfile" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; rm -f "$displayfile"' EXIT
for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$displayfile")"

python3 bench/shell_bench.py "$build" "$runs"
ZENFOLD_APP="$build/src/app/zenfold" node bench/invoke_bench.mjs 1000
ZENFOLD_APP="$build/src/app/zenfold" node bench/review_window_bench.mjs 1000 5
