#!/usr/bin/env bash
# Requests/s and p99 latency of the engine's publish and playback callbacks, with 100
# applications loaded, against nginx answering the same reply bytes as a fixed body. The servers
# are pinned to the same cores (CPUS); wrk runs on the others. nginx runs twice: without an access
# log, and writing one line per request as it comes, which is what our access log must do (every
# request logged, each line in the file when it is written). The servers take turns, ROUNDS
# times per route, and each ratio is the median of the rounds' ratios: on a shared virtual
# machine single runs of the same server differ by a third.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx_fixed.sh
source bench/callbacks_work.sh
bench_deps
BUILD=${BUILD:-build/bench}
CPUS=${CPUS:-0-1}               # cores shared by orvane and nginx
LOAD_CPUS=${LOAD_CPUS:-2-3}     # cores of the load generator
WORKERS=${WORKERS:-2}           # nginx worker processes (the core count of CPUS)
DURATION=${DURATION:-4s}       # one run; each route takes ROUNDS runs of each server
ROUNDS=${ROUNDS:-5}
CONNS=${CONNS:-64}
LOG_LEVEL=${LOG_LEVEL:-info}    # the level the example configuration ships with
APPS=100

orvane_binary

NGINX=$(free_port); NGINX_LOG=$(free_port)

tmp=$(mktemp -d)
cleanup() {
  stop_orvane
  for d in quiet logging; do
    [[ -f "$tmp/$d/nginx.pid" ]] && kill "$(cat "$tmp/$d/nginx.pid")" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# The working directory: half pushed applications, half pulled on demand with one source each.
callbacks_work "$tmp/work" "$APPS" "$LOG_LEVEL"
start_orvane "$BIN" "$tmp/work" "$tmp/orvane.out" taskset -c "$CPUS"

PUSH_BODY='{"app":"push50","stream":"s1","remote_ip":"10.0.0.1","type":"RTMPPUSH","args":{"k":"v"}}'
PLAY_BODY='{"app":"pull51","stream":"cam","remote_ip":"10.0.0.1","type":"RTMPPLAY","args":{"k":"v"}}'
reply() { curl -s -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$CS/v1/cs/$1"; }
PUSH_REPLY=$(reply on_input_push "$PUSH_BODY")
PLAY_REPLY=$(reply on_output_playback "$PLAY_BODY")
[[ $PUSH_REPLY == '{"code":200,'* && $PLAY_REPLY == '{"code":200,'* ]] || {
  echo "unexpected replies: $PUSH_REPLY / $PLAY_REPLY" >&2; exit 1; }

LOCATIONS="\
    location = /v1/cs/on_input_push { default_type application/json; return 200 '$PUSH_REPLY'; }
    location = /v1/cs/on_output_playback { default_type application/json; return 200 '$PLAY_REPLY'; }"
mkdir -p "$tmp/quiet" "$tmp/logging"
nginx_fixed_conf "$tmp/quiet" "$WORKERS" "$NGINX" "$LOCATIONS"
nginx_fixed_conf "$tmp/logging" "$WORKERS" "$NGINX_LOG" "$LOCATIONS" "$tmp/logging/access.log"
taskset -c "$CPUS" nginx -c "$tmp/quiet/nginx.conf" -p "$tmp/quiet"
taskset -c "$CPUS" nginx -c "$tmp/logging/nginx.conf" -p "$tmp/logging"
sleep 0.5
quiet_pid=$(cat "$tmp/quiet/nginx.pid"); logging_pid=$(cat "$tmp/logging/nginx.pid")

for route in on_input_push on_output_playback; do
  export CALLBACK_BODY=$PUSH_BODY; [[ $route == on_output_playback ]] && CALLBACK_BODY=$PLAY_BODY
  : > "$tmp/rounds"
  for round in $(seq "$ROUNDS"); do
    ours=$(wrk_round "$ours_pid" "http://127.0.0.1:$CS/v1/cs/$route" -s bench/callbacks.lua)
    quiet=$(wrk_round "$quiet_pid" "http://127.0.0.1:$NGINX/v1/cs/$route" -s bench/callbacks.lua)
    logging=$(wrk_round "$logging_pid" "http://127.0.0.1:$NGINX_LOG/v1/cs/$route" -s bench/callbacks.lua)
    echo "$route round $round (req/s, µs CPU per request, p99 ms): orvane $ours, nginx $quiet," \
      "nginx with access log $logging"
    echo "$ours $quiet $logging" >> "$tmp/rounds"
  done
  r=$tmp/rounds
  echo "$route: medians (lowest-highest) of $ROUNDS rounds:"
  echo "  orvane                $(column 1 "$r" | stats %.0f) req/s, $(column 2 "$r" | stats %.1f) µs CPU per request"
  echo "  nginx                 $(column 4 "$r" | stats %.0f) req/s, $(column 5 "$r" | stats %.1f) µs CPU per request"
  echo "  nginx with access log $(column 7 "$r" | stats %.0f) req/s, $(column 8 "$r" | stats %.1f) µs CPU per request"
  echo "$route ratio orvane/nginx: $(awk '{print $1 / $4}' "$r" | stats) without its access log," \
    "$(awk '{print $1 / $7}' "$r" | stats) with it (target 0.70); CPU per request orvane/nginx with access log" \
    "$(awk '{print $2 / $8}' "$r" | stats)"
done
load_note
