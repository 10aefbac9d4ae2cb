#!/usr/bin/env python3
"""What a running process costs an operator, from /proc: resident memory (RSS), proportional (PSS), private and
anonymous memory, threads, and CPU time, its own and that of the children it has reaped (which include every
grandchild they reaped in turn).

  proc_figures.py snap NAME PID [PID...]   one JSON line: the figures of a group of processes, summed
  proc_figures.py table START END          the table of the groups in two files of snap lines, with ratios to
                                           the best peer (the groups after the first)
  proc_figures.py threads PID              the names of the process's threads, counted
"""
import json
import os
import sys
import time


def _kb(path, keys):
    out = {k: 0 for k in keys}
    try:
        with open(path) as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in out:
                    out[name] = int(rest.split()[0])
    except OSError:
        pass
    return out


def snap(pids):
    hz = os.sysconf("SC_CLK_TCK")
    total = {"rss": 0, "pss": 0, "private": 0, "anon": 0, "threads": 0, "own": 0.0, "children": 0.0, "alive": 0}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        # utime stime cutime cstime are fields 14-17 of the line, 12-15 after the name.
        utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
        status = _kb(f"/proc/{pid}/status", ["VmRSS", "RssAnon", "Threads"])
        rollup = _kb(f"/proc/{pid}/smaps_rollup", ["Pss", "Private_Clean", "Private_Dirty"])
        total["rss"] += status["VmRSS"]
        total["anon"] += status["RssAnon"]
        total["threads"] += status["Threads"]
        total["pss"] += rollup["Pss"]
        total["private"] += rollup["Private_Clean"] + rollup["Private_Dirty"]
        total["own"] += (utime + stime) / hz
        total["children"] += (cutime + cstime) / hz
        total["alive"] += 1
    total["t"] = time.time()
    return total


def table(start_file, end_file):
    def load(path):
        groups = {}
        with open(path) as f:
            for line in f:
                g = json.loads(line)
                groups[g["name"]] = g
        return groups

    start, end = load(start_file), load(end_file)
    names = list(end)
    rows = []
    for name in names:
        a, b = start.get(name), end[name]
        secs = b["t"] - a["t"] if a else 0
        own = (b["own"] - a["own"]) / secs * 100 if a and secs > 0 else float("nan")
        kids = (b["children"] - a["children"]) / secs * 100 if a and secs > 0 else float("nan")
        rows.append({
            "name": name, "rss": b["rss"] / 1024, "pss": b["pss"] / 1024, "private": b["private"] / 1024,
            "anon": b["anon"] / 1024, "anon_growth": (b["anon"] - a["anon"]) if a else 0,
            "threads": b["threads"], "own": own, "all": own + kids, "secs": secs,
        })
    cols = [("rss", "RSS MB", "{:.1f}"), ("pss", "PSS MB", "{:.1f}"), ("private", "private MB", "{:.1f}"),
            ("anon", "anon MB", "{:.1f}"), ("threads", "threads", "{:d}"), ("own", "CPU % own", "{:.3f}"),
            ("all", "CPU % with children", "{:.3f}")]
    peers = rows[1:]
    print("| process | " + " | ".join(c[1] for c in cols) + " | anon growth KB |")
    print("|---" * (len(cols) + 2) + "|")
    for r in rows:
        cells = []
        for key, _, fmt in cols:
            cell = fmt.format(r[key])
            # The best peer: the lowest figure above zero (a peer that used no measurable CPU gives no ratio).
            best = min((p[key] for p in peers if p[key] > 0), default=0)
            if r is rows[0] and best > 0:
                cell += " (x{:.1f})".format(r[key] / best)
            cells.append(cell)
        print(f"| {r['name']} | " + " | ".join(cells) + f" | {r['anon_growth']:+d} |")
    if rows:
        print(f"(over {rows[0]['secs']:.0f} s; the ratios are the first process against the best of the others)")


def threads(pid):
    names = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        names[name] = names.get(name, 0) + 1
    print(" ".join(f"{n}" + (f" x{c}" if c > 1 else "") + "," for n, c in sorted(names.items())).rstrip(","))


if __name__ == "__main__":
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "snap" and len(sys.argv) >= 4:
        figures = snap([int(p) for p in sys.argv[3:]])
        figures["name"] = sys.argv[2]
        print(json.dumps(figures))
    elif cmd == "table" and len(sys.argv) == 4:
        table(sys.argv[2], sys.argv[3])
    elif cmd == "threads" and len(sys.argv) == 3:
        threads(int(sys.argv[2]))
    else:
        sys.exit(__doc__)
