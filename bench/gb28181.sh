#!/usr/bin/env bash
# The GB28181 gateway under load, on loopback. Sections (run all, or name them):
#   register  DEVICES simulated devices (one sipp) register with a digest and keep alive every
#             10 s for DURATION_S seconds: registrations lost (target 0), p99 of the gateway's
#             answer latency as the devices measure it, and the gateway's CPU.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
DEVICES=${DEVICES:-1000}
DURATION_S=${DURATION_S:-120}
RATE=${RATE:-100}
sections=("$@")
[[ ${#sections[@]} -eq 0 ]] && sections=(register)

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON >/dev/null
cmake --build build/bench --target orvane -j "${BUILD_JOBS:-3}" >/dev/null
bin=$(pwd)/build/bench/orvane

tmp=$(mktemp -d)
cleanup() {
  [[ -n "${ours_pid:-}" ]] && kill "$ours_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
free_udp_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Starts orvane in $work with the gateway on $SIP.
start_gateway() {
  work=$tmp/work
  mkdir -p "$work/conf" "$work/logs"
  local cs rs ws vod udp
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
 "media":{"host":"127.0.0.1","port_range":"30000_40000","packet_dump":false}}}
JSON
  (cd "$work" && exec "$bin" > "$work/stdout.txt" 2>&1) &
  ours_pid=$!
  for _ in $(seq 100); do grep -q "sip signal service success" "$work/logs/zeri-access.log" 2>/dev/null && break; sleep 0.1; done
}

section_register() {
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
  local t0 c0 hz idle
  hz=$(getconf CLK_TCK)
  # The process's own idle cost, to tell the gateway's work from it.
  c0=$(cpu_ticks "$ours_pid"); sleep 10; idle=$(( $(cpu_ticks "$ours_pid") - c0 ))
  t0=$(date +%s.%N); c0=$(cpu_ticks "$ours_pid")
  (cd "$tmp" && sipp "127.0.0.1:$SIP" -sf device.xml -inf "$inf" \
      -i 127.0.0.1 -p "$(free_udp_port)" -r "$RATE" -l "$DEVICES" -m "$DEVICES" -key server 34020000002000000001 \
      -nostdin -trace_stat -stf stat.csv -trace_rtt -rtt_freq 1 -trace_screen \
      -screen_file screen.txt -max_socket 4096 -timeout $(( DURATION_S + 120 ))s >/dev/null 2>&1) || true
  local t1 c1
  t1=$(date +%s.%N); c1=$(cpu_ticks "$ours_pid")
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
  echo "register: $DEVICES devices, keep-alive every 10 s for ${DURATION_S} s (sipp rate $RATE/s)"
  echo "  calls ok/failed (sipp):        ${ok:-?} / ${failed:-?}"
  echo "  devices in the registry file:  $registered (lost: $(( DEVICES - registered )))"
  python3 - "$tmp" <<'PY'
import glob, sys
vals = {}
for f in glob.glob(sys.argv[1] + "/*_rtt.csv"):
    for line in open(f):
        parts = line.strip().split(";")
        if len(parts) < 3 or not parts[1].replace(".", "").isdigit(): continue
        vals.setdefault(parts[2], []).append(float(parts[1]))
names = {"1": "REGISTER -> 401", "2": "REGISTER -> 200", "3": "keep-alive -> 200"}
for k in sorted(vals):
    v = sorted(vals[k]); p = lambda q: v[min(len(v) - 1, int(q * len(v)))]
    print(f"  answer latency {names.get(k, k):<18} n={len(v):<6} p50={p(0.50):.3f} ms  p99={p(0.99):.3f} ms  max={v[-1]:.3f} ms")
PY
  python3 -c "import sys; c=(int(sys.argv[2])-int(sys.argv[1]))/int(sys.argv[5]); t=float(sys.argv[4])-float(sys.argv[3]); i=int(sys.argv[6])/int(sys.argv[5])/10; print(f'  gateway CPU: {c:.2f} s over {t:.0f} s = {100*c/t:.2f} % of one core (idle process: {100*i:.2f} %)')" "$c0" "$c1" "$t0" "$t1" "$hz" "$idle"
  kill "$ours_pid" 2>/dev/null || true; wait "$ours_pid" 2>/dev/null || true; ours_pid=
}

for s in "${sections[@]}"; do "section_$s"; done
