#!/usr/bin/env python3
"""Captures what a real VNC server (TigerVNC's Xvnc) sends a viewer, one
session per encoding, as fixtures for rfb_server_reader_test.cpp.

For each session, server_<name>.bin is the server's stream from its first
byte, cut at a message boundary, and server_<name>.txt what this capture read
in it, one line per event:
    <offset> <part> [what it held]    a message or handshake step starts here
    <offset> viewer-<what> <value>    the viewer sent this before the server's byte at <offset>
    <size> end
This capture reads the stream with its own blocking reader, and checks each
reading against the server: after each answer the socket must fall quiet, so a
size read short leaves stray bytes and one read long waits out the deadline.

Usage: python3 capture_server_streams.py [output-dir]   (default: beside this file)
Starts Xvnc on a free display and loopback port, draws with xsetroot, xterm,
xclock, xwud, xkbbell and xrandr where they are installed, and stops it again.
"""

import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

GEOMETRY = (320, 200)
READ_TIMEOUT = 5.0  # seconds any one read may wait
QUIET = 0.4  # seconds without a byte that end an answer

RAW, COPYRECT, RRE, HEXTILE, TIGHT, ZRLE = 0, 1, 2, 5, 7, 16
DESKTOP_SIZE, LAST_RECT, CURSOR, XCURSOR = -223, -224, -239, -240
QEMU_KEY, QEMU_LED, DESKTOP_NAME, EXT_DESKTOP_SIZE = -258, -261, -307, -308
FENCE, CONTINUOUS = -312, -313
VMWARE_CURSOR, VMWARE_LED = 0x574D5664, 0x574D5668
EXT_CLIPBOARD = -1063131698  # 0xc0a1e5ce
QUALITY_9, COMPRESS_1 = -23, -255

# what every session asks for beside its encoding
PSEUDO = [DESKTOP_SIZE, EXT_DESKTOP_SIZE, LAST_RECT, DESKTOP_NAME, QEMU_KEY, FENCE, CONTINUOUS]

PF_32 = bytes([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0])
PF_16 = bytes([16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0])
PF_8 = bytes([8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0])


class CaptureError(Exception):
    pass


def pixel_sizes(pf):
    bpp = pf[0] // 8
    r, g, b = struct.unpack(">HHH", pf[4:10])
    tight = 3 if pf[0] == 32 and pf[1] == 24 and pf[3] and (r, g, b) == (255, 255, 255) else bpp
    return bpp, tight


class Session:
    """One viewer connection: what it sends, and the server's stream as it reads it."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=READ_TIMEOUT)
        self.data = bytearray()
        self.lines = []
        self.pf = None
        self.bpp = self.tpixel = 0
        self.pixels = False  # whether the last update held any pixels
        self.kinds = {}  # the Tight rectangles' kinds in the last update

    # the server's side, read exactly
    def read(self, n):
        out = bytearray()
        while len(out) < n:
            chunk = self.sock.recv(min(1 << 16, n - len(out)))
            if not chunk:
                raise CaptureError(f"the server closed at {len(self.data) + len(out)}, {n - len(out)} bytes short")
            out += chunk
        self.data += out
        return bytes(out)

    def u8(self):
        return self.read(1)[0]

    def u16(self):
        return struct.unpack(">H", self.read(2))[0]

    def u32(self):
        return struct.unpack(">I", self.read(4))[0]

    def s32(self):
        return struct.unpack(">i", self.read(4))[0]

    def quiet(self):
        return not select.select([self.sock], [], [], QUIET)[0]

    def mark(self, part, what=""):
        self.lines.append(f"{len(self.data)} {part}{' ' + what if what else ''}")

    # the viewer's side
    def send(self, payload):
        self.sock.sendall(payload)

    def told(self, what, value):
        self.lines.append(f"{len(self.data)} viewer-{what} {value}")

    def set_pixel_format(self, pf):
        self.send(bytes([0, 0, 0, 0]) + pf)
        self.told("pixel-format", pf.hex())
        self.pf = pf
        self.bpp, self.tpixel = pixel_sizes(pf)

    def set_encodings(self, encodings):
        self.send(struct.pack(">BxH", 2, len(encodings)) + b"".join(struct.pack(">i", e) for e in encodings))

    def request(self, incremental, x=0, y=0, w=None, h=None):
        w = GEOMETRY[0] if w is None else w
        h = GEOMETRY[1] if h is None else h
        self.send(struct.pack(">BBHHHH", 3, 1 if incremental else 0, x, y, w, h))

    def continuous(self, on):
        self.send(struct.pack(">BBHHHH", 150, 1 if on else 0, 0, 0, *GEOMETRY))

    # the handshake
    def handshake(self, minor=8, security=1):
        self.mark("handshake")
        version = self.read(12)
        if not version.startswith(b"RFB 003."):
            raise CaptureError(f"not a 3.x server: {version!r}")
        self.send(b"RFB 003.%03d\n" % minor)
        self.told("version", minor)
        self.mark("handshake")
        if minor == 3:
            chosen = self.u32()
            if chosen != security:
                raise CaptureError(f"the server chose security type {chosen}")
        else:
            types = self.read(self.u8())
            if security not in types:
                raise CaptureError(f"security type {security} is not offered: {list(types)}")
            self.send(bytes([security]))
            self.told("security-type", security)
        if security == 2:
            self.mark("handshake", "challenge")
            self.read(16)
            # a response that cannot be right: the server's refusal is what this session shows
            self.send(bytes(16))
        if security == 2 or minor == 8:
            self.mark("handshake", "security result")
            result = self.u32()
            if result != 0:
                if minor == 8:
                    self.read(self.u32())
                return False
        self.send(b"\x01")  # shared
        self.mark("server-init")
        width, height = self.u16(), self.u16()
        self.pf = self.read(16)
        self.bpp, self.tpixel = pixel_sizes(self.pf)
        self.read(self.u32())
        self.lines.append(f"# framebuffer {width}x{height}")
        return True

    # server messages
    def message(self):
        start = len(self.data)
        kind = self.u8()
        if kind == 0:
            self.read(1)
            count = self.u16()
            self.lines.append(f"{start} framebuffer-update {self.rectangles(count)}")
        elif kind == 1:
            self.read(3)
            count = self.u16()
            self.read(6 * count)
            self.lines.append(f"{start} colour-map")
        elif kind == 2:
            self.lines.append(f"{start} bell")
        elif kind == 3:
            self.read(3)
            length = self.s32()
            self.read(abs(length))
            self.lines.append(f"{start} cut-text {length}")
        elif kind == 150:
            self.lines.append(f"{start} end-of-continuous-updates")
        elif kind == 248:
            self.read(3)
            flags = self.u32()
            payload = self.read(self.u8())
            self.lines.append(f"{start} fence {flags:#x}")
            if flags & 0x80000000:
                self.send(struct.pack(">BxxxIB", 248, flags & 7, len(payload)) + payload)
        else:
            raise CaptureError(f"server message type {kind} at {start}")
        return kind

    def rectangles(self, count):
        seen = {}
        self.pixels = False
        self.kinds = {}
        for _ in range(count):
            _x, _y, w, h = struct.unpack(">HHHH", self.read(8))
            encoding = self.s32()
            seen[encoding] = seen.get(encoding, 0) + 1
            self.pixels = self.pixels or encoding >= 0 and encoding < 256
            if encoding == LAST_RECT:
                break
            self.rectangle(encoding, w, h)
        kinds = " tight " + ",".join(f"{k}:{n}" for k, n in self.kinds.items()) if self.kinds else ""
        return "rects " + ",".join(f"{e}:{n}" for e, n in seen.items()) + kinds

    def rectangle(self, encoding, w, h):
        bpp, mask = self.bpp, (w + 7) // 8 * h
        if encoding == RAW:
            self.read(w * h * bpp)
        elif encoding == COPYRECT:
            self.read(4)
        elif encoding == RRE:
            self.read(bpp + self.u32() * (bpp + 8))
        elif encoding == HEXTILE:
            for ty in range(0, h, 16):
                for tx in range(0, w, 16):
                    tw, th = min(16, w - tx), min(16, h - ty)
                    sub = self.u8()
                    if sub & 1:
                        self.read(tw * th * bpp)
                        continue
                    self.read((bpp if sub & 2 else 0) + (bpp if sub & 4 else 0))
                    if sub & 8:
                        self.read(self.u8() * (bpp + 2 if sub & 16 else 2))
        elif encoding == TIGHT:
            self.tight(w, h)
        elif encoding in (ZRLE, DESKTOP_NAME):
            self.read(self.u32())
        elif encoding == CURSOR:
            self.read(w * h * bpp + mask)
        elif encoding == XCURSOR:
            self.read(6 + 2 * mask if w * h else 0)
        elif encoding == VMWARE_CURSOR:
            kind = self.read(2)[0]
            self.read(2 * w * h * bpp if kind == 0 else 4 * w * h)
        elif encoding == QEMU_LED:
            self.read(1)
        elif encoding == VMWARE_LED:
            self.read(4)
        elif encoding == EXT_DESKTOP_SIZE:
            screens = self.read(4)[0]
            self.read(16 * screens)
        elif encoding in (DESKTOP_SIZE, QEMU_KEY, FENCE, CONTINUOUS):
            pass
        else:
            raise CaptureError(f"encoding {encoding} at {len(self.data)}")

    def tight(self, w, h):
        control = self.u8() >> 4
        kind = {8: "fill", 9: "jpeg"}.get(control, "copy")
        if control == 8:
            self.read(self.tpixel)
        elif control == 9:
            self.read(self.compact())
        elif control > 9:
            raise CaptureError(f"Tight control {control:#x}")
        else:
            row = w * self.tpixel
            if control & 4:
                flt = self.u8()
                if flt == 1:
                    colours = self.u8() + 1
                    self.read(colours * self.tpixel)
                    row = (w + 7) // 8 if colours <= 2 else w
                    kind = f"palette{colours}"
                elif flt == 2:
                    kind = "gradient"
                elif flt != 0:
                    raise CaptureError(f"Tight filter {flt}")
            size = row * h
            if size < 12:
                kind += "-short"
            self.read(size if size < 12 else self.compact())
        self.kinds[kind] = self.kinds.get(kind, 0) + 1

    def compact(self):
        length = 0
        for shift in (0, 7, 14):
            b = self.u8()
            length |= (b & (0x7F if shift < 14 else 0xFF)) << shift
            if shift == 14 or not b & 0x80:
                return length
        return length

    def answers(self, until=None):
        """Reads messages until the server falls quiet, first waiting for one of type `until`."""
        deadline = time.monotonic() + READ_TIMEOUT
        while until is not None:
            if time.monotonic() > deadline:
                raise CaptureError(f"no message of type {until}")
            if self.message() == until:
                break
        while not self.quiet():
            self.message()

    def update(self, *area):
        """A full update of `area`. The server may answer with its pseudo-rectangles alone (the screen
        layout, a new cursor), and send the pixels for the next request."""
        self.request(False, *area)
        self.answers(0)
        if not self.pixels:
            self.request(True, *area)
            self.answers(0)

    def close(self):
        self.sock.close()


def write_xwd(path, w, h):
    """A many-coloured picture as an X window dump, so that xwud shows what a photo would look like."""
    name = b"colours\0"
    header = struct.pack(">25I", 100 + len(name), 7, 2, 24, w, h, 0, 1, 32, 1, 32, 32, w * 4, 4,
                         0xFF0000, 0xFF00, 0xFF, 8, 256, 0, w, h, 0, 0, 0)
    pixels = bytearray()
    for y in range(h):
        for x in range(w):
            noise = (x * 7919 + y * 104729) % 61
            pixels += bytes([0, (x * 255 // w + noise) & 0xFF, (y * 255 // h) & 0xFF, (x * y + noise * 3) & 0xFF])
    with open(path, "wb") as f:
        f.write(header + name + pixels)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_display():
    for n in range(40, 100):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    raise CaptureError("no free X display")


def wait_listening(port, proc):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise CaptureError("Xvnc exited")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise CaptureError("Xvnc does not listen")


class Desktop:
    """Xvnc with a few X clients on it; stopped, clients first, on leaving."""

    def __init__(self, work):
        self.work = work
        self.display = f":{free_display()}"
        self.port = free_port()
        self.procs = []
        passwd = os.path.join(work, "passwd")
        with open(passwd, "wb") as f:
            f.write(subprocess.run(["vncpasswd", "-f"], input=b"capture\n", capture_output=True, check=True,
                                   timeout=10).stdout)
        self.xvnc = subprocess.Popen(
            ["Xvnc", self.display, "-geometry", f"{GEOMETRY[0]}x{GEOMETRY[1]}", "-depth", "24", "-rfbport",
             str(self.port), "-localhost", "-interface", "127.0.0.1", "-nolisten", "tcp", "-desktop", "capture",
             "-SecurityTypes", "None,VncAuth", "-PasswordFile", passwd, "-AlwaysShared"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "xvnc.log"), "wb"))
        wait_listening(self.port, self.xvnc)
        self.env = dict(os.environ, DISPLAY=self.display)

    def run(self, *argv):
        if shutil.which(argv[0]):
            subprocess.run(argv, env=self.env, timeout=10, check=False, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    def start(self, *argv):
        if shutil.which(argv[0]):
            self.procs.append(subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs + [self.xvnc]):
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=5)


# The sessions: each a name, the encodings asked for, and what the viewer does.
def raw_session(s, d):
    s.set_encodings([RAW, CURSOR, QEMU_LED] + PSEUDO)
    s.answers()
    s.update(0, 0, 48, 40)
    # a SetPixelFormat while no update is asked for, as viewers change it: the next update has it
    s.set_pixel_format(PF_8)
    s.update(0, 0, 64, 48)
    d.run("xkbbell")
    s.answers(2)


def copyrect_session(s, d):
    s.set_pixel_format(PF_8)
    s.set_encodings([COPYRECT, RAW] + PSEUDO)
    s.answers()
    s.update(8, 8, 120, 60)
    # the terminal scrolls: copies, and the new line as Raw
    for _ in range(3):
        s.request(True, 8, 8, 120, 60)
        s.answers(0)


def rre_session(s, d):
    s.set_encodings([RRE, XCURSOR] + PSEUDO)
    s.answers()
    s.update(8, 8, 96, 40)


def hextile_session(s, d):
    s.set_encodings([HEXTILE, VMWARE_CURSOR, VMWARE_LED] + PSEUDO)
    s.answers()
    s.update(0, 0, 160, 100)
    s.set_pixel_format(PF_16)
    s.update(160, 100, 160, 100)


def tight_session(s, d):
    s.set_encodings([TIGHT, QUALITY_9, COMPRESS_1, CURSOR] + PSEUDO)
    s.answers()
    s.update()
    s.set_pixel_format(PF_16)
    s.update(0, 0, 160, 100)


def tight_basic_session(s, d):
    # without a quality level the server sends no JPEG: full colour goes as basic compression
    s.set_encodings([TIGHT, COMPRESS_1] + PSEUDO)
    s.answers()
    s.update(200, 100, 120, 100)
    s.update(0, 0, 200, 100)


def zrle_session(s, d):
    s.set_encodings([ZRLE, EXT_CLIPBOARD] + PSEUDO)
    s.answers()
    s.update(0, 0, 200, 120)
    # continuous updates while the clock ticks, then off again
    s.continuous(True)
    deadline = time.monotonic() + 2.5
    while time.monotonic() < deadline:
        if select.select([s.sock], [], [], 0.2)[0]:
            s.message()
    s.continuous(False)
    s.answers(150)
    # another client owns the clipboard: the extended clipboard's notice, a negative length
    d.start("xterm", "-geometry", "10x2+0+180", "-xrm", "*disallowedWindowOps: 20,21,SetXprop", "-e", "sh", "-c",
            "printf '\\033]52;c;%s\\a' $(printf 'captured text' | base64); sleep 30")
    s.answers(3)
    # the desktop changes size
    d.run("xrandr", "-s", "640x480")
    s.request(True)
    s.answers(0)
    d.run("xrandr", "-s", f"{GEOMETRY[0]}x{GEOMETRY[1]}")


def cut_text_session(s, d):
    s.set_encodings([RAW] + PSEUDO)
    s.answers()
    d.start("xterm", "-geometry", "10x2+100+180", "-xrm", "*disallowedWindowOps: 20,21,SetXprop", "-e", "sh", "-c",
            "printf '\\033]52;c;%s\\a' $(printf 'plain text' | base64); sleep 30")
    s.answers(3)


SESSIONS = [
    # name, version, security type, what the viewer does
    ("raw", 8, 1, raw_session),
    ("copyrect", 8, 1, copyrect_session),
    ("rre", 8, 1, rre_session),
    ("hextile", 8, 1, hextile_session),
    ("tight", 8, 1, tight_session),
    ("tight_basic", 8, 1, tight_basic_session),
    ("zrle", 8, 1, zrle_session),
    ("cut_text", 8, 1, cut_text_session),
    ("version33", 3, 1, rre_session),
    ("version37", 7, 1, rre_session),
    ("vncauth_failed", 8, 2, None),
]


def capture(d, out, name, minor, security, act):
    s = Session(d.port)
    try:
        went_on = s.handshake(minor, security)
        if act is not None:
            if not went_on:
                raise CaptureError("the security handshake failed")
            act(s, d)
        elif went_on:
            raise CaptureError("the security handshake passed")
        else:
            # the refusal is the server's last word
            s.sock.settimeout(READ_TIMEOUT)
            if s.sock.recv(1):
                raise CaptureError("bytes after the refusal")
    finally:
        s.close()
    s.lines.append(f"{len(s.data)} end")
    with open(os.path.join(out, f"server_{name}.bin"), "wb") as f:
        f.write(s.data)
    with open(os.path.join(out, f"server_{name}.txt"), "w") as f:
        f.write(f"# the VNC server's stream in server_{name}.bin, as capture_server_streams.py read it\n")
        f.write("\n".join(s.lines) + "\n")
    print(f"server_{name}.bin: {len(s.data)} bytes, {sum(1 for l in s.lines if l[0].isdigit())} lines")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    if not shutil.which("Xvnc"):
        sys.exit("needs Xvnc (tigervnc-standalone-server)")
    with tempfile.TemporaryDirectory() as work, Desktop(work) as d:
        d.run("xsetroot", "-solid", "#336699")
        d.start("xterm", "-geometry", "24x5+8+8", "-e", "sh", "-c",
                "i=0; while [ $i -lt 600 ]; do i=$((i+1)); echo line $i; sleep 0.2; done")
        d.start("xclock", "-geometry", "80x80+220+10", "-update", "1")
        picture = os.path.join(work, "colours.xwd")
        write_xwd(picture, 80, 60)
        d.start("xwud", "-in", picture, "-geometry", "+220+120")
        time.sleep(1.5)
        for name, minor, security, act in SESSIONS:
            capture(d, out, name, minor, security, act)


if __name__ == "__main__":
    try:
        main()
    except CaptureError as e:
        sys.exit(f"capture failed: {e}")
