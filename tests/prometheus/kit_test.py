#!/usr/bin/env python3
"""deploy/prometheus against a real Prometheus and a live service.

Debian's Prometheus server scrapes the service's operators' listener with
deploy/prometheus/prometheus.yml (its target pointed at the service, a 1 s
interval) and loads deploy/prometheus/alerts.yml (every `for:` cut to 0s).
A fake backend and a fake VNC server let the test drive admissions of every
outcome, a failed dial and a relay with traffic; a second instance, with every
optional section ([sessions], [clients], [tls] with a certificate a day from
expiry, [fleet] with a store that refuses every connection), is scraped as
another job and driven into the refusals those sections count. After two
scrapes every query of the dashboard and every alert expression is run through
the HTTP query API and checked for the shape it must have and the instances it
fires on; then the backend is stopped and the backend-failing alert must fire.

    TARN_BIN=build/debug/src/tarnbox-wsvnc python3 tests/prometheus/kit_test.py

Everything listens on loopback; every wait is bounded; every process started
is stopped.
"""

import base64
import http.server
import json
import math
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "scripts", "lib"))
from ports import free_ports  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KIT = os.path.join(ROOT, "deploy", "prometheus")
KEY = "kit-test-key"
JOB = "tarnbox-wsvnc"
# The instance with every optional section, scraped as a job of its own so the
# dashboard's queries (one job) see only the plain one.
SECTIONS_JOB = "tarnbox-wsvnc-sections"
ORIGIN = "https://console.example"
LIMITED = 10  # enough 429s in seconds that a 5-minute rate passes one a minute
# Series that /metrics shows only with [clients], [tls], [fleet], or [sessions]
# max_sessions_per_name or a viewer rule set (the store's are read by
# tests/service/fleet_service_test.cpp against a real store too)
OPTIONAL_SECTION_METRICS = {
    "tarnbox_wsvnc_store_up",
    "tarnbox_wsvnc_store_seconds",
    "tarnbox_wsvnc_store_errors_total",
    "tarnbox_wsvnc_fleet_sessions",
    "tarnbox_wsvnc_limited_total",
    "tarnbox_wsvnc_forwarded_rejected_total",
    "tarnbox_wsvnc_name_full_total",
    "tarnbox_wsvnc_clipboard_dropped_total",
    "tarnbox_wsvnc_view_only_input_dropped_total",
    "tarnbox_wsvnc_tls_certificate_expiry_timestamp_seconds",
    "tarnbox_wsvnc_tls_handshake_failures_total",
}
WAIT = 10.0
REFUSED = 40  # enough refusals that two backend failures stay below the alert's 10%


def wait_until(what, check, limit=WAIT, every=0.1):
    end = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"{what}: not within {limit} s")
        time.sleep(every)


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


# --- the fakes -----------------------------------------------------------------

class VncServer:
    """Sends a VNC greeting, then echoes what arrives."""

    GREETING = b"RFB 003.008\n"

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        try:
            conn.sendall(VncServer.GREETING)
            while data := conn.recv(65536):
                conn.sendall(data)
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


class Backend:
    """The management backend: each token names an outcome."""

    def __init__(self, vnc_port, closed_port):
        answers = {
            "good": (200, json.dumps({"status": "success", "msg": f"127.0.0.1:{vnc_port}"})),
            "nowhere": (200, json.dumps({"status": "success", "msg": f"127.0.0.1:{closed_port}"})),
            "deny": (200, json.dumps({"status": "fail", "msg": "unknown token"})),
            "garbage": (200, "this is not json"),
            "error": (500, json.dumps({"status": "fail", "msg": "backend error"})),
        }

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                form = dict(urllib.parse.parse_qsl(body))
                status, text = answers.get(form.get("token", ""), answers["deny"])
                if form.get("key") != KEY:
                    status, text = answers["deny"]
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None


# --- a viewer --------------------------------------------------------------------

def viewer_request(port, query, headers="", tls=False):
    """Opens /websockify?query as a viewer; returns (HTTP status, socket, bytes after the head)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    if tls:
        # the throw-away certificate is trusted by nobody: only its expiry matters here
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(sock)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /websockify?{query} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  f"Sec-WebSocket-Version: 13\r\n{headers}\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            break
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    status = int(head.split()[1]) if head else 0
    return status, sock, rest


def admit(port, headers="", tls=False, **fields):
    """One viewer request, closed once answered; returns its HTTP status."""
    status, sock, _ = viewer_request(port, urllib.parse.urlencode({"name": "kit", "time": "0", **fields}),
                                     headers, tls)
    sock.close()
    return status


class Viewer:
    """A relayed WebSocket: sends binary frames and reads what comes back."""

    def __init__(self, port, token):
        status, self.sock, self.buf = viewer_request(
            port, urllib.parse.urlencode({"name": "kit", "time": "0", "token": token}))
        assert status == 101, f"viewer not upgraded: HTTP {status}"

    def send(self, data):
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x82])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(head + mask + masked)

    def need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the relay closed")
            self.buf += chunk

    def receive(self, total):
        """Binary payload until `total` bytes have come (pings are skipped)."""
        got = b""
        while len(got) < total:
            self.need(2)
            op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
            at = 2
            if n == 126:
                self.need(4)
                n, at = int.from_bytes(self.buf[2:4], "big"), 4
            elif n == 127:
                self.need(10)
                n, at = int.from_bytes(self.buf[2:10], "big"), 10
            self.need(at + n)
            payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
            if op == 0x8:
                raise AssertionError(f"the relay closed: {payload!r}")
            if op in (0x0, 0x2):
                got += payload
        return got

    def close(self):
        self.sock.close()


# --- processes --------------------------------------------------------------------

class Process:
    def __init__(self, name, argv, cwd, log):
        self.name = name
        self.log = log
        self.proc = subprocess.Popen(argv, cwd=cwd, stdout=open(log, "wb"), stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)

    def tail(self):
        with open(self.log, errors="replace") as f:
            return "".join(f.readlines()[-20:])


class Prometheus:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def get(self, path, **params):
        url = f"{self.base}{path}?{urllib.parse.urlencode(params)}"
        with urllib.request.urlopen(url, timeout=WAIT) as r:
            answer = json.load(r)
        assert answer["status"] == "success", answer
        return answer["data"]

    def query(self, expr):
        data = self.get("/api/v1/query", query=expr)
        assert data["resultType"] == "vector", f"{expr}: {data['resultType']}"
        return data["result"]

    def firing(self):
        return {(a["labels"]["alertname"], a["labels"].get("instance")): a
                for a in self.get("/api/v1/alerts")["alerts"] if a["state"] == "firing"}


# --- the dashboard's queries, and what each must return ------------------------------

def dashboard_queries():
    with open(os.path.join(KIT, "grafana-dashboard.json")) as f:
        dash = json.load(f)
    found = {}
    for panel in dash["panels"]:
        for target in panel.get("targets", []):
            found[(panel["title"], target["refId"])] = target["expr"]
    return found


def grafana_to_promql(expr):
    # what Grafana puts in place of its variables: this job, every instance, a window
    return (expr.replace("$job", JOB).replace("$instance", ".*").replace("$__rate_interval", "1m"))


def one(labels, check=lambda v: v > 0):
    """One series with exactly these label names, its value passing check."""
    def verify(result):
        assert len(result) == 1, f"expected one series, got {result}"
        assert set(result[0]["metric"]) == set(labels), result[0]["metric"]
        value = float(result[0]["value"][1])
        assert check(value), f"value {value}"
    return verify


def by(label, values, check=lambda v: v > 0):
    """One series per expected value of `label`, each value passing check."""
    def verify(result):
        seen = {r["metric"].get(label): float(r["value"][1]) for r in result}
        assert set(seen) == set(values), f"{label}: {sorted(seen, key=str)} != {sorted(values)}"
        for name, value in seen.items():
            assert check(value), f"{label}={name}: {value}"
    return verify


def quantile(result):
    # a time in seconds: finite, above zero, and no later than the histograms' bound
    one((), lambda v: math.isfinite(v) and 0 < v <= 30)(result)


OUTCOMES = ["success", "refused", "backend_error", "bad_reply", "no_token"]
DASHBOARD = {
    ("Relays open", "A"): one(["instance"], lambda v: v == 1),
    ("Admissions by outcome", "A"): by("outcome", OUTCOMES),
    ("Backend call time (quantiles)", "A"): quantile,
    ("Backend call time (quantiles)", "B"): quantile,
    ("Backend call time (quantiles)", "C"): quantile,
    ("Dial time to the VNC servers (quantiles)", "A"): quantile,
    ("Dial time to the VNC servers (quantiles)", "B"): quantile,
    ("Dial time to the VNC servers (quantiles)", "C"): quantile,
    ("Bytes relayed per second", "A"): by("direction", ["to_vnc", "to_viewer"]),
    ("Relays opened and dials failed per second", "A"): one(["instance"]),
    ("Relays opened and dials failed per second", "B"): one(["instance"]),
    ("Backend calls under way", "A"): one(["instance"], lambda v: v >= 0),
    ("Backend calls under way", "B"): one(["instance"], lambda v: v == 256),
    ("Resident memory", "A"): one(["__name__", "job", "instance"], lambda v: v > 1 << 20),
    ("Open descriptors", "A"): one(["__name__", "job", "instance"], lambda v: v > 3),
}

# Which alerts fire once the first round has been driven: one of two dials failed
# (50% > 20%); two of 45 admissions failed at the backend (4% < 10%).
ALERTS_AFTER_FIRST_ROUND = {
    "TarnboxWsvncBackendFailing": False,
    "TarnboxWsvncVncUnreachable": True,
    "TarnboxWsvncBackendCallsNearLimit": False,
    "TarnboxWsvncInstanceDown": False,
    "TarnboxWsvncRestarting": False,
    "TarnboxWsvncDescriptorsNearLimit": False,
    "TarnboxWsvncTargetsDenied": False,
    "TarnboxWsvncOriginsDenied": False,
    "TarnboxWsvncClientsLimited": False,
    "TarnboxWsvncForwardedRejected": False,
    "TarnboxWsvncCertificateExpiresIn14Days": False,
    "TarnboxWsvncCertificateExpiresIn2Days": False,
    "TarnboxWsvncStoreErrors": False,
}

# Which alerts fire on the instance with every section once drive_sections has
# run: each refusal its sections count, a certificate a day from expiry, and a
# store whose every reconnect is refused.
ALERTS_ON_SECTIONS = {
    "TarnboxWsvncTargetsDenied",
    "TarnboxWsvncOriginsDenied",
    "TarnboxWsvncClientsLimited",
    "TarnboxWsvncForwardedRejected",
    "TarnboxWsvncCertificateExpiresIn14Days",
    "TarnboxWsvncCertificateExpiresIn2Days",
    "TarnboxWsvncStoreErrors",
}

# A series selector: a metric name of this service or the process, with or without matchers.
SELECTOR = re.compile(r"\b((?:tarnbox_wsvnc|process)_[a-z_]+|up)\b(\{[^}]*\})?")


# A matcher on a list of plain values, label=~"a|b": each value is looked up on its own.
ALTERNATIVES = re.compile(r'(\w+)=~"([\w|]+)"')


def selectors(expr):
    found = set()
    for name, matchers in SELECTOR.findall(expr):
        m = ALTERNATIVES.search(matchers)
        if m:
            for value in m.group(2).split("|"):
                found.add(name + matchers[:m.start()] + f'{m.group(1)}="{value}"' + matchers[m.end():])
        else:
            found.add(name + matchers)
    return found


class MonitoringKitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # absolute: the services run in directories of their own
        binary = os.path.abspath(os.environ.get("TARN_BIN") or os.path.join(ROOT, "build", "debug", "src", "tarnbox-wsvnc"))
        if not os.access(binary, os.X_OK):
            raise AssertionError(f"no service binary at {binary} (set TARN_BIN)")
        if not shutil.which("prometheus"):
            raise AssertionError("prometheus is missing (scripts/deps.sh test installs it)")
        cls.dir = tempfile.mkdtemp(prefix="tarnbox-kit-")
        cls.processes = []
        cls.vnc = VncServer()
        cls.closed_port, svc_port, metrics_port, prom_port, sec_port, sec_metrics = free_ports(6)
        cls.backend = Backend(cls.vnc.port, cls.closed_port)
        cls.svc_port, cls.metrics_port = svc_port, metrics_port
        cls.sec_port, cls.sec_metrics = sec_port, sec_metrics
        try:
            with open(os.path.join(cls.dir, "conf.ini"), "w") as f:
                f.write(f"[websocket]\nport = {svc_port}\nserver = http://127.0.0.1:{cls.backend.port}\n"
                        f"key = {KEY}\n\n[operations]\nmetrics = 127.0.0.1:{metrics_port}\n")
            cls.service = cls.start("service", [binary])
            wait_until("the service listens", lambda: accepts(svc_port) and accepts(metrics_port))

            # the sections' instance: its backend names 127.0.0.1, outside its targets; nothing listens for its store
            sec_dir = os.path.join(cls.dir, "sections")
            os.mkdir(sec_dir)
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", f"{sec_dir}/key.pem",
                            "-out", f"{sec_dir}/cert.pem"], check=True, capture_output=True, timeout=60)
            with open(os.path.join(sec_dir, "conf.ini"), "w") as f:
                f.write(f"[websocket]\nport = {sec_port}\nserver = http://127.0.0.1:{cls.backend.port}\n"
                        f"key = {KEY}\n\n[operations]\nmetrics = 127.0.0.1:{sec_metrics}\n\n"
                        f"[sessions]\norigins = {ORIGIN}\ntargets = 10.0.0.0/8:*\nmax_sessions_per_name = 5\n\n"
                        "[clients]\ntrusted_proxies = 127.0.0.1\nadmissions_per_client = 1/m, 1\n\n"
                        f"[tls]\ncertificate = {sec_dir}/cert.pem\nprivate_key = {sec_dir}/key.pem\n\n"
                        f"[fleet]\nstore = redis://127.0.0.1:{cls.closed_port}\n")
            p = Process("sections", [binary], sec_dir, os.path.join(cls.dir, "sections.log"))
            cls.processes.append(p)
            wait_until("the sections' instance listens", lambda: accepts(sec_port) and accepts(sec_metrics))

            # The shipped files, changed only where a test must: the target, the
            # intervals, and `for:` (alerts fire at their first true evaluation).
            with open(os.path.join(KIT, "prometheus.yml")) as f:
                config = yaml.safe_load(f)
            config["global"].update(scrape_interval="1s", evaluation_interval="1s")
            jobs = [j for j in config["scrape_configs"] if j["job_name"] == JOB]
            assert len(jobs) == 1, f"prometheus.yml has no job {JOB}"
            jobs[0]["static_configs"] = [{"targets": [f"127.0.0.1:{metrics_port}"]}]
            sections = json.loads(json.dumps(jobs[0]))
            sections.update(job_name=SECTIONS_JOB, static_configs=[{"targets": [f"127.0.0.1:{sec_metrics}"]}])
            config["scrape_configs"].append(sections)
            assert config["rule_files"] == ["alerts.yml"], config["rule_files"]
            with open(os.path.join(KIT, "alerts.yml")) as f:
                cls.rules = yaml.safe_load(f)
            for group in cls.rules["groups"]:
                for rule in group["rules"]:
                    rule["for"] = "0s"
            with open(os.path.join(cls.dir, "alerts.yml"), "w") as f:
                yaml.safe_dump(cls.rules, f)
            with open(os.path.join(cls.dir, "prometheus.yml"), "w") as f:
                yaml.safe_dump(config, f)
            cls.start("prometheus", ["prometheus", f"--config.file={cls.dir}/prometheus.yml",
                                     f"--storage.tsdb.path={cls.dir}/data",
                                     f"--web.listen-address=127.0.0.1:{prom_port}"])
            cls.prom = Prometheus(prom_port)

            def ready():
                try:
                    with urllib.request.urlopen(f"{cls.prom.base}/-/ready", timeout=2) as r:
                        return r.status == 200
                except OSError:
                    return False
            wait_until("prometheus is ready", ready, 60)
            # the counters' starting values are scraped before anything is counted
            wait_until("the first scrape", lambda: cls.prom.query(f'up{{job="{JOB}"}} == 1'), 30)
            wait_until("the sections' first scrape", lambda: cls.prom.query(f'up{{job="{SECTIONS_JOB}"}} == 1'), 30)
            cls.drive_first_round()
            cls.drive_sections()
            cls.wait_scrapes(2)
            cls.wait_scrapes(2, SECTIONS_JOB)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls, name, argv):
        p = Process(name, argv, cls.dir, os.path.join(cls.dir, f"{name}.log"))
        cls.processes.append(p)
        return p

    @classmethod
    def tearDownClass(cls):
        viewer = getattr(cls, "viewer", None)
        if viewer:
            viewer.close()
        for p in reversed(cls.processes):
            p.stop()
        cls.backend.stop()
        cls.vnc.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def drive_first_round(cls):
        port = cls.svc_port
        statuses = [admit(port, token="deny") for _ in range(REFUSED)]
        assert all(s != 101 for s in statuses), statuses
        assert admit(port, token="error") != 101
        assert admit(port, token="garbage") != 101
        assert admit(port) != 101  # no token
        # admitted, then the dial fails: upgraded, then closed with 1011
        status, sock, _ = viewer_request(port, "name=kit&time=0&token=nowhere")
        sock.close()
        assert status == 101, status
        # a relay with traffic both ways, left open while the queries run
        cls.viewer = Viewer(port, "good")
        data = os.urandom(48 * 1024)
        cls.viewer.send(data)
        got = cls.viewer.receive(len(VncServer.GREETING) + len(data))
        assert got == VncServer.GREETING + data, "the relay did not echo the bytes"

    @classmethod
    def drive_sections(cls):
        port = cls.sec_port
        # from a trusted proxy, a header that names no address; the page is refused too
        assert admit(port, f"Origin: https://evil.example\r\nX-Forwarded-For: not-an-address\r\n",
                     True, token="good") == 403
        assert admit(port, "", True, token="good") == 403  # no Origin at all
        # the one admission the client's bucket allows: the backend's target is outside the list
        status, sock, _ = viewer_request(port, "name=kit&time=0&token=good", f"Origin: {ORIGIN}\r\n", True)
        sock.close()
        assert status == 101, status
        statuses = [admit(port, f"Origin: {ORIGIN}\r\n", True, token="good") for _ in range(LIMITED)]
        assert statuses == [429] * LIMITED, statuses

    @classmethod
    def wait_scrapes(cls, n, job=JOB):
        """Waits until Prometheus holds n scrapes of the job's service taken after this call."""
        since = time.time()
        seen = set()

        def scraped():
            for r in cls.prom.query(f'timestamp(up{{job="{job}"}})'):
                if float(r["value"][1]) > since:
                    seen.add(r["value"][1])
            return len(seen) >= n
        wait_until(f"{n} scrapes", scraped, 20)

    # -- the tests ---------------------------------------------------------

    def test_each_dashboard_query_returns_its_shape(self):
        queries = dashboard_queries()
        self.assertEqual(set(queries), set(DASHBOARD), "the dashboard's panels and this table differ")
        for key, expr in sorted(queries.items()):
            with self.subTest(panel=key[0], ref=key[1]):
                result = self.prom.query(grafana_to_promql(expr))
                DASHBOARD[key](result)

    def test_every_series_the_kit_names_exists(self):
        # a metric or label value renamed in the service without the kit following
        exprs = [grafana_to_promql(e) for e in dashboard_queries().values()]
        exprs += [r["expr"] for g in self.rules["groups"] for r in g["rules"]]
        names = set()
        for expr in exprs:
            names |= selectors(expr)
        self.assertTrue(names)
        for sel in sorted(names):
            with self.subTest(selector=sel):
                self.assertTrue(self.prom.query(sel), f"{sel} selects nothing")

    def test_readme_names_only_metrics_the_service_serves(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=WAIT) as r:
            page = r.read().decode()
        served = set(re.findall(r"^# TYPE (\S+)", page, re.M))
        with open(os.path.join(ROOT, "README.md")) as f:
            named = set(re.findall(r"\btarnbox_wsvnc_[a-z_]+[a-z]", f.read()))
        # histograms are named by their family or by a series of it
        named = {re.sub(r"_(bucket|sum|count)$", "", n) for n in named}
        # these are on the page only when their conf.ini section is there; this service runs without it
        named -= OPTIONAL_SECTION_METRICS
        self.assertTrue(named)
        self.assertEqual(named - served, set(), "README names metrics the service does not serve")

    def test_alert_expressions_evaluate_and_fire_as_the_traffic_says(self):
        rules = {r["alert"]: r["expr"] for g in self.rules["groups"] for r in g["rules"]}
        self.assertEqual(set(rules), set(ALERTS_AFTER_FIRST_ROUND), "alerts.yml and this table differ")
        self.assertLessEqual(ALERTS_ON_SECTIONS, set(rules))
        instance = f"127.0.0.1:{self.metrics_port}"
        sections = f"127.0.0.1:{self.sec_metrics}"
        for name, expr in sorted(rules.items()):
            with self.subTest(alert=name):
                want = ([instance] if ALERTS_AFTER_FIRST_ROUND[name] else []) + \
                    ([sections] if name in ALERTS_ON_SECTIONS else [])
                result = self.prom.query(expr)
                self.assertEqual(sorted(r["metric"].get("instance") for r in result), sorted(want), result)
                for where in want:
                    wait_until(f"{name} firing on {where}", lambda: (name, where) in self.prom.firing())

    def test_last_backend_failing_fires_when_the_backend_is_down(self):
        # after the queries and the first round's alerts (tests run by name): the backend is gone for good
        instance = f"127.0.0.1:{self.metrics_port}"
        self.assertNotIn(("TarnboxWsvncBackendFailing", instance), self.prom.firing())
        self.backend.stop()
        for _ in range(20):
            self.assertNotEqual(admit(self.svc_port, token="good"), 101)
        alert = wait_until("TarnboxWsvncBackendFailing firing",
                           lambda: self.prom.firing().get(("TarnboxWsvncBackendFailing", instance)), 30)
        self.assertEqual(alert["labels"]["severity"], "critical")
        self.assertIn(instance, alert["annotations"]["summary"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
