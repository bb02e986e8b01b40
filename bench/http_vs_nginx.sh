#!/usr/bin/env bash
# Requests/s of a trivial JSON route of our HTTP server against nginx answering the same
# fixed body, both with the same worker count, measured by wrk on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
source bench/nginx_fixed.sh
WORKERS=${WORKERS:-$(nproc)}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
OURS=18090
NGINX=18091
BODY='{"code":200,"message":"hello"}'

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON >/dev/null
cmake --build build/bench --target bench_json_route >/dev/null

tmp=$(mktemp -d)
cleanup() {
  [[ -n "${ours_pid:-}" ]] && kill "$ours_pid" 2>/dev/null || true
  [[ -f "$tmp/nginx.pid" ]] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

nginx_fixed_conf "$tmp" "$WORKERS" "$NGINX" "    location = /v1/hello { default_type application/json; return 200 '$BODY'; }"

build/bench/bench/bench_json_route "127.0.0.1:$OURS" "$WORKERS" &
ours_pid=$!
nginx -c "$tmp/nginx.conf" -p "$tmp"
sleep 1

rate() {
  wrk -t"$WORKERS" -c"$CONNS" -d"$DURATION" --latency "http://127.0.0.1:$1/v1/hello" | tee "$tmp/wrk.$1" >&2
  awk '/Requests\/sec/ {print $2}' "$tmp/wrk.$1"
}

ours=$(rate $OURS)
theirs=$(rate $NGINX)
echo "orvane: $ours req/s"
echo "nginx:  $theirs req/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio orvane/nginx: %.2f\n", a / b }'
