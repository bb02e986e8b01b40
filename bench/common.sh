# Sourced by the benchmarks: the build, ports, pinning, rounds and the figures they report.
# Each benchmark pins the servers it compares to the same cores (CPUS) and its load generator to
# others (LOAD_CPUS), runs the two sides in turn ROUNDS times and reports the median of the rounds
# with their spread (lowest-highest), and the CPU each side spent per unit of work, read from
# /proc/<pid>/stat (user + system, all threads and children that were waited for).

BUILD=${BUILD:-build/bench}
CPUS=${CPUS:-0-1}                 # cores of the servers compared, both sides alike
LOAD_CPUS=${LOAD_CPUS:-${WRK_CPUS:-2-3}}  # cores of the load generator
TCK=$(getconf CLK_TCK)

# cpu_count <list>: how many cores a taskset list names ("0-1,4" is 3).
cpu_count() {
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

# bench_build <targets...>: builds the Release benchmark tree BUILD (never another tree's settings).
bench_build() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target "$@" -j "${BUILD_JOBS:-2}" >/dev/null
}

# orvane_binary: sets BIN to the server of the benchmark build, built first, unless BIN already
# names one (a binary of another build, to compare).
orvane_binary() {
  if [[ -n ${BIN:-} ]]; then BIN=$(realpath "$BIN"); return 0; fi
  bench_build orvane
  BIN=$(realpath "$BUILD/orvane")
}

# free_port / free_udp_port: a port nobody listens on now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
free_udp_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# tree_pids <pid...>: the processes given and all their descendants (nginx's workers).
tree_pids() {
  local p c
  for p in "$@"; do
    echo "$p"
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree_pids "$c"; done
  done
}

# cpu_ticks <pid...>: user + system clock ticks of the processes given and their descendants.
cpu_ticks() {
  local t=0 p f
  for p in $(tree_pids "$@"); do
    f=$(cut -d' ' -f14,15 "/proc/$p/stat" 2>/dev/null) || continue
    t=$((t + ${f% *} + ${f#* }))
  done
  echo "$t"
}

# hwm_kb <pid...>: the peak resident memory of the processes given and their descendants, summed.
hwm_kb() {
  local t=0 p v
  for p in $(tree_pids "$@"); do
    v=$(awk '/^VmHWM/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    t=$((t + ${v:-0}))
  done
  echo "$t"
}

# stats: "median (lowest-highest)" of the numbers on stdin, one a line, with `printf` format $1.
stats() {
  sort -g | awk -v f="${1:-%.2f}" '{v[NR] = $1} END {
    if (!NR) { print "-"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf f " (" f "-" f ")\n", m, v[1], v[NR] }'
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# column <n> <file>: field n of every line of the file.
column() { awk -v n="$1" '{print $n}' "$2"; }

# load_note [what]: the machine's load, said with every result (a shared machine's figures vary);
# `what` says how the figures were taken (by default: medians of ROUNDS rounds).
load_note() {
  echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); servers on cores $CPUS," \
    "load generator on $LOAD_CPUS; ${1:-medians of $ROUNDS rounds (lowest-highest)}"
}

# wrk_round <pids> <url> [wrk options...]: one wrk run pinned to LOAD_CPUS against the server
# whose processes are <pids> (quoted, space separated). Prints "<requests/s> <CPU µs per request>
# <p99 in ms>"; fails on any answer that is not 2xx.
WRK_THREADS=${WRK_THREADS:-$(cpu_count "$LOAD_CPUS")}
wrk_round() {
  local pids=$1 url=$2 out c0 c1
  shift 2
  out=$(mktemp)
  # shellcheck disable=SC2086
  c0=$(cpu_ticks $pids)
  taskset -c "$LOAD_CPUS" wrk -t"$WRK_THREADS" -c"${CONNS:-64}" -d"${DURATION:-5s}" --latency "$@" "$url" > "$out"
  # shellcheck disable=SC2086
  c1=$(cpu_ticks $pids)
  if grep -q 'Non-2xx' "$out"; then cat "$out" >&2; rm -f "$out"; echo "wrk saw failures" >&2; return 1; fi
  awk -v c=$((c1 - c0)) -v tck="$TCK" '
    function ms(t) { return t ~ /us$/ ? t / 1000 : t ~ /ms$/ ? t + 0 : t * 1000 }
    /requests in/ { n = $1 } /Requests\/sec/ { r = $2 } $1 == "99%" { p = ms($2) }
    END { printf "%s %.1f %s\n", r, (n ? c / tck * 1e6 / n : 0), p }' "$out"
  rm -f "$out"
}

# bench_deps: the packages the benchmarks use, installed when missing (NO_DEPS=1 skips the check).
bench_deps() { [[ -n ${NO_DEPS:-} ]] || ./scripts/install-deps.sh test; }

# syscalls_per_request <pids> <url> <requests>: the system calls the processes <pids> (quoted,
# space separated; all their threads) make per request while one curl asks for <url> that many
# times on one connection, counted by strace.
syscalls_per_request() {
  local pids=$1 url=$2 n=$3 out args=() p i
  out=$(mktemp)
  for p in $pids; do args+=(-p "$p"); done
  strace -c -f -o "$out" "${args[@]}" 2>/dev/null &
  local strace_pid=$!
  sleep 1
  local urls=()
  for ((i = 0; i < n; i++)); do urls+=("$url"); done
  taskset -c "$LOAD_CPUS" curl -sf "${urls[@]}" > /dev/null
  kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
  awk -v n="$n" '$NF == "total" { printf "%.1f\n", $4 / n }' "$out"
  [[ -n ${SYSCALLS_DETAIL:-} ]] && cat "$out" >&2
  rm -f "$out"
}

# minutes_mp4 <out> <minutes> <size> <rate> <sample rate> [encoder options...]: that many minutes of
# testsrc H.264 with a 440 Hz AAC tone, one minute encoded into $tmp/minute.mp4 and copied over and
# over, laid out as ffmpeg writes a file (a chunk for each picture and one for the sound since).
minutes_mp4() {
  local out=$1 minutes=$2 size=$3 rate=$4 sample_rate=$5
  shift 5
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=$size:rate=$rate:duration=60" \
    -f lavfi -i "sine=frequency=440:sample_rate=$sample_rate:duration=60" -pix_fmt yuv420p -c:v libx264 \
    -preset veryfast "$@" "$tmp/minute.mp4"
  for _ in $(seq "$minutes"); do echo "file '$tmp/minute.mp4'"; done > "$tmp/minutes.txt"
  ffmpeg -hide_banner -loglevel error -y -f concat -safe 0 -i "$tmp/minutes.txt" -c copy "$out"
}
