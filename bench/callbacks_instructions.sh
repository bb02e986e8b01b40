#!/usr/bin/env bash
# User-space instructions per request of the engine's callbacks, counted by callgrind over the whole
# server (workers, acceptor, logger): unlike requests per second, the same on a busy machine. The
# server runs under valgrind with counting off; after WARMUP requests of a route, REQUESTS more are
# counted. Routes: the publish and playback callbacks of one application each (the requests of
# bench/callbacks.sh), and playback spread over all APPS applications.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
command -v valgrind >/dev/null || { echo "valgrind is needed (Debian package valgrind)" >&2; exit 1; }
source bench/callbacks_work.sh
BUILD=${BUILD:-build/bench}
APPS=${APPS:-100}
WORKERS=${WORKERS:-2}
WARMUP=${WARMUP:-2000}
REQUESTS=${REQUESTS:-20000}
CONNS=${CONNS:-8}
LOG_LEVEL=${LOG_LEVEL:-info}

orvane_binary

orvane_tmp

callbacks_work "$tmp/work" "$APPS" "$LOG_LEVEL"
START_WAIT=600 start_orvane "$BIN" "$tmp/work" "$tmp/orvane.out" taskset -c "0-$((WORKERS - 1))" \
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$tmp/callgrind.out.%p"

# count <route> <requests> [body]: sends that many callbacks (the playback spread without a body).
count() {
  counted_wrk 1 "$CONNS" "$2" "http://127.0.0.1:$CS/v1/cs/$1" "$tmp/wrk.out" APPS="$APPS" CALLBACK_BODY="${3:-}"
}

# measure <name> <route> [body]
measure() {
  count "$2" "$WARMUP" "${3:-}" >/dev/null
  callgrind_counted "$1" count "$2" "$REQUESTS" "${3:-}" > "$tmp/sent"
  [[ -n ${KEEP:-} ]] && cp "$callgrind_dump" "$KEEP.$1"
  awk -v name="$1" -v n="$(<"$tmp/sent")" '/^totals:/ {print name ": " int($2 / n) " instructions per request (" n " requests)"; exit}' "$callgrind_dump"
}

last=$((APPS - 1))
push=$(printf "push%0${#last}d" 50)
pull=$(printf "pull%0${#last}d" 51)
PUSH_BODY='{"app":"'$push'","stream":"s1","remote_ip":"10.0.0.1","type":"RTMPPUSH","args":{"k":"v"}}'
PLAY_BODY='{"app":"'$pull'","stream":"cam","remote_ip":"10.0.0.1","type":"RTMPPLAY","args":{"k":"v"}}'
echo "applications: $APPS, workers: $WORKERS"
measure on_input_push on_input_push "$PUSH_BODY"
measure on_output_playback on_output_playback "$PLAY_BODY"
measure playback_spread on_output_playback
