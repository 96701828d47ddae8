#!/usr/bin/env bash
# Builds the fuzz targets with the "fuzz" preset and runs each reader's target for a short time on a copy of its
# seed corpus. Exits non-zero when a target crashes, leaks or hangs; the input that did it is kept under
# build/fuzz/artifacts/ (make it a fixture of the reader's tests once fixed).
# FUZZ_SECONDS sets the time per target (default 20). With --build-only it only builds the targets (CI builds every
# tree before any test or fuzz run starts).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${FUZZ_SECONDS:-20}"

build_only=0
for argument in "$@"; do
    case "$argument" in
        --build-only) build_only=1 ;;
        *) echo "fuzz: unknown argument: $argument" >&2; exit 2 ;;
    esac
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_pdf fuzz_xlsx fuzz_xls fuzz_image
[ "$build_only" -eq 0 ] || exit 0

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/artifacts
declare -A seeds=(
    [pdf]="tests/fuzz/corpus/pdf"
    [xlsx]="tests/support/fixtures/workbooks/*.xlsx"
    [xls]="tests/support/fixtures/workbooks/*.xls"
    [image]="tests/fuzz/corpus/image"
)
export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0"
# One target per core at a time: each is a single process on a single thread, and each gets its full time.
fuzz_one() {
    local reader="$1"
    mkdir -p "$work/$reader"
    # shellcheck disable=SC2086
    cp ${seeds[$reader]}/* "$work/$reader/" 2>/dev/null || cp ${seeds[$reader]} "$work/$reader/"
    "build/fuzz/tests/fuzz/fuzz_$reader" "$work/$reader" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=262144 -print_final_stats=1 \
        -artifact_prefix="build/fuzz/artifacts/${reader}-" 2>"$work/$reader.log"
}
readers=(pdf xlsx xls image)
declare -A runs=()
for reader in "${readers[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do
        wait -n || true
    done
    echo "fuzz: $reader for ${seconds}s"
    fuzz_one "$reader" &
    runs[$reader]=$!
done
status=0
for reader in "${readers[@]}"; do
    if ! wait "${runs[$reader]}"; then
        echo "fuzz: $reader FAILED; log follows" >&2
        tail -n 60 "$work/$reader.log" >&2
        status=1
    else
        echo "fuzz: $reader"
        grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/$reader.log" || true
    fi
done
exit "$status"
