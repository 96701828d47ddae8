#!/usr/bin/env bash
# Builds the release benchmark and prints the cost of one file through the model with the real llama-server
# (scripts/build-llama-server) and a tiny random-weight Llama model: Zenfold's time per file against the same two
# chat requests sent straight, prompt and generated tokens, and the server's tokens per second.
#   bench/run_inference_bench.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZENFOLD_BENCH_BUILD:-build/bench-release}"
llama="$(scripts/build-llama-server --where)"
if [ ! -x "$llama/bin/llama-server" ]; then
    echo "run_inference_bench: no llama-server in $llama; run scripts/bootstrap first" >&2
    exit 1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENFOLD_BUILD_TESTS=OFF -DZENFOLD_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" --target inference_bench -j2 >/dev/null
model="$build/bench/tiny-llama.gguf"
/usr/bin/python3 tests/support/make_tiny_llama.py "$llama/share" "$model"
# One server thread unless said otherwise: with the tiny model, two threads meeting at every graph step cost far
# more than the work itself on a busy 2-core machine.
export LLAMA_ARG_THREADS="${LLAMA_ARG_THREADS:-1}"
exec "$build/bench/inference_bench" "$llama/bin/llama-server" "$model" "$@"
