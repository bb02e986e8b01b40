#!/usr/bin/env bash
# User-space instructions of the first playlist of an MP4 file (its moov read, its cuts and their
# bounds counted), counted by callgrind over the whole server: unlike a time, the same on a busy
# machine. Each round starts the server afresh under valgrind with counting off, turns counting on
# for one playlist request of a file whose index is not cached, and reads the total. Files: a long
# ordinary one (MINUTES minutes of 640x360 25 fps H.264 with 44.1 kHz AAC, a minute encoded and
# copied over and over) and two pictures over SILENT_MINUTES minutes of silent AAC.
#   BIN=<binary>      measures another build of the server (default: this tree's, built first)
#   OLD_BIN=<binary>  measures that one too, side by side, and prints our count over its count
# A build of an earlier commit, for OLD_BIN: `git worktree add ../old <commit>`, then in it
# `cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench
# --target orvane`.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
source bench/callbacks_work.sh
command -v valgrind >/dev/null || { echo "valgrind is needed (Debian package valgrind)" >&2; exit 1; }
MINUTES=${MINUTES:-120}
SILENT_MINUTES=${SILENT_MINUTES:-40}
ROUNDS=${ROUNDS:-3}
orvane_binary

orvane_tmp
media=$tmp/media
mkdir -p "$media"
minutes_mp4 "$media/long.mp4" "$MINUTES" 640x360 25 44100 -g 50 -bf 2 -c:a aac -b:a 64k
ffmpeg -hide_banner -loglevel error -y -f lavfi -t 60 -i "anullsrc=r=48000:cl=mono" -c:a aac -b:a 16k "$tmp/silence.m4a"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=160x120:rate=25:duration=0.08" \
  -stream_loop $((SILENT_MINUTES - 1)) -i "$tmp/silence.m4a" -map 0:v -map 1:a -c:a copy -pix_fmt yuv420p \
  -c:v libx264 -preset veryfast "$media/still.mp4"
# Asked for until it answers, before counting: the applications are loaded once the server runs.
ffmpeg -hide_banner -loglevel error -y -i "$tmp/minute.mp4" -t 1 -c copy "$media/ready.mp4"
echo "files: long.mp4 $(stat -c %s "$media/long.mp4") bytes ($MINUTES min), still.mp4 $(stat -c %s "$media/still.mp4") bytes ($SILENT_MINUTES min)"

# This valgrind knows no openat2: the server is told so (EXDEV, as for a path it must walk) and
# opens the file by its walk beneath the directory, the same way in every build measured.
cat > "$tmp/no_openat2.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>
long syscall(long number, ...) {
    if (number == SYS_openat2) { errno = EXDEV; return -1; }
    static long (*real)(long, ...);
    if (!real) real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
C
cc -shared -fPIC -O2 -o "$tmp/no_openat2.so" "$tmp/no_openat2.c" -ldl

work=$tmp/work
callbacks_work "$work" 1 warn
mkdir -p "$work/conf/vod"
echo '{"app_type":"vod","created":"","storage_dir":"'"$media"'","hls":{"segment_duration":10000,"cross_domain":false,"cdn_origin":true,"version":3},"security":{}}' \
  > "$work/conf/vod/application.json"

# first_playlist <binary> <file>: the instructions of the file's first playlist on a fresh server.
first_playlist() {
  local bin=$1 file=$2 status
  rm -f "$tmp"/callgrind.out.*
  START_WAIT=600 start_orvane "$bin" "$work" "$tmp/orvane.out" env LD_PRELOAD="$tmp/no_openat2.so" \
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$tmp/callgrind.out.%p"
  for _ in $(seq 600); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$VOD/vod/ready.mp4/playlist.m3u8") == 200 ]] && break
    sleep 0.1
  done
  callgrind_counted playlist curl -s -o "$tmp/playlist.m3u8" -w '%{http_code}' --max-time 600 \
    "http://127.0.0.1:$VOD/vod/$file/playlist.m3u8" > "$tmp/status"
  status=$(<"$tmp/status")
  stop_orvane
  # A build may refuse a file (the reason is in its log): its count is that of the refusal.
  [[ $status == 200 ]] || echo "the playlist of $file: HTTP $status: $(grep -o 'can not get the meta data.*' "$work/logs/zeri-access.log" | tail -n 1)" >&2
  awk '/^totals:/ {print $2; exit}' "$callgrind_dump"
}

# measure <name> <binary> <file>: the median of the rounds.
measure() {
  local name=$1 bin=$2 file=$3 n
  for _ in $(seq "$ROUNDS"); do first_playlist "$bin" "$file" || exit 1; done > "$tmp/$name"
  n=$(median < "$tmp/$name")
  echo "$name: $n instructions ($(stats %.0f < "$tmp/$name"))" >&2
  echo "$n"
}

for file in long.mp4 still.mp4; do
  ours=$(measure "ours $file" "$BIN" "$file") || exit 1
  if [[ -n ${OLD_BIN:-} ]]; then
    old=$(measure "old $file" "$(realpath "$OLD_BIN")" "$file") || exit 1
    awk -v f="$file" -v o="$ours" -v p="$old" 'BEGIN {printf "%s: first playlist %.0f M instructions against %.0f M: %.3fx\n", f, o / 1e6, p / 1e6, o / p}'
  else
    awk -v f="$file" -v o="$ours" 'BEGIN {printf "%s: first playlist %.0f M instructions\n", f, o / 1e6}'
  fi
done
