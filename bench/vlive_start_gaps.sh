#!/usr/bin/env bash
# How a virtual live channel's start on a long MP4 file, and the end of its plan, hold up the other
# channels. CHANNELS steady channels loop a 3-minute 320x240 MP4 (25 fps, 48 kHz AAC) into an RTMP
# peer on loopback that notes when each message arrives (bench_rtmp_gaps). Then STARTS channels
# of an HOURS-hour 64x64 MP4 (25 fps, 48 kHz AAC: 47 h are some 12.2 M samples and a 100 MB moov,
# just under the bound of a plan) are enabled at once, and with them a channel "z1" of the steady
# file (after them in the scheduler's order); while they start, the first steady channel is
# deleted. Once they have played a few seconds they are deleted too. Each round reports:
#  - the steady channels' longest gap between two messages: before (their pacing), while the long
#    channels start (from the first one's start line in the log to the last one's first message),
#    and in the 3 s after the long channels' DELETE, as their plans are let go;
#  - how long each long channel's start took (its start line to its first message), and how long
#    after the same tick z1 published;
#  - how long after its DELETE the deleted steady channel's stream closed at the peer;
#  - the CPU seconds the publishers' thread (the busiest thread while the steady channels play
#    alone) spent while the long channels started.
# The server runs on CPUS, the peer on LOAD_CPUS.
#   BIN=<binary>      measures another build of the server (default: this tree's, built first)
#   OLD_BIN=<binary>  measures that one too, in turns with ours
#   ROUNDS=<n>        rounds of each (default 1)
#   MEDIA=<dir>       keeps the media files there, made only when missing
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/callbacks_work.sh
bench_deps
CHANNELS=${CHANNELS:-2}
STARTS=${STARTS:-1}
HOURS=${HOURS:-47}
ROUNDS=${ROUNDS:-1}
bench_build bench_rtmp_gaps
PEER=$(realpath "$BUILD/bench/bench_rtmp_gaps")
orvane_binary
[[ -n ${OLD_BIN:-} ]] && OLD_BIN=$(realpath "$OLD_BIN")

orvane_tmp
trap 'stop_orvane; [[ -n ${peer_pid:-} ]] && kill "$peer_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
media=${MEDIA:-$tmp/media}
mkdir -p "$media"
[[ -f $media/steady.mp4 ]] || minutes_mp4 "$media/steady.mp4" 3 320x240 25 48000 -g 50 -c:a aac -ac 1 -b:a 32k
[[ -f $media/long-$HOURS.mp4 ]] ||
  minutes_mp4 "$media/long-$HOURS.mp4" $((HOURS * 60)) 64x64 25 48000 -g 250 -crf 45 -c:a aac -ac 1 -b:a 8k
ln -sf "long-$HOURS.mp4" "$media/long.mp4"
echo "long.mp4: $HOURS h, $(stat -L -c %s "$media/long.mp4") bytes; $CHANNELS steady channel(s), $STARTS long start(s)"

start_date=$(date -d '-1 min' +%Y-%m-%d)
start_time=$(date -d '-1 min' +%H:%M)
channel() {  # <id> <file> <enable>
  local plan="{\"id\":\"p$1\",\"start\":{\"date\":\"$start_date\",\"time\":\"$start_time\"},\"file_dir\":\"$media\",\"file_name\":[\"$2\"],\"is_loop\":true}"
  echo "{\"id\":\"$1\",\"app_name\":\"live\",\"stream_name\":\"$1\",\"enable\":$3,\"plan\":[$plan]}"
}

# streams_with <file> <prefix> <count>: whether <count> streams named <prefix>... have a message.
streams_with() { [[ $(awk -v p="$2" 'index($1, p) == 1 && $2 != "closed" {print $1}' "$1" | sort -u | wc -l) -ge $3 ]]; }
wait_for() {  # <what> <command...>: up to 10 minutes
  local what=$1
  shift
  for _ in $(seq 6000); do "$@" && return 0; sleep 0.1; done
  echo "timed out waiting for $what; the server's log:" >&2
  tail -n 5 "$work/logs/zeri-access.log" "$work/logs/zeri-error.log" >&2
  return 1
}
thread_ticks() {  # <pid>: "<tid> <user+system ticks>" of each thread
  local f
  for f in /proc/"$1"/task/*/stat; do awk '{print FILENAME, $14 + $15}' "$f" 2>/dev/null; done |
    sed 's|/proc/[0-9]*/task/\([0-9]*\)/stat|\1|'
}
monotonic() { python3 -c 'import time; print(f"{time.monotonic() * 1000:.1f} {time.time() * 1000:.1f}")'; }

# round <binary> <name>: one round; prints its figures.
round() {
  local bin=$1 name=$2 i channels="" arrivals=$tmp/arrivals.txt
  work=$tmp/work
  rm -rf "$work"
  callbacks_work "$work" 0 info
  RTMP=$(free_port)
  for i in $(seq "$CHANNELS"); do channels+="$(channel "s$i" steady.mp4 true),"; done
  for i in $(seq "$STARTS"); do channels+="$(channel "l$i" long.mp4 false),"; done
  channels+="$(channel z1 steady.mp4 false),"
  echo "{\"file_dir\":\"\",\"rtmp\":{\"host\":\"127.0.0.1\",\"port\":$RTMP,\"connect_timeout\":4000,\"reconnect_interval\":2000},\"channels\":[${channels%,}]}" \
    > "$work/conf/vlive.json"
  : > "$arrivals"
  taskset -c "$LOAD_CPUS" "$PEER" "$RTMP" "$arrivals" &
  peer_pid=$!
  start_orvane "$bin" "$work" "$tmp/orvane.out" taskset -c "$CPUS"
  wait_for "the steady channels" streams_with "$arrivals" s "$CHANNELS"
  sleep 2
  local base0 ticks0 ticks1 publisher add clock
  base0=$(monotonic)
  thread_ticks "$ours_pid" > "$tmp/ticks0"
  sleep 5
  thread_ticks "$ours_pid" > "$tmp/ticks1"
  publisher=$(join "$tmp/ticks0" "$tmp/ticks1" | awk '{d = $3 - $2; if (d > best) {best = d; tid = $1}} END {print tid}')
  ticks0=$(awk '{print $14 + $15}' "/proc/$ours_pid/task/$publisher/stat")
  add=$(monotonic)
  for i in $(seq "$STARTS"); do
    curl -s -o /dev/null -X PUT "http://127.0.0.1:$CS/v1/cs/vplan/channel/l$i/start"
  done
  curl -s -o /dev/null -X PUT "http://127.0.0.1:$CS/v1/cs/vplan/channel/z1/start"
  wait_for "a long channel's start" grep -q "start push media file to rtmp server : long.mp4" "$work/logs/zeri-access.log"
  sleep 0.5
  local deleted
  deleted=$(monotonic)
  curl -s -o /dev/null -X DELETE "http://127.0.0.1:$CS/v1/cs/vplan/channel/s1"
  wait_for "the long channels" streams_with "$arrivals" l "$STARTS"
  wait_for "z1" streams_with "$arrivals" z1 1
  ticks1=$(awk '{print $14 + $15}' "/proc/$ours_pid/task/$publisher/stat")
  sleep 3
  local ended
  ended=$(monotonic)
  for i in $(seq "$STARTS"); do
    curl -s -o /dev/null -X DELETE "http://127.0.0.1:$CS/v1/cs/vplan/channel/l$i"
  done
  sleep 3
  local over
  over=$(monotonic)
  clock=$(monotonic)
  stop_orvane
  ours_pid=
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=
  python3 - "$arrivals" "$work/logs/zeri-access.log" "$name" "$base0" "$add" "$deleted" "$ended" "$over" "$clock" \
    "$(((ticks1 - ticks0)))" "$(getconf CLK_TCK)" <<'PY'
import datetime, re, sys
arrivals, log, name = sys.argv[1:4]
base0, add, deleted, ended, over, clock = (float(a.split()[0]) for a in sys.argv[4:10])
mono, wall = (float(x) for x in sys.argv[9].split())
ticks, tck = int(sys.argv[10]), int(sys.argv[11])
times, closed = {}, {}
for line in open(arrivals):
    f = line.split()
    if f[1] == "closed":
        closed[f[0]] = float(f[2])
    else:
        times.setdefault(f[0], []).append(float(f[1]))
# The long channels' start lines, on the monotonic clock.
starts = []
for line in open(log):
    if "start push media file to rtmp server : long.mp4" in line:
        # nanoseconds in the log, microseconds for Python
        stamp = re.match(r"(.*\.\d{6})\d*(.*)", line.split(" - ")[0])
        t = datetime.datetime.fromisoformat(stamp[1] + stamp[2])
        starts.append(t.timestamp() * 1000 - wall + mono)
first = {s: t[0] for s, t in times.items() if s.startswith("l")}
due = times["z1"][0] - min(starts)
began, published = min(starts), max(first.values())

def longest_gap(lo, hi, skip=()):
    worst = 0
    for s, t in times.items():
        if not s.startswith("s") or s in skip:
            continue
        prev = None
        for x in t:
            if prev is not None and x > lo and prev < hi:
                worst = max(worst, x - prev)
            prev = x
    return worst

print(f"{name}: longest gap of a steady channel: {longest_gap(base0, add):.0f} ms before, "
      f"{longest_gap(began, published, skip=('s1',)):.0f} ms during the start, "
      f"{longest_gap(ended, over, skip=('s1',)):.0f} ms as the long plans go; "
      f"starts {', '.join(f'{(first[s] - began) / 1000:.2f}' for s in sorted(first))} s; "
      f"z1 published {due / 1000:.2f} s after the tick; "
      f"s1 closed {closed.get('s1', float('nan')) - deleted:.0f} ms after its DELETE; "
      f"publishers' thread {ticks / tck:.2f} s CPU during the start")
PY
}

for r in $(seq "$ROUNDS"); do
  round "$BIN" ours
  [[ -n ${OLD_BIN:-} ]] && round "$OLD_BIN" old
done
