#!/usr/bin/env python3
"""Turns the load tool's JSON lines into one table (rows the scenarios,
columns the relays, then the service's ratios to each) and a list of the
targets met or missed; writes the chart's data files.

    python3 bench/report.py results.jsonl [--mode quick|full] [--chart-dir DIR] [--only scale]

The scale run may be spread over several service instances (one line each,
labelled service-1, service-2, ...): they are reported as one run.
"""

import argparse
import json
import statistics
import os
import sys

COLUMNS = ["service", "floor", "socat", "websockify", "direct"]
TITLES = {"service": "service", "floor": "C floor", "socat": "socat -b2048",
          "websockify": "websockify", "direct": "no relay"}


def load(path):
    rows, errors, notes, scale = {}, [], {}, []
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
            elif r["scenario"] == "scale":
                scale.append(r)
            else:
                # a scenario run more than once keeps every run; its figures are the median
                rows.setdefault((r["relay"], r["scenario"], int(r.get("relays", 0))), []).append(r)
                # an opening that failed is a fault of the relay, not a slow one
                if r.get("failed"):
                    errors.append({**r, "error": f"{r['failed']:.0f} failed, first: {r.get('first_error', '')}"})
    scale.sort(key=lambda r: r["relay"])
    return rows, errors, notes, scale


def grouped(v):
    """A count with thin grouping: 20 000."""
    return f"{v:,.0f}".replace(",", " ")


def scale_summary(runs):
    """One scale run over len(runs) instances: the lines to print and whether its target is met."""
    total = sum(r["relays"] for r in runs)
    lost = sum(r["lost"] for r in runs)
    probed = sum(r["probed_ok"] for r in runs)
    hold = min(r["hold_s"] for r in runs)
    # the time every instance held all its relays at once
    overlap = min(r["hold_to"] for r in runs) - max(r["hold_from"] for r in runs)
    released = all(r["released_s"] >= 0 and r["relay_fds_after"] == 0 for r in runs)
    lines = [
        f"f. scale: {grouped(total)} relays held at once for {overlap:.1f} s over {len(runs)} service instance"
        f"{'s' if len(runs) > 1 else ''} ({' + '.join(grouped(r['relays']) for r in runs)}), opened in"
        f" {max(r['open_s'] for r in runs):.1f} s; each pinged at least {min(r['min_pings'] for r in runs):.0f}"
        f" times; lost {grouped(lost)}; probed end to end after the hold: {grouped(probed)} of {grouped(total)}"]
    def mib(kib):
        return kib / 1024

    for r in runs:
        rel = f"released in {r['released_s']:.1f} s" if r["released_s"] >= 0 else "NOT released"
        lines.append(
            f"   {r['relay']}: descriptors {grouped(r['fd_before'])} → {grouped(r['fd_held'])} → {grouped(r['fd_after'])}"
            f" (relay sockets {grouped(r['relay_fds_held'])} → {grouped(r['relay_fds_after'])}, {rel});"
            f" RSS {mib(r['rss_before_kib']):.1f} → {mib(r['rss_held_kib']):.1f} → {mib(r['rss_after_kib']):.1f} MiB"
            f" (lowest {r['rss_settle_s']:.0f} s after the release)")
    if len(runs) > 1:
        tot = {k: sum(r[k] for r in runs) for k in
               ("fd_before", "fd_held", "fd_after", "rss_before_kib", "rss_held_kib", "rss_after_kib")}
        lines.append(
            f"   all instances: descriptors {grouped(tot['fd_before'])} → {grouped(tot['fd_held'])} → {grouped(tot['fd_after'])};"
            f" RSS {mib(tot['rss_before_kib']):.1f} → {mib(tot['rss_held_kib']):.1f} →"
            f" {mib(tot['rss_after_kib']):.1f} MiB")
    ok = (total >= 20000 and lost == 0 and probed == total and released and overlap >= hold - 1)
    check = (f"20 000 relays held at once (held {grouped(total)} for {overlap:.0f} s, lost {grouped(lost)},"
             f" probed {grouped(probed)}, {'all' if released else 'NOT all'} released)", total, ok)
    return lines, check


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
    ap.add_argument("--only", choices=["scale"], help="report this scenario alone")
    args = ap.parse_args()
    rows, errors, notes, scale = load(args.results)
    scale_lines, scale_check = scale_summary(scale) if scale else ([], None)

    def footer():
        if errors:
            print()
            for e in errors:
                print(f"FAILED: {e.get('relay')} {e.get('scenario')} {e.get('relays', '')}: {e['error']}")
        return 1 if errors else 0

    if args.only == "scale":
        print("\n".join(scale_lines) or "no scale results")
        if scale_check:
            print(f"target: {scale_check[0]}: {'met' if scale_check[2] else 'NOT met'}")
        if "nofile_hard" in notes:
            print(f"open-file hard limit on this machine: {notes['nofile_hard']}")
        return footer() or (0 if scale_check and scale_check[2] else 1)

    def get(label, scenario, n, key):
        vals = sorted(r[key] for r in rows.get((label, scenario, n), []) if r.get(key) is not None)
        return statistics.median(vals) if vals else None

    def sizes(scenario):
        return sorted({n for (_, s, n) in rows if s == scenario})

    table = []  # (row title, {column: value}, higher_is_better)
    for n in sizes("down"):
        table.append((f"a. downstream MB/s, {n} relay{'s' if n > 1 else ''}",
                      {c: get(c, "down", n, "mbps") for c in COLUMNS}, True))
    for n in sizes("up"):
        table.append((f"b. upstream MB/s (1 KiB messages), {n} relay{'s' if n > 1 else ''}",
                      {c: get(c, "up", n, "mbps") for c in COLUMNS}, True))
    for scen, title in (("down", "a. downstream"), ("up", "b. upstream")):
        if get("service-lowprio", scen, 8, "mbps") is not None:
            table.append((f"{title} MB/s, 8 relays, load tool at low priority",
                          {c: get(c + "-lowprio", scen, 8, "mbps") for c in ("service", "floor")}, True))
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
    bulk_runs = len(rows.get(("service", "down", 1), []))
    if bulk_runs > 1:
        print(f"bulk rows (a, b): the median of {bulk_runs} runs each, the relays taken in turn within each round")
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
    if scale_lines:
        print("\n".join(scale_lines))
    if "nofile_hard" in notes:
        print(f"open-file hard limit on this machine: {notes['nofile_hard']}")

    # ---- targets
    def ratio(a, b):
        return None if a is None or not b else a / b

    checks = []
    for n in (1, 8):
        r = ratio(get("service", "down", n, "mbps"), get("floor", "down", n, "mbps"))
        checks.append((f"downstream, {n} relay(s) ≥ 0.9× C floor", r, r is not None and r >= 0.9))
    r = ratio(get("service-lowprio", "down", 8, "mbps"), get("floor-lowprio", "down", 8, "mbps"))
    if r is not None:
        checks.append(("downstream, 8 relays ≥ 0.9× C floor, load tool at low priority", r, r >= 0.9))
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
    if scale_check:
        checks.append(scale_check)
    elif args.mode == "full":
        checks.append(("20 000 relays held at once (no scale results)", None, False))
    print()
    print("| target | measured | met |")
    print("|---|---|---|")
    for name, v, ok in checks:
        print(f"| {name} | {fmt(v)} | {'yes' if ok else 'NO'} |")
    status = footer()

    if args.chart_dir:
        for key, scen, field in (("down", "down", "mbps"), ("rtt50", "rtt", "p50_us"), ("rtt99", "rtt", "p99_us")):
            with open(os.path.join(args.chart_dir, f"{key}.dat"), "w", encoding="utf-8") as f:
                f.write("# relays " + " ".join(COLUMNS) + "\n")
                for n in sizes(scen):
                    vals = [get(c, scen, n, field) for c in COLUMNS]
                    f.write(f"{n} " + " ".join("NaN" if v is None else f"{v:.6g}" for v in vals) + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
