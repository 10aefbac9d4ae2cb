#!/usr/bin/env bash
# CPU use of the MQTT link and the status publisher while the publish window is open and nothing else happens:
# the process's user+system ticks from /proc/PID/stat over 60 s, as a percentage of one core (target < 0.2%).
# Usage: bench/idle_cpu.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
secs=${2:-60}
bin="$build/bench_mqtt_latency"
[ -x "$bin" ] || { echo "build $bin first (cmake --build $build --target bench_mqtt_latency)" >&2; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true' EXIT
# Settles for 5 s after start (connection, first publications), then measures.
"$bin" --idle $((secs + 10)) >"$out" 2>/dev/null &
pid=$!
for _ in $(seq 100); do grep -q '^ready' "$out" && break; sleep 0.1; done
sleep 5
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
sleep "$secs"
t1=$(ticks)
awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$secs" \
  'BEGIN { printf "idle cpu: %d ticks in %d s = %.3f%% of one core (target < 0.2%%)\n", d, s, 100 * d / hz / s }'
wait "$pid" || true
