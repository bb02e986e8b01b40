#!/usr/bin/env bash
# Resident memory of the video-on-demand server while it serves the playlists of FILES distinct
# long MP4 files (MINUTES minutes each, 320x240 at 25 fps with AAC audio): before the first
# playlist, after every file's playlist, after a second round of them, and after the files are
# deleted and their playlists asked for once more. BIN measures another build (an older one, for a
# before and after).
#
# The files are copies of one file under distinct names, each a file of its own (an inode each):
# its boxes up to the media data, then a hole as long as the media data. A playlist reads only the
# `moov` box, so each copy costs the disk little more than its sample tables.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/callbacks_work.sh
source bench/mp4_copies.sh
bench_deps
FILES=${FILES:-400}
MINUTES=${MINUTES:-30}
PARALLEL=${PARALLEL:-4}   # playlists asked for at once
WORKERS=${WORKERS:-4}     # the VOD server's worker threads (ZERI_WORKER_THREADS)

orvane_binary
orvane_tmp
media=$tmp/media
mkdir -p "$media"

mp4_copies "$FILES" "$MINUTES" "$media"

work=$tmp/work
callbacks_work "$work" 0 warn
mkdir -p "$work/conf/vod"
# A CDN origin: playlists open no session, so what grows is the media caches alone.
echo '{"app_type":"vod","created":"","storage_dir":"'"$media"'","hls":{"segment_duration":10000,"cdn_origin":true,"version":3},"security":{}}' \
  > "$work/conf/vod/application.json"
start_orvane "$BIN" "$work" "$work/stdout.txt" env ZERI_WORKER_THREADS="$WORKERS"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$VOD/" && break; sleep 0.1; done

rss() { awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$ours_pid/status"; }
# playlists <expected status>: every file's playlist, PARALLEL at a time; fails on another status.
playlists() {
  local want=$1 got
  # twenty a curl, each URL with an output of its own
  got=$(for i in $(seq -w 1 "$FILES"); do echo "-o /dev/null http://127.0.0.1:$VOD/vod/f$i.mp4/playlist.m3u8"; done |
    xargs -P "$PARALLEL" -n 60 curl -s -w '%{http_code}\n' | sort | uniq -c | awk '{printf "%s×%s ", $1, $2}')
  echo "$got" | grep -qx "$FILES×$want " || { echo "playlists answered $got(expected $FILES×$want)" >&2; exit 1; }
}

echo "$FILES MP4 files of $MINUTES min (320x240, 25 fps, AAC; moov $((moov_bytes / 1024)) KiB each), $WORKERS VOD workers:"
echo "  resident before the playlists:        $(rss) MiB"
start=$(date +%s%N)
playlists 200
echo "  after every file's playlist:           $(rss) MiB ($(( ($(date +%s%N) - start) / 1000000 )) ms)"
playlists 200
echo "  after a second round of playlists:     $(rss) MiB"
rm -f "$media"/*.mp4
playlists 404
echo "  after deleting them and asking again:  $(rss) MiB"
