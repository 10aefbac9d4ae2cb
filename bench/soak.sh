#!/usr/bin/env bash
# Soak figures: runs the agent against the simulated site (tools/sitesim) with the publish window kept open, and
# prints what it costs an operator at the start and at the end of the run: resident memory (RSS) beside the
# proportional (PSS), private and anonymous memory, threads (by name), open descriptors, and its CPU share,
# its own and with the programs it starts (the children it has reaped, grandchildren included), beside the
# targets, and the resident floor of the libraries it links (build/library_floor). Figures only: nothing is
# asserted.
#
# Settings (environment): SOAK_SECONDS (600), SOAK_WARMUP (180; the start figures are taken after it, so memory
# growth is counted after the first three minutes), SOAK_KEEPALIVE (60; seconds between the "app-listen" words
# that keep the window open), BUILD_DIR (build), SITE_WRAP (a command put before the agent, e.g. "heaptrack -o
# /tmp/agent" to see where memory goes). As root (or with unprivileged user namespaces) it runs in a network
# namespace of its own: the agent's console port and every socket stay inside.
set -euo pipefail
source "$(dirname "$0")/site.sh"
enter_netns "$0" "$@"

SOAK_SECONDS=${SOAK_SECONDS:-600}
SOAK_WARMUP=${SOAK_WARMUP:-180}
SOAK_KEEPALIVE=${SOAK_KEEPALIVE:-60}
FIG="$ROOT/bench/proc_figures.py"

site_start
fds() { ls "/proc/$AGENT/fd" | wc -l; }
published() { grep -c . "$WORK/published" 2>/dev/null || echo 0; }

echo "soak: agent pid $AGENT, broker port $PORT, ${SOAK_SECONDS}s after ${SOAK_WARMUP}s warm-up"
machine_load
elapsed=0
while [ "$elapsed" -lt "$SOAK_WARMUP" ]; do
  step=$((SOAK_KEEPALIVE < SOAK_WARMUP - elapsed ? SOAK_KEEPALIVE : SOAK_WARMUP - elapsed))
  keepalive
  sleep "$step"
  elapsed=$((elapsed + step))
done
keepalive
python3 "$FIG" snap quorvex "$AGENT" >"$WORK/start.json"
fd0=$(fds)
threads0=$(python3 "$FIG" threads "$AGENT")
start sh -c "mosquitto_sub -h 127.0.0.1 -p $PORT -t 'telvo/quorvex/$MID/msg' >'$WORK/published'" </dev/null

elapsed=0
while [ "$elapsed" -lt "$SOAK_SECONDS" ]; do
  step=$((SOAK_KEEPALIVE < SOAK_SECONDS - elapsed ? SOAK_KEEPALIVE : SOAK_SECONDS - elapsed))
  sleep "$step"
  elapsed=$((elapsed + step))
  kill -0 "$AGENT" 2>/dev/null || { echo "soak: the agent has ended"; tail -n 20 "$WORK/agent.out"; exit 1; }
  keepalive
done

python3 "$FIG" snap quorvex "$AGENT" >"$WORK/end.json"
fd1=$(fds)
threads1=$(python3 "$FIG" threads "$AGENT")
python3 - "$WORK/start.json" "$WORK/end.json" "$fd0" "$fd1" "$(published)" <<'PY'
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
fd0, fd1, pubs = map(int, sys.argv[3:6])
secs = b["t"] - a["t"]
own = (b["own"] - a["own"]) / secs * 100
kids = (b["children"] - a["children"]) / secs * 100
print(f"soak: {secs:.0f} s with the publish window open, {pubs} records published")
print(f"  resident (RSS)   start {a['rss']} KB, end {b['rss']} KB, growth {b['rss'] - a['rss']:+d} KB")
print(f"  proportional     start {a['pss']} KB, end {b['pss']} KB (PSS: shared pages divided among their users)")
print(f"  private          start {a['private']} KB, end {b['private']} KB")
print(f"  anonymous        start {a['anon']} KB, end {b['anon']} KB, growth {b['anon'] - a['anon']:+d} KB"
      "   (target: at most 3072 KB, growth under 100 KB)")
print(f"  open descriptors start {fd0}, end {fd1}   (target: no growth)")
print(f"  threads          start {a['threads']}, end {b['threads']}   (target: at most 12, no growth)")
print(f"  CPU              {own:.3f} % of one core own, {own + kids:.3f} % with the programs it starts"
      "   (target: at most 0.3 % with them)")
PY
echo "  threads at start: $threads0"
echo "  threads at end:   $threads1"
# The floor under the resident figure: the same shared libraries, initialised the same way, in a program that
# does nothing else.
read -r f_rss f_anon f_file f_pss < <("$BUILD_DIR/library_floor")
echo "  library floor:     VmRSS: $f_rss KB (RssAnon: $f_anon KB  RssFile: $f_file KB  Pss: $f_pss KB): the agent's"
echo "                     shared libraries alone, loaded and initialised by a program that does nothing else"
machine_load
