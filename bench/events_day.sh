#!/usr/bin/env bash
# A busy day's events: EVENTS "Process" events of one stream in one day file (400,000 by default,
# about 142 MB, every one a warning, so the default query lists them all), asked ROUNDS times
# through the REST server (which relays it to the configuration server) and then ROUNDS times of
# the configuration server itself; then once each, through the REST server, as many server-wide
# events and the playback statistics of a day of as many playback lines. Each server runs WORKERS
# HTTP workers (1 by default: a cheap request is then sure to land on the worker the query runs
# on). Figures per round: the query's status, time and reply size; the slowest answer of a cheap
# route of the same server (the REST server's refusal of an event query without its keys, the
# configuration server's TCP port setting) asked every 20 ms while the query runs; the resident
# memory after the round. The server runs on CPUS, the clients on LOAD_CPUS. BIN measures another
# build (an older one, for a before and after).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
EVENTS=${EVENTS:-400000}
ROUNDS=${ROUNDS:-3}
WORKERS=${WORKERS:-1}
CPUS=${CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-5}

source bench/callbacks_work.sh
live_work

day=20240115
mkdir -p "$work/event/live/cam1/$day" "$work/event/unKnow/unKnow/$day"
python3 - "$EVENTS" "$work/event" "$day" <<'PY'
import sys, time
n, root, day = int(sys.argv[1]), sys.argv[2], sys.argv[3]
start = int(time.mktime((2024, 1, 15, 10, 0, 0, 0, 0, -1))) * 1000
with open(f"{root}/live/cam1/{day}/Process.txt", "w") as f:
    for i in range(n):
        ts = start + i // 20  # 20 s of intake at 20,000 events a second
        abs_ts = 40000 * i
        # late or early first packet: a warning either way
        first = abs_ts + 501 + i % 300 if i % 2 else abs_ts - 1 - i % 7
        f.write('{"category":"Process","event":"HlsCutTs","app":"live","stream":"cam1","timestamp":%d,'
                '"sid":"s%08d","remote_host":"10.1.%d.%d","local_host":"10.0.0.9","remote_port":%d,"local_port":1935,'
                '"protocol":"RTMP","url":"rtmp://10.0.0.9/live/cam1","detail":{"duration":%d,"abs_ts":%d,'
                '"first_abs_ts":%d,"drop":"","plus1":false}}\n'
                % (ts, i // 50, i // 256 % 256, i % 256, 40000 + i % 20000, 10000 + i % 900, abs_ts, first))
with open(f"{root}/unKnow/unKnow/{day}/Conn.txt", "w") as f:
    for i in range(n):
        f.write('{"category":"Conn","event":"Accept","timestamp":%d,"direction":"in","sid":"c%08d",'
                '"remote_host":"10.2.%d.%d","local_host":"10.0.0.9","remote_port":%d,"local_port":1935}\n'
                % (start + i // 20, i, i // 256 % 256, i % 256, 30000 + i % 20000))
with open(f"{root}/live/cam1/{day}/Playback.txt", "w") as f:
    for i in range(n // 2):  # an opening and a closing each
        sid, host = "p%08d" % i, "10.3.%d.%d" % (i // 256 % 256, i % 256)
        proto = ("HLS", "HTTPFLV", "RTMP")[i % 3]
        f.write('{"event":"Accept","timestamp":%d,"protocol":"%s","sid":"%s","remote_host":"%s"}\n'
                % (start + i, proto, sid, host))
        f.write('{"event":"SessionDestory","timestamp":%d,"protocol":"%s","sid":"%s","remote_host":"%s"}\n'
                % (start + i + 1000 * (i % 5000), proto, sid, host))
PY
file_mb=$(($(stat -c %s "$work/event/live/cam1/$day/Process.txt") / 1000000))

start_orvane "$BIN" "$work" "$work/stdout.txt" env ZERI_WORKER_THREADS="$WORKERS" taskset -c "$CPUS"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$RS/" && break; sleep 0.1; done

window="date=$day&start_time=00:00&end_time=23:59"
stream_query="stream_name=cam1&category=Process&$window"
rs_cheap="http://127.0.0.1:$RS/v1/apps/live/event"
cs_cheap="http://127.0.0.1:$CS/v1/cs/server/tcpPort"
rss_mib() { awk '/^VmRSS/ {printf "%d", $2 / 1024}' "/proc/$ours_pid/status"; }
hwm_mib() { awk '/^VmHWM/ {printf "%d", $2 / 1024}' "/proc/$ours_pid/status"; }

# A small query first: what any server has after its first answer.
curl -s -o /dev/null "http://127.0.0.1:$RS/v1/apps/live/event?stream_name=cam1&category=Play&$window"
sleep 0.5
before=$(rss_mib)

# round <label> <query URL> <cheap URL>: one query with the cheap route asked meanwhile.
round() {
  local label=$1 url=$2 cheap=$3 q
  : > "$tmp/waits"
  taskset -c "$LOAD_CPUS" curl -s -o "$tmp/reply" -w '%{http_code} %{time_total} %{size_download}\n' --max-time 600 \
    "$url" > "$tmp/query" &
  q=$!
  while kill -0 "$q" 2>/dev/null; do
    taskset -c "$LOAD_CPUS" curl -s -o /dev/null -w '%{time_total}\n' --max-time 60 "$cheap" >> "$tmp/waits" ||
      echo 60 >> "$tmp/waits"
    sleep 0.02
  done
  wait "$q" || true
  sleep 1
  read -r status secs bytes < "$tmp/query"
  local slowest
  slowest=$(sort -g "$tmp/waits" | tail -1)
  printf '  %-30s status %s, %6.2f s, %5d MB; cheap route: %3d answers, slowest %7.1f ms; resident %4d MiB\n' \
    "$label" "$status" "$secs" $((bytes / 1000000)) "$(wc -l < "$tmp/waits")" \
    "$(awk -v s="${slowest:-0}" 'BEGIN {print s * 1000}')" "$(rss_mib)"
  [[ $status == 200 && $label == *"stream events"* ]] && md5sum < "$tmp/reply" | cut -d' ' -f1 >> "$tmp/sums"
  return 0
}

echo "$EVENTS events a day file ($file_mb MB of stream events); $WORKERS HTTP worker(s) per server;" \
  "$(basename "$(dirname "$BIN")")/$(basename "$BIN")"
echo "resident before: $before MiB"
: > "$tmp/sums"
for i in $(seq "$ROUNDS"); do
  round "REST server, stream events $i" "http://127.0.0.1:$RS/v1/apps/live/event?$stream_query" "$rs_cheap"
done
for i in $(seq "$ROUNDS"); do
  round "config server, stream events $i" "http://127.0.0.1:$CS/v1/cs/apps/live/event?$stream_query" "$cs_cheap"
done
round "REST server, server events" "http://127.0.0.1:$RS/v1/server/event?category=Conn&direction=&$window" "$rs_cheap"
round "REST server, playback figures" \
  "http://127.0.0.1:$RS/v1/apps/live/playback/statistic?stream_name=cam1&start_date=$day&end_date=$day" "$rs_cheap"
after=$(rss_mib)
echo "resident after: $after MiB ($((after - before)) MiB more than before), peak $(hwm_mib) MiB"
if [[ -s $tmp/sums ]]; then
  echo "distinct stream event lists among the answers of 200: $(sort -u "$tmp/sums" | wc -l)"
fi
load_note "each round once, in order"
