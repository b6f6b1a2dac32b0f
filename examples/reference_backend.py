#!/usr/bin/env python3
"""Reference management backend for tarnbox-wsvnc.

Answers the service's authorization call, POST <base>/api/nservice/WebSocketService
with the form fields name, time, token and key: a request with the right key and
a token listed in the tokens file gets {"status":"success","msg":"host:port"},
every other one {"status":"fail","msg":"<reason>"}.

Tokens file: one "token host:port" per line; blank lines and "#" comments are
ignored.  The file is read again whenever it changes, so tokens can be added
while the backend runs.

    python3 reference_backend.py --listen 127.0.0.1:9000 --key KEY --tokens tokens.txt

Python 3 standard library only.
"""

import argparse
import hmac
import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENDPOINT = "/api/nservice/WebSocketService"
# The service's form is four short fields; anything far larger is not ours.
MAX_BODY = 64 * 1024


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
        self.lock = threading.Lock()
        self.stamp = None
        self.tokens = {}
        self.lookup("")  # fail at start, not at the first viewer, on a bad file

    def lookup(self, token):
        st = os.stat(self.path)
        stamp = (st.st_mtime_ns, st.st_size)
        with self.lock:
            if stamp != self.stamp:
                with open(self.path, encoding="utf-8") as f:
                    self.tokens = parse_tokens(f.read())
                self.stamp = stamp
            return self.tokens.get(token)


class RequestLog:
    """One JSON line per authorization request, so tests can see what arrived."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, record):
        if self.file is None:
            return
        line = json.dumps(record, ensure_ascii=False) + "\n"
        with self.lock:
            self.file.write(line)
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


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "tarnbox-reference-backend"

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        # A base URL with a path prefix still ends in the fixed endpoint.
        if not path.endswith(ENDPOINT):
            self.reply(404, {"status": "fail", "msg": "not found"})
            return
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            self.reply(411, {"status": "fail", "msg": "length required"})
            return
        if length < 0 or length > MAX_BODY:
            self.reply(413, {"status": "fail", "msg": "body too large"})
            return
        body = self.rfile.read(length).decode("utf-8", errors="replace")
        pairs = urllib.parse.parse_qsl(body, keep_blank_values=True)
        form = {}
        for name, value in pairs:
            form.setdefault(name, value)  # the first value counts
        answer = decide(form, self.server.key, self.server.tokens)
        self.server.log.write({
            "at": round(time.time(), 3),
            "name": form.get("name", ""),
            "time": form.get("time", ""),
            "token": form.get("token", ""),
            "status": answer["status"],
            "msg": answer["msg"],
        })
        self.reply(200, answer)

    def do_GET(self):
        self.reply(405, {"status": "fail", "msg": "use POST"})

    def reply(self, status, answer):
        data = json.dumps(answer, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--listen", type=parse_listen, default=("127.0.0.1", 9000),
                    help="host:port to listen on (default 127.0.0.1:9000; port 0 picks one)")
    ap.add_argument("--key", required=True, help="the shared key the service must send")
    ap.add_argument("--tokens", required=True, help="file of 'token host:port' lines")
    ap.add_argument("--log", help="append one JSON line per request to this file")
    ap.add_argument("--verbose", action="store_true", help="log each request on stderr")
    args = ap.parse_args(argv)

    host, port = args.listen
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    server_cls = type("Server", (ThreadingHTTPServer,),
                      {"address_family": family, "daemon_threads": True})
    server = server_cls((host, port), Handler)
    server.key = args.key
    server.tokens = TokenTable(args.tokens)
    server.log = RequestLog(args.log)
    server.verbose = args.verbose
    bound = server.server_address[1]
    shown = f"[{host}]" if ":" in host else host
    print(f"reference backend listening on http://{shown}:{bound}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
