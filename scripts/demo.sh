#!/usr/bin/env bash
# Runs the Quorvex agent against a simulated site on this machine: installs what is missing, builds the agent and
# the simulator, then starts a mosquitto broker on loopback, the simulated site (tools/sitesim) and the agent in a
# fresh temporary folder, and shows what happens: one line of key figures per all_data record, the replies to
# commands, and what the backend receives. Ctrl-C stops everything it started.
#
# Settings (environment): BUILD_DIR (default build), FAMILY (hikvision, huawei or spc), KEEP=1 keeps the folder.
# The agent's web console listens on port 8080 of this machine while the demo runs.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
FAMILY=${FAMILY:-hikvision}
MID=5173a1d0c0ffee00d15ea5e0000000aa

PGIDS=()
WORK=""
cleanup() {
  trap - INT TERM EXIT
  # Every process started below leads a process group of its own; end the groups, then make sure.
  for g in "${PGIDS[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  for _ in $(seq 1 50); do
    alive=0
    for g in "${PGIDS[@]}"; do kill -0 -- "-$g" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for g in "${PGIDS[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
  if [ -n "$WORK" ] && [ -z "${KEEP:-}" ]; then rm -rf "$WORK"; fi
  [ -n "$WORK" ] && [ -n "${KEEP:-}" ] && echo "demo: files kept in $WORK"
  echo "demo: stopped"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts "$@" as the leader of a new process group and records the group.
start() {
  setsid "$@" &
  PGIDS+=($!)
}

echo "demo: checking packages"
bash "$ROOT/scripts/deps.sh"
echo "demo: building quorvex and sitesim in $BUILD_DIR"
export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
# Configured as scripts/test.sh configures its plain build: after one of the two, the other builds nothing new.
bash "$ROOT/scripts/configure.sh" "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j2 --target quorvex sitesim

WORK=$(mktemp -d /tmp/quorvex-demo.XXXXXX)
mkdir -p "$WORK/agent" "$WORK/bin"
# The agent's reboot, restart, VPN and sudo commands only say what they would do.
for p in reboot systemctl sudo zerotier-cli; do
  printf '#!/bin/sh\ncat >/dev/null 2>&1 &\necho "[demo] would run: %s $*" >&2\nexit 0\n' "$p" >"$WORK/bin/$p"
  chmod +x "$WORK/bin/$p"
done

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$WORK/mosquitto.conf" <<CONF
listener $PORT 127.0.0.1
allow_anonymous true
persistence false
CONF
start mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 </dev/null
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.1
done

start "$BUILD_DIR/sitesim" --family "$FAMILY" --dir "$WORK" --agent-dir "$WORK/agent" --mqtt-port "$PORT" \
  >"$WORK/sitesim.log" 2>&1 </dev/null
for _ in $(seq 1 600); do
  grep -q "sitesim: ready" "$WORK/sitesim.log" 2>/dev/null && break
  if ! kill -0 "${PGIDS[-1]}" 2>/dev/null; then cat "$WORK/sitesim.log"; exit 1; fi
  sleep 0.1
done
grep "^sitesim: family" "$WORK/sitesim.log" || true

# Every record on the publish topic, one line each.
start sh -c "mosquitto_sub -h 127.0.0.1 -p $PORT -v -t 'telvo/quorvex/+/msg' -t 'telvo/quorvex/lwt' | python3 -u -c '
import json, sys, time
for line in sys.stdin:
    topic, _, payload = line.rstrip(\"\\n\").partition(\" \")
    stamp = time.strftime(\"%H:%M:%S\")
    try:
        rec = json.loads(payload)
    except ValueError:
        print(stamp, \"[mqtt]\", topic, payload[:200]); continue
    if not isinstance(rec, dict) or rec.get(\"cmd\") != \"all_data\":
        print(stamp, \"[reply]\", payload[:300]); continue
    d = rec.get(\"data\", {}); ctl = d.get(\"ctl\", {}); ups = d.get(\"ups\", {}); st = ups.get(\"stream\", {})
    nvr = d.get(\"nvr\", {}) or {}; sens = {s.get(\"name\"): s.get(\"value\") for s in d.get(\"sensors\") or []}
    flags = \",\".join(k for k in (\"util_fail\", \"low_bat\", \"intest\", \"ups_fail\") if ups.get(k)) or \"ok\"
    print(stamp, \"[all_data] site %s | UPS in %sV out %sV bat %s%% %s | room %s %s | NVR %s | cpu %s mem %s\" % (
        ctl.get(\"siteid\"), st.get(\"in_volt\"), st.get(\"out_volt\"), st.get(\"bat_percent\"), flags,
        sens.get(\"area_temp\"), sens.get(\"area_humi\"), (nvr.get(\"device\") or {}).get(\"model\", \"-\"),
        ctl.get(\"cpu_load\"), ctl.get(\"memory\")))
'" </dev/null

start env PATH="$WORK/bin:$PATH" QUORVEX_MACHINE_ID_FILE="$WORK/agent/machine-id" \
  QUORVEX_ROUTE_PROBE_ADDR=127.0.0.1 sh -c "cd '$WORK/agent' && exec '$BUILD_DIR/quorvex'" \
  >"$WORK/agent.out" 2>&1 </dev/null

# What the backend receives, and the simulator's answers to words.
start sh -c "tail -n +1 -F '$WORK/sitesim.log' 2>/dev/null | grep --line-buffered -E '^(backend|UPS|mqtt word|nvr|serial)' \
  | sed -u 's/^/          [site] /'" </dev/null

cat <<TXT

demo: running in $WORK (agent output: $WORK/agent.out, program log: $WORK/agent/logs/all.log)
demo: web console: http://127.0.0.1:8080/
demo: commands to paste into another terminal:
  mosquitto_pub -h 127.0.0.1 -p $PORT -t telvo/quorvex/$MID/cmd -m request_connection
  mosquitto_pub -h 127.0.0.1 -p $PORT -t telvo/quorvex/$MID/cmd -m get_nvr_info
  mosquitto_pub -h 127.0.0.1 -p $PORT -t telvo/quorvex/$MID/cmd -m 'get_snapshot#12#request'
  mosquitto_pub -h 127.0.0.1 -p $PORT -t sitesim/cmd -m mains-fail     # also: normal, low-battery, self-test,
                                                                          # nvr-down, nvr-up, serial-down, serial-up,
                                                                          # backend-down, backend-up
demo: Ctrl-C stops everything.

TXT

while true; do
  sleep 1
  if ! kill -0 "${PGIDS[3]}" 2>/dev/null; then
    echo "demo: the agent has ended; its output:"
    tail -n 30 "$WORK/agent.out"
    exit 1
  fi
done
