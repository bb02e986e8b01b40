# Sourced by the VOD cache benchmarks: a library of long MP4 files (320x240 at 25 fps with AAC
# audio, `moov` first) made in seconds and kept small on the disk.

# mp4_copies <files> <minutes> <dir> [seconds]: files f<i>.mp4 (i zero-padded) in the directory,
# copies of one file under distinct names, each a file of its own (an inode each): its boxes up to
# the media data, the media data of its first `seconds` (none by default: a playlist reads only
# `moov`), then a hole as long as the rest. One minute is encoded and looped without encoding
# again. Sets moov_bytes to the bytes before the media data.
mp4_copies() {
  local files=$1 minutes=$2 dir=$3 seconds=${4:-0} i full kept
  local long=$dir/long.tmp.mp4 minute=$dir/minute.tmp.mp4
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=320x240:rate=25:duration=60" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=60" -pix_fmt yuv420p -c:v libx264 -preset ultrafast \
    -g 50 -c:a aac -b:a 24k "$minute"
  ffmpeg -hide_banner -loglevel error -y -stream_loop $((minutes - 1)) -i "$minute" -c copy -movflags +faststart "$long"
  moov_bytes=$(python3 - "$long" <<'PY'
import struct, sys
with open(sys.argv[1], 'rb') as f:
    off = 0
    while True:
        f.seek(off)
        size, kind = struct.unpack('>I4s', f.read(8))
        header = 8
        if size == 1:
            size, header = struct.unpack('>Q', f.read(8))[0], 16
        if kind == b'mdat':
            print(off + header)
            break
        off += size
PY
)
  full=$(stat -c %s "$long")
  # The media data interleaves the tracks by time.
  kept=$((moov_bytes + (full - moov_bytes) * seconds / (minutes * 60)))
  head -c "$kept" "$long" > "$minute"
  for i in $(seq -w 1 "$files"); do
    cp "$minute" "$dir/f$i.mp4"
    truncate -s "$full" "$dir/f$i.mp4"
  done
  rm -f "$long" "$minute"
}
