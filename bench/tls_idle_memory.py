#!/usr/bin/env python3
"""Memory per idle relay, plain against TLS, on fresh instances of one service binary.

    python3 bench/tls_idle_memory.py SERVICE_BIN [RELAYS] [ROUNDS]

Each round starts the service twice (plain, then with [tls]), opens RELAYS
viewers that each complete the WebSocket upgrade to a VNC server that holds
its end open and says nothing, waits for the pings to settle, and reads the
service's resident memory against its reading before the viewers came.
Prints one line per round and the medians. Needs the load tool's backend
(build/release/bench/tarn-load) and openssl(1).
"""
import asyncio, os, socket, ssl, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOAD = os.path.join(ROOT, "build/release/bench/tarn-load")
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
from ports import free_ports  # noqa: E402


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_port(port, bound=10.0):
    until = time.time() + bound
    while time.time() < until:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


async def hold_vnc(port, held):
    async def on(reader, writer):
        held.append(writer)
        await reader.read()  # until the relay ends

    return await asyncio.start_server(on, "127.0.0.1", port, backlog=4096)


async def viewers(port, n, ctx, held):
    req = (f"GET /websockify?name=m&time=0&token=t HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n").encode()
    sem = asyncio.Semaphore(64)

    async def one():
        async with sem:
            r, w = await asyncio.open_connection("127.0.0.1", port, ssl=ctx,
                                                 server_hostname="localhost" if ctx else None)
            w.write(req)
            head = await r.readuntil(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 101"):
                raise SystemExit(f"no upgrade: {head[:40]!r}")
            held.append((r, w))

    await asyncio.gather(*(one() for _ in range(n)))


def run_one(binary, relays, tls, pki):
    work = tempfile.mkdtemp(prefix="tarn-idle-")
    vnc, backend, port = free_ports(3)
    be = subprocess.Popen([LOAD, "backend", "--connect", str(backend), "--answer", f"127.0.0.1:{vnc}",
                           "--limit", "600"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    conf = f"[websocket]\nport = {port}\nserver = http://127.0.0.1:{backend}\nkey = k\n"
    if tls:
        conf += f"[tls]\ncertificate = {pki}/cert.pem\nprivate_key = {pki}/key.pem\n"
    with open(os.path.join(work, "conf.ini"), "w") as f:
        f.write(conf)
    svc = subprocess.Popen([binary], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(backend)
        wait_port(port)
        ctx = None
        if tls:
            ctx = ssl.create_default_context(cafile=f"{pki}/ca.pem")

        async def go():
            held_vnc, held_viewers = [], []
            server = await hold_vnc(vnc, held_vnc)
            # a few relays first, so that what every connection shares (pools, contexts) is in the baseline
            await viewers(port, 20, ctx, held_viewers)
            await asyncio.sleep(1.0)
            before = rss_kib(svc.pid)
            await viewers(port, relays, ctx, held_viewers)
            await asyncio.sleep(10.0)  # a sweep (8 s) has pinged every relay
            after = rss_kib(svc.pid)
            for _, w in held_viewers:
                w.close()
            server.close()
            return (after - before) / relays

        return asyncio.run(go())
    finally:
        svc.kill()
        be.kill()
        svc.wait()
        be.wait()


def main():
    binary = os.path.realpath(sys.argv[1])
    relays = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    pki = tempfile.mkdtemp(prefix="tarn-idle-pki-")
    sh = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
       "-subj", "/CN=bench CA", "-keyout", f"{pki}/ca.key", "-out", f"{pki}/ca.pem")
    sh("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-subj", "/CN=localhost", "-keyout", f"{pki}/key.pem", "-out", f"{pki}/leaf.csr")
    with open(f"{pki}/ext", "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    sh("openssl", "x509", "-req", "-in", f"{pki}/leaf.csr", "-CA", f"{pki}/ca.pem", "-CAkey", f"{pki}/ca.key",
       "-CAcreateserial", "-days", "1", "-extfile", f"{pki}/ext", "-out", f"{pki}/cert.pem")
    plain, tls = [], []
    for r in range(rounds):
        plain.append(run_one(binary, relays, False, pki))
        tls.append(run_one(binary, relays, True, pki))
        print(f"round {r + 1}: plain {plain[-1]:.1f} KiB/relay, tls {tls[-1]:.1f} KiB/relay", flush=True)
    print(f"median of {rounds} rounds, {relays} idle relays: plain {statistics.median(plain):.1f} KiB "
          f"({min(plain):.1f}-{max(plain):.1f}), tls {statistics.median(tls):.1f} KiB ({min(tls):.1f}-{max(tls):.1f})")


if __name__ == "__main__":
    main()
