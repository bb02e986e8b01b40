#!/usr/bin/env bash
# Resident size of the server before and after playback callbacks spread over many applications:
# what each version of an application document costs once the workers have all read it. The
# server runs with WORKERS worker threads (the cores it may use); REQUESTS callbacks go to APPS
# applications in turn, over connections that the server spreads over its workers.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
source bench/callbacks_work.sh
BUILD=${BUILD:-build/bench}
APPS=${APPS:-1000}
WORKERS=${WORKERS:-8}
REQUESTS=${REQUESTS:-100000}
THREADS=${THREADS:-4}           # wrk threads
CONNS=${CONNS:-64}
LOG_LEVEL=${LOG_LEVEL:-info}

orvane_binary
ncpu=$(nproc --all)
if ((WORKERS > ncpu)); then echo "only $ncpu cores for $WORKERS workers" >&2; exit 1; fi

orvane_tmp

callbacks_work "$tmp/work" "$APPS" "$LOG_LEVEL"
# The server makes one worker per core it may run on.
start_orvane "$BIN" "$tmp/work" "$tmp/orvane.out" taskset -c "0-$((WORKERS - 1))"

rss() { awk '$1 == "VmRSS:" {printf "%.1f MB", $2 / 1024}' "/proc/$ours_pid/status"; }
before=$(rss)

sent=$(counted_wrk "$THREADS" "$CONNS" "$REQUESTS" "http://127.0.0.1:$CS/v1/cs/on_output_playback" "$tmp/wrk.out" \
  APPS="$APPS")
sleep 1
after=$(rss)

echo "applications: $APPS, workers: $WORKERS, playback callbacks: $sent"
echo "resident size before the callbacks: $before"
echo "resident size after the callbacks:  $after"
