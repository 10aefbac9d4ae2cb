#!/usr/bin/env bash
# Soak figures: runs the agent against the simulated site (tools/sitesim) with the publish window kept open, and
# prints its resident memory, open file descriptors and threads at the start and the end, and its CPU share over
# the run, beside the targets, and the resident floor of the libraries it links (build/library_floor). Figures
# only: nothing is asserted.
#
# Settings (environment): SOAK_SECONDS (600), SOAK_WARMUP (30; the start figures are taken after it),
# SOAK_KEEPALIVE (60; seconds between the "app-listen" words that keep the window open), BUILD_DIR (build),
# SOAK_WRAP (a command put before the agent, e.g. "heaptrack -o /tmp/agent" to see where memory goes).
# As root (or with unprivileged user namespaces) it runs in a network namespace of its own: the agent's console
# port and every socket stay inside.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
SOAK_SECONDS=${SOAK_SECONDS:-600}
SOAK_WARMUP=${SOAK_WARMUP:-30}
SOAK_KEEPALIVE=${SOAK_KEEPALIVE:-60}
MID=5173a1d0c0ffee00d15ea5e0000000aa

if [ -z "${SOAK_IN_NETNS:-}" ]; then
  for u in "unshare -n" "unshare -Urn"; do
    if $u true 2>/dev/null; then
      exec $u env SOAK_IN_NETNS=1 bash "$0" "$@"
    fi
  done
  echo "soak: no private network namespace; running on this machine's loopback (console on port 8080)"
else
  ip link set lo up 2>/dev/null || python3 -c 'import fcntl,socket,struct
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); r=fcntl.ioctl(s,0x8913,struct.pack("16sH","lo".encode(),0))
f=struct.unpack("16sH",r)[1]|1; fcntl.ioctl(s,0x8914,struct.pack("16sH","lo".encode(),f))'
fi

if [ ! -x "$BUILD_DIR/quorvex" ] || [ ! -x "$BUILD_DIR/sitesim" ] || [ ! -x "$BUILD_DIR/library_floor" ]; then
  cmake --build "$BUILD_DIR" -j2 --target quorvex sitesim library_floor
fi

PGIDS=()
WORK=$(mktemp -d /tmp/quorvex-soak.XXXXXX)
cleanup() {
  trap - INT TERM EXIT
  for g in "${PGIDS[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  sleep 0.5
  for g in "${PGIDS[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start() {
  setsid "$@" &
  PGIDS+=($!)
}

mkdir -p "$WORK/agent" "$WORK/bin"
for p in reboot systemctl sudo zerotier-cli; do
  printf '#!/bin/sh\ncat >/dev/null 2>&1 &\nexit 0\n' >"$WORK/bin/$p"
  chmod +x "$WORK/bin/$p"
done
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$PORT" >"$WORK/mosquitto.conf"
start mosquitto -c "$WORK/mosquitto.conf" >/dev/null 2>&1 </dev/null
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.1
done
start "$BUILD_DIR/sitesim" --dir "$WORK" --agent-dir "$WORK/agent" --mqtt-port "$PORT" --no-cameras --quiet \
  >"$WORK/sitesim.log" 2>&1 </dev/null
for _ in $(seq 1 600); do
  grep -q "sitesim: ready" "$WORK/sitesim.log" 2>/dev/null && break
  sleep 0.1
done
start env PATH="$WORK/bin:$PATH" QUORVEX_MACHINE_ID_FILE="$WORK/agent/machine-id" QUORVEX_ROUTE_PROBE_ADDR=127.0.0.1 \
  sh -c "cd '$WORK/agent' && exec ${SOAK_WRAP:-} '$BUILD_DIR/quorvex'" >"$WORK/agent.out" 2>&1 </dev/null
AGENT=${PGIDS[-1]}  # the shell execs the agent: same process

rss() { awk '/^VmRSS/ {print $2}' "/proc/$AGENT/status"; }
# Where the resident memory is: the agent's own heap and stacks (anonymous) against mapped library and program pages.
rss_parts() {
  awk '/^RssAnon|^RssFile|^RssShmem/ {printf "%s %s KB  ", $1, $2}' "/proc/$AGENT/status"
  # Proportional: each shared page counted by the share of the processes that map it.
  awk '/^Pss:/ {printf "Pss: %s KB", $2}' "/proc/$AGENT/smaps_rollup"
}
threads() { awk '/^Threads/ {print $2}' "/proc/$AGENT/status"; }
fds() { ls "/proc/$AGENT/fd" | wc -l; }
ticks() { awk '{print $14 + $15}' "/proc/$AGENT/stat"; }
keepalive() { mosquitto_pub -h 127.0.0.1 -p "$PORT" -t "telvo/quorvex/$MID/cmd" -m app-listen; }

echo "soak: agent pid $AGENT, broker port $PORT, ${SOAK_SECONDS}s after ${SOAK_WARMUP}s warm-up"
sleep "$SOAK_WARMUP"
keepalive
parts0=$(rss_parts)
rss0=$(rss); fd0=$(fds); th0=$(threads); t0=$(ticks); s0=$(date +%s.%N)
published() { grep -c . "$WORK/published" 2>/dev/null || echo 0; }
start sh -c "mosquitto_sub -h 127.0.0.1 -p $PORT -t 'telvo/quorvex/$MID/msg' >'$WORK/published'" </dev/null

elapsed=0
while [ "$elapsed" -lt "$SOAK_SECONDS" ]; do
  step=$((SOAK_KEEPALIVE < SOAK_SECONDS - elapsed ? SOAK_KEEPALIVE : SOAK_SECONDS - elapsed))
  sleep "$step"
  elapsed=$((elapsed + step))
  kill -0 "$AGENT" 2>/dev/null || { echo "soak: the agent has ended"; tail -n 20 "$WORK/agent.out"; exit 1; }
  keepalive
done

parts1=$(rss_parts)
rss1=$(rss); fd1=$(fds); th1=$(threads); t1=$(ticks); s1=$(date +%s.%N)
hz=$(getconf CLK_TCK)
python3 - "$rss0" "$rss1" "$fd0" "$fd1" "$th0" "$th1" "$t0" "$t1" "$s0" "$s1" "$hz" "$(published)" <<'PY'
import sys
rss0, rss1, fd0, fd1, th0, th1, t0, t1 = map(int, sys.argv[1:9])
s0, s1, hz, pubs = float(sys.argv[9]), float(sys.argv[10]), int(sys.argv[11]), int(sys.argv[12])
cpu = (t1 - t0) / hz / (s1 - s0) * 100
print(f"soak: {s1 - s0:.0f} s with the publish window open, {pubs} records published")
print(f"  resident memory  start {rss0} KB, end {rss1} KB, growth {rss1 - rss0} KB   (target: under 12288 KB, growth under 100 KB)")
print(f"  open descriptors start {fd0}, end {fd1}                      (target: no growth)")
print(f"  threads          start {th0}, end {th1}                      (target: no growth)")
print(f"  CPU share        {cpu:.2f} % of one core                      (target: under 1 %)")
PY
echo "  resident at start: $parts0"
echo "  resident at end:   $parts1"
# The floor under the resident figure: the same shared libraries, initialised the same way, in a program that
# does nothing else.
read -r f_rss f_anon f_file f_pss < <("$BUILD_DIR/library_floor")
echo "  library floor:     VmRSS: $f_rss KB (RssAnon: $f_anon KB  RssFile: $f_file KB  Pss: $f_pss KB): the agent's"
echo "                     shared libraries alone, loaded and initialised by a program that does nothing else"
