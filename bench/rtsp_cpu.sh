#!/usr/bin/env bash
# CPU time and peak memory of the in-process RTSP reader against ffmpeg, recording the same 60 s of a loopback
# 1080p H.264 stream side by side (both clients of one shared server stream, started together).
#
# Usage: bench/rtsp_cpu.sh [BUILD_DIR] [SECONDS]   (BUILD_DIR must hold rtsp_read_cli; default build, 60 s)
# Prints the user+system CPU seconds of each, the ratio reader/ffmpeg (target: at most 1.0) and the peak resident
# memory of each (target for the reader: at most 15 MB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
secs=${2:-60}
cli=$build/rtsp_read_cli
[ -x "$cli" ] || { echo "missing $cli (cmake --build $build --target rtsp_read_cli)" >&2; exit 2; }

work=$(mktemp -d /tmp/quorvex-rtsp-bench-XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== encoding a $((secs + 10)) s 1080p25 H.264 test clip (about 4 Mbit/s, one IDR every 2 s)"
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25" -t $((secs + 10)) -c:v libx264 \
  -preset ultrafast -tune zerolatency -g 50 -b:v 4M -maxrate 4M -bufsize 8M -f mpegts "$work/clip.ts"

/usr/bin/python3 "$root/tests/support/rtsp_server.py" --port 0 --clip "$work/clip.ts" > "$work/server.out" &
server_pid=$!
for _ in $(seq 1 100); do grep -q READY "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/READY/ {print $2}' "$work/server.out")
[ -n "$port" ] || { echo "the RTSP server did not start" >&2; exit 1; }
url="rtsp://127.0.0.1:$port/file"

# Runs a command and prints "user+sys_seconds max_rss_kb" of it (resource usage of the child).
measure() {
  /usr/bin/python3 - "$@" <<'PY'
import os, subprocess, sys
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, ru = os.wait4(p.pid, 0)
print(f"{ru.ru_utime + ru.ru_stime:.3f} {ru.ru_maxrss} {os.waitstatus_to_exitcode(status)}")
PY
}

echo "== recording $secs s with both, side by side"
measure "$cli" "$url" "$work/reader.ts" "$secs" > "$work/reader.m" &
reader_job=$!
measure ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url" -t "$secs" -c copy -f mpegts "$work/ffmpeg.ts" \
  > "$work/ffmpeg.m" &
ffmpeg_job=$!
wait $reader_job $ffmpeg_job

read -r r_cpu r_rss r_rc < "$work/reader.m"
read -r f_cpu f_rss f_rc < "$work/ffmpeg.m"
frames() { ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$1"; }
echo "reader : exit $r_rc, cpu ${r_cpu} s, peak rss $((r_rss / 1024)) MB, $(frames "$work/reader.ts") frames," \
  "$(stat -c %s "$work/reader.ts") bytes"
echo "ffmpeg : exit $f_rc, cpu ${f_cpu} s, peak rss $((f_rss / 1024)) MB, $(frames "$work/ffmpeg.ts") frames," \
  "$(stat -c %s "$work/ffmpeg.ts") bytes"
awk -v r="$r_cpu" -v f="$f_cpu" 'BEGIN { printf "cpu ratio reader/ffmpeg: %.2f (target <= 1.0)\n", (f > 0 ? r / f : 0) }'
awk -v m="$r_rss" 'BEGIN { printf "reader peak rss: %.1f MB (target <= 15 MB)\n", m / 1024 }'
