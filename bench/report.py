#!/usr/bin/env python3
"""Turns the load tool's JSON lines into one table (rows the scenarios,
columns the relays, then the service's ratios to each) and a list of the
targets met or missed; writes the chart's data files.

    python3 bench/report.py results.jsonl [--mode quick|full] [--chart-dir DIR]
"""

import argparse
import json
import os
import sys

COLUMNS = ["service", "floor", "socat", "websockify", "direct"]
TITLES = {"service": "service", "floor": "C floor", "socat": "socat -b2048",
          "websockify": "websockify", "direct": "no relay"}


def load(path):
    rows, errors, notes = {}, [], {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line.startswith("{"):
                continue
            r = json.loads(line)
            if "note" in r:
                notes[r["note"]] = r["value"]
            elif "error" in r:
                errors.append(r)
            else:
                rows[(r["relay"], r["scenario"], int(r.get("relays", 0)))] = r
    return rows, errors, notes


def fmt(v, digits=3):
    if v is None:
        return "—"
    if v >= 100:
        return f"{v:,.0f}"
    return f"{v:.{digits}g}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--mode", default="quick")
    ap.add_argument("--chart-dir")
    args = ap.parse_args()
    rows, errors, notes = load(args.results)

    def get(label, scenario, n, key):
        r = rows.get((label, scenario, n))
        return None if r is None else r.get(key)

    def sizes(scenario):
        return sorted({n for (_, s, n) in rows if s == scenario})

    table = []  # (row title, {column: value}, higher_is_better)
    for n in sizes("down"):
        table.append((f"a. downstream MB/s, {n} relay{'s' if n > 1 else ''}",
                      {c: get(c, "down", n, "mbps") for c in COLUMNS}, True))
    for n in sizes("up"):
        table.append((f"b. upstream MB/s (1 KiB messages), {n} relay{'s' if n > 1 else ''}",
                      {c: get(c, "up", n, "mbps") for c in COLUMNS}, True))
    for n in sizes("rtt"):
        for p in ("p50", "p99"):
            table.append((f"c. round trip {p} µs, {n} relay{'s' if n > 1 else ''}",
                          {c: get(c, "rtt", n, p + "_us") for c in COLUMNS}, False))
    adm = {c: get(c, "admit", 50, "per_s") for c in COLUMNS}
    adm["service"] = get("service", "admit", 50, "per_s")
    table.append(("d. admissions/s, 50 openers (service: reference backend)", adm, True))
    table.append(("d. admissions/s, 50 openers (service: static local backend)",
                  {"service": get("service-fast", "admit", 50, "per_s")}, True))
    table.append(("d. admission p50 µs, 50 openers (service: reference backend)",
                  {c: get(c, "admit", 50, "p50_us") for c in COLUMNS}, False))
    idle_n = {c: next((n for (l, s, n) in rows if l == c and s == "idle"), None) for c in COLUMNS}
    table.append(("e. KiB per idle relay", {c: get(c, "idle", idle_n[c], "kib_per_relay") for c in COLUMNS}, False))

    head = ["scenario"] + [TITLES[c] for c in COLUMNS] + ["÷ C floor", "÷ socat", "÷ websockify"]
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for title, vals, _ in table:
        cells = [title] + [fmt(vals.get(c)) for c in COLUMNS]
        s = vals.get("service")
        for c in ("floor", "socat", "websockify"):
            o = vals.get(c)
            cells.append(f"{s / o:.2f}×" if s and o else "—")
        out.append("| " + " | ".join(cells) + " |")
    print("\n".join(out))

    print()
    print("relays held in the memory runs: " + ", ".join(
        f"{TITLES[c]} {idle_n[c]}" for c in COLUMNS if idle_n[c]))
    ref_post = get("ref-backend", "post", 50, "per_s")
    fast_post = get("fast-backend", "post", 50, "per_s")
    print(f"backend alone, 50 callers: reference backend {fmt(ref_post)}/s, static local backend {fmt(fast_post)}/s")
    svc1 = get("service-fast-1", "admit", 1, "p50_us")
    post1 = get("fast-backend-1", "post", 1, "p50_us")
    dial1 = get("direct-1", "admit", 1, "p50_us")
    share = None
    if None not in (svc1, post1, dial1):
        share = svc1 - post1 - dial1
        print(f"one admission at a time, p50: service {svc1:.0f} µs = backend call {post1:.0f} µs"
              f" + VNC connect and first byte {dial1:.0f} µs + the service's own {share:.0f} µs")
    sc = rows.get(("service", "scale", next((n for (l, s, n) in rows if l == "service" and s == "scale"), -1)))
    if sc:
        print(f"f. scale: {sc['relays']:.0f} relays opened in {sc['open_s']:.1f} s, held {sc['hold_s']:.0f} s"
              f" (each pinged at least {sc['min_pings']:.0f} times), lost {sc['lost']:.0f}, probed ok"
              f" {sc['probed_ok']:.0f}; descriptors {sc['fd_before']:.0f} → {sc['fd_held']:.0f} →"
              f" {sc['fd_after']:.0f} (released in {sc['released_s']:.1f} s); RSS {sc['rss_before_kib'] / 1024:.1f}"
              f" → {sc['rss_held_kib'] / 1024:.1f} → {sc['rss_after_kib'] / 1024:.1f} MiB")
    if "nofile_hard" in notes:
        print(f"open-file hard limit on this machine: {notes['nofile_hard']}")

    # ---- targets
    def ratio(a, b):
        return None if a is None or not b else a / b

    checks = []
    for n in (1, 8):
        r = ratio(get("service", "down", n, "mbps"), get("floor", "down", n, "mbps"))
        checks.append((f"downstream, {n} relay(s) ≥ 0.9× C floor", r, r is not None and r >= 0.9))
    r = ratio(get("service", "up", 1, "mbps"), get("floor", "up", 1, "mbps"))
    checks.append(("upstream ≥ 0.9× C floor", r, r is not None and r >= 0.9))
    r = ratio(get("service", "up", 1, "mbps"), get("websockify", "up", 1, "mbps"))
    checks.append(("upstream ≥ 10× websockify", r, r is not None and r >= 10))
    r = ratio(get("service", "rtt", 500, "p99_us"), get("floor", "rtt", 500, "p99_us"))
    checks.append(("round-trip p99 at 500 relays ≤ C floor's (ratio ≤ 1)", r, r is not None and r <= 1))
    a = get("service", "admit", 50, "per_s")
    checks.append(("admissions ≥ 1000/s with the reference backend", a, a is not None and a >= 1000))
    a2 = get("service-fast", "admit", 50, "per_s")
    checks.append(("admissions ≥ 1000/s with a static local backend", a2, a2 is not None and a2 >= 1000))
    r = ratio(a, get("websockify", "admit", 50, "per_s"))
    checks.append(("admissions ≥ 40× websockify", r, r is not None and r >= 40))
    checks.append(("service's own share of an admission < 1 ms at p50 (µs)", share, share is not None and share < 1000))
    m = get("service", "idle", idle_n["service"], "kib_per_relay")
    checks.append(("≤ 12 KiB per idle relay", m, m is not None and m <= 12))
    if sc:
        ok = sc["relays"] >= 20000 and sc["lost"] == 0 and sc["probed_ok"] == sc["relays"] and sc["fd_after"] <= sc["fd_before"]
        checks.append((f"20 000 relays held (held {sc['relays']:.0f}, lost {sc['lost']:.0f})", sc["relays"], ok))
    print()
    print("| target | measured | met |")
    print("|---|---|---|")
    for name, v, ok in checks:
        print(f"| {name} | {fmt(v)} | {'yes' if ok else 'NO'} |")
    if errors:
        print()
        for e in errors:
            print(f"FAILED: {e.get('relay')} {e.get('scenario')} {e.get('relays', '')}: {e['error']}")

    if args.chart_dir:
        for key, scen, field in (("down", "down", "mbps"), ("rtt50", "rtt", "p50_us"), ("rtt99", "rtt", "p99_us")):
            with open(os.path.join(args.chart_dir, f"{key}.dat"), "w", encoding="utf-8") as f:
                f.write("# relays " + " ".join(COLUMNS) + "\n")
                for n in sizes(scen):
                    vals = [get(c, scen, n, field) for c in COLUMNS]
                    f.write(f"{n} " + " ".join("NaN" if v is None else f"{v:.6g}" for v in vals) + "\n")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
