#!/usr/bin/env bash
# The virtual live file publishers against ffmpeg, into nginx with its RTMP module on loopback:
# CHANNELS looping plans (half MP4 with B-frames, half TS) published by our server for DURATION
# seconds, and as many `ffmpeg -re -stream_loop -1 -i <file> -c copy -f flv rtmp://...` processes
# publishing the same files for the same time. Our server and the ffmpeg processes run on the
# cores CPUS, nginx (the receiving end) on LOAD_CPUS. The two sides take turns ROUNDS times (the
# order turned round every other round); the figures are the medians of the rounds with their
# spread: CPU time per channel-minute, peak memory, and how far our publishers' timestamps ran
# behind the clock. Our process's figure holds all of it (HTTP servers, scheduler, logging); the
# CPU is counted over the publishing window only. ONLY_OURS=1 leaves ffmpeg out; BIN=<binary>
# measures another build of the server.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/callbacks_work.sh
bench_deps
CHANNELS=${CHANNELS:-20}
DURATION=${DURATION:-30}
ROUNDS=${ROUNDS:-3}
SECONDS_OF_MEDIA=${SECONDS_OF_MEDIA:-30}
orvane_binary

tmp=$(mktemp -d)
ffmpeg_pids=()
cleanup() {
  [[ -n "${ours_pid:-}" ]] && kill "$ours_pid" 2>/dev/null || true
  for p in "${ffmpeg_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -n "${nginx_pid:-}" ]] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

RTMP=$(free_port)

publishes() { grep -c "publish: name=" "$tmp/nginx/error.log" 2>/dev/null || true; }
wait_publishes() {  # <count>
  for _ in $(seq 300); do [[ $(publishes) -ge $1 ]] && return 0; sleep 0.1; done
  echo "nginx saw $(publishes) of $1 publishes" >&2; return 1
}

# Media: 640x360 H.264 + AAC of SECONDS_OF_MEDIA seconds, as MP4 (B-frames) and as TS.
media=$tmp/media
mkdir -p "$media"
src=(-f lavfi -i "testsrc=size=640x360:rate=25:duration=$SECONDS_OF_MEDIA"
     -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$SECONDS_OF_MEDIA"
     -pix_fmt yuv420p -c:v libx264 -preset veryfast -g 50 -c:a aac -b:a 64k)
ffmpeg -hide_banner -loglevel error -y "${src[@]}" -bf 2 "$media/a.mp4"
ffmpeg -hide_banner -loglevel error -y "${src[@]}" -bf 2 -f mpegts "$media/a.ts"
file_of() { if (( $1 % 2 )); then echo a.mp4; else echo a.ts; fi; }

# nginx-rtmp: one process, live streams, nothing recorded, on the load generator's cores.
nginx_rtmp "$RTMP" 1024 "chunk_size 4096;"
taskset -a -p -c "$LOAD_CPUS" "$nginx_pid" >/dev/null

# One round of ours: a fresh server with one looping plan per channel, begun a minute ago. Appends
# "<CPU ticks> <peak kB>" to $tmp/ours and keeps its access log for the lag report.
ours_round() {
  local round=$1 work=$tmp/work$1 base start_date start_time channels="" i c0 c1 hwm
  base=$(publishes)
  callbacks_work "$work" 0 info  # no applications: the servers' settings and ports alone
  start_date=$(date -d '-1 min' +%Y-%m-%d); start_time=$(date -d '-1 min' +%H:%M)
  for i in $(seq "$CHANNELS"); do
    channels+="${channels:+,}{\"id\":\"$i\",\"app_name\":\"live\",\"stream_name\":\"c$i\",\"enable\":true,\"plan\":[{\"id\":\"p$i\",\"start\":{\"date\":\"$start_date\",\"time\":\"$start_time\"},\"file_dir\":\"$media\",\"file_name\":[\"$(file_of "$i")\"],\"is_loop\":true}]}"
  done
  echo "{\"file_dir\":\"\",\"rtmp\":{\"host\":\"127.0.0.1\",\"port\":$RTMP,\"connect_timeout\":4000,\"reconnect_interval\":2000},\"channels\":[$channels]}" > "$work/conf/vlive.json"
  start_orvane "$BIN" "$work" "$work/stdout.txt" taskset -c "$CPUS"
  wait_publishes $((base + CHANNELS))
  c0=$(cpu_ticks "$ours_pid")
  if [[ -n ${PERF_DATA:-} ]]; then  # where our process spends its time, for a look with perf report
    perf record -q -g -p "$ours_pid" -o "$PERF_DATA.$round" -- sleep "$DURATION" 2>/dev/null
  else
    sleep "$DURATION"
  fi
  c1=$(cpu_ticks "$ours_pid")
  hwm=$(hwm_kb "$ours_pid")
  for i in $(seq "$CHANNELS"); do curl -s -o /dev/null -X PUT "http://127.0.0.1:$CS/v1/cs/vplan/channel/$i/stop"; done
  for _ in $(seq 50); do [[ $(grep -c "push over" "$work/logs/zeri-access.log" || true) -ge $CHANNELS ]] && break; sleep 0.1; done
  stop_orvane; ours_pid=
  cat "$work/logs/zeri-access.log" >> "$tmp/ours-access.log"
  echo "$((c1 - c0)) $hwm" >> "$tmp/ours"
  echo "round $round: ours $((c1 - c0)) ticks, peak $hwm kB" >&2
}

# One round of ffmpeg doing the same; appends "<CPU ticks> <peak kB>" to $tmp/ffmpeg.
ffmpeg_round() {
  local round=$1 base i f0 f1 hwm
  base=$(publishes)
  ffmpeg_pids=()
  for i in $(seq "$CHANNELS"); do
    taskset -c "$CPUS" ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i "$media/$(file_of "$i")" \
      -c copy -f flv "rtmp://127.0.0.1:$RTMP/live/f$round-$i" > /dev/null 2>&1 &
    ffmpeg_pids+=($!)
  done
  wait_publishes $((base + CHANNELS))
  f0=$(cpu_ticks "${ffmpeg_pids[@]}")
  sleep "$DURATION"
  f1=$(cpu_ticks "${ffmpeg_pids[@]}")
  hwm=$(hwm_kb "${ffmpeg_pids[@]}")
  for p in "${ffmpeg_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  ffmpeg_pids=()
  echo "$((f1 - f0)) $hwm" >> "$tmp/ffmpeg"
  echo "round $round: ffmpeg $((f1 - f0)) ticks, peak $hwm kB" >&2
}

for round in $(seq "$ROUNDS"); do
  if [[ -n ${ONLY_OURS:-} ]]; then ours_round "$round"
  elif ((round % 2)); then ours_round "$round"; ffmpeg_round "$round"
  else ffmpeg_round "$round"; ours_round "$round"; fi
done

# How far our pushes ran behind the clock, MP4 and TS apart, from their "push over" lines.
lag_report() {
  python3 - "$1" <<'PY'
import re, sys
lags, worst = {}, {}
for line in open(sys.argv[1], errors="replace"):
    m = re.search(r"zeri::rtmp::(\w+)_file_client - push over : "
                  r"media sent up to (\d+) ms in (\d+) ms, at most (\d+) ms late", line)
    if m:
        kind = m[1].upper()
        lags.setdefault(kind, []).append(int(m[3]) - int(m[2]))
        worst.setdefault(kind, []).append(int(m[4]))
for kind in sorted(lags):
    l, w = lags[kind], worst[kind]
    print(f"{kind}: timestamp lag behind the clock at the end of {len(l)} pushes: mean {sum(l) / len(l):.1f} ms, "
          f"max {max(l)} ms; at most {max(w)} ms late (worst frame of any push)")
if not lags:
    print("no push reported its lag")
PY
}

load_note
per_minute() { awk -v tck="$TCK" -v ch="$CHANNELS" -v d="$DURATION" '{print $1 / tck * 1000 / (ch * d / 60)}' "$1"; }
per_channel_mib() { awk -v ch="$CHANNELS" '{print $2 / ch / 1024}' "$1"; }
echo "$CHANNELS channels, $DURATION s a round"
echo "CPU per channel-minute: ours $(per_minute "$tmp/ours" | stats %.1f) ms"
echo "peak memory per channel: ours $(per_channel_mib "$tmp/ours" | stats) MiB (one process for all)"
if [[ -z ${ONLY_OURS:-} ]]; then
  echo "CPU per channel-minute: ffmpeg $(per_minute "$tmp/ffmpeg" | stats %.1f) ms"
  echo "peak memory per channel: ffmpeg $(per_channel_mib "$tmp/ffmpeg" | stats) MiB (a process each)"
  echo "CPU ratio ours/ffmpeg: $(paste -d' ' "$tmp/ours" "$tmp/ffmpeg" | awk '{print $1 / $3}' | stats %.3f)"
fi
lag_report "$tmp/ours-access.log"
