#!/usr/bin/env bash
# A ten-minute recording (600 one-second TS segments, 640x360 H.264 + AAC, laid out as the engine
# records) converted to one MP4 by the REST route of a running server (POST /v1/nvr/convert2mp4,
# then its task polled until it ends) against `ffmpeg -f concat -safe 0 -i list -c copy out.mp4` on
# the same segments. Both on the cores CPUS; they take turns ROUNDS times after one warm-up of each
# (the page cache), and the figures are the medians of the rounds with their spread: wall time, CPU
# time (user + system; ours is the server's, read from /proc, so its idle cost is in it) and the
# peak memory (ours: how far the server's peak rose above its resident size before the first
# conversion). Targets: at least 2x faster than ffmpeg, peak below 64 MiB.
# LARGE=1 converts three segments of about 18 MiB instead, each a little longer than the one before
# (60, 61 and 62 s at 2.4 Mbit/s): our peak then shows how many segments are held at once.
# BIN=<binary> measures another build of the server.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/callbacks_work.sh
bench_deps
SEGMENTS=${SEGMENTS:-600}
LARGE=${LARGE:-}
ROUNDS=${ROUNDS:-3}
orvane_binary

orvane_tmp
rec=$tmp/rec/live/cam/20240615_100000_000/20240615_1000
mkdir -p "$rec" "$tmp/cut"
if [[ -n $LARGE ]]; then
  seconds=183 cut=(-segment_times 60,121)
  rate=(-b:v 2400k -minrate 2400k -maxrate 2400k -bufsize 2400k -x264-params nal-hrd=cbr)
else
  seconds=$SEGMENTS cut=(-segment_time 1) rate=()
fi
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=640x360:rate=25:duration=$seconds" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$seconds" -pix_fmt yuv420p \
  -c:v libx264 -preset veryfast -g 25 -bf 2 "${rate[@]}" -c:a aac -b:a 64k \
  -f segment "${cut[@]}" -segment_format mpegts "$tmp/cut/seg%04d.ts"
# Named as recorded: each segment from its start to its end, local time, from 10:00:00 on (the
# cuts: every second, or those of LARGE).
stamp() { printf '10%02d%02d_%03d' $(($1 / 60000 % 60)) $(($1 / 1000 % 60)) $(($1 % 1000)); }
if [[ -n $LARGE ]]; then starts=(0 60 121 183); else starts=($(seq 0 "$seconds")); fi
i=0
for f in $(ls "$tmp/cut" | sort); do
  from=$((starts[i] * 1000)); to=$((starts[i + 1] * 1000 - 1))
  mv "$tmp/cut/$f" "$rec/$(stamp $from)_$(stamp $to).ts"
  i=$((i + 1))
done
ls "$rec"/*.ts | sort > "$tmp/names"
sed "s/^/file '/; s/\$/'/" "$tmp/names" > "$tmp/list"
echo "$(wc -l < "$tmp/names") segments, $(du -sh "$rec" | cut -f1) of TS" >&2

callbacks_work "$tmp/work" 0 warn
mkdir -p "$tmp/work/conf/live"
echo "{\"app_type\":\"live\",\"source_type\":\"RTMP_PULL\",\"record\":{\"path\":\"$tmp/rec\",\"max_days\":7}}" \
  > "$tmp/work/conf/live/application.json"
start_orvane "$BIN" "$tmp/work" "$tmp/orvane.out" taskset -c "$CPUS"
rss_before=$(awk '/^VmRSS/ {print $2}' "/proc/$ours_pid/status")
start_ms=$(date -d '2024-06-15 10:00:00' +%s%3N)
end_ms=$((start_ms + (seconds + 1) * 1000))

# Prints "<wall s> <CPU s> <peak KiB>" of one conversion through the route.
ours() {
  local name=out$1.mp4 c0 c1 id state=1
  c0=$(cpu_ticks "$ours_pid")
  id=$(curl -sf -H 'Content-Type: application/json' \
    -d "{\"app_name\":\"live\",\"stream_name\":\"cam\",\"start_time\":$start_ms,\"end_time\":$end_ms,\"file_name\":\"$name\"}" \
    "http://127.0.0.1:$RS/v1/nvr/convert2mp4" | sed -n 's/.*"task_id":"\([^"]*\)".*/\1/p')
  local reply
  while [[ $state == 1 ]]; do
    sleep 0.01
    reply=$(curl -sf "http://127.0.0.1:$RS/v1/nvr/mp4/tasks/$id")
    state=$(sed -n 's/.*"state":\([0-9]*\).*/\1/p' <<<"$reply")
  done
  c1=$(cpu_ticks "$ours_pid")
  [[ $state == 0 ]] || { echo "the conversion ended in state $state" >&2; return 1; }
  mv "$tmp/rec/live/cam/$name" "$tmp/ours.mp4"
  # The wall time is the task's own, from its start to its end (the polling is not in it).
  echo "$(sed -n 's/.*"spend_time_mill_second":\([0-9]*\).*/\1/p' <<<"$reply") $((c1 - c0)) $(( $(awk '/^VmHWM/ {print $2}' "/proc/$ours_pid/status") - rss_before ))" |
    awk -v tck="$TCK" '{printf "%.3f %.3f %d\n", $1 / 1000, $2 / tck, $3}'
}

# The same for ffmpeg, measured by /usr/bin/time.
theirs() {
  if ! taskset -c "$CPUS" /usr/bin/time -v ffmpeg -nostdin -hide_banner -loglevel error -y -f concat -safe 0 \
      -i "$tmp/list" -c copy "$tmp/ffmpeg.mp4" 2> "$tmp/ffmpeg.time" >/dev/null; then
    cat "$tmp/ffmpeg.time" >&2; return 1
  fi
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); w = 0; for (i = 1; i <= n; i++) w = w * 60 + p[i] }
              /User time/ { u = $2 } /System time/ { s = $2 } /Maximum resident/ { m = $2 }
              END { printf "%.3f %.3f %d\n", w, u + s, m }' "$tmp/ffmpeg.time"
}

ours 0 > /dev/null; theirs > /dev/null  # warm-up: the page cache
for round in $(seq "$ROUNDS"); do
  if ((round % 2)); then o=$(ours "$round"); t=$(theirs); else t=$(theirs); o=$(ours "$round"); fi
  echo "round $round: ours $o | ffmpeg $t" >&2
  echo "$o $t" >> "$tmp/rounds"
done

# Both files hold the same frames.
for f in ours.mp4 ffmpeg.mp4; do
  echo "$f: $(ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 "$tmp/$f" | tr '\n' ' ')"
done
load_note
r=$tmp/rounds
echo "ours (REST route): wall $(column 1 "$r" | stats %.3f) s, CPU $(column 2 "$r" | stats %.3f) s, peak +$(column 3 "$r" | stats %.0f) KiB"
echo "ffmpeg:            wall $(column 4 "$r" | stats %.3f) s, CPU $(column 5 "$r" | stats %.3f) s, peak $(column 6 "$r" | stats %.0f) KiB"
echo "ffmpeg / ours: wall $(awk '{print $4 / $1}' "$r" | stats)x, CPU $(awk '{print $5 / $2}' "$r" | stats)x" \
  "(target: 2x faster; our peak below 64 MiB)"
