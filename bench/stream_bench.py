#!/usr/bin/python3
"""Media streams to one local WebSocket server.

    /usr/bin/python3 bench/stream_bench.py send CALLS [SECS]
    /usr/bin/python3 bench/stream_bench.py twoway CALLS [SECS]
    /usr/bin/python3 bench/stream_bench.py none CALLS [SECS]

CALLS callers call the switch, whose action script starts one stream per
call to a WebSocket server here ("send": send-only; "twoway": two-way, the
server sending 30 s of audio to each stream at once; "none": no stream,
the baseline of the calls alone). Every caller sends 20 ms µ-law packets
for SECS seconds (default 10). Prints the switch's CPU per stream, the
media frames per second one core would carry, its memory per stream
(resident set growth / CALLS), the frames the server got, and for
"twoway" the pacing error (p50/p99/max) of the packets that 20 of the
calls receive, against the 20 ms grid of each stream, by the kernel's
receive time stamps.

Uses build/varnock (or VARNOCK_BIN); a release build measures what
operators run. Loopback only; bounded in count and time; stops by itself.
"""
import base64
import hashlib
import os
import selectors
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "protocol"))
sys.path.insert(0, HERE)
os.environ.setdefault("VARNOCK_BIN",
                      os.path.join(HERE, "..", "build", "varnock"))

from harness import Varnock, free_port  # noqa: E402
from bridge_bench import call_a, cpu_seconds, rss_kib, PW  # noqa: E402
from calls_bench import Meter  # noqa: E402

MAGIC = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def scripts(url, direction):
    answer = "{}" if direction is None else (
        '{\\"action_id\\":11,\\"url\\":\\"%s\\",\\"direction\\":%d}'
        % (url, direction))
    return {
        "/sip_user/validate":
            'return "{\\"password\\":\\"%s\\",\\"id\\":7}"' % PW,
        "/call/status": 'return "{}"',
        "/call/post": 'return "{}"',
        "/call/stream_status": 'return "{}"',
        "/call/incoming":
            'local f = string.match(jsonstr, \'"from":"([^"]*)"\')\n'
            'return "{\\"call_id\\":\\"" .. f .. "\\",\\"code\\":200,'
            '\\"reason\\":\\"OK\\"}"',
        # One stream per call: later requests leave the call as it is.
        "/call/action":
            'local id = string.match(jsonstr, \'"call_id":"([^"]*)"\')\n'
            'local n = redis_cmd_get("GET", "n" .. id)\n'
            'redis_cmd_set("SET", "n" .. id, "1")\n'
            'if n then return "{}" end\n'
            'return "%s"\n' % answer,
    }


def ws_frame(text):
    """An unmasked text frame (server to client)."""
    n = len(text)
    if n < 126:
        head = struct.pack("!BB", 0x81, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x81, 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 127, n)
    return head + text


class WsSink:
    """A bare WebSocket server: answers the handshake, counts the bytes
    it gets, and (two-way) sends each connection `audio_secs` of µ-law in
    1 s media frames right after the handshake."""

    def __init__(self, audio_secs=0):
        self.port = free_port()
        self.lsock = socket.socket()
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", self.port))
        self.lsock.listen(4096)
        self.lsock.setblocking(False)
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.lsock, selectors.EVENT_READ)
        self.bytes = 0
        self.conns = 0
        tone = bytes((0x10 + (i * 7) % 0x60) for i in range(8000))
        frame = ws_frame(b'{"event":"media","media":{"payload":"'
                         + base64.b64encode(tone) + b'"}}')
        self.greeting = frame * audio_secs
        self.pending = {}
        self.fresh = set()
        self.stop = False
        self.thr = threading.Thread(target=self.run, daemon=True)
        self.thr.start()

    def run(self):
        while not self.stop:
            for key, _ in self.sel.select(0.1):
                s = key.fileobj
                if s is self.lsock:
                    try:
                        c, _ = s.accept()
                    except OSError:
                        continue
                    c.setblocking(True)
                    c.settimeout(5)
                    self.pending[c] = b""
                    self.sel.register(c, selectors.EVENT_READ)
                    continue
                try:
                    data = s.recv(1 << 16)
                except OSError:
                    data = b""
                if not data:
                    self.sel.unregister(s)
                    s.close()
                    self.pending.pop(s, None)
                    continue
                if s in self.pending:
                    buf = self.pending[s] + data
                    if b"\r\n\r\n" not in buf:
                        self.pending[s] = buf
                        continue
                    del self.pending[s]
                    key_ = [l.split(b":", 1)[1].strip()
                            for l in buf.split(b"\r\n")
                            if l.lower().startswith(b"sec-websocket-key:")]
                    acc = base64.b64encode(hashlib.sha1(
                        key_[0] + MAGIC).digest())
                    s.sendall(b"HTTP/1.1 101 Switching Protocols\r\n"
                              b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                              b"Sec-WebSocket-Accept: " + acc + b"\r\n\r\n")
                    self.conns += 1
                    self.fresh.add(s)
                    continue
                # The audio follows the client's first frame, as a bot
                # answers the start of a stream.
                if s in self.fresh:
                    self.fresh.discard(s)
                    if self.greeting:
                        s.sendall(self.greeting)
                self.bytes += len(data)


class Blaster:
    """Sends one 160-byte µ-law packet every 20 ms to each call, from the
    socket that the call's SDP names (so that its learned source is the
    receiver of its RTP)."""

    def __init__(self, targets):
        self.targets = targets  # (socket, (addr, port))
        self.stop = False
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        payload = bytes(160 * [0x55])
        seq, nxt = 0, time.monotonic()
        while not self.stop:
            for i, (s, dst) in enumerate(self.targets):
                hdr = struct.pack("!BBHII", 0x80, 0, seq & 0xffff,
                                  (seq * 160) & 0xffffffff, 0x1000 + i)
                try:
                    s.sendto(hdr + payload, dst)
                except OSError:
                    pass
            seq += 1
            nxt += 0.02
            time.sleep(max(0, nxt - time.monotonic()))


def drain(sock, stop):
    sock.setblocking(False)
    while not stop():
        try:
            while True:
                sock.recv(2048)
        except OSError:
            pass
        time.sleep(0.002)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "send"
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    secs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    direction = {"send": 0, "twoway": 1, "none": None}[mode]
    ws = WsSink(audio_secs=30 if direction == 1 else 0)
    url = "ws://127.0.0.1:%d/" % ws.port
    v = Varnock(scripts(url, direction),
                config={"rtp_start": 20000, "rtp_end": 40000})
    v.start()
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sink.bind(("127.0.0.1", 0))
    meter = Meter()
    stopping = False
    threading.Thread(target=drain, args=(sink, lambda: stopping),
                     daemon=True).start()
    try:
        time.sleep(1)
        rss0 = rss_kib(v.proc.pid)
        sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sip.bind(("127.0.0.1", 0))
        sip.settimeout(0.5)
        targets = []
        for i in range(calls):
            rtp = meter.sock if i >= calls - 20 else sink
            port = call_a(v, sip, i, rtp.getsockname()[1], 0)
            if port:
                targets.append((rtp, ("127.0.0.1", port)))
        print("calls up %d of %d" % (len(targets), calls))
        blaster = Blaster(targets)
        time.sleep(3)
        rss1 = rss_kib(v.proc.pid)
        b0, c0 = ws.bytes, cpu_seconds(v.proc.pid)
        meter.streams.clear()
        time.sleep(secs)
        cpu = cpu_seconds(v.proc.pid) - c0
        got = ws.bytes - b0
        blaster.stop = True
        n = len(targets)
        frames = n * 50 * secs
        print("mode %s, %d streams, server connections %d" % (
            mode, n, ws.conns))
        print("CPU %.1f %% of one core: %.1f µs per stream-second, "
              "%.0f caller frames/s per core" % (
                  cpu / secs * 100, cpu / secs / max(n, 1) * 1e6,
                  frames / cpu if cpu else 0))
        print("memory per stream %.1f KiB" % ((rss1 - rss0) / max(n, 1)))
        print("server got %.1f MB (%.0f bytes per caller frame)" % (
            got / 1e6, got / frames if frames else 0))
        errs = meter.errors_ms()
        if errs and direction == 1:
            print("pacing error p50 %.2f ms, p99 %.2f ms, max %.2f ms "
                  "(%d streams, %d packets)" % (
                      errs[len(errs) // 2], errs[int(len(errs) * 0.99)],
                      errs[-1], len(meter.streams), len(errs)))
        if os.environ.get("BENCH_DEBUG"):
            print(v.stderr()[-3000:])
            print(v.stdout()[-3000:])
    finally:
        stopping = True
        meter.stop = ws.stop = True
        v.stop(timeout=90)
        v.cleanup()


if __name__ == "__main__":
    main()
