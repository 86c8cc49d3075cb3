"""Stream action: the caller's audio to a WebSocket server as base64
µ-law, the server's audio back into two-way calls, recordings, stopping
by name, and the voice-bot events (stop, dtmf, clear, mark)."""
import asyncio
import base64
import hashlib
import json
import math
import os
import re
import socket
import struct
import threading
import time
import warnings
import wave

import pytest
import websockets

import callkit

from callkit import (call_config, call_scripts, make_prompt, off_grid,
                     wait_until)
from harness import free_port
from uackit import Caller, key_event, sdp

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop

STATUS = r'''
local t = dofile("lua/testlib.lua"); t.record("stream_status")
return "{}"
'''
EARLY = '{"call_id":"c1","code":183,"reason":"Early"}'


class WsServer:
    """A WebSocket server on loopback that records every text frame it
    gets (monotonic time, decoded JSON) and sends what the test asks."""

    def __init__(self):
        self.port = free_port()
        self.url = "ws://127.0.0.1:%d/bot" % self.port
        self.msgs = []
        self.conns = []
        self.closed = []  # monotonic times at which a client went away
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thr = threading.Thread(target=self._run, args=(ready,),
                                    daemon=True)
        self.thr.start()
        ready.wait(5)
        callkit._children.append(self)

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(websockets.serve(
            self._handler, "127.0.0.1", self.port, ping_interval=None))
        ready.set()
        self.loop.run_forever()

    async def _handler(self, ws, path=None):
        self.conns.append(ws)
        try:
            async for m in ws:
                self.msgs.append((time.monotonic(), json.loads(m)))
        except websockets.ConnectionClosed:
            pass
        self.closed.append(time.monotonic())

    def events(self, name):
        return [m for _, m in self.msgs if m.get("event") == name]

    def send(self, obj):
        asyncio.run_coroutine_threadsafe(
            self.conns[-1].send(json.dumps(obj)), self.loop).result(5)

    def send_audio(self, ulaw, frame=160):
        for i in range(0, len(ulaw), frame):
            self.send({"event": "media", "media": {
                "payload": base64.b64encode(ulaw[i:i + frame]).decode()}})

    def hang_up(self):
        asyncio.run_coroutine_threadsafe(
            self.conns[-1].close(), self.loop).result(5)

    def close(self):
        if not self.loop.is_running():
            return
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(5)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thr.join(5)


def talk(c, dst, audio, pt):
    """Send audio from the caller in 20 ms packets (in a thread)."""
    def run():
        nxt = time.monotonic()
        for i in range(0, len(audio), 160):
            c.rtp.send(dst, pt, 1 + i // 160, i, audio[i:i + 160])
            nxt += 0.02
            time.sleep(max(0, nxt - time.monotonic()))
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def linear(data, pt):
    return audioop.ulaw2lin(data, 2) if pt == 0 else audioop.alaw2lin(data, 2)


def correlation(a, b):
    """Normalised cross-correlation of two 16-bit signals at lag 0."""
    n = min(len(a), len(b)) // 2
    x = struct.unpack("<%dh" % n, a[:2 * n])
    y = struct.unpack("<%dh" % n, b[:2 * n])
    sxy = sum(p * q for p, q in zip(x, y))
    sxx = sum(p * p for p in x)
    syy = sum(q * q for q in y)
    return sxy / math.sqrt(sxx * syy) if sxx and syy else 0.0


def switch(varnock, plan, incoming=EARLY):
    conf, _ = call_config()
    return varnock(call_scripts(incoming={"100": incoming},
                                plan={"c1": plan},
                                extra={"/call/stream_status": STATUS}),
                   config=conf)


def stream_answer(url, **kw):
    a = {"action_id": 11, "url": url}
    a.update(kw)
    return json.dumps(a)


def speech(v, name, pt):
    base = make_prompt(v.path("media"), name, text="one two three four")
    with open(base + (".ulaw" if pt == 0 else ".alaw"), "rb") as f:
        data = f.read()
    return data[:len(data) - len(data) % 160]


def statuses(v, event, count=1, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        r = [s for s in v.records("stream_status") if s["event"] == event]
        if len(r) >= count:
            return r
        time.sleep(0.05)
    return [s for s in v.records("stream_status") if s["event"] == event]


@pytest.mark.parametrize("pt", [0, 8])
def test_send_only_stream_carries_caller_audio(varnock, pt):
    ws = WsServer()
    v = switch(varnock, [stream_answer(ws.url, name="s1",
                                       params='{"lang":"en"}')],
               incoming='{"call_id":"c1","code":200,"reason":"OK"}')
    audio = speech(v, "hello", pt)
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port, "%d 101" % pt))
    assert code == 200, resp
    # The next action is asked for right after the stream started.
    assert len(v.wait_records("action_c1", 2)) == 2
    assert wait_until(lambda: ws.events("connected"))
    talk(c, c.media_addr(resp), audio, pt).join()
    n = len(audio) // 160
    assert wait_until(lambda: len(ws.events("media")) >= n)
    assert ws.events("connected") == [
        {"event": "connected", "protochol": "call", "version": "1.0.0"}]
    start = ws.events("start")
    assert len(start) == 1
    sid = start[0]["streamId"]
    assert len(sid) == 31 and sid.isalnum()
    assert start[0] == {"event": "start", "streamId": sid, "call_id": "c1",
                        "params": {"lang": "en"}}
    kinds = [m["event"] for _, m in ws.msgs]
    assert kinds[:2] == ["connected", "start"]
    media = ws.events("media")
    assert [m["sequenceNumber"] for m in media] == list(range(1, n + 1))
    assert {m["streamId"] for m in media} == {sid}
    assert {m["media"]["track"] for m in media} == {"OUTBOUND"}
    assert {len(m["media"]["payload"]) for m in media} == {216}
    got = b"".join(base64.b64decode(m["media"]["payload"]) for m in media)
    assert correlation(audioop.ulaw2lin(got, 2), linear(audio, pt)) > 0.9
    assert statuses(v, "started") == [
        {"call_id": "c1", "stream_sid": sid, "stream_name": "s1",
         "event": "started", "error": False}]
    # The call's end stops the stream: the server hears "stop" first.
    assert c.bye()[0] == 200
    assert wait_until(lambda: ws.closed)
    assert ws.msgs[-1][1] == {"event": "stop", "streamId": sid,
                              "call_id": "c1"}
    stopped = statuses(v, "stopped")
    assert len(stopped) == 1 and stopped[0]["error"] is False
    assert stopped[0]["stream_sid"] == sid and stopped[0]["rec_path"] == ""
    assert len(v.records("action_c1")) == 2


@pytest.mark.parametrize("pt", [0, 8])
def test_two_way_stream_plays_server_audio(varnock, pt):
    ws = WsServer()
    v = switch(varnock, [stream_answer(ws.url, name="bot", direction=1)])
    ulaw = speech(v, "bot", 0)
    c = Caller(v)
    # The inbound call rings (183) until the stream's answer takes it.
    code, resp = c.invite(sdp(c.rtp.port, "%d 101" % pt))
    assert code == 200, resp
    assert wait_until(lambda: ws.events("connected"))
    assert wait_until(lambda: os.path.exists(v.path("media", "c1.stream")))
    # A frame of 161 bytes appends 160: the odd byte is dropped.
    ws.send_audio(ulaw[:160] + b"\x00", 161)
    assert wait_until(lambda: os.path.getsize(
        v.path("media", "c1.stream")) == 160)
    ws.send_audio(ulaw[160:], 480)
    n = len(ulaw) // 160
    assert wait_until(lambda: len(c.rtp.packets) >= n, timeout=15)
    time.sleep(0.2)
    pkts = c.rtp.packets
    assert len(pkts) == n
    assert {p[2] for p in pkts} == {pt}
    want = ulaw if pt == 0 else audioop.lin2alaw(audioop.ulaw2lin(ulaw, 2),
                                                  2)
    assert b"".join(p[6] for p in pkts) == want
    # One packet every 20 ms, timestamps 160 apart.
    assert [(b[4] - a[4]) % 2**32 for a, b in zip(pkts, pkts[1:])] == \
        [160] * (n - 1)
    gaps = sorted(b[0] - a[0] for a, b in zip(pkts, pkts[1:]))
    assert 0.015 < gaps[len(gaps) // 2] < 0.025
    assert off_grid(pkts) <= max(5, n // 10), [p[0] for p in pkts]
    # No next action while the stream runs, nor when the server leaves.
    ws.hang_up()
    stopped = statuses(v, "stopped")
    assert len(stopped) == 1 and stopped[0]["error"] is False
    time.sleep(0.5)
    assert len(v.records("action_c1")) == 1
    assert not os.path.exists(v.path("media", "c1.stream"))
    assert c.bye()[0] == 200


@pytest.mark.parametrize("direction", [0, 1])
def test_unreachable_url_stops_and_asks_once(varnock, direction):
    url = "ws://127.0.0.1:%d/none" % free_port()
    v = switch(varnock, [stream_answer(url, name="x", direction=direction)])
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port))
    assert code == 200, resp
    stopped = statuses(v, "stopped")
    assert stopped == [{"call_id": "c1", "stream_sid": "",
                        "stream_name": "x", "rec_path": "", "duration": 0,
                        "event": "stopped", "error": False}]
    assert len(v.wait_records("action_c1", 2)) == 2
    time.sleep(0.5)
    assert len(v.records("action_c1")) == 2
    assert c.bye()[0] == 200


def test_stop_by_name_with_key_and_stop_events(varnock):
    ws = WsServer()
    # A digit gather asks for the next action at once: the two-way stream
    # runs beside it; the key ends the gather, and its report's answer
    # stops the stream by name.
    v = switch(varnock, ['{"action_id":2,"numDigits":1,"timeout":30}',
                         stream_answer(ws.url, name="bot", direction=1),
                         stream_answer("", action=1, name="bot"),
                         '{}'])
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port))
    assert code == 200, resp
    assert wait_until(lambda: ws.events("connected"))
    # The file is opened just after the "connected" event goes out.
    assert wait_until(lambda: os.path.exists(v.path("media", "c1.stream")))
    time.sleep(1.2)
    key_event(c, c.media_addr(resp), 5, 1, 1000)
    stopped = statuses(v, "stopped")
    assert len(stopped) == 1
    sid = statuses(v, "started")[0]["stream_sid"]
    assert stopped[0]["stream_sid"] == sid
    assert stopped[0]["duration"] >= 1 and stopped[0]["error"] is False
    assert wait_until(
        lambda: not os.path.exists(v.path("media", "c1.stream")))
    assert wait_until(lambda: ws.closed)
    tail = [m for _, m in ws.msgs][-2:]
    assert tail == [{"event": "dtmf", "streamId": sid,
                     "dtmf": {"digit": "5"}},
                    {"event": "stop", "streamId": sid, "call_id": "c1"}]
    assert len(v.wait_records("action_c1", 4)) == 4
    assert c.bye()[0] == 200


def tone(freq, secs, level=8000):
    n = int(8000 * secs)
    pcm = struct.pack("<%dh" % n, *(int(level * math.sin(
        2 * math.pi * freq * i / 8000)) for i in range(n)))
    return audioop.lin2ulaw(pcm, 2)


def power(pcm, freq):
    """Goertzel power of a 16-bit signal at freq."""
    x = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
    k = 2 * math.cos(2 * math.pi * freq / 8000)
    s1 = s2 = 0.0
    for v in x:
        s1, s2 = v + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2


def test_recorded_two_way_stream_has_both_voices(varnock):
    ws = WsServer()
    v = switch(varnock, [stream_answer(ws.url, name="rec", direction=1,
                                       record=True)])
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port))
    assert code == 200, resp
    assert wait_until(lambda: ws.events("connected"))
    ws.send_audio(tone(1000, 2.0), 800)
    talk(c, c.media_addr(resp), tone(440, 2.0), 0).join()
    time.sleep(0.3)
    assert c.bye()[0] == 200
    stopped = statuses(v, "stopped")
    sid = statuses(v, "started")[0]["stream_sid"]
    assert stopped[0]["rec_path"] == "records/c1/%s.wav" % sid
    with wave.open(v.path(stopped[0]["rec_path"])) as w:
        assert (w.getframerate(), w.getnchannels()) == (8000, 1)
        pcm = w.readframes(w.getnframes())
    assert len(pcm) > 2 * 8000
    caller, server, none = (power(pcm, f) for f in (440, 1000, 700))
    assert caller > 100 * none and server > 100 * none


def test_marks_and_clear(varnock):
    ws = WsServer()
    v = switch(varnock, [stream_answer(ws.url, name="bot", direction=1)])
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port))
    assert code == 200, resp
    assert wait_until(lambda: ws.events("connected"))
    audio = tone(500, 0.5)
    # A mark with nothing queued is echoed at once.
    ws.send({"event": "mark", "mark": {"name": "m0"}})
    assert wait_until(lambda: len(ws.events("mark")) == 1)
    # Marks after audio: echoed in order once the audio before each went
    # out; the 100 bytes before m2 go out padded with silence.
    ws.send_audio(audio)
    ws.send({"event": "mark", "mark": {"name": "m1"}})
    ws.send_audio(audio[:100])
    ws.send({"event": "mark", "mark": {"name": "m2"}})
    assert wait_until(lambda: len(ws.events("mark")) == 3)
    marks = [(t, m) for t, m in ws.msgs if m.get("event") == "mark"]
    sid = statuses(v, "started")[0]["stream_sid"]
    assert [m for _, m in marks] == [
        {"event": "mark", "streamId": sid, "mark": {"name": n}}
        for n in ("m0", "m1", "m2")]
    pkts = c.rtp.packets

    def heard(t):
        return len([p for p in pkts if p[0] <= t + 0.005])
    assert 24 <= heard(marks[1][0]) <= 26
    assert wait_until(lambda: len(c.rtp.packets) >= 26)
    assert c.rtp.packets[25][6] == audio[:100] + b"\xff" * 60
    # A clear drops what is queued at once and echoes its marks.
    ws.send_audio(tone(500, 5.0), 800)
    ws.send({"event": "mark", "mark": {"name": "m3"}})
    time.sleep(0.3)
    ws.send({"event": "clear"})
    t_clear = time.monotonic()
    assert wait_until(lambda: len(ws.events("mark")) == 4)
    assert ws.events("mark")[3]["mark"] == {"name": "m3"}
    time.sleep(0.5)
    late = [p for p in c.rtp.packets if p[0] > t_clear + 0.045]
    assert late == []
    assert c.bye()[0] == 200


class HostileServer(threading.Thread):
    """A WebSocket server that upgrades the connection and then sends a
    frame whose header announces nearly 2^64 bytes of payload."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(10)
        self.url = "ws://127.0.0.1:%d/bot" % self.sock.getsockname()[1]
        self.start()

    def run(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        req = b""
        while b"\r\n\r\n" not in req:
            req += conn.recv(4096)
        key = re.search(rb"(?i)sec-websocket-key:\s*(\S+)", req).group(1)
        accept = base64.b64encode(hashlib.sha1(
            key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\n"
                     b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        time.sleep(0.3)
        conn.sendall(b"\x82\xff" + b"\xff" * 8 + b"\x00" * 4 + b"x" * 64)
        time.sleep(1.0)
        conn.close()

    def close(self):
        self.sock.close()


def test_frame_announcing_huge_payload_closes_only_the_stream(varnock):
    srv = HostileServer()
    v = switch(varnock, [stream_answer(srv.url, name="h")])
    c = Caller(v)
    try:
        code, resp = c.invite(sdp(c.rtp.port))
        assert code == 200, resp
        stopped = statuses(v, "stopped")
        assert len(stopped) == 1 and stopped[0]["stream_name"] == "h"
        assert "stream server sent a frame over the size limit" in \
            v.stderr()
        assert c.bye()[0] == 200
    finally:
        srv.close()
    assert v.stop() == 0


class RawServer(threading.Thread):
    """A WebSocket server written out by hand, so that a test decides what
    goes into each TCP write: its 101 answer and the frames after it (the
    list `first`, sent in the answer's write), then `later` in one write
    of its own. It then records the client's frames, unmasked, until a
    Close, answers a Close with its own, and records that one too."""

    def __init__(self, first=(), later=()):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(20)
        self.url = "ws://127.0.0.1:%d/bot" % self.sock.getsockname()[1]
        self.first, self.later = list(first), list(later)
        self.frames = []  # (opcode, payload) from the client
        self.conn = None
        self.start()
        callkit._children.append(self)

    @staticmethod
    def frame(payload, opcode=1, fin=True):
        if isinstance(payload, str):
            payload = payload.encode()
        n = len(payload)
        b0 = (0x80 if fin else 0) | opcode
        if n < 126:
            head = struct.pack("!BB", b0, n)
        elif n < 65536:
            head = struct.pack("!BBH", b0, 126, n)
        else:
            head = struct.pack("!BBQ", b0, 127, n)
        return head + payload

    def _read(self, n):
        b = b""
        while len(b) < n:
            d = self.conn.recv(n - len(b))
            if not d:
                raise EOFError
            b += d
        return b

    def _recv_frame(self):
        b0, b1 = self._read(2)
        n = b1 & 0x7f
        if n == 126:
            n = struct.unpack("!H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._read(8))[0]
        key = self._read(4) if b1 & 0x80 else b"\0\0\0\0"
        data = self._read(n)
        return b0 & 0x0f, bytes(c ^ key[i % 4] for i, c in enumerate(data))

    def run(self):
        try:
            self.conn, _ = self.sock.accept()
            req = b""
            while b"\r\n\r\n" not in req:
                req += self.conn.recv(4096)
            key = re.search(rb"(?i)sec-websocket-key:\s*(\S+)",
                            req).group(1)
            accept = base64.b64encode(hashlib.sha1(
                key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            self.conn.sendall(
                b"HTTP/1.1 101 Switching Protocols\r\n"
                b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n" +
                b"".join(self.first))
            if self.later:
                self.conn.sendall(b"".join(self.later))
            while True:
                op, data = self._recv_frame()
                self.frames.append((op, data))
                if op == 8:
                    break
        except (OSError, EOFError):
            pass

    def events(self, name):
        return [json.loads(d) for op, d in self.frames
                if op == 1 and json.loads(d).get("event") == name]

    def send(self, payload, opcode=1):
        """Send one frame; the switch may close before it has all of it."""
        try:
            self.conn.sendall(self.frame(payload, opcode))
        except OSError:
            pass

    def close(self):
        self.sock.close()
        if self.conn:
            self.conn.close()


def media_frame(ulaw):
    return RawServer.frame(json.dumps({"event": "media", "media": {
        "payload": base64.b64encode(ulaw).decode()}}))


def two_way_call(varnock, url):
    v = switch(varnock, [stream_answer(url, name="bot", direction=1), "{}"])
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port))
    assert code == 200, resp
    return v, c


def test_frames_in_the_write_of_the_101(varnock):
    """Frames that follow the 101 answer in the same write are read; a
    message in fragments is joined."""
    audio = tone(700, 0.1)  # 800 bytes: five packets
    mark = json.dumps({"event": "mark", "mark": {"name": "m1"}})
    srv = RawServer(first=[media_frame(audio),
                           RawServer.frame(mark[:10], fin=False),
                           RawServer.frame(mark[10:], opcode=0)])
    v, c = two_way_call(varnock, srv.url)
    assert wait_until(lambda: srv.events("mark"))
    assert srv.events("mark")[0]["mark"] == {"name": "m1"}
    assert b"".join(p[6] for p in c.rtp.packets[:5]) == audio
    # The server ends the stream with a Close: answered with 1000, the
    # report says no error, and the call waits for the script.
    srv.send(struct.pack("!H", 1000), opcode=8)
    assert wait_until(lambda: srv.frames and srv.frames[-1][0] == 8)
    assert srv.frames[-1][1] == struct.pack("!H", 1000)
    stopped = statuses(v, "stopped")
    assert len(stopped) == 1 and stopped[0]["error"] is False
    time.sleep(0.3)
    assert len(v.records("action_c1")) == 1
    assert c.bye()[0] == 200


def test_long_frames(varnock):
    """A 100 KiB frame (more than 6 s of audio) is played; a frame over
    the 4 MiB limit ends the stream with Close 1009, a report with an
    error, and the call's next action."""
    audio = tone(600, 9.6)  # 76800 bytes, 102400 characters of base64
    frame = media_frame(audio)
    assert len(frame) > 100 * 1024
    srv = RawServer(later=[frame])
    v, c = two_way_call(varnock, srv.url)
    assert wait_until(lambda: len(c.rtp.packets) >= 25)
    got = b"".join(p[6] for p in c.rtp.packets[:25])
    assert got == audio[:len(got)]
    # Over the limit: refused from the frame's header.
    srv.send(b"{" + b" " * (4 << 20) + b"}")
    assert wait_until(lambda: srv.frames and srv.frames[-1][0] == 8)
    assert srv.frames[-1][1] == struct.pack("!H", 1009)
    stopped = statuses(v, "stopped")
    assert len(stopped) == 1 and stopped[0]["error"] is True
    assert "c1: stream server sent a frame over the size limit" in \
        v.stderr()
    assert len(v.wait_records("action_c1", 2)) == 2
    assert c.bye()[0] == 200
