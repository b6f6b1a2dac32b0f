#!/usr/bin/env python3
"""Resident memory of the service while it idles after waves of unfinished
request heads, each held until the service drops it at the head time limit.

    python3 bench/idle_memory.py BINARY [--heads 200] [--kib 256] [--waves 1] [--idle 30] [--head-timeout 10]

Prints the resident memory before, right after each wave's last head was
dropped, and while the service idles after the last wave. Loopback only;
every process started here is stopped on exit. Python 3 standard library only.
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "lib"))
from ports import free_port  # noqa: E402


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise SystemExit("no VmRSS")


def wave(port, heads, kib, limit):
    """Opens `heads` connections, each sending `kib` KiB of a head that never
    ends (fields of 1000 bytes), and waits until the service has closed them all."""
    line = b"X-Pad: " + b"p" * 991 + b"\r\n"
    body = b"GET /websockify?token=t HTTP/1.1\r\nHost: h\r\n" + line * (kib * 1024 // len(line))
    socks = []
    for _ in range(heads):
        s = socket.create_connection(("127.0.0.1", port), timeout=limit + 30)
        s.sendall(body)
        socks.append(s)
    for s in socks:
        while s.recv(65536):
            pass
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--heads", type=int, default=200)
    ap.add_argument("--kib", type=int, default=256)
    ap.add_argument("--waves", type=int, default=1)
    ap.add_argument("--idle", type=int, default=30)
    ap.add_argument("--head-timeout", type=int, default=10)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="idle-memory.")
    port = free_port()
    with open(os.path.join(work, "conf.ini"), "w") as f:
        f.write(f"[websocket]\nport = {port}\nserver = http://127.0.0.1:1\nkey = k\n")
        if args.head_timeout != 10:
            f.write(f"[operations]\nhead_timeout = {args.head_timeout}\n")
    env = {k: v for k, v in os.environ.items() if k != "MALLOC_CONF"}
    service = subprocess.Popen([os.path.abspath(args.binary)], cwd=work, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(1)
        print(f"before: {resident_mib(service.pid):.1f} MiB")
        for w in range(args.waves):
            wave(port, args.heads, args.kib, args.head_timeout)
            print(f"wave {w + 1}: {args.heads} heads of {args.kib} KiB dropped, "
                  f"{resident_mib(service.pid):.1f} MiB right after")
        start = time.monotonic()
        for t in (1, 2, 5, 10, 30, 60):
            if t > args.idle:
                break
            time.sleep(max(0, start + t - time.monotonic()))
            print(f"idle {t:>2} s: {resident_mib(service.pid):.1f} MiB")
    finally:
        service.send_signal(signal.SIGTERM)
        service.wait(10)
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    sys.exit(main())
