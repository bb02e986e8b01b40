#!/usr/bin/env bash
# Virtual live channels against files that would stall them, our server publishing into nginx with
# its RTMP module on loopback:
#  1. a FIFO named as a plan's file, beside a regular plan due at the same time: how long the
#     regular channel takes to reach nginx (bounded by FIFO_WAIT seconds, after which a writer
#     opens the FIFO so that a stalled run ends);
#  2. a TS of MEDIA seconds in which one video PES has bits 31 and 32 of its PTS flipped (about
#     19.9 h): how long the file takes to go out whole (bounded by JUMP_WAIT seconds, after which
#     the plan is stopped), and how far ahead of the clock the publisher had scheduled its media
#     ("push over : media sent up to X ms in Y ms").
# BIN=<orvane> runs another build (an older one, to compare).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
source bench/callbacks_work.sh
FIFO_WAIT=${FIFO_WAIT:-30}
JUMP_WAIT=${JUMP_WAIT:-30}
MEDIA=${MEDIA:-10}
BUILD=${BUILD:-build/bench}

if [[ -z ${BIN:-} ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target orvane -j "${BUILD_JOBS:-2}" >/dev/null
  BIN=$(realpath "$BUILD/orvane")
fi

orvane_tmp
cleanup_nginx() { [[ -n ${nginx_pid:-} ]] && kill "$nginx_pid" 2>/dev/null || true; }
trap 'stop_orvane; cleanup_nginx; rm -rf "$tmp"' EXIT

RTMP=$(free_port)
nginx_rtmp "$RTMP" 64

media=$tmp/media
mkdir -p "$media"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=320x240:rate=25:duration=$MEDIA" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$MEDIA" -pix_fmt yuv420p -c:v libx264 \
  -preset ultrafast -g 25 -c:a aac -f mpegts "$media/a.ts"
mkfifo "$media/pipe.ts"
# The jumped copy: the PES of the 100th video start (4 s in at 25 fps) gets bits 31 and 32 of its PTS
# (and of its DTS, when it has one) flipped.
python3 - "$media/a.ts" "$media/jump.ts" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
n = 100
for at in range(0, len(data) - 187, 188):
    p = data[at:at + 188]
    if p[0] != 0x47 or not p[1] & 0x40 or ((p[1] & 0x1F) << 8 | p[2]) != 0x100:
        continue
    n -= 1
    if n:
        continue
    pes = at + 4 + (1 + p[4] if p[3] & 0x20 else 0)
    flags = data[pes + 7] >> 6
    data[pes + 9] ^= 0x0C
    if flags == 3:
        data[pes + 14] ^= 0x0C
    break
open(sys.argv[2], "wb").write(data)
PY

publishes() { grep -c "publish: name='$1'" "$tmp/nginx/error.log" 2>/dev/null || true; }
start_date=$(date -d '-1 min' +%Y-%m-%d); start_time=$(date -d '-1 min' +%H:%M)
channel() {  # <id> <stream> <file>
  local when="{\"date\":\"$start_date\",\"time\":\"$start_time\"}"
  local plan="{\"id\":\"p$1\",\"start\":$when,\"file_dir\":\"$media\",\"file_name\":[\"$3\"]}"
  echo "{\"id\":\"$1\",\"app_name\":\"live\",\"stream_name\":\"$2\",\"enable\":true,\"plan\":[$plan]}"
}
run_server() {  # <channels JSON>
  work=$tmp/work$RANDOM
  callbacks_work "$work" 0 info
  local rtmp="{\"host\":\"127.0.0.1\",\"port\":$RTMP,\"connect_timeout\":4000,\"reconnect_interval\":2000}"
  echo "{\"file_dir\":\"\",\"rtmp\":$rtmp,\"channels\":[$1]}" > "$work/conf/vlive.json"
  t0=$(date +%s.%N)
  start_orvane "$BIN" "$work" "$work/stdout.txt"
}
since() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$1" "$(date +%s.%N)"; }

# 1. The FIFO beside a regular plan.
run_server "$(channel 1 fifo pipe.ts),$(channel 2 regular a.ts)"
fifo_result=""
for _ in $(seq $((FIFO_WAIT * 20))); do
  if [[ $(publishes regular) -ge 1 ]]; then
    fifo_result="regular channel published $(since "$t0") s after the start"
    break
  fi
  sleep 0.05
done
if [[ -z $fifo_result ]]; then
  fifo_result="regular channel not published within $FIFO_WAIT s"
  exec 4<> "$media/pipe.ts"  # read-write: opens without waiting and frees a reader held on the FIFO
  t1=$(date +%s.%N)
  for _ in $(seq 200); do [[ $(publishes regular) -ge 1 ]] && break; sleep 0.05; done
  fifo_result+="; published $(since "$t1") s after a writer opened the FIFO"
  exec 4>&-
fi
refused=$(grep -c "file is not exist : $media/pipe.ts" "$work/logs/zeri-access.log" || true)
echo "FIFO plan: $fifo_result; FIFO refused $refused time(s)"
stop_orvane; ours_pid=

# 2. The jumped PTS.
run_server "$(channel 3 jump jump.ts)"
for _ in $(seq 200); do [[ $(publishes jump) -ge 1 ]] && break; sleep 0.05; done
t1=$(date +%s.%N)
jump_result="whole file of $MEDIA s not sent within $JUMP_WAIT s"
for _ in $(seq $((JUMP_WAIT * 20))); do
  if grep -q "send_rtmp_chunk over" "$work/logs/zeri-access.log"; then
    jump_result="whole file of $MEDIA s sent in $(since "$t1") s"
    break
  fi
  sleep 0.05
done
curl -s -o /dev/null -X PUT "http://127.0.0.1:$CS/v1/cs/vplan/channel/3/stop"
for _ in $(seq 100); do grep -q "push over" "$work/logs/zeri-access.log" && break; sleep 0.1; done
over=$(grep -o "push over : media sent up to [0-9]* ms in [0-9]* ms" "$work/logs/zeri-access.log" | tail -1 || true)
warned=$(grep -c "timestamp jumps by" "$work/logs/zeri-access.log" || true)
echo "jumped PTS: $jump_result; ${over:-no push over line}; $warned jump warning(s)"
python3 - "$over" <<'PY'
import re, sys
m = re.search(r"up to (\d+) ms in (\d+) ms", sys.argv[1])
if m:
    ahead = max(int(m[1]) - int(m[2]), 0)
    print(f"  media scheduled {ahead / 1000:.1f} s ({ahead / 3600000:.2f} h) ahead of the clock when the push ended")
PY
