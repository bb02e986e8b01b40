#!/usr/bin/env bash
# Long file walks of the video-on-demand side beside the requests that must not wait for them, by
# section (both when none is named). The server runs with one thread per pool (ZERI_WORKER_THREADS=1)
# on one core, the first of CPUS, as on a one-core machine; the peers on LOAD_CPUS.
#   scan    the storage scan of a VOD application finds FILES (50000) new small TS files at once and
#           builds them all in one walk, while PROBES (1) GB28181 devices register and keep alive
#           every PERIOD_MS (50): the keep-alives' answer times (p50, p99, max) with no walk, and from
#           just before the walk until it ends (its max is the longest a device waited), with how long
#           the walk took. An answer is waited for up to PROBE_WAIT (30) s.
#   record  the recording playlist of DAYS (30) days of one stream (8,640 ten-second segments a day,
#           259,200 for 30 days) asked by LONGS (1, then 4) clients at once, and 0.2 s later one
#           recorded segment of the same stream on the same worker, ROUNDS (3) rounds: how long the
#           segment waited, and how long the playlists took.
# BIN=<binary> measures another build of the server (an older one, for a before and after).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/callbacks_work.sh
bench_deps
FILES=${FILES:-50000}
PROBES=${PROBES:-1}
PERIOD_MS=${PERIOD_MS:-50}
export PROBE_WAIT=${PROBE_WAIT:-30}
DAYS=${DAYS:-30}
ROUNDS=${ROUNDS:-3}
SERVER_CPU=${CPUS%%[-,]*}
orvane_binary
orvane_tmp

# start_server <work dir> [VAR=value...]: one thread per pool, on one core.
start_server() {
  local work=$1
  shift
  start_orvane "$BIN" "$work" "$work/stdout.txt" env ZERI_WORKER_THREADS=1 "$@" taskset -c "$SERVER_CPU"
}

# ms_of <log line>: the line's time stamp in milliseconds since the epoch.
ms_of() { date -d "$(cut -d' ' -f1 <<<"$1")" +%s%3N; }

scan() {
  local work=$tmp/scan store=$tmp/store sip
  mkdir -p "$store" "$tmp/staged"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=64x64:rate=5:duration=0.4" -c:v libx264 \
    -g 5 -f mpegts "$tmp/small.ts"
  python3 - "$tmp/small.ts" "$tmp/staged" "$FILES" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
for i in range(int(sys.argv[3])):
    with open(f"{sys.argv[2]}/{i:06}.ts", "wb") as f:
        f.write(data)
PY
  callbacks_work "$work" 0 info
  sip=$(free_udp_port)
  cat > "$work/conf/gb28181.json" <<JSON
{"local":{"enable":true,"is_debug":false,"ondemand":true,"app_name":"gb",
 "server_id":"34020000002000000001","domain_id":"3402000000","unified_password":"12345678",
 "update_channel_interval":3600,"sip":{"host":"127.0.0.1","port":$sip},
 "media":{"host":"127.0.0.1","port_range":"30000_30100","packet_dump":false}}}
JSON
  mkdir -p "$work/conf/vod"
  echo '{"app_type":"vod","created":"","storage_dir":"'"$store"'","hls":{"segment_duration":10000},"security":{},"ts":{"scan_interval":1}}' \
    > "$work/conf/vod/application.json"
  start_server "$work"
  local log=$work/logs/zeri-access.log
  for _ in $(seq 100); do grep -q "sip signal service success" "$log" 2>/dev/null && break; sleep 0.1; done

  local probe="taskset -c $LOAD_CPUS python3 bench/gb_probe.py $sip $PROBES"
  export PROBE_REGISTER_ONCE=1
  echo "scan: $FILES new TS files of $(stat -c %s "$tmp/small.ts") bytes, found by one walk"
  echo " no walk (the store empty, walked every second):"
  $probe 5 "$PERIOD_MS" | grep -v REGISTER

  # The probe registers first; the files come in half a second later, and the walk that finds
  # them starts within the second after.
  local stop=$tmp/walked
  (
    sleep 0.5
    mv "$tmp/staged" "$store/many"
    while (($(grep -c "end to make segment list for the file $store/many/" "$log") < FILES)); do sleep 0.05; done
    touch "$stop"
  ) &
  local mover=$!
  echo " from half a second before the walk until it ends:"
  PROBE_UNTIL=$stop $probe 3600 "$PERIOD_MS" | grep -v REGISTER
  wait "$mover"
  local first last
  first=$(grep -m1 "start to make segment list for the file $store/many/" "$log")
  last=$(grep "end to make segment list for the file $store/many/" "$log" | tail -1)
  echo "  the walk took $(( $(ms_of "$last") - $(ms_of "$first") )) ms"
  stop_orvane
  ours_pid=
}

record() {
  local work=$tmp/record stream=$tmp/rec/live/cam
  echo "record: making $((DAYS * 8640)) recorded segments of $DAYS days..." >&2
  # Empty files: a playlist is made from their names alone. One record period an hour.
  python3 - "$stream/20240601_000000_000" "$DAYS" <<'PY'
import datetime, os, sys
publish, days = sys.argv[1], int(sys.argv[2])
day0 = datetime.date(2024, 6, 1)
for h in range(days * 24):
    date = day0 + datetime.timedelta(days=h // 24)
    period = f"{publish}/{date:%Y%m%d}_{h % 24:02}00"
    os.makedirs(period)
    for k in range(360):
        a = (h % 24) * 3600 + k * 10
        b = (a + 10) % 86400
        name = f"{a // 3600:02}{a // 60 % 60:02}{a % 60:02}_000_{b // 3600:02}{b // 60 % 60:02}{b % 60:02}_000_{k}.ts"
        os.close(os.open(f"{period}/{name}", os.O_CREAT | os.O_WRONLY, 0o644))
PY
  local segment=20240601_000000_000/20240601_0000/000000_000_000010_000_0.ts
  echo first > "$stream/$segment"
  callbacks_work "$work" 0 warn
  mkdir -p "$work/conf/live"
  echo "{\"app_type\":\"live\",\"source_type\":\"RTMP_PUSH\",\"record\":{\"path\":\"$tmp/rec\"}}" \
    > "$work/conf/live/application.json"
  start_server "$work" TZ=UTC
  local base=http://127.0.0.1:$VOD start_ms long_url
  start_ms=$(TZ=UTC date -d '2024-06-01 00:00:00' +%s%3N)
  long_url="$base/live/cam/playlist.m3u8?start_time=$start_ms&duration=$((DAYS * 86400000))"
  for _ in $(seq 100); do curl -s -o /dev/null "$base/" && break; sleep 0.1; done
  curl -sf -o "$tmp/playlist.m3u8" "$long_url"
  echo "record: a playlist of $(grep -c EXTINF "$tmp/playlist.m3u8") segments ($(stat -c %s "$tmp/playlist.m3u8") bytes)," \
    "and one recorded segment asked for 0.2 s after it on the same worker"
  local longs round i pids
  for longs in 1 4; do
    : > "$tmp/cheap.times"; : > "$tmp/long.times"
    for round in $(seq "$ROUNDS"); do
      pids=()
      for i in $(seq "$longs"); do
        taskset -c "$LOAD_CPUS" curl -sf -o /dev/null -w '%{time_total}\n' "$long_url" >> "$tmp/long.times" &
        pids+=($!)
      done
      sleep 0.2
      taskset -c "$LOAD_CPUS" curl -sf -o /dev/null -w '%{time_total}\n' "$base/darar_nvr/live/cam/$segment" >> "$tmp/cheap.times"
      wait "${pids[@]}"
    done
    echo "  $longs playlist(s) at once: the segment waited $(stats %.3f < "$tmp/cheap.times") s;" \
      "each playlist took $(stats %.3f < "$tmp/long.times") s"
  done
  stop_orvane
  ours_pid=
}

load_note "server on core $SERVER_CPU alone; record: medians of $ROUNDS rounds (lowest-highest)"
sections=("$@")
((${#sections[@]})) || sections=(scan record)
for s in "${sections[@]}"; do "$s"; done
