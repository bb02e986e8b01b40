#!/usr/bin/env bash
# Segment requests of FILES distinct long MP4 files (MINUTES minutes each, 320x240 at 25 fps with
# AAC audio) watched in turn: round r asks for segment r of every file, one file after another
# (PARALLEL requests at a time), as viewers of different films do. Each round reports the requests
# per second, the server's CPU per request and how many file indexes were built; the first round
# builds every index, the later ones build again only what the media caches let go of. BIN
# measures another build (an older one, for a before and after).
#
# The files are copies of one file under distinct names, each a file of its own (an inode each):
# its boxes, the media data of the first segments the rounds ask for, then a hole as long as the
# rest of the media data, so each copy costs the disk a few MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/callbacks_work.sh
source bench/mp4_copies.sh
bench_deps
FILES=${FILES:-200}
MINUTES=${MINUTES:-30}
ROUNDS=${ROUNDS:-5}       # rounds after the first
PARALLEL=${PARALLEL:-4}   # segments asked for at once
WORKERS=${WORKERS:-4}     # the VOD server's worker threads (ZERI_WORKER_THREADS)
SEGMENT=10                # seconds a segment

orvane_binary
orvane_tmp
media=$tmp/media
mkdir -p "$media"

# The first rounds' segments, and two more to spare.
mp4_copies "$FILES" "$MINUTES" "$media" $(((ROUNDS + 3) * SEGMENT))

work=$tmp/work
callbacks_work "$work" 0 info
mkdir -p "$work/conf/vod"
# A CDN origin: segments need no session, so what the rounds measure is the segments alone.
echo '{"app_type":"vod","created":"","storage_dir":"'"$media"'","hls":{"segment_duration":'$((SEGMENT * 1000))',"cdn_origin":true,"version":3},"security":{}}' \
  > "$work/conf/vod/application.json"
start_orvane "$BIN" "$work" "$work/stdout.txt" taskset -c "$CPUS" env ZERI_WORKER_THREADS="$WORKERS"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$VOD/" && break; sleep 0.1; done

builds() { grep -c 'success get meta data and segments info from the file' "$work/logs/zeri-access.log" || true; }
# round <n>: segment n of every file in turn, ten a curl; prints "<requests/s> <CPU ms per request> <index builds>".
round() {
  local n=$1 c0 c1 t0 t1 b0 got
  b0=$(builds); c0=$(cpu_ticks "$ours_pid"); t0=$(date +%s%N)
  got=$(for i in $(seq -w 1 "$FILES"); do echo "-o /dev/null http://127.0.0.1:$VOD/vod/f$i.mp4/media_$n.ts"; done |
    taskset -c "$LOAD_CPUS" xargs -P "$PARALLEL" -n 30 curl -s -w '%{http_code}\n' | sort | uniq -c | awk '{printf "%s×%s ", $1, $2}')
  t1=$(date +%s%N); c1=$(cpu_ticks "$ours_pid")
  echo "$got" | grep -qx "$FILES×200 " || { echo "round $n answered $got(expected $FILES×200)" >&2; exit 1; }
  awk -v n="$FILES" -v ns=$((t1 - t0)) -v c=$((c1 - c0)) -v tck="$TCK" -v b=$(($(builds) - b0)) \
    'BEGIN { printf "%.0f %.2f %d\n", n / (ns / 1e9), c / tck * 1000 / n, b }'
}

echo "$FILES MP4 files of $MINUTES min (320x240, 25 fps, AAC; moov $((moov_bytes / 1024)) KiB each) watched in turn," \
  "$SEGMENT s segments, $PARALLEL requests at once, $WORKERS VOD workers:"
read -r rate cpu built < <(round 0)
printf '  %-28s %s requests/s, %s ms CPU a request, %s index builds\n' "first round (segment 0):" "$rate" "$cpu" "$built"
for n in $(seq 1 "$ROUNDS"); do round "$n"; done > "$tmp/rounds"
printf '  %-28s %s requests/s, %s ms CPU a request, %s index builds a round\n' "rounds 1-$ROUNDS (segments 1-$ROUNDS):" \
  "$(column 1 "$tmp/rounds" | stats %.0f)" "$(column 2 "$tmp/rounds" | stats %.2f)" "$(column 3 "$tmp/rounds" | stats %.0f)"
printf '  %-28s %s MiB\n' "resident at the end:" "$(awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$ours_pid/status")"
load_note "medians of $ROUNDS rounds (lowest-highest)"
