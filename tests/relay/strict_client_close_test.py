#!/usr/bin/env python3
"""A strict WebSocket client (python3-websockets) sees the service's close frames.

A viewer sends a 70 000-byte message in 1 000-byte fragments, past the 65 535-byte
limit; the service answers 1009 "The message is too big" while the viewer's later
fragments are still arriving. The client must read that close frame every time,
never a connection that just ends (1006), also with many such viewers at once
keeping the cores busy. A second case: the VNC server ends the relay while the
viewer keeps sending, and the viewer reads the normal close (1000).

    TARN_BIN=build/debug/src/tarnbox-wsvnc python3 tests/relay/strict_client_close_test.py

Everything listens on loopback; every wait is bounded; every process started is
stopped.
"""

import asyncio
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    import websockets
except ImportError:
    sys.exit("python3-websockets is missing (scripts/deps.sh test installs it)")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEY = "close-test-key"
WAIT = 10.0
ROUNDS = 12        # waves of viewers
AT_ONCE = 6        # viewers of one wave, sending at the same time
MESSAGE = 70000
FRAGMENT = 1000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class VncServer:
    """Greets, then reads and drops; with `hang_up`, closes each connection after the greeting."""

    def __init__(self, hang_up=False):
        self.hang_up = hang_up
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

    def talk(self, conn):
        with conn:
            try:
                conn.sendall(b"RFB 003.008\n")
                if self.hang_up:
                    # the relay ends once the viewer has had time to start sending
                    conn.settimeout(WAIT)
                    conn.recv(1)
                    return
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    def close(self):
        self.sock.close()


class Backend:
    """Admits every viewer; the token names the VNC server's port."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                form = dict(p.split("=", 1) for p in body.split("&") if "=" in p)
                data = json.dumps({"status": "success", "msg": f"127.0.0.1:{form.get('token', '')}"}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


async def viewer(port, vnc_port):
    """One viewer sending the too-big message in fragments; returns (close code, reason) as the client saw it."""
    uri = f"ws://127.0.0.1:{port}/websockify?name=strict&time=0&token={vnc_port}"
    async with websockets.connect(uri, max_size=None, close_timeout=WAIT, open_timeout=WAIT) as ws:
        try:
            await ws.send(b"x" * FRAGMENT for _ in range(MESSAGE // FRAGMENT))
        except websockets.ConnectionClosed:
            pass  # the service closed under our fragments: what counts is what the client read
        await asyncio.wait_for(ws.wait_closed(), WAIT)
        return ws.close_code, ws.close_reason


async def steady_viewer(port, vnc_port):
    """A viewer that keeps sending small messages until the relay ends; returns the close it saw."""
    uri = f"ws://127.0.0.1:{port}/websockify?name=strict&time=0&token={vnc_port}"
    async with websockets.connect(uri, close_timeout=WAIT, open_timeout=WAIT) as ws:
        deadline = time.monotonic() + WAIT
        try:
            while time.monotonic() < deadline:
                await ws.send(b"k" * FRAGMENT)
                await asyncio.sleep(0)
        except websockets.ConnectionClosed:
            pass
        await asyncio.wait_for(ws.wait_closed(), WAIT)
        return ws.close_code, ws.close_reason


class StrictClientClose(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        binary = os.environ.get("TARN_BIN") or os.path.join(ROOT, "build", "debug", "src", "tarnbox-wsvnc")
        if not os.access(binary, os.X_OK):
            raise AssertionError(f"no service binary at {binary} (set TARN_BIN)")
        cls.dir = tempfile.mkdtemp(prefix="tarnbox-close-")
        cls.vnc = VncServer()
        cls.hanging_vnc = VncServer(hang_up=True)
        cls.backend = Backend()
        cls.port = free_port()
        with open(os.path.join(cls.dir, "conf.ini"), "w") as f:
            f.write(f"[websocket]\nport = {cls.port}\nserver = http://127.0.0.1:{cls.backend.port}\nkey = {KEY}\n")
        cls.log = os.path.join(cls.dir, "service.log")
        cls.service = subprocess.Popen([binary], cwd=cls.dir, stdout=open(cls.log, "wb"), stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, start_new_session=True)
        end = time.monotonic() + WAIT
        while not accepts(cls.port):
            if cls.service.poll() is not None or time.monotonic() > end:
                cls.tearDownClass()
                raise AssertionError("the service did not listen")
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        if cls.service.poll() is None:
            os.killpg(cls.service.pid, signal.SIGTERM)
            try:
                cls.service.wait(WAIT)
            except subprocess.TimeoutExpired:
                os.killpg(cls.service.pid, signal.SIGKILL)
                cls.service.wait(WAIT)
        cls.backend.stop()
        cls.vnc.close()
        cls.hanging_vnc.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_too_big_fragmented_message_gets_1009_every_time(self):
        async def waves():
            seen = []
            for _ in range(ROUNDS):
                seen += await asyncio.gather(*(viewer(self.port, self.vnc.port) for _ in range(AT_ONCE)))
            return seen

        seen = asyncio.run(waves())
        wrong = [s for s in seen if s != (1009, "The message is too big")]
        self.assertEqual(wrong, [], f"{len(wrong)} of {len(seen)} viewers did not read the 1009 close")

    def test_relay_ended_by_the_vnc_server_gets_1000_while_the_viewer_sends(self):
        async def wave():
            return await asyncio.gather(*(steady_viewer(self.port, self.hanging_vnc.port) for _ in range(AT_ONCE)))

        seen = asyncio.run(wave())
        self.assertEqual(seen, [(1000, "close")] * AT_ONCE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
