# Sourced by the callback benchmarks: the working directory they run the server in, and its start.
# Applications alternate: push<i> is pushed, pull<i> is pulled on demand with one source, "cam".
# <i> is zero-padded to the width of the largest index.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# orvane_tmp: sets tmp to a new directory; it goes when the script ends, after the server.
orvane_tmp() {
  tmp=$(mktemp -d)
  trap 'stop_orvane; rm -rf "$tmp"' EXIT
}

stop_orvane() {
  [[ -z ${ours_pid:-} ]] && return 0
  kill "$ours_pid" 2>/dev/null || true
  wait "$ours_pid" 2>/dev/null || true
}

# callbacks_work <dir> <applications> <log level>: writes the working directory and sets CS (the
# configuration server's port, the one the callbacks go to) and the other servers' ports.
callbacks_work() {
  local work=$1 apps=$2 level=$3 i
  CS=$(free_port); RS=$(free_port); WS=$(free_port); VOD=$(free_port); UDP=$(free_port)
  mkdir -p "$work/conf" "$work/logs"
  cat > "$work/conf/server.json" <<JSON
{"log_level":"$level",
 "engine_server":{"host":"127.0.0.1","port":1},
 "config_server":{"host":"127.0.0.1","port":$CS,"white_ip_list":"127.0.0.1"},
 "rest_server":{"host":"127.0.0.1","port":$RS,"white_ip_list":"","black_ip_list":""},
 "web_server":{"host":"127.0.0.1","port":$WS,"auth":""},
 "log_file":{"keep_max_days":7}}
JSON
  cat > "$work/conf/engine.json" <<JSON
{"logger":{"udp":{"port":$UDP}},"servers":{"http":{"host":"0.0.0.0","port":8000},"vod":{"host":"127.0.0.1","port":$VOD}}}
JSON
  for i in $(seq -w 0 $((apps - 1))); do
    if ((10#$i % 2 == 0)); then
      mkdir -p "$work/conf/push$i"
      cp example/conf/Application_RTMP_PUSH.json "$work/conf/push$i/application.json"
    else
      mkdir -p "$work/conf/pull$i/source"
      sed 's/"static": *true/"static": false/' example/conf/Application_RTSP_PULL.json > "$work/conf/pull$i/application.json"
      echo '{"url":"rtsp://10.0.0.7/ch1","transport":"tcp"}' > "$work/conf/pull$i/source/cam.stream"
    fi
  done
}

# live_work: the server to measure (orvane_binary), a new tmp (orvane_tmp), and work=$tmp/work made
# by callbacks_work with no applications but "live", pushed; its ports set.
live_work() {
  orvane_binary
  orvane_tmp
  work=$tmp/work
  callbacks_work "$work" 0 warn
  mkdir -p "$work/conf/live"
  cp example/conf/Application_RTMP_PUSH.json "$work/conf/live/application.json"
}

# old_binary: OLD_BIN, made absolute; the script ends when it is not set.
old_binary() {
  if [[ -z ${OLD_BIN:-} ]]; then
    echo "OLD_BIN names the build to compare with (e.g. an orvane built from an older commit)" >&2
    exit 2
  fi
  OLD_BIN=$(realpath "$OLD_BIN")
}

# start_orvane <binary> <dir> <output file> [command prefix...]: starts the server in the working
# directory, sets ours_pid and waits until the configuration server answers (at most START_WAIT
# seconds).
start_orvane() {
  local bin=$1 work=$2 out=$3
  shift 3
  (cd "$work" && exec "$@" "$bin" >"$out" 2>&1) &
  ours_pid=$!
  for _ in $(seq $((${START_WAIT:-30} * 10))); do
    curl -s -o /dev/null "http://127.0.0.1:$CS/" && return 0
    sleep 0.1
  done
  echo "the server did not answer; its output:" >&2
  cat "$out" >&2
  return 1
}

# callgrind_counted <name> <command...>: runs the command, its output passed on, while the server
# started under callgrind (counting off, --callgrind-out-file="$tmp/callgrind.out.%p") counts from
# zero; then dumps the counts as <name> and sets callgrind_dump to the dump's file.
callgrind_counted() {
  local name=$1
  shift
  callgrind_control --zero "$ours_pid" >/dev/null
  callgrind_control --instr=on "$ours_pid" >/dev/null
  "$@"
  callgrind_control --instr=off "$ours_pid" >/dev/null
  callgrind_control --dump="$name" "$ours_pid" >/dev/null
  callgrind_dump=$(grep -l "^desc: Trigger: .*$name\$" "$tmp"/callgrind.out.* | head -1)
}

# counted_wrk <threads> <connections> <requests> <url> <output file> [environment...]: runs wrk with
# bench/callbacks_counted.lua until each thread has its share of the requests. wrk itself only
# stops at the end of its duration, so the threads note when they are done and wrk is then
# interrupted, which makes it print its figures at once.
counted_wrk() {
  local threads=$1 conns=$2 requests=$3 url=$4 out=$5
  shift 5
  local done_file
  done_file=$(mktemp)
  env "$@" LIMIT=$(((requests + threads - 1) / threads)) DONE_FILE="$done_file" \
    wrk -t"$threads" -c"$conns" -d1h -s bench/callbacks_counted.lua "$url" > "$out" &
  local wrk_pid=$!
  while (($(wc -l < "$done_file") < threads)) && kill -0 "$wrk_pid" 2>/dev/null; do sleep 0.1; done
  kill -INT "$wrk_pid" 2>/dev/null || true
  wait "$wrk_pid" || true
  rm -f "$done_file"
  if grep -q "Non-2xx" "$out"; then cat "$out" >&2; echo "non-2xx answers" >&2; return 1; fi
  awk '/requests in/ {print $1}' "$out"
}

# nginx_rtmp <port> <worker connections> [server directives]: starts nginx with its RTMP module in
# $tmp/nginx (live streams, nothing recorded, its log at error.log) and sets nginx_pid once the port
# takes connections.
nginx_rtmp() {
  local port=$1 connections=$2 extra=${3:-}
  mkdir -p "$tmp/nginx"
  cat > "$tmp/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log info;
events { worker_connections $connections; }
rtmp { server { listen 127.0.0.1:$port; $extra application live { live on; } } }
CONF
  nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx/" > /dev/null 2>&1 &
  nginx_pid=$!
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
}

# small_playback_day <day dir>: a small day of playback statistics, 300 sessions, in the directory.
small_playback_day() {
  mkdir -p "$1"
  python3 - "$1/Playback.txt" <<'PY'
import sys, time
start = int(time.mktime((2024, 1, 15, 10, 0, 0, 0, 0, -1))) * 1000
with open(sys.argv[1], "w") as f:
    for i in range(300):
        for event, ts in (("Accept", start + i), ("SessionDestory", start + i + 60000)):
            f.write('{"category":"Playback","event":"%s","timestamp":%d,"protocol":"HLS","sid":"s%d","remote_host":"10.2.0.%d"}\n'
                    % (event, ts, i, i % 256))
PY
}
