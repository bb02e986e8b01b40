#!/usr/bin/env bash
# The virtual live file publishers against ffmpeg, into nginx with its RTMP module on loopback:
# CHANNELS looping plans (half MP4 with B-frames, half TS) published by our server for DURATION
# seconds, then as many `ffmpeg -re -stream_loop -1 -i <file> -c copy -f flv rtmp://...` processes
# publishing the same files for the same time. Prints the CPU time and the peak memory of both per
# channel-minute, and how far our publishers' timestamps ran behind the clock. Our process's figure
# holds all of it (HTTP servers, scheduler, logging); the CPU is counted over the publishing window
# only. ONLY_OURS=1 leaves ffmpeg out.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
source bench/callbacks_work.sh
CHANNELS=${CHANNELS:-20}
DURATION=${DURATION:-60}
SECONDS_OF_MEDIA=${SECONDS_OF_MEDIA:-30}

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON >/dev/null
cmake --build build/bench --target orvane -j "${BUILD_JOBS:-3}" >/dev/null
bin=$(pwd)/build/bench/orvane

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
TCK=$(getconf CLK_TCK)

# CPU seconds (user + system) of the processes given, from /proc.
cpu_of() { local t=0 p f; for p in "$@"; do f=$(cut -d' ' -f14,15 "/proc/$p/stat" 2>/dev/null) || continue; t=$((t + ${f% *} + ${f#* })); done; echo "$t"; }
# Peak resident memory (kB) of the processes given, summed.
hwm_of() { local t=0 p v; for p in "$@"; do v=$(awk '/^VmHWM/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0); t=$((t + v)); done; echo "$t"; }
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

# nginx-rtmp: one process, live streams, nothing recorded.
nginx_rtmp "$RTMP" 1024 "chunk_size 4096;"

# Our server: one looping plan per channel, begun a minute ago.
work=$tmp/work
callbacks_work "$work" 0 info  # no applications: the servers' settings and ports alone
start_date=$(date -d '-1 min' +%Y-%m-%d); start_time=$(date -d '-1 min' +%H:%M)
channels=""
for i in $(seq "$CHANNELS"); do
  channels+="${channels:+,}{\"id\":\"$i\",\"app_name\":\"live\",\"stream_name\":\"c$i\",\"enable\":true,\"plan\":[{\"id\":\"p$i\",\"start\":{\"date\":\"$start_date\",\"time\":\"$start_time\"},\"file_dir\":\"$media\",\"file_name\":[\"$(file_of "$i")\"],\"is_loop\":true}]}"
done
echo "{\"file_dir\":\"\",\"rtmp\":{\"host\":\"127.0.0.1\",\"port\":$RTMP,\"connect_timeout\":4000,\"reconnect_interval\":2000},\"channels\":[$channels]}" > "$work/conf/vlive.json"

(cd "$work" && exec "$bin" > "$work/stdout.txt" 2>&1) &
ours_pid=$!
wait_publishes "$CHANNELS"
c0=$(cpu_of "$ours_pid")
if [[ -n ${PERF_DATA:-} ]]; then  # where our process spends its time, for a look with perf report
  perf record -q -g -p "$ours_pid" -o "$PERF_DATA" -- sleep "$DURATION" 2>/dev/null
else
  sleep "$DURATION"
fi
c1=$(cpu_of "$ours_pid")
ours_hwm=$(hwm_of "$ours_pid")
for i in $(seq "$CHANNELS"); do curl -s -o /dev/null -X PUT "http://127.0.0.1:$CS/v1/cs/vplan/channel/$i/stop"; done
for _ in $(seq 50); do [[ $(grep -c "push over" "$work/logs/zeri-access.log" || true) -ge $CHANNELS ]] && break; sleep 0.1; done
kill "$ours_pid"; wait "$ours_pid" 2>/dev/null || true; ours_pid=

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

# ffmpeg doing the same.
if [[ -n ${ONLY_OURS:-} ]]; then
  echo "ours: $(( (c1 - c0) * 1000 / TCK / CHANNELS * 60 / DURATION )) ms CPU per channel-minute, peak $((ours_hwm / 1024)) MiB"
  lag_report "$work/logs/zeri-access.log"
  exit 0
fi
base=$(publishes)
for i in $(seq "$CHANNELS"); do
  ffmpeg -hide_banner -loglevel error -nostdin -re -stream_loop -1 -i "$media/$(file_of "$i")" -c copy -f flv \
    "rtmp://127.0.0.1:$RTMP/live/f$i" > /dev/null 2>&1 &
  ffmpeg_pids+=($!)
done
wait_publishes $((base + CHANNELS))
f0=$(cpu_of "${ffmpeg_pids[@]}")
sleep "$DURATION"
f1=$(cpu_of "${ffmpeg_pids[@]}")
ffmpeg_hwm=$(hwm_of "${ffmpeg_pids[@]}")

python3 - "$CHANNELS" "$DURATION" "$TCK" "$c0" "$c1" "$ours_hwm" "$f0" "$f1" "$ffmpeg_hwm" "$work/logs/zeri-access.log" <<'PY'
import re, sys
ch, dur, tck = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
c0, c1, ours_kb, f0, f1, ff_kb = map(int, sys.argv[4:10])
cm = ch * dur / 60  # channel-minutes
ours_cpu, ff_cpu = (c1 - c0) / tck, (f1 - f0) / tck
print(f"{ch} channels, {dur:.0f} s each ({cm:.0f} channel-minutes); the machine is shared, so figures vary")
print(f"CPU per channel-minute : ours {ours_cpu / cm * 1000:.1f} ms, ffmpeg {ff_cpu / cm * 1000:.1f} ms, ratio {ours_cpu / ff_cpu:.3f}")
print(f"peak memory per channel: ours {ours_kb / ch / 1024:.2f} MiB (one process, {ours_kb / 1024:.1f} MiB in all), "
      f"ffmpeg {ff_kb / ch / 1024:.2f} MiB ({ff_kb / 1024:.1f} MiB in all)")
PY
lag_report "$work/logs/zeri-access.log"
