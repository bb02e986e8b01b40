#!/usr/bin/env bash
# A ten-minute recording (600 one-second TS segments, 640x360 H.264 + AAC) converted to one MP4:
# our conversion against `ffmpeg -f concat -safe 0 -i list -c copy out.mp4` on the same segments.
# Prints wall time, CPU time (user + system) and peak memory of each (/usr/bin/time -v), and the
# ratios. Targets: at least 2x faster than ffmpeg, peak memory below 64 MiB.
# LARGE=1 converts three segments of about 18 MiB instead, each a little longer than the one before
# (60, 61 and 62 s at 2.4 Mbit/s): our peak then shows how many segments are held at once.
set -euo pipefail
cd "$(dirname "$0")/.."
SEGMENTS=${SEGMENTS:-600}
LARGE=${LARGE:-}

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=ON \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build/bench --target bench_nvr_convert -j "${BUILD_JOBS:-3}" >/dev/null
bin=$(pwd)/build/bench/bench/bench_nvr_convert

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
if [[ -n $LARGE ]]; then
    seconds=183 cut=(-segment_times 60,121)
    rate=(-b:v 2400k -minrate 2400k -maxrate 2400k -bufsize 2400k -x264-params nal-hrd=cbr)
else
    seconds=$SEGMENTS cut=(-segment_time 1) rate=()
fi
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=640x360:rate=25:duration=$seconds" \
       -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$seconds" -pix_fmt yuv420p \
       -c:v libx264 -preset veryfast -g 25 -bf 2 "${rate[@]}" -c:a aac -b:a 64k \
       -f segment "${cut[@]}" -segment_format mpegts seg%04d.ts
ls seg*.ts > names
sed "s/^/file '/; s/\$/'/" names > list
echo "$(wc -l < names) segments, $(du -sh . | cut -f1) of TS"

measure() {  # label, command...
    local label=$1; shift
    sync
    if ! /usr/bin/time -v "$@" 2> "$label.time" >/dev/null; then
        echo "$label failed:" >&2; cat "$label.time" >&2; exit 1
    fi
    local wall user sys rss
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$label.time")
    user=$(sed -n 's/.*User time (seconds): //p' "$label.time")
    sys=$(sed -n 's/.*System time (seconds): //p' "$label.time")
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$label.time")
    wall=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    echo "$label $wall $(echo "$user + $sys" | bc) $rss"
}

# Each twice, the better run kept: the first warms the page cache.
best() {
    local a b
    a=$(measure "$@"); b=$(measure "$@")
    if (( $(echo "$(cut -d' ' -f2 <<<"$a") <= $(cut -d' ' -f2 <<<"$b")" | bc) )); then echo "$a"; else echo "$b"; fi
}
ours=$(best ours "$bin" "$tmp/ours.mp4" $(sed "s|^|$tmp/|" names))
theirs=$(best ffmpeg ffmpeg -nostdin -hide_banner -loglevel error -y -f concat -safe 0 -i list -c copy ffmpeg.mp4)

# Both files hold the same frames.
for f in ours.mp4 ffmpeg.mp4; do
    echo "$f: $(ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 "$f" | tr '\n' ' ')"
done

read -r _ ow oc om <<<"$ours"
read -r _ fw fc fm <<<"$theirs"
printf '%-8s %10s %10s %12s\n' "" "wall (s)" "CPU (s)" "peak (KiB)"
printf '%-8s %10s %10s %12s\n' ours "$ow" "$oc" "$om" ffmpeg "$fw" "$fc" "$fm"
echo "ffmpeg / ours: wall $(echo "scale=2; $fw / $ow" | bc)x, CPU $(echo "scale=2; $fc / $oc" | bc)x;" \
     "our peak $(echo "scale=1; $om / 1024" | bc) MiB (target: 2x faster, below 64 MiB)"
