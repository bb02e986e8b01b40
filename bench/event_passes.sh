#!/usr/bin/env bash
# The CPU of a pass through a day, first and later, in a fresh process: a day's event list and its
# HLS report (configuration server) and its playback statistics (REST server), each of a day with a
# long run without a line end (HOLE_GIB of nothing between two events) and of a day of real lines
# (LINES events, and LINES/2 playback sessions), the machine's pages of both read beforehand. Each
# of the six gets a fresh server that answers it PASSES times in a row; the CPU of each answer is
# read from /proc/<pid>/stat. BIN (this tree's Release build by default) is measured beside OLD_BIN
# (another build, e.g. one made from an older commit), ROUNDS fresh processes each, taken in turn.
# The figures: median (lowest-highest) CPU seconds of the first pass and of the later ones, and
# the ratio of BIN's medians to OLD_BIN's.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
HOLE_GIB=${HOLE_GIB:-4}
LINES=${LINES:-200000}
PASSES=${PASSES:-4}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-2}
CPUS=${CPUS:-0-1}
WHATS=${WHATS:-list report statistics}  # which of the three, and of the two days, are measured
DAYS=${DAYS:-hole real}
LOAD_CPUS=${LOAD_CPUS:-2-3}
source bench/callbacks_work.sh
old_binary
live_work

day=20240115
mkdir -p "$work/event/live/hole/$day" "$work/event/live/real/$day"
python3 - "$LINES" "$HOLE_GIB" "$work/event/live" "$day" <<'PY'
import sys, time
n, hole, root, day = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
start = int(time.mktime((2024, 1, 15, 10, 0, 0, 0, 0, -1))) * 1000
def process(i):
    # a late or early first packet: a warning either way, so the list holds every line
    abs_ts = 40000 * i
    first = abs_ts + 501 + i % 300 if i % 2 else abs_ts - 1 - i % 7
    return ('{"category":"Process","event":"HlsCutTs","app":"live","stream":"cam1","timestamp":%d,'
            '"sid":"s%08d","remote_host":"10.1.%d.%d","local_host":"10.0.0.9","remote_port":%d,"local_port":1935,'
            '"protocol":"RTMP","url":"rtmp://10.0.0.9/live/cam1","detail":{"duration":%d,"abs_ts":%d,'
            '"first_abs_ts":%d,"drop":"","plus1":false}}\n'
            % (start + i // 20, i // 50, i // 256 % 256, i % 256, 40000 + i % 20000, 10000 + i % 900, abs_ts, first))
def session(i):
    sid, host, proto = "p%08d" % i, "10.3.%d.%d" % (i // 256 % 256, i % 256), ("HLS", "HTTPFLV", "RTMP")[i % 3]
    return ('{"event":"Accept","timestamp":%d,"protocol":"%s","sid":"%s","remote_host":"%s"}\n'
            '{"event":"SessionDestory","timestamp":%d,"protocol":"%s","sid":"%s","remote_host":"%s"}\n'
            % (start + i, proto, sid, host, start + i + 1000 * (i % 5000), proto, sid, host))
with open(f"{root}/real/{day}/Process.txt", "w") as f:
    f.writelines(process(i) for i in range(n))
with open(f"{root}/real/{day}/Playback.txt", "w") as f:
    f.writelines(session(i) for i in range(n // 2))
# an event, a run of nothing without a line end, the end of that run and an event
for name, head, tail in (("Process", process(0), process(1)), ("Playback", session(0), session(1))):
    with open(f"{root}/hole/{day}/{name}.txt", "w") as f:
        f.write(head)
        f.seek(len(head) + (hole << 30))
        f.write("\n" + tail)
PY
cat "$work"/event/live/*/$day/*.txt > /dev/null

window="date=$day&start_time=00:00&end_time=23:59"
declare -A urls=(
  [list]="cs /v1/cs/apps/live/event?stream_name=STREAM&category=Process&$window"
  [report]="cs /v1/cs/apps/live/eventReport?stream_name=STREAM&category=Process&date=$day"
  [statistics]="rs /v1/apps/live/playback/statistic?stream_name=STREAM&start_date=$day&end_date=$day"
)

# passes <binary> <what> <stream>: a fresh server answers the query PASSES times; appends the
# first pass's CPU seconds to $tmp/<side>.<what>.<stream>.first and the others' to .later.
passes() {
  local bin=$1 side=$2 what=$3 stream=$4 server path port i a b
  read -r server path <<<"${urls[$what]}"
  path=${path/STREAM/$stream}
  start_orvane "$bin" "$work" "$tmp/stdout.txt" env ZERI_WORKER_THREADS="$THREADS" taskset -c "$CPUS"
  [[ $server == cs ]] && port=$CS || port=$RS
  for i in $(seq "$PASSES"); do
    a=$(cpu_ticks "$ours_pid")
    taskset -c "$LOAD_CPUS" curl -sf -o "$tmp/reply" --max-time 600 "http://127.0.0.1:$port$path"
    b=$(cpu_ticks "$ours_pid")
    local f=later
    ((i == 1)) && f=first
    awk -v t=$((b - a)) -v k="$TCK" 'BEGIN {printf "%.2f\n", t / k}' >> "$tmp/$side.$what.$stream.$f"
  done
  md5sum < "$tmp/reply" | cut -d' ' -f1 >> "$tmp/$what.$stream.sums"
  stop_orvane
  ours_pid=
}

for _ in $(seq "$ROUNDS"); do
  for what in $WHATS; do
    for stream in $DAYS; do
      passes "$OLD_BIN" old "$what" "$stream"
      passes "$BIN" new "$what" "$stream"
    done
  done
done

echo "CPU seconds of a pass, median (lowest-highest) of $ROUNDS fresh processes, $PASSES passes each;"
echo "$THREADS threads a pool, the server on CPUs $CPUS; a run of $HOLE_GIB GiB without a line end, or"
echo "$LINES events and $((LINES / 2)) playback sessions; BIN $BIN, OLD_BIN $OLD_BIN"
printf '  %-22s %-24s %-24s %-24s %-24s %s\n' "" "OLD first" "OLD later" "BIN first" "BIN later" "BIN/OLD first, later"
for what in $WHATS; do
  for stream in $DAYS; do
    f="$tmp/%s.$what.$stream.%s"
    of=$(median < "$(printf "$f" old first)"); ol=$(median < "$(printf "$f" old later)")
    nf=$(median < "$(printf "$f" new first)"); nl=$(median < "$(printf "$f" new later)")
    printf '  %-22s %-24s %-24s %-24s %-24s %s\n' "$what, $stream day" \
      "$(stats < "$(printf "$f" old first)")" "$(stats < "$(printf "$f" old later)")" \
      "$(stats < "$(printf "$f" new first)")" "$(stats < "$(printf "$f" new later)")" \
      "$(awk -v a="$nf" -v b="$of" -v c="$nl" -v d="$ol" 'BEGIN {printf "%.2f, %.2f", b ? a / b : 0, d ? c / d : 0}')"
    if (($(sort -u "$tmp/$what.$stream.sums" | wc -l) != 1)); then
      echo "    the two builds' last answers differ" >&2
    fi
  done
done
