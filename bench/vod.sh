#!/usr/bin/env bash
# The video-on-demand server against its peers, on loopback:
#  1. one TS-cut segment fetched by wrk from our server and from nginx serving the very same bytes
#     as a static file, plain and AES-128 encrypted;
#  2. the MP4 -> TS remux of every segment of a file: our server (wrk cycling through the
#     segments) against one ffmpeg process per segment, with the same parallelism.
# Prints both rates and their ratios. Our server logs at "warn" here: nginx keeps no access log.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
source bench/nginx_fixed.sh
WORKERS=${WORKERS:-$(nproc)}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
SECONDS_OF_MEDIA=${SECONDS_OF_MEDIA:-60}
KEY=00112233445566778899aabbccddeeff

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON >/dev/null
cmake --build build/bench --target orvane -j "${BUILD_JOBS:-3}" >/dev/null
bin=$(pwd)/build/bench/orvane

tmp=$(mktemp -d)
cleanup() {
  [[ -n "${ours_pid:-}" ]] && kill "$ours_pid" 2>/dev/null || true
  [[ -f "$tmp/nginx.pid" ]] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
CS=$(free_port); RS=$(free_port); WS=$(free_port); VOD=$(free_port); UDP=$(free_port); NGINX=$(free_port)

# Media: a 640x360 H.264 + AAC file of SECONDS_OF_MEDIA seconds, as TS and as MP4 (with B-frames).
media=$tmp/media
mkdir -p "$media"
src=(-f lavfi -i "testsrc=size=640x360:rate=25:duration=$SECONDS_OF_MEDIA"
     -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$SECONDS_OF_MEDIA"
     -pix_fmt yuv420p -c:v libx264 -preset veryfast -g 50 -c:a aac -b:a 64k)
ffmpeg -hide_banner -loglevel error -y "${src[@]}" -bf 0 -f mpegts "$media/a.ts"
ffmpeg -hide_banner -loglevel error -y "${src[@]}" -bf 2 "$media/a.mp4"

work=$tmp/work
mkdir -p "$work/conf/vod" "$work/conf/vodk/keys" "$work/logs"
cat > "$work/conf/server.json" <<JSON
{"log_level":"warn","engine_server":{"host":"127.0.0.1","port":1},
 "config_server":{"host":"127.0.0.1","port":$CS,"white_ip_list":"127.0.0.1"},
 "rest_server":{"host":"127.0.0.1","port":$RS,"white_ip_list":"","black_ip_list":""},
 "web_server":{"host":"127.0.0.1","port":$WS,"auth":""}}
JSON
cat > "$work/conf/engine.json" <<JSON
{"logger":{"udp":{"port":$UDP}},"servers":{"vod":{"host":"127.0.0.1","port":$VOD}}}
JSON
app='{"app_type":"vod","created":"","storage_dir":"'$media'","hls":{"segment_duration":4000,"cross_domain":false,"cdn_origin":false,"version":3},"security":{}}'
echo "$app" > "$work/conf/vod/application.json"
echo "$app" > "$work/conf/vodk/application.json"
echo '{"key":"'$KEY'","url":"http://127.0.0.1/key"}' > "$work/conf/vodk/keys/a.ts.key"

(cd "$work" && exec "$bin" > "$work/stdout.txt" 2>&1) &
ours_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$VOD/" && break; sleep 0.1; done

# The segment of each run: the second one of the file's playlist, with its session.
segment_path() {  # <app> <file>
  local list
  list=$(curl -sf "http://127.0.0.1:$VOD/$1/$2/playlist.m3u8")
  echo "/$1/$2/$(printf '%s' "$list" | tr -d '\r' | grep -v '^#' | sed -n 2p)"
}
plain=$(segment_path vod a.ts)
sealed=$(segment_path vodk a.ts)
mkdir -p "$tmp/www"
curl -sf "http://127.0.0.1:$VOD$plain" -o "$tmp/www/plain.ts"
curl -sf "http://127.0.0.1:$VOD$sealed" -o "$tmp/www/sealed.ts"
echo "segment: $(stat -c %s "$tmp/www/plain.ts") bytes plain, $(stat -c %s "$tmp/www/sealed.ts") encrypted" >&2

nginx_fixed_conf "$tmp" "$WORKERS" "$NGINX" "    location / { root $tmp/www; sendfile on; tcp_nopush on; }"
nginx -c "$tmp/nginx.conf" -p "$tmp"
sleep 1

rate() {  # <url> [wrk options]
  local url=$1; shift
  wrk -t"$WORKERS" -c"$CONNS" -d"$DURATION" "$@" "$url" > "$tmp/wrk.out"
  cat "$tmp/wrk.out" >&2
  if grep -q 'Non-2xx' "$tmp/wrk.out"; then echo "wrk saw failures" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

ours_plain=$(rate "http://127.0.0.1:$VOD$plain")
nginx_plain=$(rate "http://127.0.0.1:$NGINX/plain.ts")
ours_aes=$(rate "http://127.0.0.1:$VOD$sealed")
nginx_aes=$(rate "http://127.0.0.1:$NGINX/sealed.ts")

# Remux: every segment of the MP4 file, through our server and through ffmpeg.
list=$(curl -sf "http://127.0.0.1:$VOD/vod/a.mp4/playlist.m3u8" | tr -d '\r')
printf '%s\n' "$list" | grep -v '^#' | sed "s|^|/vod/a.mp4/|" > "$tmp/segments.txt"
count=$(wc -l < "$tmp/segments.txt")
ours_remux=$(SEGMENTS=$tmp/segments.txt rate "http://127.0.0.1:$VOD/" -s bench/vod_segments.lua)

# ffmpeg: one process per segment at the playlist's cut points, WORKERS at a time, for as many
# rounds as fill DURATION at least once.
printf '%s\n' "$list" | awk -F'[:,]' '/^#EXTINF/ {printf "%s %s\n", t, $2; t += $2}' > "$tmp/cuts.txt"
mkdir -p "$tmp/ff"
start=$(date +%s.%N)
done_count=0
limit=${DURATION%s}
while :; do
  awk '{print NR, $1, $2}' "$tmp/cuts.txt" | xargs -P "$WORKERS" -n 3 sh -c \
    'ffmpeg -hide_banner -loglevel error -y -ss "$3" -t "$4" -i "$0" -c copy -bsf:v h264_mp4toannexb -f mpegts "$1/$2.ts"' \
    "$media/a.mp4" "$tmp/ff" 2>/dev/null || true
  done_count=$((done_count + count))
  elapsed=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
  awk -v e="$elapsed" -v l="$limit" 'BEGIN { exit !(e >= l) }' && break
done
ffmpeg_remux=$(awk -v n="$done_count" -v e="$elapsed" 'BEGIN { printf "%.2f", n / e }')

echo "TS-cut segment, plain:  orvane $ours_plain req/s, nginx $nginx_plain req/s, ratio $(ratio "$ours_plain" "$nginx_plain") (target 0.9)"
echo "TS-cut segment, AES:    orvane $ours_aes req/s, nginx $nginx_aes req/s, ratio $(ratio "$ours_aes" "$nginx_aes") (target 0.6)"
echo "MP4->TS remux ($count segments): orvane $ours_remux segments/s, ffmpeg $ffmpeg_remux segments/s, ratio $(ratio "$ours_remux" "$ffmpeg_remux") (target 3)"
