#!/usr/bin/env bash
# The agent beside two programs that do comparable work on a site controller, in one window on this machine:
# collectd (cpu, memory, df, interface, load, published over MQTT to the same broker) and NUT (upsd with the
# dummy-ups driver playing a UPS), both collecting every 30 s, while the agent runs against the simulated site
# with its publish window kept open. Prints one table: resident (RSS), proportional (PSS), private and anonymous
# memory, threads, and CPU as a percentage of one core, own and with the programs each starts, with the agent's
# ratio to the best peer. Figures only: nothing is asserted.
#
# Installs the peers first (scripts/deps.sh peers; the tests never need them). Settings (environment):
# PEERS_SECONDS (600), PEERS_WARMUP (180: memory growth is counted after the first three minutes),
# PEERS_KEEPALIVE (60), BUILD_DIR (build). Runs in a network namespace of its own when it can.
set -euo pipefail
source "$(dirname "$0")/site.sh"
if [ -z "${SITE_IN_NETNS:-}" ]; then
  bash "$ROOT/scripts/deps.sh" peers
fi
enter_netns "$0" "$@"

PEERS_SECONDS=${PEERS_SECONDS:-600}
PEERS_WARMUP=${PEERS_WARMUP:-180}
PEERS_KEEPALIVE=${PEERS_KEEPALIVE:-60}
FIG="$ROOT/bench/proc_figures.py"

site_start

# collectd: the host figures every 30 s, published on the broker like the agent's record.
mkdir -p "$WORK/collectd"
cat >"$WORK/collectd/collectd.conf" <<CONF
Hostname "site"
FQDNLookup false
BaseDir "$WORK/collectd"
PIDFile "$WORK/collectd/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval 30
LoadPlugin logfile
<Plugin logfile>
  LogLevel "warning"
  File "$WORK/collectd/collectd.log"
</Plugin>
LoadPlugin cpu
LoadPlugin memory
LoadPlugin df
<Plugin df>
  MountPoint "/"
</Plugin>
LoadPlugin interface
LoadPlugin load
LoadPlugin mqtt
<Plugin mqtt>
  <Publish "site">
    Host "127.0.0.1"
    Port "$PORT"
    ClientId "collectd-site"
    Prefix "collectd"
  </Publish>
</Plugin>
CONF
start collectd -f -C "$WORK/collectd/collectd.conf" >"$WORK/collectd/out.log" 2>&1 </dev/null
COLLECTD=${PGIDS[-1]}

# NUT: a UPS played by dummy-ups from a status file, read every 30 s, served by upsd on loopback.
NUT="$WORK/nut"
mkdir -p "$NUT/state"
NUT_PORT=$(free_port)
echo "MODE=standalone" >"$NUT/nut.conf"
cat >"$NUT/ups.conf" <<CONF
[site]
  driver = dummy-ups
  port = site.dev
  pollinterval = 30
  desc = "simulated site UPS"
CONF
cat >"$NUT/site.dev" <<CONF
device.model: LINE-1000
ups.status: OL
battery.charge: 100
battery.voltage: 2.25
input.voltage: 229.0
input.frequency: 50.0
output.voltage: 230.0
ups.load: 12
ups.temperature: 31.0
CONF
echo "LISTEN 127.0.0.1 $NUT_PORT" >"$NUT/upsd.conf"
: >"$NUT/upsd.users"
chmod 0600 "$NUT"/upsd.*
start env NUT_CONFPATH="$NUT" NUT_STATEPATH="$NUT/state" /lib/nut/dummy-ups -a site -u root -F \
  >"$NUT/driver.log" 2>&1 </dev/null
DRIVER=${PGIDS[-1]}
sleep 1
start env NUT_CONFPATH="$NUT" NUT_STATEPATH="$NUT/state" /lib/nut/upsd -u root -F >"$NUT/upsd.log" 2>&1 </dev/null
UPSD=${PGIDS[-1]}

snap_all() {  # snap_all FILE
  {
    python3 "$FIG" snap quorvex "$AGENT"
    python3 "$FIG" snap "collectd (cpu, memory, df, interface, load, mqtt)" "$COLLECTD"
    python3 "$FIG" snap "NUT upsd + dummy-ups" "$UPSD" "$DRIVER"
  } >"$1"
}
alive() {
  for p in "$AGENT" "$COLLECTD" "$DRIVER" "$UPSD"; do
    kill -0 "$p" 2>/dev/null || { echo "peers: process $p has ended"; tail -n 5 "$WORK"/agent.out "$WORK"/collectd/*.log "$NUT"/*.log; exit 1; }
  done
}
run_for() {  # run_for SECONDS: keeps the agent's publish window open meanwhile
  local total=$1 elapsed=0 step
  while [ "$elapsed" -lt "$total" ]; do
    step=$((PEERS_KEEPALIVE < total - elapsed ? PEERS_KEEPALIVE : total - elapsed))
    keepalive
    sleep "$step"
    elapsed=$((elapsed + step))
    alive
  done
}

start sh -c "mosquitto_sub -h 127.0.0.1 -p $PORT -t 'collectd/#' >'$WORK/collectd-published'" </dev/null
echo "peers: agent $AGENT, collectd $COLLECTD, upsd $UPSD + dummy-ups $DRIVER; ${PEERS_SECONDS}s after ${PEERS_WARMUP}s"
machine_load
run_for "$PEERS_WARMUP"
snap_all "$WORK/start.json"
run_for "$PEERS_SECONDS"
snap_all "$WORK/end.json"
python3 "$FIG" table "$WORK/start.json" "$WORK/end.json"
echo "agent threads: $(python3 "$FIG" threads "$AGENT")"
echo "collectd published $(grep -c . "$WORK/collectd-published" 2>/dev/null || echo 0) values over MQTT;" \
  "upsd serves ups.status: $(upsc site@127.0.0.1:"$NUT_PORT" ups.status 2>/dev/null || echo '?')"
machine_load
