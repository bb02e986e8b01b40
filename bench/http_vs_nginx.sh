#!/usr/bin/env bash
# Requests/s and CPU per request of a small JSON route of the server itself (by default the
# configuration server's description of one of APPS applications; ROUTE=<path> takes another) against nginx answering the same bytes as a
# fixed body. Both on the cores CPUS with WORKERS workers each, wrk on LOAD_CPUS; the two take turns
# ROUNDS times and the figures are the medians of the rounds with their spread. Our server logs at
# "warn": nginx keeps no access log. BIN=<binary> measures another build of the server.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/callbacks_work.sh
source bench/nginx_fixed.sh
bench_deps
WORKERS=${WORKERS:-$(cpu_count "$CPUS")}
ROUNDS=${ROUNDS:-5}
APPS=${APPS:-10}
orvane_binary

tmp=$(mktemp -d)
cleanup() {
  stop_orvane
  [[ -f "$tmp/nginx.pid" ]] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

callbacks_work "$tmp/work" "$APPS" warn
ROUTE=${ROUTE:-/v1/cs/apps/$(ls "$tmp/work/conf" | grep '^push' | head -1)}
start_orvane "$BIN" "$tmp/work" "$tmp/orvane.out" env ZERI_WORKER_THREADS="$WORKERS" taskset -c "$CPUS"
BODY=$(curl -sf "http://127.0.0.1:$CS$ROUTE")
[[ $BODY == '{"code":200,'* ]] || { echo "unexpected reply: $BODY" >&2; exit 1; }

NGINX=$(free_port)
nginx_fixed_conf "$tmp" "$WORKERS" "$NGINX" "    location = $ROUTE { default_type application/json; return 200 '$BODY'; }"
taskset -c "$CPUS" nginx -c "$tmp/nginx.conf" -p "$tmp"
for _ in $(seq 50); do [[ -s $tmp/nginx.pid ]] && break; sleep 0.1; done
nginx_pid=$(cat "$tmp/nginx.pid")

for round in $(seq "$ROUNDS"); do
  if ((round % 2)); then
    o=$(wrk_round "$ours_pid" "http://127.0.0.1:$CS$ROUTE"); t=$(wrk_round "$nginx_pid" "http://127.0.0.1:$NGINX$ROUTE")
  else
    t=$(wrk_round "$nginx_pid" "http://127.0.0.1:$NGINX$ROUTE"); o=$(wrk_round "$ours_pid" "http://127.0.0.1:$CS$ROUTE")
  fi
  echo "round $round: orvane $o | nginx $t" >&2
  echo "$o $t" >> "$tmp/rounds"
done

load_note
echo "GET $ROUTE ($APPS applications, ${#BODY} bytes):"
echo "  orvane: $(column 1 "$tmp/rounds" | stats %.0f) req/s, $(column 2 "$tmp/rounds" | stats %.1f) µs CPU per request, p99 $(column 3 "$tmp/rounds" | stats %.2f) ms"
echo "  nginx:  $(column 4 "$tmp/rounds" | stats %.0f) req/s, $(column 5 "$tmp/rounds" | stats %.1f) µs CPU per request, p99 $(column 6 "$tmp/rounds" | stats %.2f) ms"
echo "  ratio orvane/nginx: rate $(awk '{print $1 / $4}' "$tmp/rounds" | stats), CPU per request $(awk '{print $2 / $5}' "$tmp/rounds" | stats)"
