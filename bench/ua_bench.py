#!/usr/bin/python3
"""Concurrent calls of the WebSocket user agent, audio both ways.

    /usr/bin/python3 bench/ua_bench.py [CALLS [SECS]]

CALLS (default 200) control clients (channel 1) each register with a
registrar here and call a far end here, which answers at once; each call's
media client (channel 2) sends µ-law at real-time rate (200 ms a message,
400 ms ahead) and takes the PCM frames the switch sends it. The far end
sends 20 ms PCMU packets to the switch on every call and takes the
switch's, stamped by the kernel on arrival (SO_TIMESTAMPNS). Once every
call is up and a few seconds have passed, SECS seconds (default 20) are
measured: the switch's CPU per call, its memory per call (RSS growth over
the idle switch, divided by the calls) and the pacing error of the pumps'
RTP: for each packet its arrival less the 20 ms grid of its call (the grid
placed at the call's earliest packet), p50/p99/max over all packets, and
the inter-arrival deviation from 20 ms.

Media clients run in 4 processes, the far end's RTP in 2, the SIP far end
(registrar and answering UAS in one) in a thread here. Uses build-rel/
varnock (or VARNOCK_BIN); build it with
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=RelWithDebInfo. Everything is on
this host (the user agent binds the host's default IPv4 address), bounded
in count and time, and stops by itself.
"""
import asyncio
import base64
import json
import multiprocessing as mp
import os
import re
import select
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "protocol"))
os.environ.setdefault("VARNOCK_BIN",
                      os.path.join(HERE, "..", "build-rel", "varnock"))

from procstat import cpu_seconds, rss_kib  # noqa: E402
from harness import Varnock  # noqa: E402

MEDIA_PROCS = 4
RTP_PROCS = 2
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)




def pct(vals, p):
    if not vals:
        return float("nan")
    vals = sorted(vals)
    return vals[min(len(vals) - 1, int(len(vals) * p / 100.0))]


# ---- SIP far end: registrar and answering UAS ------------------------------

def header(text, name):
    m = re.search(r"^%s\s*:\s*(.*?)\s*$" % name, text, re.M | re.I)
    return m.group(1) if m else ""


def sip_server(sock, rtp_ports, stop):
    """Answer REGISTER 200, INVITE 200 with an SDP on the RTP port of the
    called number (far<i>), BYE 200; until stop is set."""
    sock.settimeout(0.2)
    while not stop.is_set():
        try:
            data, src = sock.recvfrom(65535)
        except socket.timeout:
            continue
        text = data.decode(errors="replace")
        first = text.split("\r\n", 1)[0]
        if first.startswith("SIP/2.0"):
            continue
        method = first.split()[0]
        if method == "ACK":
            continue
        hdrs = "".join("%s: %s\r\n" % (n, header(text, n))
                       for n in ("Via", "From", "Call-ID", "CSeq"))
        to = header(text, "To")
        body = extra = ""
        if method == "REGISTER":
            extra = "Contact: %s;expires=300\r\n" % header(text, "Contact")
        elif method == "INVITE":
            m = re.search(r"sip:far(\d+)@", first)
            port = rtp_ports[int(m.group(1))] if m else 9
            body = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
                    "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=audio %d RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                    % port)
            extra = ("Contact: <sip:far@127.0.0.1:%d>\r\n"
                     "Content-Type: application/sdp\r\n"
                     % sock.getsockname()[1])
        if ";tag=" not in to:
            to += ";tag=far" + header(text, "Call-ID")[:8]
        resp = ("SIP/2.0 200 OK\r\n%sTo: %s\r\n%sContent-Length: %d\r\n"
                "\r\n%s" % (hdrs, to, extra, len(body), body))
        sock.sendto(resp.encode(), src)


# ---- far end RTP -----------------------------------------------------------

def rtp_worker(socks, conn):
    """Send 20 ms PCMU to whoever sends to each socket; keep the kernel's
    arrival time of every packet; on the window from conn, report the
    pacing errors inside it."""
    for s in socks:
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.setblocking(False)
    index = {s.fileno(): i for i, s in enumerate(socks)}
    peers = [None] * len(socks)
    arrivals = [[] for _ in socks]  # (seq, arrival seconds)
    poll = select.epoll()
    for s in socks:
        poll.register(s.fileno(), select.EPOLLIN)
    payload = bytes([0xff]) * 160
    seq = ts = 0
    tick = time.monotonic()
    window = None
    while window is None:
        if conn.poll():
            window = conn.recv()
            break
        wait = max(0.0, tick - time.monotonic())
        for fd, _ in poll.poll(wait):
            s = socks[index[fd]]
            while True:
                try:
                    data, anc, _, src = s.recvmsg(2048, 64)
                except BlockingIOError:
                    break
                if len(data) < 12:
                    continue
                when = None
                for lvl, typ, cdata in anc:
                    if lvl == socket.SOL_SOCKET and typ == SO_TIMESTAMPNS:
                        sec, nsec = struct.unpack("qq", cdata[:16])
                        when = sec + nsec / 1e9
                i = index[fd]
                peers[i] = src
                arrivals[i].append(
                    (struct.unpack("!H", data[2:4])[0], when or time.time()))
        if time.monotonic() >= tick:
            seq = (seq + 1) & 0xffff
            ts = (ts + 160) & 0xffffffff
            pkt = struct.pack("!BBHII", 0x80, 0, seq, ts, 0x1234) + payload
            for s, p in zip(socks, peers):
                if p:
                    try:
                        s.sendto(pkt, p)
                    except OSError:
                        pass
            tick += 0.02
    t0, t1 = window
    errs, gaps, count = [], [], 0
    for arr in arrivals:
        pts = []
        base = None
        for sq, when in arr:
            if not t0 <= when <= t1:
                continue
            # Unwrap the 16-bit sequence number.
            if base is None:
                base, last, k = sq, sq, 0
            else:
                k += (sq - last) & 0xffff
                last = sq
            pts.append((k, when))
        if len(pts) < 2:
            continue
        count += len(pts)
        late = [w - k * 0.02 for k, w in pts]
        ref = min(late)
        errs.extend((x - ref) * 1000 for x in late)
        gaps.extend(abs((b[1] - a[1]) / max(1, b[0] - a[0]) - 0.02) * 1000
                    for a, b in zip(pts, pts[1:]))
    conn.send((errs, gaps, count, sum(1 for p in peers if p)))


# ---- media clients ---------------------------------------------------------

def media_worker(http_port, reg, calls, until, conn):
    asyncio.run(media_main(http_port, reg, calls, until, conn))


async def media_main(http_port, reg, calls, until, conn):
    import websockets
    url = "ws://127.0.0.1:%d/ws?client_id=%%s&channel=%%d" % http_port
    chunk = json.dumps({"payload": base64.b64encode(
        bytes([0xff]) * 1600).decode()})
    stats = {"up": 0, "frames": 0, "bad": 0}

    async def one(i):
        await asyncio.sleep(i * 0.02)  # spread the registrations
        c = await websockets.connect(url % ("c%d" % i, 1))
        m = await websockets.connect(url % ("m%d" % i, 2), max_queue=None)
        await c.send(json.dumps({"action": "REGISTER", "reg_url": reg,
                                 "user": "u%d" % i, "pass": "x",
                                 "media_client_id": "m%d" % i}))
        ev = json.loads(await asyncio.wait_for(c.recv(), 30))
        if ev.get("status") != "SUCCESS":
            stats["bad"] += 1
            return
        await c.send(json.dumps({"action": "CALL", "dest": "far%d" % i}))
        while True:
            ev = json.loads(await asyncio.wait_for(c.recv(), 30))
            if ev.get("status") in ("ESTABLISHED", "HANGUP"):
                break
        if ev["status"] != "ESTABLISHED":
            stats["bad"] += 1
            return
        stats["up"] += 1

        async def take():
            async for text in m:
                if text.startswith('{"event":"media"'):
                    stats["frames"] += 1

        reader = asyncio.ensure_future(take())
        # 400 ms ahead, then 200 ms every 200 ms on an absolute clock.
        await m.send(chunk)
        nxt = time.monotonic()
        while time.time() < until:
            await m.send(chunk)
            nxt += 0.2
            await asyncio.sleep(max(0, nxt - time.monotonic()))
        await c.send(json.dumps({"action": "HANGUP"}))
        await asyncio.sleep(0.5)
        reader.cancel()
        await m.close()
        await c.close()

    async def report():
        while time.time() < until:
            conn.send(("up", stats["up"], stats["frames"]))
            await asyncio.sleep(0.5)

    rep = asyncio.ensure_future(report())
    res = await asyncio.gather(*(one(i) for i in calls),
                               return_exceptions=True)
    rep.cancel()
    fails = [repr(r) for r in res if isinstance(r, Exception)]
    for f in sorted(set(fails)):
        print("media client failed: %s" % f, file=sys.stderr)
    stats["bad"] += len(fails)
    conn.send(("done", stats["up"], stats["frames"], stats["bad"]))


# ---- the run ---------------------------------------------------------------

def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    secs = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    v = Varnock(config={"websocket_max_clients": 2 * calls + 10})
    v.start()
    sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sip.bind(("127.0.0.1", 0))
    rtp = []
    for _ in range(calls):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 18)
        s.bind(("127.0.0.1", 0))
        rtp.append(s)
    ports = [s.getsockname()[1] for s in rtp]
    stop = threading.Event()
    srv = threading.Thread(target=sip_server, args=(sip, ports, stop),
                           daemon=True)
    srv.start()
    procs, rtp_conns, media_conns = [], [], []
    try:
        time.sleep(1.0)
        pid = v.proc.pid
        rss0 = rss_kib(pid)
        per = (calls + RTP_PROCS - 1) // RTP_PROCS
        for k in range(RTP_PROCS):
            a, b = mp.Pipe()
            p = mp.Process(target=rtp_worker,
                           args=(rtp[k * per:(k + 1) * per], b))
            p.start()
            procs.append(p)
            rtp_conns.append(a)
        setup = 30.0 + calls * 0.05
        until = time.time() + setup + secs + 5.0
        reg = "sip:127.0.0.1:%d" % sip.getsockname()[1]
        for k in range(MEDIA_PROCS):
            a, b = mp.Pipe()
            p = mp.Process(target=media_worker, args=(
                v.http_port, reg, list(range(k, calls, MEDIA_PROCS)),
                until, b))
            p.start()
            procs.append(p)
            media_conns.append(a)
        up = [0] * MEDIA_PROCS
        got = [0] * MEDIA_PROCS

        def drain():
            for k, c in enumerate(media_conns):
                while c.poll():
                    msg = c.recv()
                    up[k], got[k] = msg[1], msg[2]

        end = time.time() + setup
        while sum(up) < calls and time.time() < end:
            drain()
            time.sleep(0.1)
        print("calls up: %d of %d" % (sum(up), calls))
        time.sleep(3.0)
        drain()
        t0, c0, f0 = time.time(), cpu_seconds(pid), sum(got)
        time.sleep(secs)
        drain()
        t1, c1, f1 = time.time(), cpu_seconds(pid), sum(got)
        rss1 = rss_kib(pid)
        threads = len(os.listdir("/proc/%d/task" % pid))
        for c in rtp_conns:
            c.send((t0, t1))
        errs, gaps, pkts, peers = [], [], 0, 0
        for c in rtp_conns:
            e, g, n, p = c.recv()
            errs += e
            gaps += g
            pkts += n
            peers += p
        bad = 0
        for c in media_conns:
            while True:
                msg = c.recv()
                if msg[0] == "done":
                    bad += msg[3]
                    break
        n = max(1, sum(up))
        cpu = (c1 - c0) / (t1 - t0)
        print("calls measured: %d (far-end peers %d, failed %d), %.0f s"
              % (sum(up), peers, bad, t1 - t0))
        print("switch CPU: %.1f%% of a core, %.3f%% per call"
              % (cpu * 100, cpu * 100 / n))
        print("switch memory: idle %d KiB, with calls %d KiB, %.0f KiB per "
              "call; %d threads" % (rss0, rss1, (rss1 - rss0) / n, threads))
        print("pump RTP: %d packets (%.1f per call per s, 50 expected)"
              % (pkts, pkts / n / (t1 - t0)))
        print("pacing error ms: p50 %.3f p99 %.3f max %.3f" % (
            pct(errs, 50), pct(errs, 99), max(errs or [0])))
        print("inter-arrival deviation ms: p50 %.3f p99 %.3f max %.3f" % (
            pct(gaps, 50), pct(gaps, 99), max(gaps or [0])))
        print("PCM frames to media clients: %.1f per call per s"
              % ((f1 - f0) / n / (t1 - t0)))
    finally:
        for p in procs:
            p.join(timeout=30)
            if p.is_alive():
                p.terminate()
                p.join()
        stop.set()
        srv.join(timeout=2)
        print("switch exit status %s" % v.stop())
        v.cleanup()


if __name__ == "__main__":
    main()
