# Sourced by bench/soak.sh and bench/peers.sh: the agent against the simulated site on loopback, with the publish
# window kept open.
#
# site_start: moves into a private network namespace when it can (re-executing the calling script), builds what
# is missing, starts mosquitto, tools/sitesim and the agent in a fresh folder, and sets WORK, PORT, AGENT (the
# agent's pid). start CMD...: runs a command as the leader of a process group that the exit trap ends.
# keepalive: one "app-listen" word, which keeps the publish window open for five minutes.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
MID=5173a1d0c0ffee00d15ea5e0000000aa
PGIDS=()
WORK=""

enter_netns() {  # enter_netns "$0" "$@"
  if [ -z "${SITE_IN_NETNS:-}" ]; then
    for u in "unshare -n" "unshare -Urn"; do
      if $u true 2>/dev/null; then
        exec $u env SITE_IN_NETNS=1 bash "$@"
      fi
    done
    echo "site: no private network namespace; running on this machine's loopback (console on port 8080)"
  else
    ip link set lo up 2>/dev/null || python3 -c 'import fcntl,socket,struct
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); r=fcntl.ioctl(s,0x8913,struct.pack("16sH","lo".encode(),0))
f=struct.unpack("16sH",r)[1]|1; fcntl.ioctl(s,0x8914,struct.pack("16sH","lo".encode(),f))'
  fi
}

site_cleanup() {
  trap - INT TERM EXIT
  for g in "${PGIDS[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  sleep 0.5
  for g in "${PGIDS[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
  [ -n "$WORK" ] && rm -rf "$WORK"
}

start() {
  setsid "$@" &
  PGIDS+=($!)
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

site_start() {
  if [ ! -x "$BUILD_DIR/quorvex" ] || [ ! -x "$BUILD_DIR/sitesim" ] || [ ! -x "$BUILD_DIR/library_floor" ]; then
    bash "$ROOT/scripts/configure.sh" "$BUILD_DIR"
    cmake --build "$BUILD_DIR" -j2 --target quorvex sitesim library_floor
  fi
  WORK=$(mktemp -d /tmp/quorvex-site.XXXXXX)
  trap site_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mkdir -p "$WORK/agent" "$WORK/bin"
  for p in reboot systemctl sudo zerotier-cli; do
    printf '#!/bin/sh\ncat >/dev/null 2>&1 &\nexit 0\n' >"$WORK/bin/$p"
    chmod +x "$WORK/bin/$p"
  done
  PORT=$(free_port)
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
  start env PATH="$WORK/bin:$PATH" QUORVEX_MACHINE_ID_FILE="$WORK/agent/machine-id" \
    QUORVEX_ROUTE_PROBE_ADDR=127.0.0.1 sh -c "cd '$WORK/agent' && exec ${SITE_WRAP:-} '$BUILD_DIR/quorvex'" \
    >"$WORK/agent.out" 2>&1 </dev/null
  AGENT=${PGIDS[-1]}  # the shell execs the agent: same process
}

keepalive() { mosquitto_pub -h 127.0.0.1 -p "$PORT" -t "telvo/quorvex/$MID/cmd" -m app-listen; }

# machine_load: the load averages and the busiest other processes, to judge how quiet the run was.
machine_load() {
  echo "machine: load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
}
