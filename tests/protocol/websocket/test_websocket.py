"""WebSocket server at "/ws" on the control address, driven by real clients."""
import asyncio
import http.server
import os
import socket
import struct
import threading
import time

import pytest
import websockets
from websockets.exceptions import ConnectionClosed, InvalidStatusCode

from sipkit import Client, challenge, digest

RECORD = 'local t = dofile("lua/testlib.lua"); t.record(%r)\n'
PLAIN_GET = RECORD % "plain" + 'return "{\\"plain\\":1}"'


def url(v, query):
    return "ws://127.0.0.1:%d/ws%s" % (v.http_port, query)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 90))


def lines(v, name):
    """The raw lines a script recorded (texts need not be JSON)."""
    try:
        with open(v.path("records", name + ".jsonl"), encoding="utf-8") as f:
            return f.read().split("\n")[:-1]
    except FileNotFoundError:
        return []


async def wait_lines(v, name, count, timeout=20.0):
    for _ in range(int(timeout / 0.05)):
        got = lines(v, name)
        if len(got) >= count:
            return got
        await asyncio.sleep(0.05)
    return lines(v, name)


async def refused(v, query, **kw):
    """The HTTP status a handshake that is not upgraded gets."""
    with pytest.raises(InvalidStatusCode) as e:
        async with websockets.connect(url(v, query), **kw):
            pass
    return e.value.status_code


async def is_open(ws):
    await asyncio.wait_for(await ws.ping(), 10)
    return True


def test_client_ids_and_refusals(varnock):
    v = varnock({"/ws": PLAIN_GET})
    assert v.http("GET", "/ws?;client_id=x") == (200, '{"plain":1}')

    async def go():
        # No id, an empty id, an id too long: an ordinary GET of "/ws".
        for query in ("", "?channel=0", "?;client_id=", "?client_id=",
                      "?client_id=&channel=1", "?;client_id=" + "i" * 257):
            assert await refused(v, query) == 200, query
        # Both ways of writing the query name the same client.
        a = await websockets.connect(url(v, "?;client_id=a;channel=0"))
        for query in ("?client_id=a", "?;client_id=a;channel=2",
                      "?client_id=a&channel=1"):
            assert await refused(v, query) == 200, query
        b = await websockets.connect(url(v, "?client_id=b&channel=0"))
        await a.close()
        a2 = await websockets.connect(url(v, "?client_id=a&channel=0"))
        assert await is_open(a2) and await is_open(b)
        await b.close()
        assert len(await wait_lines(v, "plain", 10)) == 10
        # b's close handshake ends before the server lets b's connection
        # go, which the third line tells.
        for _ in range(100):
            out = v.stdout()
            if out.count("webocket destory") >= 3:
                break
            await asyncio.sleep(0.05)
        assert "client id is a \n" in out and "client id is  \n" in out
        assert out.count("webocket destory") == 3
        # a2 stays connected through shutdown and is told so.
        assert await asyncio.to_thread(v.stop) == 0
        with pytest.raises(ConnectionClosed) as e:
            await asyncio.wait_for(a2.recv(), 10)
        return e.value.code

    assert run(go()) == 1001
    assert "websock client allready exist" in v.stderr()
    assert "websock accepted with client id a channel 0" in v.stderr()
    assert v.stdout().count("webocket destory") == 4
    assert "websocket server shutting down" in v.stdout()


def test_messages_routed_by_channel(varnock):
    v = varnock({"/websocket/recieve": RECORD % "recv",
                 "/websocket/authorize": 'return \'{"allow":true}\''})
    texts = ['{"a":"100% %s %d"}', 'not json 50% %n', 'üñï "q" \\ %%']

    async def go():
        api = await websockets.connect(url(v, "?;client_id=api"))
        five = await websockets.connect(url(v, "?client_id=five&channel=5"))
        nan = await websockets.connect(url(v, "?client_id=nan&channel=x1"))
        sip = await websockets.connect(url(v, "?;client_id=sip;channel=1"))
        rtp = await websockets.connect(url(v, "?client_id=rtp&channel=2"))
        for t in texts:
            await api.send(t)
        await five.send("ignored by channel 5")
        await nan.send("channel that is no number")
        await api.send(b"binary 100%")
        for t in ("garbage", "[1,2]", '{"a":}', '{"action":"x"}'):
            await sip.send(t)
        for t in ("{bad", '{"ok":1}'):
            await rtp.send(t)
        got = await wait_lines(v, "recv", 5)
        for ws in (api, five, nan, sip, rtp):
            assert await is_open(ws)
        await sip.close()
        await rtp.close()
        await api.close()
        return got

    got = run(go())
    assert sorted(got) == sorted(texts + ["channel that is no number",
                                          "binary 100%"])
    assert "ignored by channel 5" not in "".join(lines(v, "recv"))
    log = v.stderr()
    assert "json decode failed (client id sip, channel 1" in log
    assert "json decode failed (client id rtp, channel 2" in log
    assert "websock accepted with client id five channel 5" in log
    out = v.stdout()
    # A control client's text is not printed (it may hold a password).
    assert "garbage" not in out
    assert out.count("sip ws close") == 1
    assert v.stop() == 0


def test_scripts_send_to_clients(varnock):
    echo = ('local t = dofile("lua/testlib.lua")\n'
            'local r = websocket_send("echo", jsonstr)\n'
            'local r2 = websocket_send("nobody", jsonstr)\n'
            't.record("sent", tostring(r) .. " " .. tostring(r2))\n')
    v = varnock({"/websocket/recieve": echo,
                 "/probe": 'return tostring(websocket_send("echo", '
                           '"get 100% %s %d"))'})
    text = '100% %s %n %d "x" \\ {}'

    async def go():
        ws = await websockets.connect(url(v, "?;client_id=echo"))
        await ws.send(text)
        back = await asyncio.wait_for(ws.recv(), 20)
        # A GET script sends the same way.
        status, body = await asyncio.to_thread(v.http, "GET", "/probe")
        direct = await asyncio.wait_for(ws.recv(), 20)
        await ws.close()
        return back, (status, body), direct

    back, get, direct = run(go())
    assert back == text
    assert get == (200, "0") and direct == "get 100% %s %d"
    assert lines(v, "sent") == ["0 -1"]
    assert ("websocket send failed with err -1 client id nobody"
            in v.stderr())
    assert v.stop() == 0


def test_many_script_threads_send_at_once(varnock):
    # Room for every message of the burst, on many threads at once.
    count = 100
    v = varnock({"/websocket/recieve":
                 'for i = 1, 10 do\n'
                 '  assert(websocket_send("many", jsonstr .. "-" .. i) == 0)\n'
                 'end\n'},
                config={"script_websocket_threads": 32,
                        "websocket_max_waiting": count})

    async def go():
        ws = await websockets.connect(url(v, "?;client_id=many"))
        for n in range(count):
            await ws.send("m%d" % n)
        got = []
        while len(got) < count * 10:
            got.append(await asyncio.wait_for(ws.recv(), 30))
        await ws.close()
        return got

    got = run(go())
    assert sorted(got) == sorted("m%d-%d" % (n, i) for n in range(count)
                                 for i in range(1, 11))
    assert "assert" not in v.stderr()
    assert v.stop() == 0


def raw_client(v, query):
    """A handshake by hand; the socket then speaks frames."""
    s = socket.create_connection(("127.0.0.1", v.http_port), timeout=10)
    s.sendall(("GET /ws%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               "Upgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n"
               % (query, v.http_port)).encode())
    resp = b""
    while b"\r\n\r\n" not in resp:
        resp += s.recv(4096)
    assert resp.startswith(b"HTTP/1.1 101"), resp
    return s


def closed_by_server(s):
    """Read until the server has closed the connection; what it sent."""
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    s.close()
    return data


# Frame headers that must close their connection: a message one byte over
# the limit, a masked length that wraps libre's size check, an unmasked one
# near 2^64, and a ping longer than a control frame may be.
BAD_FRAMES = [
    b"\x81\xfe" + struct.pack(">H", 1001) + b"\0\0\0\0" + b"y" * 1001,
    b"\x81\xff" + struct.pack(">Q", 2 ** 64 - 4) + b"\1\2\3\4" + b"z" * 64,
    b"\x82\x7f" + struct.pack(">Q", 2 ** 63) + b"z" * 64,
    b"\x89\xfe\x00\x7e" + b"\0\0\0\0" + b"p" * 126,
]


def test_oversized_frame_closes_only_its_connection(varnock):
    v = varnock({"/websocket/recieve": RECORD % "recv"},
                config={"websocket_max_message": 1000})

    async def go():
        small = await websockets.connect(url(v, "?;client_id=small"))
        big = await websockets.connect(url(v, "?;client_id=big"),
                                       max_size=None)
        await big.send("x" * 1000)
        assert await wait_lines(v, "recv", 1) == ["x" * 1000]
        await big.send("y" * 1001)
        with pytest.raises(ConnectionClosed) as e:
            await asyncio.wait_for(big.recv(), 20)
        for n, frame in enumerate(BAD_FRAMES):
            s = await asyncio.to_thread(raw_client, v, "?;client_id=r%d" % n)
            s.sendall(frame)
            await asyncio.to_thread(closed_by_server, s)
        await small.send("after")
        got = await wait_lines(v, "recv", 2)
        assert await is_open(small)
        await small.close()
        return e.value.code, got

    code, got = run(go())
    assert code in (1009, 1006)
    assert got == ["x" * 1000, "after"]
    assert v.stderr().count("message over the size limit") >= 1
    assert v.stop() == 0


def test_client_limit(varnock):
    v = varnock({"/ws": PLAIN_GET}, config={"websocket_max_clients": 2})

    async def go():
        a = await websockets.connect(url(v, "?;client_id=a"))
        b = await websockets.connect(url(v, "?;client_id=b"))
        assert await refused(v, "?;client_id=c") == 200
        await a.close()
        await asyncio.sleep(0.2)
        c = await websockets.connect(url(v, "?;client_id=c"))
        await b.close()
        await c.close()

    run(go())
    assert "refused: too many clients" in v.stderr()
    assert v.stop() == 0


def handshake(v, query, source="127.0.0.1"):
    """A handshake by hand from a loopback address of choice: the socket
    and the status line of the answer (the socket is closed unless 101)."""
    s = socket.create_connection(("127.0.0.1", v.http_port), timeout=10,
                                 source_address=(source, 0))
    s.sendall(("GET /ws%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               "Upgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n"
               % (query, v.http_port)).encode())
    resp = b""
    while b"\r\n\r\n" not in resp:
        chunk = s.recv(4096)
        if not chunk:
            break
        resp += chunk
    status = resp.split(b"\r\n", 1)[0].decode()
    if " 101 " not in status + " ":
        s.close()
    return s, status


def client_frame(first, payload=b""):
    """A masked frame of a client, first byte as given (FIN and opcode)."""
    key = b"\x11\x22\x33\x44"
    body = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    assert len(payload) < 126
    return bytes([first, 0x80 | len(payload)]) + key + body


def read_frame(s):
    """The next frame of the server (opcode, payload); None at its end."""
    def need(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    try:
        hdr = need(2)
        if hdr is None:
            return None
        n = hdr[1] & 0x7f
        if n == 126:
            n = struct.unpack(">H", need(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", need(8))[0]
        return hdr[0] & 0x0f, need(n) if n else b""
    except ConnectionResetError:
        return None


def frames_to_close(s):
    """The server's frames until its Close: the opcodes seen before it and
    the Close's status code (None if the connection ended without one)."""
    seen = []
    while True:
        f = read_frame(s)
        if f is None:
            return seen, None
        if f[0] == 0x8:
            return seen, struct.unpack(">H", f[1][:2])[0]
        seen.append(f[0])


def test_idle_client_closed_live_one_kept(varnock):
    v = varnock({"/ws": PLAIN_GET}, config={"websocket_idle_timeout": 1})
    quiet, status = handshake(v, "?;client_id=quiet")
    assert "101" in status
    live, status = handshake(v, "?;client_id=live")
    assert "101" in status

    def answer_pings():
        """Answer three pings, each sent only after half a time-out of
        silence, so the last comes well after a whole time-out."""
        pings = 0
        while pings < 3:
            f = read_frame(live)
            assert f is not None and f[0] == 0x9, f
            live.sendall(client_frame(0x8a, f[1]))
            pings += 1

    t = threading.Thread(target=answer_pings)
    t.start()
    # The quiet one answers nothing: pinged, then closed with 1001.
    seen, code = frames_to_close(quiet)
    quiet.close()
    t.join(30)
    assert not t.is_alive()
    assert seen == [0x9] and code == 1001
    # The client that answered is still connected.
    live.sendall(client_frame(0x89, b"still"))
    assert read_frame(live) == (0xa, b"still")
    live.close()
    assert "websocket client quiet (127.0.0.1" in v.stderr()
    assert "no frame for 1 s, closing" in v.stderr()
    assert v.stop() == 0


def test_clients_per_source_address(varnock):
    v = varnock({"/ws": PLAIN_GET}, config={"websocket_max_per_source": 2})
    a, sa = handshake(v, "?;client_id=a")
    b, sb = handshake(v, "?;client_id=b")
    c, sc = handshake(v, "?;client_id=c")
    d, sd = handshake(v, "?;client_id=d", source="127.0.0.2")
    assert ("101" in sa, "101" in sb, "200" in sc, "101" in sd) == \
        (True, True, True, True), (sa, sb, sc, sd)
    # Once one of the two has gone, its address may connect again.
    a.sendall(client_frame(0x88, b"\x03\xe8"))
    frames_to_close(a)
    a.close()
    for _ in range(100):
        e, se = handshake(v, "?;client_id=e")
        if "101" in se:
            break
        time.sleep(0.05)
    assert "101" in se
    for s in (b, d, e):
        s.close()
    assert "refused: too many clients from its address" in v.stderr()
    assert v.stop() == 0


def test_ping_bound(varnock):
    v = varnock({"/ws": PLAIN_GET}, config={"websocket_max_pings": 5})
    calm, _ = handshake(v, "?;client_id=calm")
    flood, _ = handshake(v, "?;client_id=flood")
    # As many pings as the bound: each answered, the client stays.
    calm.sendall(b"".join(client_frame(0x89, b"%d" % i) for i in range(5)))
    assert [read_frame(calm) for _ in range(5)] == \
        [(0xa, b"%d" % i) for i in range(5)]
    # A flood: at most the bound answered, then closed with 1008.
    flood.sendall(b"".join(client_frame(0x89, b"f") for _ in range(200)))
    seen, code = frames_to_close(flood)
    flood.close()
    assert code == 1008 and seen.count(0xa) <= 5, (seen, code)
    # The calm one is still open: its Close is answered.
    calm.sendall(client_frame(0x88, b"\x03\xe8"))
    assert frames_to_close(calm) == ([], 1000)
    calm.close()
    assert "websocket client flood: too many pings, closing" in v.stderr()
    assert v.stop() == 0


# Control frames a client may not send (RFC 6455 section 5.5): each closes
# its connection with 1002 before libre answers it.
BAD_CONTROL = [
    client_frame(0x09, b"fragmented ping"),
    client_frame(0x0a, b"fragmented pong"),
    client_frame(0x08, b"\x03\xe8"),
    b"\x89\xfe\x00\x7e" + b"\0\0\0\0" + b"p" * 126,
]


def test_bad_control_frames_fail_the_connection(varnock):
    v = varnock({"/ws": PLAIN_GET})
    for n, frame in enumerate(BAD_CONTROL):
        s, _ = handshake(v, "?;client_id=c%d" % n)
        s.sendall(frame)
        seen, code = frames_to_close(s)
        s.close()
        assert (seen, code) == ([], 1002), n
    assert v.stderr().count("fragmented control frame, closing") == 3
    assert v.stop() == 0


def test_origins(varnock):
    v = varnock({"/ws": PLAIN_GET},
                config={"http_allowed_origins": ["https://ops.example"]})
    own = ("http://127.0.0.1:%d" % v.http_port,
           "http://localhost:%d" % v.http_port, "https://ops.example")

    async def go():
        for origin in ("http://evil.example", "null",
                       "http://127.0.0.1:%d" % (v.http_port + 1)):
            assert await refused(v, "?;client_id=o", origin=origin) == 403
        for n, origin in enumerate(own):
            ws = await websockets.connect(url(v, "?;client_id=o%d" % n),
                                          origin=origin)
            await ws.close()

    run(go())
    assert v.records("plain") == []
    assert "refused WebSocket from origin http://evil.example" in v.stderr()
    assert v.stop() == 0


def test_script_client_messages_run_in_order(varnock):
    """A client's messages start their scripts in the order they came."""
    v = varnock({"/websocket/recieve": RECORD % "order"},
                config={"script_websocket_threads": 1})
    texts = ["m%d" % n for n in range(60)]

    async def go():
        ws = await websockets.connect(url(v, "?;client_id=order"))
        for t in texts:
            await ws.send(t)
        got = await wait_lines(v, "order", len(texts))
        await ws.close()
        return got

    assert run(go()) == texts
    assert metric(v, "varnock_websocket_dropped_total") == 0
    assert v.stop() == 0


def metric(v, name):
    for line in v.http("GET", "/metrics")[1].splitlines():
        if line.startswith(name + " "):
            return int(float(line.split()[-1]))
    return None


def register_latencies(v, count):
    """Seconds from each authenticated REGISTER to its final answer, or
    None for one not answered within 5 s."""
    uri = "sip:127.0.0.1:%d" % v.sip_port
    out = []
    for _ in range(count):
        c = Client(v.sip_port)
        code, _, text = c.request("REGISTER", "alice")
        assert code == 407
        realm, nonce = challenge(text)
        t0 = time.monotonic()
        try:
            code, _, _ = c.request("REGISTER", "alice", digest(
                "REGISTER", uri, "alice", realm, "secret1", nonce))
            out.append((code, round(time.monotonic() - t0, 3)))
        except socket.timeout:
            out.append((None, None))
        c.close()
        time.sleep(0.2)
    return out


class HoldServer:
    """HTTP server that holds every request until released, counting how
    many it holds at once."""

    def __init__(self):
        self.cond = threading.Condition()
        self.held = self.most = 0
        self.released = False
        hold = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with hold.cond:
                    hold.held += 1
                    hold.most = max(hold.most, hold.held)
                    hold.cond.notify_all()
                    hold.cond.wait_for(lambda: hold.released, 60)
                    hold.held -= 1
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                   Handler)
        self.port = self.srv.server_address[1]
        self.thread = threading.Thread(target=self.srv.serve_forever)
        self.thread.start()

    def wait_held(self, n):
        with self.cond:
            return self.cond.wait_for(lambda: self.held >= n, 30)

    def release(self):
        with self.cond:
            self.released = True
            self.cond.notify_all()

    def stop(self):
        self.release()
        self.srv.shutdown()
        self.srv.server_close()
        self.thread.join(10)


@pytest.mark.parametrize("stuck", ["loop", "held"])
def test_script_client_flood_leaves_registrations_on_time(varnock, stuck):
    """Script clients flood channel 0 with messages whose script is stuck:
    in a Lua loop until the time limit, or held in an HTTP request. Their
    runs have threads of their own (4 at once by default), so REGISTERs,
    whose digest check runs a script, are answered meanwhile; what a client
    has waiting beyond its bound is dropped and counted."""
    hold = HoldServer()
    body = {"loop": "while true do end",
            "held": 'curl_get("http://127.0.0.1:%d/")' % hold.port}[stuck]
    validate = ('if jsonstr:find(\'"user":"alice"\', 1, true) then\n'
                '  return \'{"password":"secret1","id":7}\'\n'
                'end\nreturn "{}"\n')
    v = varnock({"/websocket/recieve": RECORD % "flood" + body,
                 "/sip_user/validate": validate,
                 "/sip_user/channel_notify": 'return "{}"'},
                config={"script_timeout": 1, "websocket_max_waiting": 8})
    clients, sent = 2, 300

    async def go():
        conns = [await websockets.connect(url(v, "?;client_id=flood%d" % i))
                 for i in range(clients)]
        for n in range(sent):
            for i, ws in enumerate(conns):
                await ws.send("f%d-%d" % (i, n))
        # Scripts of the flood are running (and stuck) now.
        if stuck == "held":
            assert await asyncio.to_thread(hold.wait_held, 4)
        else:
            assert len(await wait_lines(v, "flood", 4)) >= 4
        lat = await asyncio.to_thread(register_latencies, v, 6)
        hold.release()
        # Each message ran its script once or was dropped.
        dropped = None
        for _ in range(300):
            dropped = await asyncio.to_thread(
                metric, v, "varnock_websocket_dropped_total")
            if dropped is not None and \
                    len(lines(v, "flood")) + dropped == clients * sent:
                break
            await asyncio.sleep(0.1)
        # With their scripts done, the clients' messages run again.
        for i, ws in enumerate(conns):
            assert await is_open(ws)
            await ws.send("late%d" % i)
        for _ in range(300):
            got = lines(v, "flood")
            if "late0" in got and "late1" in got:
                break
            await asyncio.sleep(0.1)
        for ws in conns:
            await ws.close()
        return lat, dropped

    try:
        lat, dropped = run(go())
    finally:
        hold.stop()
    assert all(code == 200 and t < 1.0 for code, t in lat), lat
    ran = lines(v, "flood")
    assert "late0" in ran and "late1" in ran
    ran.remove("late0")
    ran.remove("late1")
    assert dropped and len(ran) + dropped == clients * sent, (len(ran),
                                                              dropped)
    if stuck == "held":
        # Nothing ended before every message had come: each client kept
        # its first 8 and lost the rest.
        assert hold.most == 4
        assert sorted(ran) == sorted("f%d-%d" % (i, n) for i in
                                     range(clients) for n in range(8))
    # The drops are told per client, a few lines for hundreds of messages.
    log = v.stderr()
    for i in range(clients):
        told = log.count("websocket client flood%d: " % i +
                         "8 messages wait for their script")
        assert 1 <= told <= 3, told
    assert v.stop() == 0
