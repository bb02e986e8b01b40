#!/usr/bin/env bash
# The video-on-demand server against its peers, on loopback, both sides on the cores CPUS with
# WORKERS workers each (our ZERI_WORKER_THREADS, nginx's worker processes), wrk on LOAD_CPUS:
#  1. one TS-cut segment fetched from our server and from nginx serving the very same bytes as a
#     static file, plain and AES-128 encrypted: requests/s and CPU per request;
#  2. the MP4 -> TS remux of every segment of a long file: our route on the running server (wrk cycling
#     through the segments) against one ffmpeg process cutting the whole file into the same
#     segments, its start-up taken off: CPU per segment.
# Each round runs every case on both sides, the order turned round every other round; the figures
# are the medians of ROUNDS rounds with their spread. Our server logs at "warn": nginx keeps no
# access log. BIN=<binary> measures another build of the server.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
source bench/nginx_fixed.sh
bench_deps
WORKERS=${WORKERS:-$(cpu_count "$CPUS")}
ROUNDS=${ROUNDS:-5}
SECONDS_OF_MEDIA=${SECONDS_OF_MEDIA:-60}
REMUX_LOOPS=${REMUX_LOOPS:-20}
KEY=00112233445566778899aabbccddeeff
orvane_binary

tmp=$(mktemp -d)
cleanup() {
  [[ -n "${ours_pid:-}" ]] && kill "$ours_pid" 2>/dev/null || true
  [[ -f "$tmp/nginx.pid" ]] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

CS=$(free_port); RS=$(free_port); WS=$(free_port); VOD=$(free_port); UDP=$(free_udp_port); NGINX=$(free_port)

# Media: a 640x360 H.264 + AAC file of SECONDS_OF_MEDIA seconds, as TS and as MP4 (with B-frames).
media=$tmp/media
mkdir -p "$media"
src=(-f lavfi -i "testsrc=size=640x360:rate=25:duration=$SECONDS_OF_MEDIA"
     -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$SECONDS_OF_MEDIA"
     -pix_fmt yuv420p -c:v libx264 -preset veryfast -g 50 -c:a aac -b:a 64k)
ffmpeg -hide_banner -loglevel error -y "${src[@]}" -bf 0 -f mpegts "$media/a.ts"
ffmpeg -hide_banner -loglevel error -y "${src[@]}" -bf 2 "$media/a.mp4"
# The remux case takes the MP4 REMUX_LOOPS times over in one file, so that ffmpeg's start-up is
# small beside its work.
for _ in $(seq "$REMUX_LOOPS"); do echo "file '$media/a.mp4'"; done > "$media/loops.txt"
ffmpeg -hide_banner -loglevel error -y -f concat -safe 0 -i "$media/loops.txt" -c copy "$media/long.mp4"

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

(cd "$work" && ZERI_WORKER_THREADS=$WORKERS exec taskset -c "$CPUS" "$BIN" > "$work/stdout.txt" 2>&1) &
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
taskset -c "$CPUS" nginx -c "$tmp/nginx.conf" -p "$tmp"
for _ in $(seq 50); do [[ -s $tmp/nginx.pid ]] && break; sleep 0.1; done
nginx_pid=$(cat "$tmp/nginx.pid")

# Remux: every segment of the MP4 file, through our route and through one ffmpeg per round.
list=$(curl -sf "http://127.0.0.1:$VOD/vod/long.mp4/playlist.m3u8" | tr -d '\r')
printf '%s\n' "$list" | grep -v '^#' | sed "s|^|/vod/long.mp4/|" > "$tmp/segments.txt"
count=$(wc -l < "$tmp/segments.txt")
export SEGMENTS=$tmp/segments.txt  # read by bench/vod_segments.lua
cuts=$(printf '%s\n' "$list" | awk -F'[:,]' '/^#EXTINF/ { if (t) printf "%s%s", (n++ ? "," : ""), t; t += $2 }')
mkdir -p "$tmp/ff"
# Prints "<segments/s> <CPU µs per segment>" of ffmpeg cutting the whole file into the segments in
# one process: the rate with its start-up, the CPU less what the same command costs when it stops
# after the first tenth of a second (its start-up, most of what one process per segment measured).
ffmpeg_remux() {
  python3 - "$CPUS" "$media/long.mp4" "$cuts" "$tmp/ff" "$count" <<'PY'
import resource, subprocess, sys, time
cpus, src, cuts, out, n = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
def run(*limit):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    subprocess.run(["taskset", "-c", cpus, "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *limit,
                    "-i", src, "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "segment", "-segment_times", cuts,
                    "-segment_format", "mpegts", f"{out}/%03d.ts"], check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.monotonic() - t0, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
_, start_cpu = run("-t", "0.1")
wall, cpu = run()
print(f"{n / wall:.2f} {max(cpu - start_cpu, 0) / n * 1e6:.1f}")
PY
}

# One round of a case: "<ours req/s> <ours µs/req> <theirs req/s> <theirs µs/req>" appended to
# $tmp/<case>; <first> says which side goes first.
round_of() {  # <case> <first: ours|theirs> <ours command...> -- <theirs command...>
  local case=$1 first=$2 ours_cmd=() theirs_cmd=() o t
  shift 2
  while [[ $1 != -- ]]; do ours_cmd+=("$1"); shift; done
  shift
  theirs_cmd=("$@")
  if [[ $first == ours ]]; then o=$("${ours_cmd[@]}"); t=$("${theirs_cmd[@]}")
  else t=$("${theirs_cmd[@]}"); o=$("${ours_cmd[@]}"); fi
  echo "$(cut -d' ' -f1,2 <<<"$o") $(cut -d' ' -f1,2 <<<"$t")" >> "$tmp/$case"
  echo "$case round: orvane $o | peer $t" >&2
}

# A session ends after half a minute without requests: each case asks for its playlist anew.
remux_paths() {
  curl -sf "http://127.0.0.1:$VOD/vod/long.mp4/playlist.m3u8" | tr -d '\r' | grep -v '^#' | sed "s|^|/vod/long.mp4/|" \
    > "$tmp/segments.txt"
}
for round in $(seq "$ROUNDS"); do
  first=ours; ((round % 2)) || first=theirs
  plain=$(segment_path vod a.ts)
  round_of plain "$first" wrk_round "$ours_pid" "http://127.0.0.1:$VOD$plain" -- \
    wrk_round "$nginx_pid" "http://127.0.0.1:$NGINX/plain.ts"
  sealed=$(segment_path vodk a.ts)
  round_of aes "$first" wrk_round "$ours_pid" "http://127.0.0.1:$VOD$sealed" -- \
    wrk_round "$nginx_pid" "http://127.0.0.1:$NGINX/sealed.ts"
  remux_paths
  round_of remux "$first" wrk_round "$ours_pid" "http://127.0.0.1:$VOD/" \
    -s bench/vod_segments.lua -- ffmpeg_remux
done
plain=$(segment_path vod a.ts)

load_note
report() {  # <case> <label> <peer> <unit>
  local f=$tmp/$1
  echo "$2:"
  echo "  orvane: $(column 1 "$f" | stats %.0f) $4/s, $(column 2 "$f" | stats %.1f) µs CPU per $4"
  echo "  $3: $(column 3 "$f" | stats %.0f) $4/s, $(column 4 "$f" | stats %.1f) µs CPU per $4"
  echo "  ratio orvane/$3: rate $(awk '{print $1 / $3}' "$f" | stats), CPU per $4 $(awk '{print $2 / $4}' "$f" | stats %.3f)"
}
report plain "TS-cut segment, plain (target: rate 0.9, CPU 1.2)" nginx request
report aes "TS-cut segment, AES-128 (target: rate 0.6)" nginx request
report remux "MP4->TS remux of $count segments (ffmpeg: one process for all of them, its rate with its start-up and single-threaded, its CPU without the start-up)" ffmpeg segment

# System calls per plain segment of both servers (strace slows them: no rates from this part).
if [[ ${SYSCALLS:-1} != 0 ]]; then
  echo "system calls per TS-cut segment (strace -c -f, $((${SYSCALL_REQUESTS:-2000})) requests on one connection):" \
    "orvane $(syscalls_per_request "$ours_pid" "http://127.0.0.1:$VOD$plain" "${SYSCALL_REQUESTS:-2000}")," \
    "nginx $(syscalls_per_request "$(tree_pids "$nginx_pid" | tail -n +2)" "http://127.0.0.1:$NGINX/plain.ts" "${SYSCALL_REQUESTS:-2000}")"
fi
