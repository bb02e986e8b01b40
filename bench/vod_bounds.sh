#!/usr/bin/env bash
# The video-on-demand server under hostile load, two figures each (ORVANE_BIN measures another
# build, an older one for a before and after):
#  1. index: a TS file followed by JUNK_MIB MiB that hold no packet (a hole, as a file allocated
#     and never written) gets its first playlist while a cached playlist of another file is asked
#     for: how long that one waits, how long the index takes, and how many bytes the last segment
#     of the file carries;
#  2. sessions: playlists asked for as fast as wrk can for DURATION, from one address and then
#     each from another forwarded address: the requests made and the server's resident memory
#     after each run (sessions live 30 s, so the figures are taken right away).
#  3. a viewer: a player on another address (127.0.0.2) fetches its segment every 5 s while the
#     flood of made-up forwarded addresses from 127.0.0.1 goes on for VIEW_DURATION: the status of
#     each of its fetches (404: its session was pushed out).
# WORKERS is the VOD server's worker count (ZERI_WORKER_THREADS): with 1 the unrelated request is
# sure to meet the worker the index is built on, if it is built on one.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
WORKERS=${WORKERS:-1}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-32}
JUNK_MIB=${JUNK_MIB:-1024}
VIEW_DURATION=${VIEW_DURATION:-30}

if [[ -z ${ORVANE_BIN:-} ]]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON >/dev/null
  cmake --build build/bench --target orvane -j "${BUILD_JOBS:-3}" >/dev/null
  ORVANE_BIN=$(pwd)/build/bench/orvane
fi
bench_dir=$(pwd)/bench

source bench/callbacks_work.sh
orvane_tmp

media=$tmp/media
mkdir -p "$media"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=640x360:rate=25:duration=60" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=60" -pix_fmt yuv420p -c:v libx264 -preset veryfast \
  -g 50 -bf 0 -c:a aac -b:a 64k -f mpegts "$media/a.ts"
cp "$media/a.ts" "$media/big.ts"
truncate -s "+${JUNK_MIB}M" "$media/big.ts"

work=$tmp/work
callbacks_work "$work" 0 warn
mkdir -p "$work/conf/vod"
echo '{"app_type":"vod","created":"","storage_dir":"'$media'","hls":{"segment_duration":4000,"cdn_origin":false,"version":3},"security":{}}' \
  > "$work/conf/vod/application.json"

start_orvane "$ORVANE_BIN" "$work" "$work/stdout.txt" env ZERI_WORKER_THREADS="$WORKERS"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$VOD/" && break; sleep 0.1; done
base=http://127.0.0.1:$VOD/vod

# 1. The index of big.ts, and the cached playlist of a.ts meanwhile.
curl -sf -o /dev/null "$base/a.ts/playlist.m3u8"
curl -sf -o "$tmp/big.m3u8" -w '%{time_total}\n' "$base/big.ts/playlist.m3u8" > "$tmp/big.time" &
big=$!
sleep 0.2
waited=$(curl -sf -o /dev/null -w '%{time_total}' --max-time 600 "$base/a.ts/playlist.m3u8")
wait "$big"
last=$(tr -d '\r' < "$tmp/big.m3u8" | grep -v '^#' | tail -1)
last_bytes=$(curl -sf -o /dev/null -w '%{size_download}' "$base/big.ts/$last")
echo "index of a TS file with $JUNK_MIB MiB after its $(stat -c %s "$media/a.ts") bytes of media ($WORKERS VOD worker(s)):"
echo "  cached playlist of another file waited $waited s; the index took $(cat "$tmp/big.time") s;" \
     "its last segment carries $last_bytes bytes"

# 2. Sessions.
rss() { awk '/^VmRSS/ {print $2}' "/proc/$ours_pid/status"; }
run() {  # <label> [wrk options]
  local label=$1; shift
  wrk -t2 -c"$CONNS" -d"$DURATION" "$@" "$base/a.ts/playlist.m3u8" > "$tmp/wrk.out"
  if grep -q 'Non-2xx' "$tmp/wrk.out"; then cat "$tmp/wrk.out" >&2; echo "wrk saw failures" >&2; exit 1; fi
  echo "  $label: $(awk '/requests in/ {print $1}' "$tmp/wrk.out") playlists, $(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out")/s, resident $(( $(rss) / 1024 )) MiB"
}
echo "sessions (resident $(( $(rss) / 1024 )) MiB before):"
run "one address"
run "an address each" -s "$bench_dir/vod_spread.lua"

# 3. A viewer on another address meanwhile.
viewer() { curl -s --interface 127.0.0.2 "$@"; }
seg=$(viewer -f "$base/a.ts/playlist.m3u8" | tr -d '\r' | grep -v '^#' | head -1)
wrk -t2 -c"$CONNS" -d"${VIEW_DURATION}s" -s "$bench_dir/vod_spread.lua" "$base/a.ts/playlist.m3u8" > "$tmp/wrk.out" &
flood=$!
codes=""
while kill -0 "$flood" 2>/dev/null; do
  codes+=" $(viewer -o /dev/null -w '%{http_code}' "$base/a.ts/$seg")"
  sleep 5
done
wait "$flood"
echo "viewer from 127.0.0.2, a segment every 5 s during $(awk '/requests in/ {print $1}' "$tmp/wrk.out") playlists" \
     "($(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out")/s) from rotating forwarded addresses:$codes"
