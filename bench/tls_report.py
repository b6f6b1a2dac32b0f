#!/usr/bin/env python3
"""The wss:// side-by-side table from bench/tls_side_by_side.sh's result lines.

    python3 bench/tls_report.py RESULTS.jsonl [--chart-dir DIR]

Prints one markdown table, ready for docs/performance.md: per row and mode the
median over the rounds and its [min–max] range, native ÷ front (the ratio of
the medians, and the range of the per-round ratios) against the targets, and
whether each is met. With --chart-dir it writes the chart's data files there
(bench/tls_plot.gp draws them). Exit status 1 when a run failed.
"""
import argparse, json, os, statistics, sys

MODES = [("plain", "plain service (no TLS)"), ("native", "native TLS"), ("front", "nginx front"),
         ("websockify", "websockify --cert")]

# label, scenario, relays (None: any), field, target on native ÷ front (op, value) or on native alone
ROWS = [
    ("downstream MB/s, 1 relay", "down", 1, "mbps", ("ratio", ">=", 0.9)),
    ("downstream MB/s, 8 relays", "down", 8, "mbps", ("ratio", ">=", 1.2)),
    ("upstream MB/s (1 KiB messages), 1 relay", "up", 1, "mbps", ("ratio", ">=", 0.9)),
    ("upstream MB/s (1 KiB messages), 8 relays", "up", 8, "mbps", ("ratio", ">=", 1.2)),
    ("the relay's CPU ms per MB down, 8 relays (all its processes)", "down_cpu", 8, "ms_per_mb", None),
    ("the relay's CPU ms per MB up, 8 relays (all its processes)", "up_cpu", 8, "ms_per_mb", None),
    ("round trip p50 µs, 1 relay", "rtt", 1, "p50_us", ("ratio", "<=", 0.85)),
    ("round trip p99 µs, 1 relay", "rtt", 1, "p99_us", None),
    ("admissions/s, a TLS handshake each, 50 openers", "admit", None, "per_s", ("ratio", ">=", 1.5)),
    ("the relay's CPU ms per admission (all its processes)", "admit_cpu", None, "ms_per_admission", None),
    ("KiB per idle relay", "idle", None, "kib_per_relay", ("native", "<=", 24.0)),
]


def num(v):
    if v is None:
        return "—"
    a = abs(v)
    if a >= 100:
        return f"{v:,.0f}"
    if a >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def cell(vals):
    if not vals:
        return "—"
    s = num(statistics.median(vals))
    return s if len(vals) == 1 else f"{s} [{num(min(vals))}–{num(max(vals))}]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--chart-dir")
    a = ap.parse_args()
    lines = [json.loads(l) for l in open(a.results) if l.strip()]
    errors = [l for l in lines if "error" in l]
    good = [l for l in lines if "error" not in l]
    rounds = sorted({l.get("round", 0) for l in lines})

    def values(mode, sc, relays, field):
        """{round: value} of one row and mode."""
        return {l.get("round", 0): l[field] for l in good
                if l["relay"] == mode and l["scenario"] == sc and (relays is None or l["relays"] == relays)
                and field in l}

    out = []
    head = ["scenario"] + [title for _, title in MODES] + ["native ÷ front", "target", "met"]
    out.append("| " + " | ".join(head) + " |")
    out.append("|" + "---|" * len(head))
    chart = {}
    for label, sc, relays, field, target in ROWS:
        per_mode = {m: values(m, sc, relays, field) for m, _ in MODES}
        row = [label] + [cell(list(per_mode[m].values())) for m, _ in MODES]
        nat, front = per_mode["native"], per_mode["front"]
        ratio = None
        if nat and front:
            ratio = statistics.median(nat.values()) / statistics.median(front.values())
            per_round = [nat[r] / front[r] for r in nat if r in front and front[r]]
            rng = f" [{min(per_round):.2f}–{max(per_round):.2f}]" if len(per_round) > 1 else ""
            row.append(f"{ratio:.2f}×{rng}")
        else:
            row.append("—")
        if target is None:
            row += ["—", "—"]
        else:
            kind, op, want = target
            got = ratio if kind == "ratio" else (statistics.median(nat.values()) if nat else None)
            row.append(f"{op.replace('>=', '≥').replace('<=', '≤')} {want:g}{'×' if kind == 'ratio' else ' KiB'}")
            if got is None:
                row.append("—")
            else:
                row.append("yes" if (got >= want if op == ">=" else got <= want) else "**no**")
        out.append("| " + " | ".join(row) + " |")
        chart[(sc, relays, field)] = per_mode
    print("\n".join(out))
    print()
    admit_failed = sum(l.get("failed", 0) for l in good if l["scenario"] == "admit")
    print(f"- {len(rounds)} interleaved round(s); each cell the median over the rounds [lowest–highest]; "
          f"native ÷ front is the ratio of the medians [lowest–highest of the rounds' own ratios].")
    if admit_failed:
        print(f"- admissions that failed within their windows, all modes and rounds: {admit_failed:.0f}")
    for e in errors:
        print(f"- failed: {e['relay']} {e['scenario']} (round {e.get('round', '?')}): {e['error']}")

    if a.chart_dir:
        def dat(name, keys):
            with open(os.path.join(a.chart_dir, name), "w") as f:
                for title, key in keys:
                    per_mode = chart[key]
                    cols = []
                    for m, _ in MODES:
                        v = list(per_mode[m].values())
                        cols += [statistics.median(v), min(v), max(v)] if v else ["NaN"] * 3
                    f.write(f'"{title}" ' + " ".join(str(c) for c in cols) + "\n")

        dat("tls-bulk.dat", [("down, 1", ("down", 1, "mbps")), ("down, 8", ("down", 8, "mbps")),
                             ("up, 1", ("up", 1, "mbps")), ("up, 8", ("up", 8, "mbps"))])
        dat("tls-rtt.dat", [("p50", ("rtt", 1, "p50_us")), ("p99", ("rtt", 1, "p99_us"))])
        dat("tls-admit.dat", [("admissions/s", ("admit", None, "per_s"))])
        dat("tls-idle.dat", [("KiB per idle relay", ("idle", None, "kib_per_relay"))])
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
