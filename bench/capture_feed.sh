#!/usr/bin/env bash
# What a capture costs now that the agent reads the recorder itself and feeds ffmpeg through its standard input
# (no URL or password on ffmpeg's command line), against ffmpeg reading the recorder directly as before: the same
# loopback 1080p H.264 stream, both started together, for the copied segment (SPC clips) and the re-encoded clip.
#
# Usage: bench/capture_feed.sh [BUILD_DIR] [SECONDS]   (BUILD_DIR must hold capture_feed_cli; default build, 30 s)
# Prints, per way, the CPU seconds of the whole process tree (the agent side with its ffmpeg child), the peak of
# the tree's summed PSS and private (anonymous) memory, the most threads at once, and the ratios fed/direct.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
secs=${2:-30}
cli=$build/capture_feed_cli
[ -x "$cli" ] || { echo "missing $cli (cmake --build $build --target capture_feed_cli)" >&2; exit 2; }

work=$(mktemp -d /tmp/quorvex-feed-bench-XXXXXX)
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

# Runs a command; prints "cpu_seconds peak_pss_kb peak_anon_kb peak_threads exit_code" of its whole process tree
# (CPU from wait4, which counts the children it waited for; memory and threads sampled every 0.2 s).
measure() {
  /usr/bin/python3 - "$@" <<'PY'
import os, subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
def tree(root):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                stat = open(f"/proc/{d}/stat").read()
                kids.setdefault(int(stat[stat.rfind(")") + 2:].split()[1]), []).append(int(d))
            except OSError:
                pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out
pss = anon = threads = 0
while True:
    pid, status, ru = os.wait4(p.pid, os.WNOHANG)
    if pid:
        break
    s_pss = s_anon = s_thr = 0
    for t in tree(p.pid):
        try:
            for line in open(f"/proc/{t}/smaps_rollup"):
                if line.startswith("Pss:"):
                    s_pss += int(line.split()[1])
                elif line.startswith("Anonymous:"):
                    s_anon += int(line.split()[1])
            s_thr += int(next(l for l in open(f"/proc/{t}/status") if l.startswith("Threads:")).split()[1])
        except (OSError, StopIteration):
            pass
    pss, anon, threads = max(pss, s_pss), max(anon, s_anon), max(threads, s_thr)
    time.sleep(0.2)
print(f"{ru.ru_utime + ru.ru_stime:.3f} {pss} {anon} {threads} {os.waitstatus_to_exitcode(status)}")
PY
}

report() {  # report NAME FIGURES FILE
  read -r cpu pss anon thr rc < "$2"
  printf '%-16s: exit %s, cpu %s s, peak pss %.1f MB, private %.1f MB, threads %s, %s bytes\n' "$1" "$rc" "$cpu" \
    "$(awk -v k="$pss" 'BEGIN { print k / 1024 }')" "$(awk -v k="$anon" 'BEGIN { print k / 1024 }')" "$thr" \
    "$(stat -c %s "$3" 2>/dev/null || echo 0)"
}
ratio() {  # ratio NAME FED DIRECT
  read -r fc fp fa _ _ < "$2"
  read -r dc dp da _ _ < "$3"
  awk -v n="$1" -v fc="$fc" -v dc="$dc" -v fp="$fp" -v dp="$dp" -v fa="$fa" -v da="$da" 'BEGIN {
    printf "%s fed/direct: cpu %.2f, pss %.2f, private %.2f\n", n, fc / dc, fp / dp, fa / da }'
}

duration=$(printf '00:00:%02d' "$secs")
for kind in segment record; do
  if [ "$kind" = segment ]; then
    direct=(ffmpeg -nostdin -i "$url" -t "$duration" -c:v copy -f mp4 "$work/direct-$kind.mp4")
  else
    direct=(ffmpeg -nostdin -rtsp_transport tcp -i "$url" -t "$duration" -c:v libx264 -preset ultrafast \
      -pix_fmt yuv420p -movflags frag_keyframe+empty_moov "$work/direct-$kind.mp4")
  fi
  echo "== $kind: $secs s, fed and direct side by side"
  measure "$cli" "$kind" "$url" "$work/fed-$kind.mp4" "$duration" > "$work/fed-$kind.m" &
  fed_job=$!
  measure "${direct[@]}" > "$work/direct-$kind.m" &
  direct_job=$!
  wait $fed_job $direct_job
  report "fed $kind" "$work/fed-$kind.m" "$work/fed-$kind.mp4"
  report "direct $kind" "$work/direct-$kind.m" "$work/direct-$kind.mp4"
  ratio "$kind" "$work/fed-$kind.m" "$work/direct-$kind.m"
done
