#!/usr/bin/env bash
# User-space instructions of a virtual live channel's start on an MP4 file, counted by callgrind:
# unlike a time, the same on a busy machine. The start is the file's record read from its moov and
# the plan made of it: callgrind counts inside those two functions only, whatever else the server
# does, and callgrind_annotate tells the plan's part. The file: HOURS hours of 160x120 30 fps H.264
# with B-frames and 48 kHz AAC (minutes_mp4). Each round starts the server afresh under valgrind
# with its channel's plan begun a minute ago, waits until the channel tries to connect (nothing
# listens), and reads the counts. Also what the start leaves the server holding, a sample: the peak
# resident set of a server (not under valgrind) whose channel has started, less that of one whose
# channel names a missing file.
#   BIN=<binary>      measures another build of the server (default: this tree's, built first)
#   OLD_BIN=<binary>  measures that one too, side by side, and prints our counts over its counts
#   KEEP=<dir>        keeps each round's callgrind dump there
# A build of an earlier commit, for OLD_BIN: `git worktree add ../old <commit>`, then in it
# `cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench
# --target orvane`.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
source bench/callbacks_work.sh
command -v valgrind >/dev/null || { echo "valgrind is needed (Debian package valgrind)" >&2; exit 1; }
HOURS=${HOURS:-2}
ROUNDS=${ROUNDS:-3}
orvane_binary

orvane_tmp
media=$tmp/media
mkdir -p "$media"
minutes_mp4 "$media/long.mp4" $((HOURS * 60)) 160x120 30 48000 -g 60 -bf 2 -c:a aac -ac 1 -b:a 32k
samples=$(($(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$media/long.mp4" |
  paste -sd+)))
echo "file: long.mp4 $(stat -c %s "$media/long.mp4") bytes ($HOURS h, $samples samples)"

RTMP=$(free_port)  # nothing listens: the channel keeps trying to connect, its plan made once
work=$tmp/work
callbacks_work "$work" 0 info
start_date=$(date -d '-1 min' +%Y-%m-%d)
start_time=$(date -d '-1 min' +%H:%M)
# conf <file>: the channel live/long playing the file.
conf() {
  local plan="{\"id\":\"p1\",\"start\":{\"date\":\"$start_date\",\"time\":\"$start_time\"},\"file_dir\":\"$media\",\"file_name\":[\"$1\"]}"
  local rtmp="{\"host\":\"127.0.0.1\",\"port\":$RTMP,\"connect_timeout\":4000,\"reconnect_interval\":2000}"
  echo "{\"file_dir\":\"\",\"rtmp\":$rtmp,\"channels\":[{\"id\":\"1\",\"app_name\":\"live\",\"stream_name\":\"long\",\"enable\":true,\"plan\":[$plan]}]}" \
    > "$work/conf/vlive.json"
}

# started [line]: waits until the server logs the line: by default that the channel tries to
# connect, which it does once its plan is made.
started() {
  local line=${1:-prepare send rtmp connect request}
  for _ in $(seq 6000); do
    grep -q "$line" "$work/logs/zeri-access.log" 2>/dev/null && return 0
    kill -0 "$ours_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the channel did not start; the server's log:" >&2
  tail -n 20 "$work/logs/zeri-access.log" >&2
  return 1
}

# start_counts <binary>: "<record> <plan>", the instructions of each part of one start.
start_counts() {
  local bin=$1 dump start plan
  rm -rf "$tmp"/callgrind.out.* "$work/logs"
  mkdir -p "$work/logs"
  conf long.mp4
  START_WAIT=600 start_orvane "$bin" "$work" "$tmp/orvane.out" valgrind --tool=callgrind --collect-atstart=no \
    --toggle-collect='zeri::file_format::mp4::parse_meta_data*' --toggle-collect='zeri::vlive::plan_mp4_samples*' \
    --callgrind-out-file="$tmp/callgrind.out.%p"
  started
  callgrind_control --dump=start "$ours_pid" >/dev/null 2>&1
  stop_orvane
  dump=$(grep -l "^desc: Trigger: .*start\$" "$tmp"/callgrind.out.* | head -1)
  [[ -n ${KEEP:-} ]] && cp "$dump" "$KEEP"
  start=$(awk '/^totals:/ {print $2; exit}' "$dump")
  plan=$(callgrind_annotate --inclusive=yes "$dump" 2>/dev/null |
    awk '/zeri::vlive::plan_mp4_samples/ {gsub(",", "", $1); print $1; exit}')
  if [[ -z $start || -z $plan || $plan == 0 || $start == "$plan" ]]; then
    echo "no count of the start ($start) or of its plan ($plan): are the functions inlined?" >&2
    return 1
  fi
  echo "$((start - plan)) $plan"
}

# held_kb <binary> <file> <line>: the peak resident set of a server whose channel plays the file,
# once it has logged the line.
held_kb() {
  rm -rf "$work/logs"
  mkdir -p "$work/logs"
  conf "$2"
  start_orvane "$1" "$work" "$tmp/orvane.out"
  started "$3"
  hwm_kb "$ours_pid"
  stop_orvane
}

# measure <name> <binary>: "<record> <plan> <bytes a sample>", medians of the rounds.
measure() {
  local name=$1 bin=$2 with without
  for _ in $(seq "$ROUNDS"); do start_counts "$bin" || exit 1; done > "$tmp/$name.counts"
  for _ in $(seq "$ROUNDS"); do
    with=$(held_kb "$bin" long.mp4 "prepare send rtmp connect request") || exit 1
    without=$(held_kb "$bin" missing.mp4 "file is not exist") || exit 1
    echo $(((with - without) * 1024 / samples))
  done > "$tmp/$name.held"
  echo "$name: record $(column 1 "$tmp/$name.counts" | stats %.0f), plan $(column 2 "$tmp/$name.counts" | stats %.0f)" \
    "instructions; $(stats %.1f < "$tmp/$name.held") bytes a sample held" >&2
  echo "$(column 1 "$tmp/$name.counts" | median) $(column 2 "$tmp/$name.counts" | median) $(median < "$tmp/$name.held")"
}

ours=$(measure ours "$BIN") || exit 1
report() {  # <name> <record> <plan> <bytes a sample>
  awk -v n="$1" -v r="$2" -v p="$3" -v b="$4" 'BEGIN {
    printf "%s: a channel'\''s start %.1f M instructions (record %.1f M, plan %.1f M), %.0f bytes a sample held\n",
      n, (r + p) / 1e6, r / 1e6, p / 1e6, b }'
}
read -r r p b <<<"$ours"
report ours "$r" "$p" "$b"
if [[ -n ${OLD_BIN:-} ]]; then
  old=$(measure old "$(realpath "$OLD_BIN")") || exit 1
  read -r or op ob <<<"$old"
  report old "$or" "$op" "$ob"
  awk -v r="$r" -v p="$p" -v b="$b" -v or="$or" -v op="$op" -v ob="$ob" 'BEGIN {
    printf "ours over old: a channel'\''s start %.3fx, the record %.3fx, the plan %.3fx; held %.3fx\n",
      (r + p) / (or + op), r / or, p / op, b / ob }'
fi
