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
./scripts/install-deps.sh test
source bench/nginx_fixed.sh
source bench/callbacks_work.sh
BUILD=${BUILD:-build/bench}
CPUS=${CPUS:-0-1}               # cores shared by orvane and nginx
WRK_CPUS=${WRK_CPUS:-2-3}       # cores of the load generator
WORKERS=${WORKERS:-2}           # nginx worker processes (the core count of CPUS)
THREADS=${THREADS:-2}           # wrk threads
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

# Writes "<requests/s> <p99>" of one run to $tmp/result; fails on any answer that is not 2xx.
run() {
  CALLBACK_BODY=$3 taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency \
    -s bench/callbacks.lua "http://127.0.0.1:$1/v1/cs/$2" > "$tmp/wrk.out"
  if grep -q "Non-2xx" "$tmp/wrk.out"; then cat "$tmp/wrk.out" >&2; echo "non-2xx answers" >&2; exit 1; fi
  echo "$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out") $(awk '$1 == "99%" {print $2}' "$tmp/wrk.out")" > "$tmp/result"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

for route in on_input_push on_output_playback; do
  body=$PUSH_BODY; [[ $route == on_output_playback ]] && body=$PLAY_BODY
  : > "$tmp/rounds"
  for round in $(seq "$ROUNDS"); do
    run "$CS" "$route" "$body"
    read -r ours ours_p99 < "$tmp/result"
    run "$NGINX" "$route" "$body"
    read -r quiet quiet_p99 < "$tmp/result"
    run "$NGINX_LOG" "$route" "$body"
    read -r logging logging_p99 < "$tmp/result"
    echo "$route round $round: orvane $ours req/s (p99 $ours_p99), nginx $quiet req/s (p99 $quiet_p99)," \
      "nginx with access log $logging req/s (p99 $logging_p99)"
    echo "$ours $quiet $logging" >> "$tmp/rounds"
  done
  echo "$route: medians: orvane $(awk '{print $1}' "$tmp/rounds" | median) req/s," \
    "nginx $(awk '{print $2}' "$tmp/rounds" | median) req/s," \
    "nginx with access log $(awk '{print $3}' "$tmp/rounds" | median) req/s"
  quiet_ratio=$(awk '{print $1 / $2}' "$tmp/rounds" | median)
  logging_ratio=$(awk '{print $1 / $3}' "$tmp/rounds" | median)
  awk -v r="$route" -v q="$quiet_ratio" -v l="$logging_ratio" -v n="$ROUNDS" 'BEGIN {
    printf "%s ratio orvane/nginx (median of %d rounds): %.2f without its access log, %.2f with it (target 0.70)\n", r, n, q, l }'
done
