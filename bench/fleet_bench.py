#!/usr/bin/env python3
"""The client side of bench/fleet_bench.sh: three instances sharing one store,
driven as browsers and operators would, on loopback. Python 3 standard
library only.

    fleet_bench.py peers --backend-port B --vnc-port V
        the fake backend (admits every viewer to 127.0.0.1:V) and the fake
        VNC server (takes connections and holds them until the service
        closes them); runs until stopped
    fleet_bench.py ready --instances a:PORT:OPS,...
        until every instance's /metrics says the store is up
    fleet_bench.py end --instances ... [--rounds 100] [--relays 9]
        end by name: per round, that many relays of one name spread over
        the instances, then DELETE /sessions?name= to each instance in turn,
        timed until every viewer has its close frame
    fleet_bench.py admit --instances ... --cap client|name --cap-limit N [--count 10000]
        racing admissions against a fleet-wide cap; admitted relays are held
        until the end
    fleet_bench.py summary RESULTS.jsonl
        a few lines for people; exit status 1 when a round's "closed" was
        wrong, a viewer missed its close, an admission was over the cap, or
        a measurement is missing
    fleet_bench.py dat RESULTS.jsonl
        the end-by-name latencies as columns for bench/fleet_plot.gp

Each measurement is one JSON line on standard output; progress goes to
standard error. Every wait (a connection, an answer, a close frame, a listing
that should change) gives up after --wait seconds, 15 by default. The sessions API's token is read from FLEET_BENCH_TOKEN (kept
out of the process list).
"""

import argparse
import asyncio
import base64
import collections
import hashlib
import json
import math
import os
import re
import resource
import sys
import time

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OPERATOR_CLOSE = (1008).to_bytes(2, "big") + b"closed by the operator"


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def percentile(sorted_values, p):
    """Nearest rank: the smallest value with at least p% of them at or below it."""
    if not sorted_values:
        return None
    return sorted_values[max(0, math.ceil(p / 100 * len(sorted_values)) - 1)]


class Instance:
    def __init__(self, described):
        self.name, port, ops = described.split(":")
        self.port, self.ops = int(port), int(ops)


def parse_instances(text):
    return [Instance(s) for s in text.split(",") if s]


# ---------------------------------------------------------------- viewers


class Viewer:
    """One viewer's connection after its upgrade request: the HTTP status it
    got (or why it got none) and, when admitted, its open stream."""

    def __init__(self, status, reader=None, writer=None):
        self.status = status  # an int, or a word: "timeout", "reset", "eof", "refused", "bad_accept"
        self.reader = reader
        self.writer = writer

    def close(self):
        if self.writer is not None:
            self.writer.transport.abort()  # at once: no lingering in the kernel's queues either
            self.writer = None


async def upgrade(port, name, limit):
    """A browser's WebSocket upgrade on /websockify; the Viewer is open only on a
    101 whose Sec-WebSocket-Accept is right."""
    key = base64.b64encode(os.urandom(16))
    writer = None
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), limit)
        writer.write(
            b"GET /websockify?name=%s&token=t&time=1 HTTP/1.1\r\n"
            b"Host: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (name.encode(), port, key)
        )
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), limit)
    except asyncio.TimeoutError:
        status = "timeout"
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        status = "eof"
    except ConnectionRefusedError:
        status = "refused"
    except OSError:
        status = "reset"
    else:
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        status = int(parts[1]) if len(parts) >= 2 and parts[1].isdigit() else "eof"
        if status == 101:
            accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest()).decode()
            fields = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:] if l)}
            if fields.get("sec-websocket-accept") == accept:
                return Viewer(101, reader, writer)
            status = "bad_accept"
    if writer is not None:
        writer.transport.abort()
    return Viewer(status)


async def read_frame(reader):
    """One WebSocket frame from the service (unmasked): (opcode, payload)."""
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = int.from_bytes(await reader.readexactly(2), "big")
    elif n == 127:
        n = int.from_bytes(await reader.readexactly(8), "big")
    mask = await reader.readexactly(4) if b1 & 0x80 else None
    payload = await reader.readexactly(n)
    if mask:
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
    return b0 & 0x0F, payload


async def until_close(viewer, limit):
    """(when the close frame came, its payload); (None, why) when none came in time."""
    try:
        while True:
            opcode, payload = await asyncio.wait_for(read_frame(viewer.reader), limit)
            if opcode == 8:
                return time.perf_counter(), payload
    except asyncio.TimeoutError:
        return None, "no close frame within %.0f s" % limit
    except (asyncio.IncompleteReadError, OSError) as e:
        return None, "connection ended without a close frame (%s)" % type(e).__name__


# ---------------------------------------------------------------- operators


async def http(port, method, path, limit=10.0, token=True):
    """(status, body) of one request to an operators' listener; (None, why) on failure."""
    writer = None
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), limit)
        auth = "Authorization: Bearer %s\r\n" % os.environ["FLEET_BENCH_TOKEN"] if token else ""
        writer.write(("%s %s HTTP/1.1\r\nHost: ops\r\n%sConnection: close\r\n\r\n" % (method, path, auth)).encode())
        data = await asyncio.wait_for(reader.read(-1), limit)
    except (asyncio.TimeoutError, OSError) as e:
        return None, type(e).__name__
    finally:
        if writer is not None:
            writer.transport.abort()
    head, _, body = data.partition(b"\r\n\r\n")
    parts = head.split(b" ", 2)
    if len(parts) < 2 or not parts[1].isdigit():
        return None, "no answer"
    return int(parts[1]), body.decode("utf-8", "replace")


async def listed(inst, query):
    """How many relays GET /sessions on `inst` lists; None when it did not answer."""
    status, body = await http(inst.ops, "GET", "/sessions" + query)
    if status != 200:
        return None
    try:
        return len(json.loads(body))
    except ValueError:
        return None


async def until_listed(inst, query, want, limit):
    until = time.monotonic() + limit
    n = None
    while time.monotonic() < until:
        n = await listed(inst, query)
        if n == want:
            return True, n
        await asyncio.sleep(0.02)
    return False, n


async def metrics(inst):
    """A few samples of `inst`'s /metrics page, summed over their labels."""
    status, body = await http(inst.ops, "GET", "/metrics", token=False)
    out = collections.Counter()
    if status != 200:
        return out
    for line in body.splitlines():
        m = re.match(r'(tarnbox_wsvnc_[a-z_]+)(\{[^}]*\})? ([0-9.e+-]+)$', line)
        if not m:
            continue
        series, labels, value = m.groups()
        if series == "tarnbox_wsvnc_store_seconds_bucket":
            out["le " + re.search(r'le="([^"]+)"', labels).group(1)] += float(value)
        elif series == "tarnbox_wsvnc_store_errors_total":
            out["store_" + re.search(r'kind="([a-z_]+)"', labels).group(1)] += float(value)
        elif series in ("tarnbox_wsvnc_store_up", "tarnbox_wsvnc_limited_total", "tarnbox_wsvnc_name_full_total"):
            out[series[len("tarnbox_wsvnc_"):]] += float(value)
    return out


# ---------------------------------------------------------------- subcommands


async def peers(args):
    answer = json.dumps({"status": "success", "msg": "127.0.0.1:%d" % args.vnc_port}).encode()
    reply = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (
        len(answer),
        answer,
    )

    async def backend(reader, writer):
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
            m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
            await asyncio.wait_for(reader.readexactly(int(m.group(1)) if m else 0), 10)
            writer.write(reply)
            await asyncio.wait_for(writer.drain(), 10)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, OSError):
            pass
        finally:
            writer.close()

    async def vnc(reader, writer):
        # says nothing, as a VNC server waiting for a viewer that never speaks
        # first would not either; held until the service lets go
        try:
            while await reader.read(65536):
                pass
        except OSError:
            pass
        finally:
            writer.close()

    b = await asyncio.start_server(backend, "127.0.0.1", args.backend_port, backlog=4096)
    v = await asyncio.start_server(vnc, "127.0.0.1", args.vnc_port, backlog=4096)
    async with b, v:
        await asyncio.gather(b.serve_forever(), v.serve_forever())


async def ready(args):
    instances = parse_instances(args.instances)
    until = time.monotonic() + args.wait
    while time.monotonic() < until:
        ups = [(await metrics(i))["store_up"] for i in instances]
        if all(u == 1 for u in ups):
            return 0
        await asyncio.sleep(0.1)
    log("the store is not up on every instance after %.0f s" % args.wait)
    return 1


async def end_round(instances, rnd, relays, limit):
    """One round: `relays` viewers of one name, DELETE by name to one instance.
    A dict for the results file; "error" says what went wrong, if anything."""
    name = "end%05d" % rnd
    target = instances[rnd % len(instances)]
    row = {"round": rnd, "instance": target.name, "closed": None}
    viewers = await asyncio.gather(*(upgrade(instances[i % len(instances)].port, name, limit) for i in range(relays)))
    try:
        refused = [v.status for v in viewers if v.status != 101]
        if refused:
            row["error"] = "upgrades not admitted: %s" % refused
            return row
        ok, n = await until_listed(target, "?name=" + name, relays, limit)
        if not ok:
            row["error"] = "the listing on %s showed %s of %d" % (target.name, n, relays)
            return row
        closes = [asyncio.ensure_future(until_close(v, limit)) for v in viewers]
        await asyncio.sleep(0)  # every reader waits before the clock starts
        sent = time.perf_counter()
        status, body = await http(target.ops, "DELETE", "/sessions?name=" + name, limit)
        answered = time.perf_counter()
        got = await asyncio.gather(*closes)
        row["answer_ms"] = round((answered - sent) * 1000, 3)
        if status == 200:
            try:
                row["closed"] = json.loads(body)["closed"]
            except (ValueError, KeyError, TypeError):
                row["error"] = "answer %r" % body
        else:
            row["error"] = "DELETE answered %s %r" % (status, body)
        missed = [why for at, why in got if at is None]
        wrong = [p for at, p in got if at is not None and p != OPERATOR_CLOSE]
        if missed:
            row["error"] = "%d of %d viewers: %s" % (len(missed), relays, missed[0])
        elif wrong:
            row["error"] = "close payload %r" % wrong[0]
        else:
            row["ms"] = round((max(at for at, _ in got) - sent) * 1000, 3)
        # the next round starts on an empty list, so that no record of this one is still being removed
        ok, n = await until_listed(target, "?name=" + name, 0, limit)
        if not ok:
            row.setdefault("error", "%s relays of %s still listed after %.0f s" % (n, name, limit))
        return row
    finally:
        for v in viewers:
            v.close()


async def end(args):
    instances = parse_instances(args.instances)
    rows = []
    for rnd in range(args.rounds):
        row = await end_round(instances, rnd, args.relays, args.wait)
        rows.append(row)
        if "error" in row or row["closed"] != args.relays:
            log("round %d: closed %s, %s" % (rnd, row["closed"], row.get("error", "")))
        elif rnd % 10 == 9 or rnd == args.rounds - 1:
            log("round %d: %.1f ms, closed %d" % (rnd, row["ms"], row["closed"]))
    ms = sorted(r["ms"] for r in rows if "ms" in r)
    answers = sorted(r["answer_ms"] for r in rows if "answer_ms" in r)
    out = {
        "measurement": "end_by_name",
        "binary": args.binary,
        "instances": len(instances),
        "relays": args.relays,
        "rounds": args.rounds,
        "p50_ms": percentile(ms, 50),
        "p99_ms": percentile(ms, 99),
        "max_ms": ms[-1] if ms else None,
        "answer_p50_ms": percentile(answers, 50),
        "answer_max_ms": answers[-1] if answers else None,
        "closed": [r["closed"] for r in rows],
        "wrong_rounds": sum(1 for r in rows if r["closed"] != args.relays or "error" in r),
        "errors": [{"round": r["round"], "error": r["error"]} for r in rows if "error" in r][:10],
        "latencies_ms": [r.get("ms") for r in rows],
        "answers_ms": [r.get("answer_ms") for r in rows],
        "to": [r["instance"] for r in rows],
    }
    print(json.dumps(out), flush=True)
    return 0


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        soft = hard
    return soft


async def admit(args):
    instances = parse_instances(args.instances)
    files = raise_file_limit()
    # each attempt in flight is one descriptor here, each relay held one more:
    # both kept to half the limit, the rest for the interpreter and for room
    concurrency = min(args.concurrency, files // 4)
    hold = files // 4
    log("%d admissions, %d at once, at most %d held (file limit %d)" % (args.count, concurrency, hold, files))
    outcomes = collections.Counter()
    held = []
    admitted = 0
    sem = asyncio.Semaphore(concurrency)

    async def one(i):
        nonlocal admitted
        async with sem:
            name = "race" if args.cap == "name" else "r%05d" % i
            v = await upgrade(instances[i % len(instances)].port, name, args.wait)
            outcomes[str(v.status)] += 1
            if v.status == 101:
                admitted += 1
                if len(held) < hold:
                    held.append(v)
                    return
            v.close()

    started = time.perf_counter()
    await asyncio.gather(*(one(i) for i in range(args.count)))
    seconds = time.perf_counter() - started
    try:
        # the store's view of what is held: every admitted relay still open, listed once
        listing = await listed(instances[0], "?limit=10000")
        samples = collections.Counter()
        for i in instances:
            samples.update(await metrics(i))
    finally:
        for v in held:
            v.close()
    refused = outcomes.get("429", 0)
    # whether a store timeout was the store's slowness or the instance's own:
    # the histogram times a command from when it reaches its connection
    buckets = sorted((float(k[3:]), v) for k, v in samples.items() if k.startswith("le "))
    trips = buckets[-1][1] if buckets else 0
    slow = trips - next((v for le, v in buckets if le >= 0.05), trips)
    out = {
        "measurement": "racing_admissions",
        "binary": args.binary,
        "cap": "max_relays_per_client" if args.cap == "client" else "max_sessions_per_name",
        "limit": args.cap_limit,
        "attempts": args.count,
        "concurrency": concurrency,
        "seconds": round(seconds, 3),
        "per_s": round(args.count / seconds, 1),
        "admitted": admitted,
        "over_admissions": max(0, admitted - args.cap_limit),
        "refused_429": refused,
        "other": args.count - admitted - refused,
        "outcomes": dict(sorted(outcomes.items())),
        "listed": listing,
        "store_timeouts": int(samples["store_timeout"]),
        "store_errors": int(sum(v for k, v in samples.items() if k.startswith("store_") and k != "store_up")),
        "store_round_trips": int(trips),
        "store_round_trips_over_50ms": int(slow),
    }
    print(json.dumps(out), flush=True)
    return 0


def read_results(path):
    with open(path) as f:
        return [json.loads(l) for l in f if l.startswith("{")]


def fmt(v):
    return "-" if v is None else "%.1f" % v


def summary(args):
    rows = read_results(args.results)
    bad = []
    ends = [r for r in rows if r["measurement"] == "end_by_name"]
    races = [r for r in rows if r["measurement"] == "racing_admissions"]
    for r in ends:
        counts = collections.Counter(r["closed"])
        print(
            "end by name, %d rounds of %d relays over %d instances: until the last close frame p50 %s ms, "
            "p99 %s ms, max %s ms (the answer: p50 %s ms); closed: %s"
            % (
                r["rounds"], r["relays"], r["instances"], fmt(r["p50_ms"]), fmt(r["p99_ms"]), fmt(r["max_ms"]),
                fmt(r["answer_p50_ms"]), ", ".join("%s x%d" % kv for kv in sorted(counts.items(), key=str)),
            )
        )
        for e in r["errors"]:
            print("  round %d: %s" % (e["round"], e["error"]))
        if r["wrong_rounds"]:
            bad.append("%d end-by-name rounds went wrong" % r["wrong_rounds"])
    for r in races:
        print(
            "racing admissions, %s = %d: %d fired in %.1f s (%d at once), %d admitted, %d over the cap, "
            "%d answered 429, %d other%s; %s listed; %d store timeouts"
            % (
                r["cap"], r["limit"], r["attempts"], r["seconds"], r["concurrency"], r["admitted"],
                r["over_admissions"], r["refused_429"], r["other"],
                "".join(" (%s x%d)" % kv for kv in r["outcomes"].items() if kv[0] not in ("101", "429")),
                r["listed"], r["store_timeouts"],
            )
        )
        if r["over_admissions"]:
            why = ""
            if r["store_timeouts"]:
                why = (
                    " (with %d store timeouts: an admission past [fleet] store_timeout is held to its "
                    "instance's own limits under when_store_down = open)" % r["store_timeouts"]
                )
            bad.append("%d over-admissions under %s%s" % (r["over_admissions"], r["cap"], why))
    expected = args.expect.split()
    if "end" in expected and not ends:
        bad.append("no end-by-name measurement")
    for phase, cap in (("client", "max_relays_per_client"), ("name", "max_sessions_per_name")):
        if phase in expected and cap not in {r["cap"] for r in races}:
            bad.append("no racing-admissions measurement under " + cap)
    for b in bad:
        print("FAILED: " + b)
    return 1 if bad else 0


def dat(args):
    """Three blocks for gnuplot, two blank lines apart: the sorted latencies
    until the last close frame with their cumulative share, each round's
    latency by the instance that was asked, and the sorted latencies until
    the DELETE's answer with their share."""
    ends = [r for r in read_results(args.results) if r["measurement"] == "end_by_name"]
    if not ends:
        return 1
    r = ends[-1]
    for title, values in (("closes", r["latencies_ms"]), ("rounds", None), ("answers", r.get("answers_ms", []))):
        print("# " + title)
        if values is None:
            names = sorted(set(r["to"]))
            for i, (v, to) in enumerate(zip(r["latencies_ms"], r["to"])):
                if v is not None:
                    print(i, v, names.index(to))
        else:
            ms = sorted(v for v in values if v is not None)
            for i, v in enumerate(ms):
                print(v, (i + 1) / len(ms))
        print("\n")
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("peers")
    s.add_argument("--backend-port", type=int, required=True)
    s.add_argument("--vnc-port", type=int, required=True)
    for name in ("ready", "end", "admit"):
        s = sub.add_parser(name)
        s.add_argument("--instances", required=True, help="name:viewers_port:operators_port, comma-separated")
        s.add_argument("--binary", default="", help="what was measured, for the JSON line")
        s.add_argument("--wait", type=float, default=15.0, help="seconds any one wait may take")
    sub.choices["end"].add_argument("--rounds", type=int, default=100)
    sub.choices["end"].add_argument("--relays", type=int, default=9)
    a = sub.choices["admit"]
    a.add_argument("--cap", choices=("client", "name"), required=True)
    a.add_argument("--cap-limit", type=int, required=True, help="the cap's value in the instances' conf.ini")
    a.add_argument("--count", type=int, default=10000)
    a.add_argument("--concurrency", type=int, default=600)
    for name in ("summary", "dat"):
        sub.add_parser(name).add_argument("results")
    sub.choices["summary"].add_argument(
        "--expect", default="end client name", help="the measurements that must be there: end, client, name"
    )
    args = p.parse_args()
    if args.cmd in ("summary", "dat"):
        return globals()[args.cmd](args)
    return asyncio.run(globals()[args.cmd](args))


if __name__ == "__main__":
    sys.exit(main())
