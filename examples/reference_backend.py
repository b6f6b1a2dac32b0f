#!/usr/bin/env python3
"""Reference management backend for tarnbox-wsvnc.

Answers the service's authorization call, POST <base>/api/nservice/WebSocketService
with the form fields name, time, token and key: a request with the right key and
a token listed in the tokens file gets {"status":"success","msg":"host:port"},
every other one {"status":"fail","msg":"<reason>"}.

Tokens file: one "token host:port" per line; blank lines and "#" comments are
ignored.  The file is read again whenever it changes, so tokens can be added
while the backend runs.

One asyncio event loop serves every connection (a Protocol, no task per
request), with a listen backlog of 4096 so that many callers at once queue in
the kernel instead of being dropped.
Each answer closes its connection unless the client keeps it alive (HTTP/1.1
without "Connection: close", or HTTP/1.0 with "Connection: keep-alive").
Bodies need a Content-Length (up to MAX_BODY); chunked ones are refused.

    python3 reference_backend.py --listen 127.0.0.1:9000 --key KEY --tokens tokens.txt

Python 3 standard library only.
"""

import argparse
import asyncio
import email.utils
import hmac
import json
import os
import re
import socket
import sys
import time
import traceback
import urllib.parse

ENDPOINT = "/api/nservice/WebSocketService"
# The service's form is four short fields; anything far larger is not ours.
MAX_BODY = 64 * 1024
# The request line and headers together, and how many header lines.
MAX_HEAD = 16 * 1024
MAX_HEADERS = 100
BACKLOG = 4096
# Every wait on a peer is bounded (seconds).
READ_TIMEOUT = 10.0   # a new connection's first request, whole
IDLE_TIMEOUT = 15.0   # a kept-alive connection's next request, whole
WRITE_TIMEOUT = 10.0  # the last answer leaving once the connection is closing
LINGER = 1.0          # discarding what a refused request still sends
SERVER_NAME = "tarnbox-reference-backend"


def parse_listen(text):
    """Splits "host:port" or "[v6]:port" into (host, port)."""
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError(f"expected host:port, got {text!r}")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host or "127.0.0.1", int(port)


def parse_tokens(text):
    """Reads "token host:port" lines into a dict; later lines win."""
    tokens = {}
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split()
        if len(parts) != 2:
            raise ValueError(f"line {number}: expected 'token host:port', got {raw!r}")
        tokens[parts[0]] = parts[1]
    return tokens


class TokenTable:
    """The tokens file, reloaded when its modification time or size changes."""

    def __init__(self, path):
        self.path = path
        self.stamp = None
        self.tokens = {}
        self.lookup("")  # fail at start, not at the first viewer, on a bad file

    def lookup(self, token):
        st = os.stat(self.path)
        stamp = (st.st_mtime_ns, st.st_size)
        if stamp != self.stamp:
            with open(self.path, encoding="utf-8") as f:
                self.tokens = parse_tokens(f.read())
            self.stamp = stamp
        return self.tokens.get(token)


class RequestLog:
    """One JSON line per authorization request, so tests can see what arrived."""

    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, record):
        if self.file is None:
            return
        self.file.write(json.dumps(record, ensure_ascii=False) + "\n")
        self.file.flush()


def decide(form, key, tokens):
    """Returns the JSON answer for one parsed form."""
    given_key = form.get("key", "")
    if not hmac.compare_digest(given_key.encode(), key.encode()):
        return {"status": "fail", "msg": "bad key"}
    token = form.get("token", "")
    if not token:
        return {"status": "fail", "msg": "no token"}
    addr = tokens.lookup(token)
    if addr is None:
        return {"status": "fail", "msg": "unknown token"}
    return {"status": "success", "msg": addr}


class BadRequest(Exception):
    """A request this backend will not read further: answered, then closed."""

    def __init__(self, status, msg):
        super().__init__(msg)
        self.status = status
        self.msg = msg


REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
           411: "Length Required", 413: "Payload Too Large", 431: "Request Header Fields Too Large",
           500: "Internal Server Error", 505: "HTTP Version Not Supported"}

# The blank line that ends a head; bare LF line ends are accepted too.
HEAD_END = re.compile(rb"\r?\n\r?\n")


class Request:
    def __init__(self, method, target, version, headers, line):
        self.method = method
        self.target = target
        self.path = urllib.parse.urlsplit(target).path
        self.version = version
        self.headers = headers  # lower-case name -> value (repeats joined by ",")
        self.line = line
        self.body = b""

    def keep_alive(self):
        tokens = {t.strip().lower() for t in self.headers.get("connection", "").split(",")}
        if "close" in tokens:
            return False
        return self.version == "HTTP/1.1" or "keep-alive" in tokens

    def wants_answer(self):
        # A base URL with a path prefix still ends in the fixed endpoint.
        return self.method == "POST" and self.path.endswith(ENDPOINT)


def parse_head(data):
    """The request line and headers (without the blank line) into a Request."""
    lines = data.decode("latin-1").split("\n")
    if len(lines) > MAX_HEADERS + 1:
        raise BadRequest(431, "header too large")
    lines = [line.rstrip("\r") for line in lines]
    parts = lines[0].split()
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        raise BadRequest(400, "bad request line")
    method, target, version = parts
    if version not in ("HTTP/1.0", "HTTP/1.1"):
        raise BadRequest(505, "version not supported")
    headers = {}
    for text in lines[1:]:
        name, sep, value = text.partition(":")
        if not sep or not name or any(c in name for c in " \t"):
            raise BadRequest(400, "bad header line")
        name = name.lower()
        value = value.strip()
        headers[name] = f"{headers[name]},{value}" if name in headers else value
    return Request(method, target, version, headers, lines[0])


def body_length(request):
    """The body's size from Content-Length; refuses what cannot be read safely."""
    if "transfer-encoding" in request.headers:
        raise BadRequest(400, "chunked bodies are not accepted")
    given = request.headers.get("content-length")
    if given is None:
        if request.wants_answer():
            raise BadRequest(411, "length required")
        return 0
    values = {v.strip() for v in given.split(",")}
    if len(values) != 1:
        raise BadRequest(400, "bad content-length")
    value = values.pop()
    if not value.isascii() or not value.isdigit():
        raise BadRequest(400, "bad content-length")
    digits = value.lstrip("0")
    if len(digits) > len(str(MAX_BODY)) or int(digits or "0") > MAX_BODY:
        raise BadRequest(413, "body too large")
    return int(digits or "0")


class Backend:
    """What every connection shares: the key, the tokens, the log."""

    def __init__(self, key, tokens, log, verbose):
        self.key = key
        self.tokens = tokens
        self.log = log
        self.verbose = verbose
        self.date_second = None
        self.date_text = ""

    def http_date(self):
        now = int(time.time())
        if now != self.date_second:
            self.date_second = now
            self.date_text = email.utils.formatdate(now, usegmt=True)
        return self.date_text

    def answer(self, request):
        """(status, JSON answer) for a request whose body has been read."""
        if request.method != "POST":
            return 405, {"status": "fail", "msg": "use POST"}
        if not request.wants_answer():
            return 404, {"status": "fail", "msg": "not found"}
        body = request.body.decode("utf-8", errors="replace")
        pairs = urllib.parse.parse_qsl(body, keep_blank_values=True)
        form = {}
        for name, value in pairs:
            form.setdefault(name, value)  # the first value counts
        answer = decide(form, self.key, self.tokens)
        self.log.write({
            "at": round(time.time(), 3),
            "name": form.get("name", ""),
            "time": form.get("time", ""),
            "token": form.get("token", ""),
            "status": answer["status"],
            "msg": answer["msg"],
        })
        return 200, answer

    def response(self, status, answer, keep, head_only=False):
        data = json.dumps(answer, separators=(",", ":")).encode()
        head = (f"HTTP/1.1 {status} {REASONS.get(status, 'Error')}\r\n"
                f"Server: {SERVER_NAME}\r\n"
                f"Date: {self.http_date()}\r\n"
                "Content-Type: application/json\r\n"
                f"Content-Length: {len(data)}\r\n"
                f"Connection: {'keep-alive' if keep else 'close'}\r\n\r\n").encode()
        return head if head_only else head + data

    def note(self, peer, line, status):
        if self.verbose:
            when = time.strftime("%d/%b/%Y %H:%M:%S")
            sys.stderr.write(f'{peer} - - [{when}] "{line}" {status} -\n')


class Connection(asyncio.Protocol):
    """One client connection: reads requests from its buffer as they complete,
    answers each at once, and holds a single timer for whichever wait is on."""

    def __init__(self, backend):
        self.backend = backend
        self.loop = asyncio.get_running_loop()
        self.transport = None
        self.peer = "-"
        self.buf = bytearray()
        self.request = None   # a request whose head is read and body is awaited
        self.want = 0         # that body's size
        self.scanned = 0      # how far the buffer is known to hold no end of a head
        self.closing = False  # answered for the last time; only draining or discarding
        self.timer = None

    # -- the single timer
    def arm(self, seconds, then):
        if self.timer is not None:
            self.timer.cancel()
        self.timer = self.loop.call_later(seconds, then)

    def expire(self):
        """A request did not arrive in time: close, and drop whatever is unsent
        if the peer does not read it either."""
        self.closing = True
        self.transport.close()
        self.timer = self.loop.call_later(WRITE_TIMEOUT, self.transport.abort)

    # -- asyncio callbacks
    def connection_made(self, transport):
        self.transport = transport
        peer = transport.get_extra_info("peername")
        self.peer = peer[0] if peer else "-"
        self.arm(READ_TIMEOUT, self.expire)

    def connection_lost(self, exc):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None

    def pause_writing(self):
        # A client that sends requests but reads no answers gets no more read.
        self.transport.pause_reading()

    def resume_writing(self):
        if not self.closing:
            self.transport.resume_reading()

    def data_received(self, data):
        if self.closing:
            return  # what a refused request still sends: dropped
        self.buf += data
        try:
            self.process()
        except BadRequest as e:
            self.refuse(e)

    def eof_received(self):
        # The peer sends no more: whatever is half-read will never complete.
        # Returning None closes the transport once the answers already written leave.
        self.closing = True
        self.arm(WRITE_TIMEOUT, self.transport.abort)

    # -- requests
    def process(self):
        """Answers every request the buffer holds in full (pipelined ones too)."""
        while not self.closing:
            if self.request is None:
                if self.buf[:1] in (b"\r", b"\n"):
                    del self.buf[:len(self.buf) - len(self.buf.lstrip(b"\r\n"))]
                end = HEAD_END.search(self.buf, max(0, self.scanned - 3), MAX_HEAD + 4)
                if end is None:
                    if len(self.buf) > MAX_HEAD:
                        raise BadRequest(431, "header too large")
                    self.scanned = len(self.buf)
                    return
                self.scanned = 0
                if end.start() > MAX_HEAD:
                    raise BadRequest(431, "header too large")
                self.request = parse_head(bytes(self.buf[:end.start()]))
                del self.buf[:end.end()]
                self.want = body_length(self.request)
            if len(self.buf) < self.want:
                return
            request, self.request = self.request, None
            request.body = bytes(self.buf[:self.want])
            del self.buf[:self.want]
            self.finish(request)

    def finish(self, request):
        backend = self.backend
        try:
            status, answer = backend.answer(request)
            keep = request.keep_alive()
        except Exception:  # a tokens file gone or broken: say so, keep serving
            traceback.print_exc()
            status, answer, keep = 500, {"status": "fail", "msg": "backend error"}, False
        backend.note(self.peer, request.line, status)
        self.transport.write(backend.response(status, answer, keep, head_only=request.method == "HEAD"))
        if keep:
            self.arm(IDLE_TIMEOUT, self.expire)
        else:
            self.closing = True
            self.arm(WRITE_TIMEOUT, self.transport.abort)
            self.transport.close()  # after the answer has left

    def refuse(self, e):
        """Answers a request that is not read further, then closes. What the
        client still sends is read and dropped for a moment, so that closing
        with unread data (a reset) does not destroy the answer before the
        client reads it."""
        self.backend.note(self.peer, self.request.line if self.request else "-", e.status)
        self.closing = True
        self.request = None
        self.buf.clear()
        self.transport.write(self.backend.response(e.status, {"status": "fail", "msg": e.msg}, False))
        if self.transport.can_write_eof():
            self.transport.write_eof()
        self.arm(LINGER, self.expire)


def listen_socket(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(BACKLOG)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


async def run(args):
    host, _ = args.listen
    backend = Backend(args.key, TokenTable(args.tokens), RequestLog(args.log), args.verbose)
    sock = listen_socket(*args.listen)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: Connection(backend), sock=sock, backlog=BACKLOG)
    bound = sock.getsockname()[1]
    shown = f"[{host}]" if ":" in host else host
    print(f"reference backend listening on http://{shown}:{bound}", flush=True)
    async with server:
        await server.serve_forever()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--listen", type=parse_listen, default=("127.0.0.1", 9000),
                    help="host:port to listen on (default 127.0.0.1:9000; port 0 picks one)")
    ap.add_argument("--key", required=True, help="the shared key the service must send")
    ap.add_argument("--tokens", required=True, help="file of 'token host:port' lines")
    ap.add_argument("--log", help="append one JSON line per request to this file")
    ap.add_argument("--verbose", action="store_true", help="log each request on stderr")
    args = ap.parse_args(argv)
    try:
        asyncio.run(run(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
