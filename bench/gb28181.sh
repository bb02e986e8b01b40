#!/usr/bin/env bash
# The GB28181 gateway on loopback, by section (all of them when none is named). The gateway (and
# ffmpeg where it is the peer) run on the cores CPUS, the load (sipp, the devices, nginx) on
# LOAD_CPUS. BIN=<binary> measures another build of the server.
#   register DEVICES (1000) simulated devices (one sipp) register with a digest and keep alive every
#            10 s for DURATION_S (120) seconds: registrations lost (target 0), the gateway's CPU per
#            answered request, and the answer latency as PROBES (4) probe devices measure it with a
#            microsecond clock while the load runs (register, challenge, keep-alive, every 200 ms).
#   streams  STREAMS (16) device streams received as RTP-carried program streams and republished to
#            nginx-rtmp at once, and one `ffmpeg -re -f mpeg -i fixture.ps -c copy -f flv` per stream
#            doing the remux of the same program stream from a file, ROUNDS (3) rounds in turn: the
#            CPU seconds per stream-minute of each. The two do not do the same work (ours receives
#            RTP over UDP, reorders and depacketises; ffmpeg reads a file), so no ratio is given.
#            The devices run in a process of their own, not counted.
#   catalog  one device sends a catalog of CHANNELS (100000) channels twice, in MESSAGEs of PER_PART
#            (100) items, while KEEPALIVE_DEVICES (10) other devices keep alive every 100 ms: the
#            answer time of their keep-alives (p50, p99, max) by phase (the two catalogs, the
#            merge after them, one REST list of the channels) and how many went unanswered.
#   memory   MEMORY_DEVICES (5) devices each send a catalog of MEMORY_CHANNELS (65535) channels, in
#            MESSAGEs of PER_PART items, then all of them again; then the REST server deletes every
#            device, whose channels stay listed: the gateway's resident memory after 1 and after all
#            devices, after the second catalogs and after the deletions, and the resident cost per
#            channel held.
#   invites  the superior platform invites INVITES (20000) channels of the cascade, acknowledges each
#            answer and never sends BYE: the gateway's resident memory before, after, and
#            INVITES_WAIT_S (10) s later, and the BYEs the gateway sent.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_deps
ROUNDS=${ROUNDS:-3}
PROBES=${PROBES:-4}
STREAMS=${STREAMS:-16}
MEDIA_SECONDS=${MEDIA_SECONDS:-30}
DEVICES=${DEVICES:-1000}
DURATION_S=${DURATION_S:-120}
RATE=${RATE:-100}
CHANNELS=${CHANNELS:-100000}
PER_PART=${PER_PART:-100}
KEEPALIVE_DEVICES=${KEEPALIVE_DEVICES:-10}
INVITES=${INVITES:-20000}
MEMORY_DEVICES=${MEMORY_DEVICES:-5}
MEMORY_CHANNELS=${MEMORY_CHANNELS:-65535}
INVITES_WAIT_S=${INVITES_WAIT_S:-10}

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f "$tmp/nginx.pid" ]] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

start_nginx() {
  local port=$1
  cat > "$tmp/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid $tmp/nginx.pid;
error_log $tmp/nginx.log info;
events { worker_connections 1024; }
rtmp { server { listen 127.0.0.1:$port; chunk_size 4096; application live { live on; } } }
CONF
  taskset -c "$LOAD_CPUS" /usr/sbin/nginx -p "$tmp/" -c "$tmp/nginx.conf" &
  pids+=($!)
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return; sleep 0.1; done
  echo "nginx did not start" >&2
  exit 1
}

streams() {
  bench_build bench_gb_streams
  local bin=$BUILD/bench/bench_gb_streams

  # One encoding for both sides: 640x360 H.264 at 25 fps (no B-frames, as cameras send) and AAC;
  # the devices pack it themselves, ffmpeg reads it as a program stream.
  local media=$tmp/media
  mkdir -p "$media"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=640x360:rate=25:duration=$MEDIA_SECONDS" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$MEDIA_SECONDS" \
    -map 0:v -pix_fmt yuv420p -c:v libx264 -preset veryfast -g 50 -bf 0 -f h264 "$media/v.h264" \
    -map 1:a -c:a aac -b:a 64k -ac 1 -f adts "$media/a.aac"
  # The devices' program stream as a file: ffmpeg's own muxers write no AAC into one.
  "$bin" write-ps "$media/v.h264" "$media/a.aac" "$media/fixture.ps"

  local rtmp_port
  rtmp_port=$(free_port)
  start_nginx "$rtmp_port"

  ours_streams() {  # <round>: receivers and publishers in one process, fed by the devices' process
    local first_port=$(( 20000 + RANDOM % 20000 )) before serve_pid
    before=$(grep -c "publish: name='3402" "$tmp/nginx.log" || true)
    taskset -c "$CPUS" "$bin" serve "$STREAMS" "$first_port" "$rtmp_port" live > "$tmp/ours.txt" &
    serve_pid=$!
    pids+=("$serve_pid")
    sleep 1
    taskset -c "$LOAD_CPUS" "$bin" feed "$STREAMS" "$first_port" "$media/v.h264" "$media/a.aac"
    wait "$serve_pid"
    echo "streams round $1: nginx accepted $(( $(grep -c "publish: name='3402" "$tmp/nginx.log" || true) - before )) of $STREAMS device publishes" >&2
    sed -n 's/^cpu_seconds //p' "$tmp/ours.txt" >> "$tmp/streams.ours"
  }
  ffmpeg_streams() {  # <round>: one remuxing process per stream, all at once; their CPU from the kernel
    python3 - "$STREAMS" "$media/fixture.ps" "$rtmp_port" "$CPUS" "$1" >> "$tmp/streams.ffmpeg" <<'PY'
import resource, subprocess, sys
n, fixture, port, cpus, r = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
procs = [subprocess.Popen(["taskset", "-c", cpus, "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                           "-f", "mpeg", "-i", fixture, "-c", "copy", "-f", "flv", f"rtmp://127.0.0.1:{port}/live/ff{r}-{i}"])
         for i in range(n)]
for p in procs: p.wait()
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{u.ru_utime + u.ru_stime:.3f}")
PY
  }
  : > "$tmp/streams.ours"; : > "$tmp/streams.ffmpeg"
  for round in $(seq "$ROUNDS"); do
    if ((round % 2)); then ours_streams "$round"; ffmpeg_streams "$round"
    else ffmpeg_streams "$round"; ours_streams "$round"; fi
  done
  local per="awk -v n=$STREAMS -v s=$MEDIA_SECONDS '{print \$1 / n / (s / 60)}'"
  load_note
  echo "streams: $STREAMS streams of $MEDIA_SECONDS s, CPU seconds per stream-minute"
  echo "  orvane (RTP over UDP received, reordered, depacketised, republished): $(eval "$per" "$tmp/streams.ours" | stats %.3f)"
  echo "  ffmpeg (the same program stream read from a file, republished):       $(eval "$per" "$tmp/streams.ffmpeg" | stats %.3f)"
  echo "  (different work on each side: no ratio)"
}


# Starts orvane in $work with the gateway on $SIP.
# The Release server the gateway figures are taken of, in bin.
build_orvane() {
  orvane_binary
  bin=$BIN
}

start_gateway() {
  work=$tmp/work
  mkdir -p "$work/conf" "$work/logs"
  local cs ws vod udp
  cs=$(free_port); rs=$(free_port); ws=$(free_port); vod=$(free_port); udp=$(free_udp_port)
  cat > "$work/conf/server.json" <<JSON
{"log_level":"warn","engine_server":{"host":"127.0.0.1","port":1},
 "config_server":{"host":"127.0.0.1","port":$cs,"white_ip_list":"127.0.0.1"},
 "rest_server":{"host":"127.0.0.1","port":$rs,"white_ip_list":"","black_ip_list":""},
 "web_server":{"host":"127.0.0.1","port":$ws,"auth":""}}
JSON
  cat > "$work/conf/engine.json" <<JSON
{"logger":{"udp":{"port":$udp}},"servers":{"vod":{"host":"127.0.0.1","port":$vod}}}
JSON
  cat > "$work/conf/gb28181.json" <<JSON
{"local":{"enable":true,"is_debug":false,"ondemand":true,"app_name":"gb",
 "server_id":"34020000002000000001","domain_id":"3402000000","unified_password":"12345678",
 "update_channel_interval":3600,"sip":{"host":"127.0.0.1","port":$SIP},
 "media":{"host":"127.0.0.1","port_range":"30000_40000","packet_dump":false}}${CASCADE_JSON:-}}
JSON
  if [[ -n ${DEVICE_FILE:-} ]]; then mkdir -p "$work/device"; cp "$DEVICE_FILE" "$work/device/gbdevice.txt"; fi
  (cd "$work" && exec taskset -c "$CPUS" "$bin" > "$work/stdout.txt" 2>&1) &
  ours_pid=$!
  pids+=("$ours_pid")
  for _ in $(seq 100); do grep -q "sip signal service success" "$work/logs/zeri-access.log" 2>/dev/null && break; sleep 0.1; done
}

register() {
  build_orvane
  SIP=$(free_udp_port)
  start_gateway
  local rounds=$(( DURATION_S / 10 ))
  local inf=$tmp/devices.csv
  { echo SEQUENTIAL
    for i in $(seq 1 "$DEVICES"); do
      id=$(printf '3402000000132%07d' "$i")
      echo "$id;[authentication username=$id password=12345678]"
    done; } > "$inf"
  sed "s/ROUNDS/$rounds/" bench/sipp/gb_device_keepalive.xml > "$tmp/device.xml"
  local t0 c0 idle probe_pid
  # The process's own idle cost, to tell the gateway's work from it.
  c0=$(cpu_ticks "$ours_pid"); sleep 10; idle=$(( $(cpu_ticks "$ours_pid") - c0 ))
  t0=$(date +%s.%N); c0=$(cpu_ticks "$ours_pid")
  # The probe devices time their answers while the load runs (sipp counts whole milliseconds).
  taskset -c "$LOAD_CPUS" python3 bench/gb_probe.py "$SIP" "$PROBES" "$DURATION_S" > "$tmp/probe.txt" &
  probe_pid=$!
  (cd "$tmp" && taskset -c "$LOAD_CPUS" sipp "127.0.0.1:$SIP" -sf device.xml -inf "$inf" \
      -i 127.0.0.1 -p "$(free_udp_port)" -r "$RATE" -l "$DEVICES" -m "$DEVICES" -key server 34020000002000000001 \
      -nostdin -trace_stat -stf stat.csv -trace_screen \
      -screen_file screen.txt -max_socket 4096 -timeout $(( DURATION_S + 120 ))s >/dev/null 2>&1) || true
  local t1 c1
  t1=$(date +%s.%N); c1=$(cpu_ticks "$ours_pid")
  wait "$probe_pid" || true
  sleep 6   # the registry file follows within 5 s
  local ok failed registered
  read -r ok failed < <(python3 - "$tmp" <<'PY'
import csv, glob, sys
rows = []
for f in glob.glob(sys.argv[1] + "/stat.csv") + glob.glob(sys.argv[1] + "/*_.csv"):
    rows = list(csv.reader(open(f), delimiter=";"))
    if rows: break
if len(rows) < 2: print("? ?")
else:
    h, last = rows[0], rows[-1]
    print(last[h.index("SuccessfulCall(C)")], last[h.index("FailedCall(C)")])
PY
)
  registered=$(python3 -c 'import json,sys; t=open(sys.argv[1]).read(); print(len(json.loads(t)) if t else 0)' "$work/device/gbdevice.txt")
  [[ ${ok:-} =~ ^[0-9]+$ ]] || ok=0
  registered=$((registered - PROBES))  # the probe devices are in it too
  load_note "one run"
  echo "register: $DEVICES devices, keep-alive every 10 s for ${DURATION_S} s (sipp rate $RATE/s)"
  echo "  calls ok/failed (sipp):        ${ok:-?} / ${failed:-?}"
  echo "  devices in the registry file:  $registered (lost: $(( DEVICES - registered )))"
  cat "$tmp/probe.txt"
  # Each device call: two REGISTERs and a keep-alive per 10 s.
  python3 -c "import sys; c=(int(sys.argv[2])-int(sys.argv[1]))/int(sys.argv[5]); t=float(sys.argv[4])-float(sys.argv[3]); i=int(sys.argv[6])/int(sys.argv[5])/10; n=int(sys.argv[7]); print(f'  gateway CPU: {c:.2f} s over {t:.0f} s = {100*c/t:.2f} % of one core (idle process: {100*i:.2f} %), {1e6*(c-i*t)/max(n,1):.1f} µs per answered request ({n}, sipp and probes)')" "$c0" "$c1" "$t0" "$t1" "$TCK" "$idle" "$(( ok * (2 + rounds) + $(grep -o 'n=[0-9]*' "$tmp/probe.txt" | cut -d= -f2 | paste -sd+ | bc) ))" 0
  kill "$ours_pid" 2>/dev/null || true; wait "$ours_pid" 2>/dev/null || true
}

# write_device_file <id...>: DEVICE_FILE, a registry file with these devices online at 127.0.0.1:5060.
write_device_file() {
  DEVICE_FILE=$tmp/gbdevice.txt
  python3 - "$@" > "$DEVICE_FILE" <<'PY'
import json, sys, time
now = int(time.time())
print(json.dumps([{"device_id": i, "device_name": "", "device_type": "IPC", "local_ip": "127.0.0.1", "local_port": 5060,
                   "external_ip": "127.0.0.1", "external_port": 5060, "signal_transport": "udp", "media_transport": "udp",
                   "channel_count": 0, "state": "online", "vendor": "", "latest_heartbeat": now, "latest_regist": now,
                   "update_time": now, "first_regist_time": now, "expires": 3600} for i in sys.argv[1:]],
                 separators=(",", ":")), end="")
PY
}

catalog() {
  build_orvane
  SIP=$(free_udp_port)
  # The catalog's device and the others, registered at 127.0.0.1:5060 (answers go to the source).
  write_device_file 34020000001320000001 $(for d in $(seq 2 $((KEEPALIVE_DEVICES + 1))); do printf '3402000000132%07d ' "$d"; done)
  start_gateway
  taskset -c "$LOAD_CPUS" python3 bench/gb_catalog.py "$SIP" "$rs" "$CHANNELS" "$PER_PART" "$KEEPALIVE_DEVICES" ${CATALOG_VERBOSE:+-v}
  echo "  gateway resident memory after: $(awk '/VmRSS/ {print $2 / 1024 " MB"}' "/proc/$ours_pid/status")"
  kill "$ours_pid" 2>/dev/null || true; wait "$ours_pid" 2>/dev/null || true
}

memory() {
  build_orvane
  SIP=$(free_udp_port)
  write_device_file $(for d in $(seq "$MEMORY_DEVICES"); do printf '3402000000132%07d ' "$d"; done)
  start_gateway
  echo "memory: $MEMORY_DEVICES devices, each a catalog of $MEMORY_CHANNELS channels in MESSAGEs of $PER_PART ($bin)"
  taskset -c "$LOAD_CPUS" python3 bench/gb_catalog_memory.py "$SIP" "$rs" "$ours_pid" "$work/logs/gb28181-down-signal.log" \
    "$MEMORY_CHANNELS" "$MEMORY_DEVICES" "$PER_PART"
  kill "$ours_pid" 2>/dev/null || true; wait "$ours_pid" 2>/dev/null || true
}

invites() {
  build_orvane
  SIP=$(free_udp_port)
  local up super
  up=$(free_udp_port); super=$(free_udp_port)
  CASCADE_JSON=',"cascade":{"enable":true,"is_debug":false,"superior":{"sip":{"host":"127.0.0.1","port":'$super'},
 "server_id":"34020000002000000002","domain_id":"3402000000","unified_password":"x"},
 "local":{"sip":{"host":"127.0.0.1","port":'$up'}},"device_expir_time":3600,"keep_alive_interval":60,"regist_retry_interval":3600}'
  start_gateway
  for _ in $(seq 100); do grep -q "cascade sip signal service success" "$work/logs/zeri-access.log" 2>/dev/null && break; sleep 0.1; done
  taskset -c "$LOAD_CPUS" python3 bench/gb_invites.py "$super" "$up" "$ours_pid" "$INVITES" "$INVITES_WAIT_S"
  echo "  warnings for invitations ended to make room: $(grep -c 'too many invitations' "$work/logs/gb28181-up-signal.log" 2>/dev/null || true)"
  kill "$ours_pid" 2>/dev/null || true; wait "$ours_pid" 2>/dev/null || true
  unset CASCADE_JSON
}

sections=("$@")
[[ ${#sections[@]} -eq 0 ]] && sections=(register streams catalog memory invites)
for s in "${sections[@]}"; do "$s"; done
