#!/usr/bin/env bash
# A day over the statistics' share asked again and again: ASKS asks of one busy day (SESSIONS
# sessions over HOSTS hosts, more than BOUND bytes of statistics) from PARALLEL clients within about
# SPREAD seconds, while a small day's statistics (300 sessions) are asked back to back. Reported
# for BIN (this tree's Release build by default) and OLD_BIN (another build), each in a fresh
# process: the seconds until every ask was answered, the slowest of them, how many were refused
# with the bound named, the slowest small answer, and the lines the refusals took in the log.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
SESSIONS=${SESSIONS:-2000000}
HOSTS=${HOSTS:-400000}
BOUND=${BOUND:-67108864}
ASKS=${ASKS:-50}
PARALLEL=${PARALLEL:-5}
SPREAD=${SPREAD:-5}
THREADS=${THREADS:-2}
CPUS=${CPUS:-0-1}
LOAD_CPUS=${LOAD_CPUS:-2-3}
source bench/callbacks_work.sh
old_binary
live_work

python3 - "$SESSIONS" "$HOSTS" "$work/event/live" <<'PY'
import os, sys, time
sessions, hosts, root = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
start = int(time.mktime((2024, 1, 15, 10, 0, 0, 0, 0, -1))) * 1000
os.makedirs(f"{root}/big/20240115", exist_ok=True)
with open(f"{root}/big/20240115/Playback.txt", "w") as f:
    out = []
    for i in range(sessions):
        h = (i * 2654435761 >> 7) % hosts
        for event, ts in (("Accept", start + 3 * i), ("SessionDestory", start + 3 * i + (i * 7919 % 3600) * 1000)):
            out.append('{"category":"Playback","event":"%s","timestamp":%d,"protocol":"HLS","sid":"p%d",'
                       '"remote_host":"10.%d.%d.%d"}\n' % (event, ts, i, h >> 16, h >> 8 & 255, h & 255))
        if len(out) >= 100000:
            f.writelines(out)
            out = []
    f.writelines(out)
PY
small_playback_day "$work/event/live/small/20240115"
cat "$work"/event/live/big/*/Playback.txt > /dev/null

url() { echo "http://127.0.0.1:$RS/v1/apps/live/playback/statistic?stream_name=$1&start_date=20240115&end_date=20240115"; }

# run <binary> <side>: one fresh server; one ask first finds the day over the share, then the burst
run() {
  local bin=$1 side=$2 k
  rm -rf "$work/logs"
  start_orvane "$bin" "$work" "$tmp/$side.stdout" env ZERI_WORKER_THREADS="$THREADS" ZERI_BOUNDS="statistics_bytes=$BOUND" \
    taskset -c "$CPUS"
  taskset -c "$LOAD_CPUS" curl -s -o /dev/null --max-time 3600 "$(url big)"
  : > "$tmp/$side.asks"
  local t0 per_client=$((ASKS / PARALLEL)) pids=()
  t0=$(date +%s.%N)
  for k in $(seq 1 "$PARALLEL"); do
    (for _ in $(seq 1 "$per_client"); do
       taskset -c "$LOAD_CPUS" curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 3600 "$(url big)" >> "$tmp/$side.asks"
       sleep "$(awk -v s="$SPREAD" -v n="$per_client" 'BEGIN {print s / n}')"
     done) &
    pids+=($!)
  done
  : > "$tmp/$side.small"
  while :; do
    local running=0
    for k in "${pids[@]}"; do kill -0 "$k" 2>/dev/null && running=1; done
    ((running)) || break
    taskset -c "$LOAD_CPUS" curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 3600 "$(url small)" >> "$tmp/$side.small"
  done
  wait "${pids[@]}" || true
  local t1
  t1=$(date +%s.%N)
  sleep 1.5  # the count of the last second's refusals is logged with the next one
  taskset -c "$LOAD_CPUS" curl -s -o /dev/null "$(url big)"
  stop_orvane
  ours_pid=
  local warned counted
  warned=$(cat "$work"/logs/zeri-error.log 2>/dev/null | grep -c 'need more memory than the [0-9]' || true)
  counted=$(cat "$work"/logs/zeri-error.log 2>/dev/null | grep -c 'more like it left out' || true)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}') $warned $counted" > "$tmp/$side.sum"
}

run "$OLD_BIN" old
run "$BIN" new

echo "$ASKS asks of a day of $SESSIONS sessions over a share of $BOUND bytes from $PARALLEL clients in ${SPREAD}s; $THREADS threads a pool on CPUs $CPUS"
printf '  %-5s %8s %14s %9s %14s %8s %12s %13s\n' "" "burst" "slowest ask" "refused" "slowest small" "smalls" "warn lines" "count lines"
for side in old new; do
  read -r secs warned counted < "$tmp/$side.sum"
  printf '  %-5s %7ss %13ss %9s %13ss %8s %12s %13s\n' "$side" "$secs" \
    "$(awk '{if ($2 > m) m = $2} END {printf "%.3f", m}' "$tmp/$side.asks")" \
    "$(awk '$1 == 500 {n++} END {printf "%d/%d", n, NR}' "$tmp/$side.asks")" \
    "$(awk '{if ($2 > m) m = $2} END {printf "%.3f", m}' "$tmp/$side.small")" \
    "$(awk '$1 == 200 {n++} END {printf "%d/%d", n, NR}' "$tmp/$side.small")" "$warned" "$counted"
done
