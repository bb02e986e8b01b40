#!/usr/bin/env bash
# Runs every fuzz target (or those named) for a while, keeping what each finds in a corpus of its
# own (build/fuzz/corpus/<target>) from one run to the next.
#   bench/fuzz.sh [seconds per target, default 300] [target ...]
#   FUZZ_JOBS   targets at once (default: half the cores)
# Prints, per target, the runs made, the coverage reached and the corpus size; any crash, leak,
# sanitizer report or failed check fails the script, with its input in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/fuzz/lib.sh

seconds=${1:-300}
shift || true
fuzz_build
fuzz_env
targets=("$@")
if ((${#targets[@]} == 0)); then mapfile -t targets < <(fuzz_targets); fi
jobs=${FUZZ_JOBS:-$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))}

long_run() {
    local target=$1
    if fuzz_run "$target" "$FUZZ_BUILD/corpus/$target" -max_total_time="$seconds"; then
        local log=$FUZZ_BUILD/logs/$target.log
        local runs cov files
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
        files=$(find "$FUZZ_BUILD/corpus/$target" -type f | wc -l)
        printf '%-16s %10s runs  %-24s corpus %s\n' "$target" "$runs" "$cov" "$files"
    else
        echo "$target: FAILED, see $FUZZ_BUILD/logs/$target.log"
        grep -E -A30 "^==[0-9]+==|fuzz check failed|^SUMMARY" "$FUZZ_BUILD/logs/$target.log" | head -60
        return 1
    fi
}
export -f long_run fuzz_run
export FUZZ_BUILD seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'long_run {}'
