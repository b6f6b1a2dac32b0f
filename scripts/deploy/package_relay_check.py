#!/usr/bin/env python3
"""Runs an installed tarnbox-wsvnc binary end to end on loopback.

Starts the reference backend and a fake VNC server, writes a conf.ini without
an [operations] section into a work folder, starts the binary there and checks:
the six-line banner; an admitted viewer's bytes reach the VNC server and the
server's bytes reach the viewer, both as sent; a refused token gets the empty
HTTP 200 and no WebSocket. Every wait is bounded; every process started here
is stopped on exit, the traced service itself (not strace, which would only
detach from it), and none of them or their children may outlive that.

    package_relay_check.py --binary ROOT/usr/bin/tarnbox-wsvnc --work DIR --backend PATH
Python 3 standard library only.
"""

import argparse
import base64
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "scripts", "lib"))
from ports import free_ports  # noqa: E402

WAIT = 10.0  # seconds, for every single wait
KEY = "package-check-key-51d2"
HYPHENS = "-" * 28


def fail(msg):
    raise SystemExit(f"relay_check: {msg}")


def wait_port(port, proc, what):
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        if proc.poll() is not None:
            fail(f"{what} exited with status {proc.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    fail(f"{what} did not listen on 127.0.0.1:{port} within {WAIT} s")


class FakeVnc:
    """A TCP listener that greets each connection and records what it gets."""

    GREETING = b"RFB 003.008\n"

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(WAIT)
        self.port = self.sock.getsockname()[1]
        self.received = bytearray()
        self.got = threading.Event()
        self.want = 0
        self.error = None
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
            conn.settimeout(WAIT)
            conn.sendall(self.GREETING)
            while len(self.received) < self.want or self.want == 0:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                self.received += chunk
                if self.want and len(self.received) >= self.want:
                    self.got.set()
            conn.sendall(bytes(reversed(self.received)))
            self.got.set()
            time.sleep(WAIT)
        except OSError as e:
            self.error = e
            self.got.set()


def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            fail(f"connection closed after {len(data)} of {n} bytes")
        data += chunk
    return bytes(data)


def read_head(sock):
    head = bytearray()
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    return head.decode("latin-1")


def read_frame(sock):
    b0, b1 = recv_exact(sock, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(sock, 8))[0]
    if b1 & 0x80:
        fail("the service sent a masked frame")
    return b0 & 0x0F, recv_exact(sock, n)


def send_binary(sock, payload):
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    assert len(payload) < 126
    sock.sendall(bytes([0x82, 0x80 | len(payload)]) + mask + masked)


def upgrade(port, token):
    sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /websockify?name=pkg-{token}&time=0&token={token} HTTP/1.1\r\n"
                  f"Host: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Protocol: binary\r\n\r\n").encode())
    return sock, read_head(sock)


def http_status(port, path):
    """The status of GET path on the operators' listener, or None when refused."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=WAIT) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


def poll(what, fn):
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        value = fn()
        if value:
            return value
        time.sleep(0.05)
    fail(f"{what} within {WAIT} s")


def traced_pid(tracer):
    """The service's own pid under strace, which exits with the service's status."""
    children = poll("the traced service's pid", lambda: open(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read().split())
    return int(children[0])


def start_time(pid):
    """The process's start time in clock ticks since boot, or None when it has
    ended; with the pid it names one process even if the pid is taken again."""
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return None if fields[0] == "Z" else int(fields[19])


def process_tree(pid):
    """pid and every process below it, each as (pid, start time)."""
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        started = start_time(p)
        if started is None:
            continue
        tree.append((p, started))
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                todo += [int(c) for c in open(f"/proc/{p}/task/{task}/children").read().split()]
        except OSError:
            pass
    return tree


def signal_alive(pid, started, sig):
    if start_time(pid) == started:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def stop_all(procs):
    """Stops every process started here: the lowest of each tree first (a traced
    service, not its strace, which would only detach from it), the others only
    if they do not end with it; then fails if any process of the trees lives on."""
    trees = [process_tree(p.pid) for p in procs if p.poll() is None]
    for tree in trees:
        below = tree[1:] or tree
        for pid, started in reversed(below):
            signal_alive(pid, started, signal.SIGTERM)
        end = time.monotonic() + WAIT
        while any(start_time(pid) == started for pid, started in below) and time.monotonic() < end:
            time.sleep(0.05)
        signal_alive(*tree[0], signal.SIGTERM)
    for p in procs:
        try:
            p.wait(WAIT)
        except subprocess.TimeoutExpired:
            pass
    left = [(pid, started) for tree in trees for pid, started in tree if start_time(pid) == started]
    for pid, started in left:
        signal_alive(pid, started, signal.SIGKILL)
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    if left:
        fail(f"processes {[pid for pid, _ in left]} outlived their SIGTERM and were killed")


def check_operations(args, procs):
    """The packaged binary with the operations conf.ini: probes, then a drain
    that a relay's end cuts short."""
    vnc = FakeVnc()
    port_backend, port_svc, port_metrics = free_ports(3)
    work = os.path.join(args.work, "operations")
    os.makedirs(work)
    tokens = os.path.join(work, "tokens.txt")
    with open(tokens, "w") as f:
        f.write(f"desk 127.0.0.1:{vnc.port}\n")
    text = open(args.operations).read()
    edits = [(r"(?m)^port\s*=.*$", f"port = {port_svc}"),
             (r"(?m)^server\s*=.*$", f"server = http://127.0.0.1:{port_backend}"),
             (r"(?m)^key\s*=.*$", f"key = {KEY}"),
             (r"(?m)^metrics\s*=\s*[^:]*:\d+", f"metrics = 127.0.0.1:{port_metrics}")]
    for pattern, value in edits:
        text, n = re.subn(pattern, value, text)
        if n != 1:
            fail(f"{args.operations}: expected one line matching {pattern!r}, found {n}")
    drain = int(re.search(r"(?m)^drain\s*=\s*(\d+)", text).group(1))
    with open(os.path.join(work, "conf.ini"), "w") as f:
        f.write(text)

    backend = subprocess.Popen(
        [sys.executable, args.backend, "--listen", f"127.0.0.1:{port_backend}", "--key", KEY, "--tokens", tokens],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(backend)
    wait_port(port_backend, backend, "the reference backend")
    command = [args.binary]
    if args.trace:
        command = ["strace", "-f", "-qq", "-o", args.trace + ".operations"] + command
    service = subprocess.Popen(command, cwd=work, stdout=open(os.path.join(work, "service.out"), "w"),
                               stderr=subprocess.STDOUT, env={"PATH": "/usr/bin:/bin"})
    procs.append(service)
    wait_port(port_svc, service, "the packaged binary with [operations]")
    wait_port(port_metrics, service, "its operators' listener")
    for path in ("/healthz", "/readyz"):
        if http_status(port_metrics, path) != 200:
            fail(f"{path} answered {http_status(port_metrics, path)}, expected 200")

    sock, head = upgrade(port_svc, "desk")
    if not head.startswith("HTTP/1.1 101") or read_frame(sock) != (2, FakeVnc.GREETING):
        fail(f"a viewer of the instance with [operations] was not relayed: {head!r}")
    os.kill(traced_pid(service) if args.trace else service.pid, signal.SIGTERM)
    poll("/readyz turning 503 after SIGTERM", lambda: http_status(port_metrics, "/readyz") in (503, None))
    if service.poll() is not None:
        fail(f"the service exited ({service.returncode}) with a relay open and the drain not over")
    started = time.monotonic()
    sock.close()
    try:
        status = service.wait(WAIT)
    except subprocess.TimeoutExpired:
        fail(f"the service did not exit within {WAIT} s of its last relay's end (drain {drain} s)")
    if status != 0:
        fail(f"the drained service exited with status {status}")
    print(f"relay_check: [operations] probes answer; SIGTERM drained and the process exited 0 "
          f"{time.monotonic() - started:.1f} s after the last relay ended (drain {drain} s)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--backend", required=True)
    ap.add_argument("--trace", help="run the binary under strace -f, its output to this file")
    ap.add_argument("--operations", help="a conf.ini with an [operations] section to run as well")
    args = ap.parse_args()
    # a SIGTERM (from timeout) still runs the cleanup below
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("relay_check: stopped by SIGTERM"))

    vnc = FakeVnc()
    port_backend, port_svc = free_ports(2)
    tokens = os.path.join(args.work, "tokens.txt")
    with open(tokens, "w") as f:
        f.write(f"desk 127.0.0.1:{vnc.port}\n")
    with open(os.path.join(args.work, "conf.ini"), "w") as f:
        f.write(f"[websocket]\nport = {port_svc}\nserver = http://127.0.0.1:{port_backend}\nkey = {KEY}\n")

    procs = []
    out_path = os.path.join(args.work, "service.out")
    try:
        backend = subprocess.Popen(
            [sys.executable, args.backend, "--listen", f"127.0.0.1:{port_backend}",
             "--key", KEY, "--tokens", tokens],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(args.work, "backend.err"), "w"))
        procs.append(backend)
        wait_port(port_backend, backend, "the reference backend")
        command = [args.binary]
        if args.trace:
            command = ["strace", "-f", "-qq", "-o", args.trace] + command
        service = subprocess.Popen(command, cwd=args.work, stdout=open(out_path, "w"),
                                   stderr=subprocess.STDOUT, env={"PATH": "/usr/bin:/bin"})
        procs.append(service)
        wait_port(port_svc, service, "the packaged binary")

        banner = open(out_path).read().split("\n")[:6]
        want = [HYPHENS, "   * Tarnbox WS VNC Start *", f"* Server : http://127.0.0.1:{port_backend}",
                "*  KEY   : " + "*" * len(KEY), f"*  Port  : {port_svc}", HYPHENS]
        if banner != want:
            fail(f"banner {banner!r}, expected {want!r}")

        # refused: the empty HTTP 200 and no WebSocket
        sock, head = upgrade(port_svc, "not-a-token")
        if not head.startswith("HTTP/1.1 200") or "upgrade" in head.lower().split("\r\n", 1)[1]:
            fail(f"refused viewer got {head!r}")
        sock.close()

        # admitted: bytes both ways, unchanged
        sock, head = upgrade(port_svc, "desk")
        if not head.startswith("HTTP/1.1 101"):
            fail(f"admitted viewer got {head!r}")
        op, data = read_frame(sock)
        if (op, data) != (2, FakeVnc.GREETING):
            fail(f"viewer got opcode {op} {data!r}, expected the VNC server's greeting")
        message = b"\x01\x00viewer-to-vnc\xff"
        vnc.want = len(message)
        send_binary(sock, message)
        if not vnc.got.wait(WAIT) or vnc.error:
            fail(f"the VNC server did not get the viewer's bytes ({vnc.error})")
        if bytes(vnc.received) != message:
            fail(f"the VNC server got {bytes(vnc.received)!r}, expected {message!r}")
        got = b""
        while len(got) < len(message):
            op, data = read_frame(sock)
            if op == 2:
                got += data
        if got != bytes(reversed(message)):
            fail(f"viewer got {got!r} back, expected {bytes(reversed(message))!r}")
        sock.close()

        lines = open(out_path).read().split("\n")
        for line in (f"[pkg-desk] Success Message 127.0.0.1:{vnc.port}", "[pkg-not-a-token] Error Message unknown token"):
            if line not in lines:
                fail(f"the service did not print {line!r}; it printed {lines!r}")
        if service.poll() is not None:
            fail(f"the service exited with status {service.returncode}")
        print("relay_check: banner, refusal and a relay both ways through the packaged binary")
        if args.operations:
            check_operations(args, procs)
    finally:
        stop_all(procs)


if __name__ == "__main__":
    main()
