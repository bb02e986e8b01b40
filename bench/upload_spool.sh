#!/usr/bin/env bash
# The cost of one chunk upload as the upload spool fills: UPLOADS one-chunk uploads to the
# console, never merged, each one a file of its own, sent one after the other on one connection.
# Prints the milliseconds that the first 100 and the last 100 took; an upload that walks the
# whole spool makes the last ones dearer, a running total keeps the two alike.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
UPLOADS=${UPLOADS:-6000}
CHUNK=${CHUNK:-1024}

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON >/dev/null
cmake --build build/bench --target orvane -j "${BUILD_JOBS:-3}" >/dev/null
bin=$(pwd)/build/bench/orvane

source bench/callbacks_work.sh
orvane_tmp
work=$tmp/work
callbacks_work "$work" 0 warn
mkdir -p "$work/content" "$tmp/spool"
echo '[{"name":"bench","path":"content"}]' > "$work/conf/content.json"
echo 'bench bench' > "$work/conf/admin.password"
chmod 600 "$work/conf/admin.password"

# The spool of this run only: <TMPDIR>/orvane-upload-<uid>.
start_orvane "$bin" "$work" "$work/stdout.txt" env TMPDIR="$tmp/spool"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$WS/" && break; sleep 0.1; done

python3 - "$WS" "$UPLOADS" "$CHUNK" <<'PY'
import http.client, sys, time
port, uploads, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
c = http.client.HTTPConnection("127.0.0.1", port)
c.request("POST", "/user/auth", '{"login_name":"bench","pwd":"bench"}', {"Content-Type": "application/json"})
r = c.getresponse(); r.read()
assert r.status == 200, r.status
cookie = r.getheader("Set-Cookie").split(";")[0]
boundary = "benchboundary"
chunk = b"x" * size
def form(name):
    parts = [b"--" + boundary.encode() + b'\r\nContent-Disposition: form-data; name="chunk"; filename="blob"\r\n'
             b"Content-Type: application/octet-stream\r\n\r\n" + chunk + b"\r\n"]
    for k, v in (("chunk_index", "0"), ("total_chunks", "1"), ("file_name", name), ("dir", "content")):
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode())
    return b"".join(parts) + f"--{boundary}--\r\n".encode()
headers = {"Content-Type": f"multipart/form-data; boundary={boundary}", "Cookie": cookie}
took = []
for i in range(uploads):
    body = form(f"file{i}.bin")
    t = time.perf_counter()
    c.request("POST", "/v1/content/file/upload", body, headers)
    r = c.getresponse(); r.read()
    took.append(time.perf_counter() - t)
    assert r.status == 200, (i, r.status)
first, last = sum(took[:100]) * 1000, sum(took[-100:]) * 1000
print(f"{uploads} one-chunk uploads of {size} bytes: first 100 {first:.1f} ms, last 100 {last:.1f} ms, "
      f"ratio {last / first:.2f}")
PY
