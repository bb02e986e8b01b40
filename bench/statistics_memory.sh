#!/usr/bin/env bash
# What the playback statistics hold, and whether short work waits behind them, with many clients:
# CLIENTS clients ask at once the statistics of DAYS busy days (SESSIONS sessions over HOSTS hosts
# each; client k asks day k mod DAYS), the server given THREADS threads a pool on CPUS. While they
# are under way, a small day's HLS report (configuration server, and through the REST server,
# whose relay gives up at 2.5 s) and its event list are asked PROBE_GAP seconds apart. Then one
# client asks a busy day's statistics and leaves after LEAVE_AFTER seconds. Reported for BIN (this
# tree's Release build by default) and OLD_BIN (another build, to compare), each in a fresh
# process: the resident memory before, at its peak, AFTER seconds after the last answer, and AFTER
# seconds after the client left; the seconds until every answer came; the slowest probe of each
# kind and how many failed. BOUND (bytes) lowers the statistics' share (ZERI_BOUNDS); a build that
# knows no such bound ignores it. SHAPE=short writes days of short lines with a host each
# (sessions as many as hosts). A small day's statistics (300 sessions) are probed beside the
# reports and the list; the server's CPU seconds are reported too. The answers of the two builds
# must be the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
SESSIONS=${SESSIONS:-1000000}
HOSTS=${HOSTS:-400000}
DAYS=${DAYS:-4}
CLIENTS=${CLIENTS:-8}
THREADS=${THREADS:-2}
CPUS=${CPUS:-0-1}
LOAD_CPUS=${LOAD_CPUS:-2-3}
PROBE_GAP=${PROBE_GAP:-0.2}
AFTER=${AFTER:-10}
LEAVE_AFTER=${LEAVE_AFTER:-3}
source bench/callbacks_work.sh
old_binary
live_work

python3 - "$SESSIONS" "$HOSTS" "$DAYS" "$work/event/live" "${SHAPE:-usual}" <<'PY'
import os, sys, time
sessions, hosts, days, root, shape = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
start = int(time.mktime((2024, 1, 15, 10, 0, 0, 0, 0, -1))) * 1000
lag = 1000
def line(event, i, ts, d):
    if shape == "short":
        return '{"event":"%s","timestamp":%d,"protocol":"%s","sid":"%x-%x","remote_host":"%x"}\n' % (
            event, ts, ("HLS", "RTMP")[i % 2], d, i, i)
    h = (i * 2654435761 >> 7) % hosts
    return ('{"category":"Playback","event":"%s","timestamp":%d,"protocol":"%s","sid":"p%d-%d",'
            '"remote_host":"10.%d.%d.%d"}\n' % (event, ts, ("HLS", "HttpFlv", "RTMP")[i % 3], d, i, h >> 16, h >> 8 & 255, h & 255))
for d in range(days):
    os.makedirs(f"{root}/big/{20240101 + d}", exist_ok=True)
    with open(f"{root}/big/{20240101 + d}/Playback.txt", "w") as f:
        out = []
        for i in range(sessions + lag):
            if i < sessions:
                out.append(line("Accept", i, start + 3 * i, d))
            if i >= lag:
                j = i - lag
                out.append(line("SessionDestory", j, start + 3 * j + (j * 7919 % 3600) * 1000 + j % 1000, d))
            if len(out) >= 100000:
                f.writelines(out)
                out = []
        f.writelines(out)
os.makedirs(f"{root}/small/20240115", exist_ok=True)
with open(f"{root}/small/20240115/Process.txt", "w") as f:
    for i in range(100):
        f.write('{"category":"Process","event":"HlsCutTs","app":"live","stream":"small","timestamp":%d,"sid":"s%d",'
                '"remote_host":"10.1.0.%d","protocol":"RTMP","detail":{"duration":%d}}\n' % (start + i, i, i % 256, 10000 + i))
PY
small_playback_day "$work/event/live/small/20240115"
cat "$work"/event/live/big/*/Playback.txt > /dev/null

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
probe_urls=(
  "report_cs http://127.0.0.1:CS/v1/cs/apps/live/eventReport?stream_name=small&category=Process&date=20240115"
  "report_rs http://127.0.0.1:RS/v1/apps/live/eventReport?stream_name=small&category=Process&date=20240115"
  "list_cs http://127.0.0.1:CS/v1/cs/apps/live/event?stream_name=small&category=Process&date=20240115&start_time=00:00&end_time=23:59"
  "stats_rs http://127.0.0.1:RS/v1/apps/live/playback/statistic?stream_name=small&start_date=20240115&end_date=20240115"
)

# run <binary> <side>: one fresh server through the whole scenario; figures into $tmp/<side>.*
run() {
  local bin=$1 side=$2 k pids=() day
  local env=(ZERI_WORKER_THREADS="$THREADS" ZERI_PERIODS=relay_deadline_config=2500)
  [[ -n ${BOUND:-} ]] && env+=(ZERI_BOUNDS="statistics_bytes=$BOUND")
  start_orvane "$bin" "$work" "$tmp/$side.stdout" env "${env[@]}" taskset -c "$CPUS"
  local before peak now
  before=$(rss_kb "$ours_pid"); peak=$before
  local t0
  t0=$(date +%s.%N)
  for k in $(seq 0 $((CLIENTS - 1))); do
    day=$((20240101 + k % DAYS))
    taskset -c "$LOAD_CPUS" curl -s -o "$tmp/$side.answer.$k" -w '%{http_code}\n' --max-time 3600 \
      "http://127.0.0.1:$RS/v1/apps/live/playback/statistic?stream_name=big&start_date=$day&end_date=$day" \
      > "$tmp/$side.status.$k" &
    pids+=($!)
  done
  : > "$tmp/$side.probes"
  while :; do
    local running=0
    for k in "${pids[@]}"; do kill -0 "$k" 2>/dev/null && running=1; done
    now=$(rss_kb "$ours_pid"); ((now > peak)) && peak=$now
    ((running)) || break
    for p in "${probe_urls[@]}"; do
      local name=${p%% *} url=${p#* }
      url=${url/:CS/:$CS}; url=${url/:RS/:$RS}
      taskset -c "$LOAD_CPUS" curl -s -o /dev/null -w "$name %{http_code} %{time_total}\n" --max-time 60 "$url" >> "$tmp/$side.probes"
    done
    sleep "$PROBE_GAP"
  done
  wait "${pids[@]}" || true
  local t1
  t1=$(date +%s.%N)
  sleep "$AFTER"
  local after
  after=$(rss_kb "$ours_pid")
  # one client leaves a busy day in the middle
  taskset -c "$LOAD_CPUS" curl -s -o /dev/null --max-time "$LEAVE_AFTER" \
    "http://127.0.0.1:$RS/v1/apps/live/playback/statistic?stream_name=big&start_date=20240101&end_date=20240101" || true
  local left_peak
  left_peak=$(rss_kb "$ours_pid")
  sleep "$AFTER"
  local left
  left=$(rss_kb "$ours_pid")
  local cpu
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{printf "%.1f", ($14 + $15) / hz}' "/proc/$ours_pid/stat")
  stop_orvane
  ours_pid=
  echo "$before $peak $after $left_peak $left $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}') $cpu" > "$tmp/$side.mem"
  for k in $(seq 0 $((CLIENTS - 1))); do
    echo "$(cat "$tmp/$side.status.$k") $(md5sum < "$tmp/$side.answer.$k" | cut -d' ' -f1)" >> "$tmp/$side.answers"
    rm -f "$tmp/$side.answer.$k"
  done
}

run "$OLD_BIN" old
run "$BIN" new

echo "$CLIENTS clients over $DAYS days of $SESSIONS sessions and $HOSTS hosts; $THREADS threads a pool on CPUs $CPUS${BOUND:+; bound $BOUND bytes}"
printf '  %-6s %10s %10s %14s %16s %14s %9s %9s\n' "" "RSS before" "peak" "${AFTER}s after" "left at ${LEAVE_AFTER}s" "${AFTER}s after" "answers" "CPU"
for side in old new; do
  read -r before peak after left_peak left secs cpu < "$tmp/$side.mem"
  printf '  %-6s %7d MB %7d MB %11d MB %13d MB %11d MB %8ss %8ss\n' "$side" $((before / 1024)) $((peak / 1024)) \
    $((after / 1024)) $((left_peak / 1024)) $((left / 1024)) "$secs" "$cpu"
done
echo "slowest probe (s) and failures:"
for side in old new; do
  printf '  %-6s' "$side"
  for name in report_cs report_rs list_cs stats_rs; do
    awk -v n="$name" '$1 == n {if ($3 > m) m = $3; if ($2 != 200) f++; c++} END {printf " %s %.3f (%d of %d failed)", n, m, f, c}' "$tmp/$side.probes"
  done
  echo
done
echo "answers (status md5):"
paste "$tmp/old.answers" "$tmp/new.answers" | sed 's/^/  /'
if ! cmp -s "$tmp/old.answers" "$tmp/new.answers"; then echo "  the two builds' answers differ" >&2; fi
