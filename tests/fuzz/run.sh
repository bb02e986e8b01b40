#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build/fuzz and runs each from its seeds for a bounded number of runs, or a bounded time when it
# is slower than that, several at once.
#   FUZZ_RUNS     runs per target (default 50000)    FUZZ_SEED  libFuzzer's seed (default 1)
#   FUZZ_SECONDS  time per target (default 5)        FUZZ_JOBS  targets at once (default: cores)
#   FUZZ_CXX      compiler (default clang++-19, else the newest clang with libFuzzer)
# Any crash, leak, sanitizer report or failed check fails the run; its input is kept in
# build/fuzz/artifacts/ and the log in build/fuzz/logs/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/fuzz/lib.sh

fuzz_build
fuzz_env
runs=${FUZZ_RUNS:-50000}
seconds=${FUZZ_SECONDS:-5}
seed=${FUZZ_SEED:-1}
jobs=${FUZZ_JOBS:-$(nproc)}
rm -rf "$FUZZ_BUILD/artifacts" "$FUZZ_BUILD/logs"

run_one() {
    local target=$1 start=$SECONDS
    # A fresh working corpus, so every run starts from the seeds alone.
    rm -rf "$FUZZ_BUILD/run/$target"
    if fuzz_run "$target" "$FUZZ_BUILD/run/$target" -runs="$runs" -max_total_time="$seconds" -seed="$seed"; then
        local done_runs
        done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$FUZZ_BUILD/logs/$target.log")
        echo "fuzz $target: passed (${done_runs:-?} runs, $((SECONDS - start)) s)"
    else
        echo "fuzz $target: FAILED, see $FUZZ_BUILD/logs/$target.log"
        grep -E -A30 "^==[0-9]+==|fuzz check failed|^SUMMARY" "$FUZZ_BUILD/logs/$target.log" | head -60
        return 1
    fi
}
export -f run_one fuzz_run
export FUZZ_BUILD runs seconds seed

start=$SECONDS
if fuzz_targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'; then
    echo "fuzz: every target passed in $((SECONDS - start)) s"
else
    echo "fuzz: some targets failed"
    exit 1
fi
