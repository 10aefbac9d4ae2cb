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

# Runs a command and prints "user+sys_seconds peak_rss_kb peak_private_kb exit_code" of it. The peak resident
# size (ru_maxrss) counts the shared library pages the process touched; the private part (RssAnon, sampled every
# 0.2 s) is the memory the process itself allocated.
measure() {
  /usr/bin/python3 - "$@" <<'PY'
import os, subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
anon = 0
while True:
    pid, status, ru = os.wait4(p.pid, os.WNOHANG)
    if pid:
        break
    try:
        for line in open(f"/proc/{p.pid}/status"):
            if line.startswith("RssAnon:"):
                anon = max(anon, int(line.split()[1]))
    except OSError:
        pass
    time.sleep(0.2)
print(f"{ru.ru_utime + ru.ru_stime:.3f} {ru.ru_maxrss} {anon} {os.waitstatus_to_exitcode(status)}")
PY
}

echo "== recording $secs s with both, side by side"
measure "$cli" "$url" "$work/reader.ts" "$secs" > "$work/reader.m" &
reader_job=$!
measure ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url" -t "$secs" -c copy -f mpegts "$work/ffmpeg.ts" \
  > "$work/ffmpeg.m" &
ffmpeg_job=$!
wait $reader_job $ffmpeg_job

read -r r_cpu r_rss r_anon r_rc < "$work/reader.m"
read -r f_cpu f_rss f_anon f_rc < "$work/ffmpeg.m"
frames() {
  ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$1" | head -1
}
report() {  # report NAME EXIT CPU RSS ANON FILE
  printf '%-7s: exit %s, cpu %s s, peak rss %.1f MB (private %.1f MB), %s frames, %s bytes\n' "$1" "$2" "$3" \
    "$(awk -v k="$4" 'BEGIN { print k / 1024 }')" "$(awk -v k="$5" 'BEGIN { print k / 1024 }')" "$(frames "$6")" \
    "$(stat -c %s "$6")"
}
report reader "$r_rc" "$r_cpu" "$r_rss" "$r_anon" "$work/reader.ts"
report ffmpeg "$f_rc" "$f_cpu" "$f_rss" "$f_anon" "$work/ffmpeg.ts"
awk -v r="$r_cpu" -v f="$f_cpu" 'BEGIN { printf "cpu ratio reader/ffmpeg: %.2f (target <= 1.0)\n", (f > 0 ? r / f : 0) }'
awk -v m="$r_rss" -v a="$r_anon" \
  'BEGIN { printf "reader peak rss: %.1f MB, of it private %.1f MB (target <= 15 MB)\n", m / 1024, a / 1024 }'
