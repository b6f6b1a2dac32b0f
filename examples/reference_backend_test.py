#!/usr/bin/env python3
"""Tests of reference_backend.py over real sockets: the answers, HTTP framing
(keep-alive, pipelining, refusals), the request log and the tokens reload.

    python3 examples/reference_backend_test.py

Each test starts the backend on a port of its own (port 0) on loopback; every
socket wait is bounded.
"""

import json
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "reference_backend.py")
KEY = "test-key"
ENDPOINT = "/api/nservice/WebSocketService"
WAIT = 5.0


def form(**fields):
    return "&".join(f"{k}={v}" for k, v in fields.items()).encode()


def post(body, path=ENDPOINT, extra=""):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}"
            f"Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def read_response(sock, buf=b"", head_only=False):
    """One response from sock; returns (status, headers, body, rest of buf).
    head_only: the answer to a HEAD request, whose body is not sent."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed before a response, got {buf!r}")
        buf += chunk
    head, _, buf = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = 0 if head_only else int(headers["content-length"])
    while len(buf) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed inside a body")
        buf += chunk
    return status, headers, buf[:length], buf[length:]


def closed_by_peer(sock):
    """True if the peer closes the connection (EOF or reset) within WAIT."""
    try:
        while True:
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class Backend:
    """The backend as a child process, with its tokens file and log."""

    def __init__(self, tokens="desk 127.0.0.1:5901\n# token 127.0.0.1:1\n", listen="127.0.0.1:0"):
        self.dir = tempfile.TemporaryDirectory()
        self.tokens = os.path.join(self.dir.name, "tokens.txt")
        self.log = os.path.join(self.dir.name, "log.jsonl")
        with open(self.tokens, "w") as f:
            f.write(tokens)
        self.proc = subprocess.Popen(
            [sys.executable, SCRIPT, "--listen", listen, "--key", KEY,
             "--tokens", self.tokens, "--log", self.log],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], WAIT)
        line = self.proc.stdout.readline() if ready else ""
        m = re.fullmatch(r"reference backend listening on http://(\S+):(\d+)\n", line)
        if not m:
            self.stop()
            raise AssertionError(f"no listening line, got {line!r}")
        self.shown_host, self.port = m.group(1), int(m.group(2))

    def connect(self, family=socket.AF_INET, host="127.0.0.1"):
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(WAIT)
        sock.connect((host, self.port))
        return sock

    def ask(self, request):
        """Sends one request on a fresh connection; (status, answer JSON or None)."""
        with self.connect() as s:
            s.sendall(request)
            status, _, body, _ = read_response(s, head_only=request.startswith(b"HEAD "))
        return status, json.loads(body) if body else None

    def records(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate(timeout=WAIT)
        self.dir.cleanup()


class BackendTest(unittest.TestCase):
    def setUp(self):
        self.backend = Backend()
        self.addCleanup(self.backend.stop)


class Answers(BackendTest):
    def test_answers(self):
        good = dict(name="n", time="1", token="desk", key=KEY)
        cases = [
            ("listed token", post(form(**good)), 200, {"status": "success", "msg": "127.0.0.1:5901"}),
            ("base URL with a path prefix", post(form(**good), path="/base" + ENDPOINT + "?x=1"),
             200, {"status": "success", "msg": "127.0.0.1:5901"}),
            ("wrong key", post(form(**{**good, "key": "nope"})), 200, {"status": "fail", "msg": "bad key"}),
            ("key differing in length", post(form(**{**good, "key": KEY + "x"})),
             200, {"status": "fail", "msg": "bad key"}),
            ("missing key", post(form(name="n", time="1", token="desk")),
             200, {"status": "fail", "msg": "bad key"}),
            ("the first of two keys counts", post(form(**good) + b"&key=nope"),
             200, {"status": "success", "msg": "127.0.0.1:5901"}),
            ("unknown token", post(form(**{**good, "token": "nope"})),
             200, {"status": "fail", "msg": "unknown token"}),
            ("a word only in a comment", post(form(**{**good, "token": "token"})),
             200, {"status": "fail", "msg": "unknown token"}),
            ("empty token", post(form(**{**good, "token": ""})), 200, {"status": "fail", "msg": "no token"}),
            ("other path", post(form(**good), path="/api/other"), 404, {"status": "fail", "msg": "not found"}),
            ("GET", b"GET " + ENDPOINT.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n",
             405, {"status": "fail", "msg": "use POST"}),
            ("HEAD has no body", b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 405, None),
            ("Content-Length with leading zeros", post(form(**good)).replace(b"Content-Length: ", b"Content-Length: 000"),
             200, {"status": "success", "msg": "127.0.0.1:5901"}),
            ("bare LF line ends", post(form(**good)).replace(b"\r\n", b"\n"),
             200, {"status": "success", "msg": "127.0.0.1:5901"}),
        ]
        for what, request, status, answer in cases:
            with self.subTest(what):
                self.assertEqual(self.backend.ask(request), (status, answer))

    def test_log_and_tokens_added_while_running(self):
        token = "added"
        body = form(name="logged", time="7", token=token, key=KEY)
        self.assertEqual(self.backend.ask(post(body))[1]["msg"], "unknown token")
        with open(self.backend.tokens, "a") as f:
            f.write(f"{token} 127.0.0.1:5999\n")
        self.assertEqual(self.backend.ask(post(body))[1], {"status": "success", "msg": "127.0.0.1:5999"})
        records = self.backend.records()
        self.assertEqual([sorted(r) for r in records], [["at", "msg", "name", "status", "time", "token"]] * 2)
        self.assertEqual([(r["name"], r["time"], r["token"], r["status"], r["msg"]) for r in records],
                         [("logged", "7", token, "fail", "unknown token"),
                          ("logged", "7", token, "success", "127.0.0.1:5999")])
        self.assertLess(abs(records[-1]["at"] - time.time()), 60)

    def test_tokens_file_gone_is_an_error_answer_and_serving_goes_on(self):
        body = post(form(name="n", time="1", token="desk", key=KEY))
        saved = self.backend.tokens + ".saved"
        os.rename(self.backend.tokens, saved)
        self.assertEqual(self.backend.ask(body), (500, {"status": "fail", "msg": "backend error"}))
        os.rename(saved, self.backend.tokens)
        self.assertEqual(self.backend.ask(body), (200, {"status": "success", "msg": "127.0.0.1:5901"}))


class Framing(BackendTest):
    GOOD = form(name="n", time="1", token="desk", key=KEY)

    def test_connection_reuse(self):
        """Which requests keep the connection open, and that a kept one serves the next."""
        cases = [
            ("HTTP/1.1 by default", "HTTP/1.1", "", True),
            ("HTTP/1.1 with close", "HTTP/1.1", "Connection: close\r\n", False),
            ("HTTP/1.1 with close among tokens", "HTTP/1.1", "Connection: TE, Close\r\n", False),
            ("HTTP/1.0 by default", "HTTP/1.0", "", False),
            ("HTTP/1.0 asking for keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", True),
        ]
        for what, version, extra, kept in cases:
            with self.subTest(what), self.backend.connect() as s:
                request = post(self.GOOD, extra=extra).replace(b"HTTP/1.1", version.encode(), 1)
                s.sendall(request)
                status, headers, body, _ = read_response(s)
                self.assertEqual((status, json.loads(body)["status"]), (200, "success"))
                self.assertEqual(headers["connection"], "keep-alive" if kept else "close")
                if kept:
                    s.sendall(request)
                    self.assertEqual(read_response(s)[0], 200)
                else:
                    self.assertTrue(closed_by_peer(s))

    def test_pipelined_and_split_requests(self):
        with self.backend.connect() as s:
            # three requests in one send, the last one to another path
            s.sendall(post(self.GOOD) + post(self.GOOD) + post(self.GOOD, path="/nope"))
            rest = b""
            statuses = []
            for _ in range(3):
                status, _, _, rest = read_response(s, rest)
                statuses.append(status)
            self.assertEqual(statuses, [200, 200, 404])
            # one request a byte at a time, with blank lines before it
            for byte in b"\r\n" + post(self.GOOD, extra="Connection: close\r\n"):
                s.sendall(bytes([byte]))
            status, headers, body, _ = read_response(s)
            self.assertEqual((status, json.loads(body)["status"], headers["connection"]), (200, "success", "close"))
            self.assertTrue(closed_by_peer(s))

    def test_refusals_close_the_connection(self):
        big = "x" * 70000
        cases = [
            ("chunked body", b"POST " + ENDPOINT.encode() + b" HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"5\r\nhello\r\n0\r\n\r\n", 400),
            ("no Content-Length", b"POST " + ENDPOINT.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n", 411),
            ("Content-Length not a number", post(b"").replace(b"Content-Length: 0", b"Content-Length: -1"), 400),
            ("Content-Length of 5000 digits", post(b"").replace(b"Content-Length: 0",
                                                                 b"Content-Length: " + b"9" * 5000), 413),
            ("two different Content-Lengths", post(b"ab", extra="Content-Length: 3\r\n"), 400),
            ("body over the limit", post(form(name=big, key=KEY)), 413),
            ("body far over the limit, sent in full", post(b"z" * 4_000_000), 413),
            ("Content-Length far over the limit", post(b"").replace(b"Content-Length: 0",
                                                                     b"Content-Length: 99999999999999999999"), 413),
            ("header over the limit", post(self.GOOD, extra=f"X-Big: {'y' * 20000}\r\n"), 431),
            ("a header line without a colon", post(self.GOOD, extra="no colon here\r\n"), 400),
            ("space before a header's colon", post(self.GOOD, extra="Content-Length : 5\r\n"), 400),
            ("not HTTP", b"hello there\r\n\r\n", 400),
            ("HTTP/2.0", b"POST / HTTP/2.0\r\n\r\n", 505),
        ]
        for what, request, status in cases:
            with self.subTest(what), self.backend.connect() as s:
                # The answer must arrive even though the backend stops reading
                # part-way through what the client sends.
                try:
                    s.sendall(request)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                got, headers, body, _ = read_response(s)
                self.assertEqual((got, headers["connection"], json.loads(body)["status"]), (status, "close", "fail"))
                self.assertTrue(closed_by_peer(s))
        # and the backend still serves
        self.assertEqual(self.backend.ask(post(self.GOOD))[0], 200)

    def test_many_callers_at_once(self):
        """More callers than the old listen backlog of 5, all connected before any sends."""
        socks = [self.backend.connect() for _ in range(200)]
        try:
            for s in socks:
                s.sendall(post(self.GOOD, extra="Connection: close\r\n"))
            answers = [json.loads(read_response(s)[2])["status"] for s in socks]
        finally:
            for s in socks:
                s.close()
        self.assertEqual(answers, ["success"] * len(socks))


class Listen(unittest.TestCase):
    def test_ipv6_loopback_and_chosen_port_shown(self):
        try:
            socket.socket(socket.AF_INET6).close()
            probe = socket.socket(socket.AF_INET6)
            probe.bind(("::1", 0))
            probe.close()
        except OSError:
            self.skipTest("no IPv6 loopback")
        backend = Backend(listen="[::1]:0")
        self.addCleanup(backend.stop)
        self.assertEqual(backend.shown_host, "[::1]")
        self.assertNotEqual(backend.port, 0)
        with backend.connect(socket.AF_INET6, "::1") as s:
            s.sendall(post(form(token="desk", key=KEY)))
            self.assertEqual(json.loads(read_response(s)[2])["msg"], "127.0.0.1:5901")

    def test_bad_tokens_file_stops_the_start(self):
        with tempfile.TemporaryDirectory() as d:
            tokens = os.path.join(d, "tokens.txt")
            with open(tokens, "w") as f:
                f.write("only-a-token\n")
            proc = subprocess.run([sys.executable, SCRIPT, "--listen", "127.0.0.1:0", "--key", KEY,
                                   "--tokens", tokens], capture_output=True, text=True, timeout=WAIT)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("line 1", proc.stderr)


if __name__ == "__main__":
    unittest.main()
