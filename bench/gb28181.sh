#!/usr/bin/env bash
# The GB28181 gateway on loopback, by section (all of them when none is named):
#   streams  STREAMS (16) device streams received as RTP-carried program streams and republished to
#            nginx-rtmp at once, against one `ffmpeg -re -f mpeg -i fixture.ps -c copy -f flv` per
#            stream doing the same remux of the same program stream. Prints the CPU seconds per stream-minute of both and their
#            ratio (target: at most 0.5). The devices run in a process of their own, not counted.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
STREAMS=${STREAMS:-16}
MEDIA_SECONDS=${MEDIA_SECONDS:-30}
BUILD_JOBS=${BUILD_JOBS:-3}

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f "$tmp/nginx.pid" ]] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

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
  /usr/sbin/nginx -p "$tmp/" -c "$tmp/nginx.conf" &
  pids+=($!)
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return; sleep 0.1; done
  echo "nginx did not start" >&2
  exit 1
}

streams() {
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON >/dev/null
  cmake --build build/bench --target bench_gb_streams -j "$BUILD_JOBS" >/dev/null
  local bin=build/bench/bench/bench_gb_streams
  [[ -x $bin ]] || bin=$(find build/bench -name bench_gb_streams -type f | head -1)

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

  local rtmp_port first_port
  rtmp_port=$(free_port)
  first_port=$(( 20000 + RANDOM % 20000 ))
  start_nginx "$rtmp_port"

  # Ours: receivers and publishers in one process, fed by the devices' process.
  "$bin" serve "$STREAMS" "$first_port" "$rtmp_port" live > "$tmp/ours.txt" &
  local serve_pid=$!
  pids+=("$serve_pid")
  sleep 1
  "$bin" feed "$STREAMS" "$first_port" "$media/v.h264" "$media/a.aac"
  wait "$serve_pid"
  local ours published
  ours=$(sed -n 's/^cpu_seconds //p' "$tmp/ours.txt")
  published=$(grep -c "publish: name='3402" "$tmp/nginx.log" || true)
  echo "streams: nginx accepted $published of $STREAMS device publishes"

  # ffmpeg: one remuxing process per stream, all at once; their CPU time from the kernel.
  local theirs
  theirs=$(python3 - "$STREAMS" "$media/fixture.ps" "$rtmp_port" <<'PY'
import resource, subprocess, sys
n, fixture, port = int(sys.argv[1]), sys.argv[2], sys.argv[3]
procs = [subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "mpeg", "-i", fixture,
                           "-c", "copy", "-f", "flv", f"rtmp://127.0.0.1:{port}/live/ff{i}"]) for i in range(n)]
for p in procs: p.wait()
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{u.ru_utime + u.ru_stime:.3f}")
PY
)
  python3 - "$STREAMS" "$MEDIA_SECONDS" "$ours" "$theirs" <<'PY'
import sys
n, secs, ours, theirs = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
per = lambda cpu: cpu / n / (secs / 60)
print(f"streams: {n} device streams of {secs:.0f} s, received and republished to nginx-rtmp")
print(f"  orvane  CPU {ours:7.2f} s in all, {per(ours):6.3f} s per stream-minute")
print(f"  ffmpeg  CPU {theirs:7.2f} s in all, {per(theirs):6.3f} s per stream-minute")
print(f"  ratio   {ours / theirs:.3f} (target <= 0.5)")
PY
}

sections=("$@")
[[ ${#sections[@]} -eq 0 ]] && sections=(streams)
for s in "${sections[@]}"; do "$s"; done
