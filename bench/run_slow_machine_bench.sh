#!/usr/bin/env bash
# A drop of several files on a slow machine: the real headless host `zenfold-cli serve` with its built-in engine
# (the real llama-server of scripts/build-llama-server) in a CPU cgroup, and a random-weight Llama model the size
# of a small real one. Prints how many files the model decided, the time to the first one and the total, for the
# files dropped at once and for one file alone, and whether the goals are met. Needs root (the cgroup); not part
# of the test run: at the default quota a run takes tens of minutes. docs/inference.md ("Slow machines") has the
# figures.
#
#   sudo bench/run_slow_machine_bench.sh
#
# Settings (environment):
#   QUOTA=0.2      CPU time per second that llama-server may use (cgroup v1 cpu.cfs_quota_us or v2 cpu.max)
#   N=8            files dropped at once
#   SLOTS=1,2,4    values of ZENFOLD_INFERENCE_SLOTS, one run each (default: the product's own choice)
#   WIDTH=1024     model width; LAYERS=16 its depth (smaller ones check the harness quickly, e.g. WIDTH=256 LAYERS=4)
#   THREADS=       LLAMA_ARG_THREADS of llama-server (default: its own choice)
#   DEADLINE=240   minutes a run may take before it counts as failed
# Exit status: 0 when every goal is met, 3 when one is missed, 1 when the run failed (not root, no cgroup, a file
# lost or not filed in time, the host died).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "run_slow_machine_bench: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root to make the CPU cgroup; run it as root (sudo -E $0)"
QUOTA="${QUOTA:-0.2}"
N="${N:-8}"
SLOTS="${SLOTS:-}"
WIDTH="${WIDTH:-1024}"
LAYERS="${LAYERS:-16}"
THREADS="${THREADS:-0}"
DEADLINE="${DEADLINE:-240}"
[[ "$WIDTH" =~ ^[0-9]+$ && $((WIDTH % 64)) -eq 0 && "$WIDTH" -ge 256 ]] ||
    fail "WIDTH must be a multiple of 64, at least 256"
[[ "$LAYERS" =~ ^[0-9]+$ && "$LAYERS" -ge 1 ]] || fail "LAYERS must be a whole number, at least 1"
[[ "$SLOTS" =~ ^([1-4](,[1-4])*)?$ ]] || fail "SLOTS must be a comma-separated list of 1 to 4"

llama="$(scripts/build-llama-server --where)"
[ -x "$llama/bin/llama-server" ] || fail "no llama-server in $llama; run scripts/bootstrap first"

build="${ZENFOLD_BENCH_BUILD:-build/bench-release}"
# The release tree of bench/run_inference_bench.sh, with the same options so neither reconfigures the other.
build_log="$(mktemp)"
trap 'rm -f "$build_log"' EXIT
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENFOLD_BUILD_TESTS=OFF -DZENFOLD_BUILD_SHELL=OFF \
    >"$build_log" 2>&1 || { tail -30 "$build_log" >&2; fail "configuring $build failed"; }
cmake --build "$build" --target zenfold-cli zenfold-reader -j2 >"$build_log" 2>&1 ||
    { tail -30 "$build_log" >&2; fail "building zenfold-cli failed"; }
rm -f "$build_log"
cli="$(realpath "$build/src/cli/zenfold-cli")"

# The laptop model: heads of 64, a quarter as many key/value heads, a feed-forward four times the width, half-
# precision matrices and an output projection of its own, as the larger Llama 3 models have (1,024 x 16: about
# 1 GB). Made once and kept.
models="${XDG_CACHE_HOME:-$HOME/.cache}/zenfold/bench"
model="$models/laptop-llama-${WIDTH}x${LAYERS}-f16.gguf"
mkdir -p "$models"
heads=$((WIDTH / 64))
kv_heads=$((heads >= 4 ? heads / 4 : 1))
if [ ! -f "$model" ]; then
    echo "run_slow_machine_bench: writing the ${WIDTH} x ${LAYERS} model to $model" >&2
fi
/usr/bin/python3 tests/support/make_tiny_llama.py "$llama/share" "$model" --width "$WIDTH" --layers "$LAYERS" \
    --heads "$heads" --kv-heads "$kv_heads" --ff $((WIDTH * 4)) --matrices f16 --separate-output \
    --name "zenfold-laptop-llama-${WIDTH}x${LAYERS}"

out="${TMPDIR:-/tmp}/zenfold-slow-bench-$(date +%Y%m%d-%H%M%S)"
exec /usr/bin/python3 bench/slow_machine_bench.py --cli "$cli" \
    --llama-server "$llama/bin/llama-server" --model "$model" --quota "$QUOTA" --files "$N" --slots "$SLOTS" \
    --threads "$THREADS" --deadline-minutes "$DEADLINE" --out "$out"
