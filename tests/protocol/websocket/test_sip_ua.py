"""The WebSocket user agent: control clients register anywhere, call and
answer through the switch; media clients exchange the call's audio.

Peers on loopback: Kamailio as registrar and proxy (digest auth, locations
in memory), the switch's own registrar, baresip as the far end (driven
through its ctrl_tcp module), and a Python SIP caller for the refusals."""
import asyncio
import base64
import json
import os
import re
import socket
import struct
import threading
import time
import types
import warnings
import wave

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop

import pytest
import websockets

from agentkit import (AUTHORIZE, PASS, TOKEN, Baresip, best_fit,
                      registrar_proxy, speech, ua_switch)
from callkit import RtpPeer, have
from harness import free_port
from phonekit import have_kamailio
from uackit import Caller, header, sdp

SWITCH_SCRIPTS = {
    "/sip_user/validate": 'return \'{"password":"%s","id":7}\'' % PASS,
    "/sip_user/channel_notify": 'return "{}"',
}


@pytest.fixture
def kamailio(tmp_path):
    if not have_kamailio():
        pytest.skip("kamailio is not installed")
    k = registrar_proxy(str(tmp_path))
    yield k
    k.stop()


@pytest.fixture
def baresip_factory(tmp_path):
    if not have("baresip"):
        pytest.skip("baresip is not installed")
    made = []

    def make(kam, wav):
        b = Baresip(str(tmp_path), kam, wav)
        made.append(b)
        return b

    yield make
    for b in made:
        b.stop()


def ws_url(v, cid, channel, token=TOKEN):
    url = "ws://127.0.0.1:%d/ws?;client_id=%s;channel=%d" % (
        v.http_port, cid, channel)
    return url + (";token=" + token if token is not None else "")


async def event(ws, timeout=15.0, skip=("PROGRESS",)):
    """The next event, passing over the kinds in skip."""
    end = time.time() + timeout
    while True:
        left = end - time.time()
        assert left > 0, "no event"
        text = await asyncio.wait_for(ws.recv(), left)
        ev = json.loads(text)
        if ev.get("status") not in skip:
            return text, ev


async def no_event(ws, secs):
    try:
        text = await asyncio.wait_for(ws.recv(), secs)
    except asyncio.TimeoutError:
        return True
    raise AssertionError("unexpected event " + text)


def register_cmd(host_port, user="webuser", pw=PASS, **kw):
    cmd = {"action": "REGISTER", "reg_url": "sip:" + host_port,
           "user": user, "pass": pw, "channel_id": "x"}
    cmd.update(kw)
    return json.dumps({k: v for k, v in cmd.items() if v is not None})


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


def ua_addr(v):
    m = re.search(r"user agent listening on ([\d.]+):(\d+)", v.stderr())
    return m.group(1), int(m.group(2))


@pytest.mark.parametrize("registrar", ["kamailio", "switch"])
def test_register_events(varnock, tmp_path, registrar):
    if registrar == "kamailio":
        if not have_kamailio():
            pytest.skip("kamailio is not installed")
        kam = registrar_proxy(str(tmp_path))
        v = ua_switch(varnock, ["udp:127.0.0.1:%d" % kam.port])
        target = "127.0.0.1:%d" % kam.port
    else:
        kam = None
        v = ua_switch(varnock, scripts=SWITCH_SCRIPTS)
        target = "127.0.0.1:%d" % v.sip_port

    async def go():
        c = await websockets.connect(ws_url(v, "c1", 1))
        await c.send(register_cmd(target, media_client_id="m1"))
        text, ev = await event(c)
        assert ev == {"event": "REGISTER", "status": "SUCCESS", "code": 200,
                      "reason": ev["reason"], "username": "webuser",
                      "call_id": "m1"}, text
        assert ev["reason"].lower() == "ok"
        assert text.endswith('"call_id":"m1" }')
        # Updated in place: the media client id stays without a new one.
        await c.send(register_cmd(target))
        _, ev = await event(c)
        assert ev["status"] == "SUCCESS" and ev["call_id"] == "m1"
        assert "re registering channel id c1" in v.stderr()
        # What makes no sense is refused, each with an event.
        bads = ("not json", '{"action":"REGISTER"}',
                register_cmd("127.0.0.1:1\r\nX: y"),
                register_cmd(target, user="a b"),
                register_cmd(target, call_id="../../etc/x"),
                '{"action":"DTMF","digits":"12"}', '{"action":7}',
                '{"action":"CALL","dest":"x\\r\\nY: z"}')
        for bad in bads:
            await c.send(bad)
        got = [(await event(c))[1] for _ in bads]
        assert [e["status"] for e in got] == ["REFUSED"] * len(bads), got
        assert [e["event"] for e in got] == [
            "ERROR", "REGISTER", "REGISTER", "REGISTER", "REGISTER", "DTMF",
            "ERROR", "CALL"], got
        # A wrong password: the registrar's refusal, once the library's
        # own answer to the challenge has been refused too.
        w = await websockets.connect(ws_url(v, "c2", 1))
        await w.send(register_cmd(target, pw="not-it-9"))
        text, ev = await event(w)
        assert ev["event"] == "REGISTER" and ev["status"] == "FAILED"
        assert ev["code"] >= 400 and text.endswith('" }'), text
        await w.close()
        await no_event(c, 1.0)
        await c.close()

    try:
        run(go())
        err = v.stderr()
        assert "sip ua register error 22" in err
        assert PASS not in err and "not-it-9" not in err and PASS not in v.log()
        if kam:
            assert "AUTHREG webuser expires 300" in kam.log()
            # Closing the control connection ends the registration.
            end = time.time() + 10
            while ";expires=0\n" not in kam.log() and time.time() < end:
                time.sleep(0.1)
            assert re.search(r"AUTHREG webuser .*;expires=0\n", kam.log())
        assert v.stop() == 0
    finally:
        if kam:
            kam.stop()


def test_call_to_baresip(varnock, tmp_path, kamailio, baresip_factory):
    said = speech(str(tmp_path / "bob.wav"),
                  "Good morning, this is the far end speaking clearly.", 30)
    ours = speech(str(tmp_path / "ours.wav"),
                  "Hello from the browser, one two three four five.")
    bare = baresip_factory(kamailio, str(tmp_path / "bob.wav"))
    v = ua_switch(varnock, ["udp:127.0.0.1:%d" % kamailio.port])
    end = time.time() + 10
    while "AUTHREG bob" not in kamailio.log():
        assert time.time() < end, bare.log()
        time.sleep(0.1)
    target = "127.0.0.1:%d" % kamailio.port

    async def go():
        c = await websockets.connect(ws_url(v, "c1", 1))
        m = await websockets.connect(ws_url(v, "m1", 2))
        await c.send(register_cmd(target, call_id="m1"))
        assert (await event(c))[1]["status"] == "SUCCESS"
        await c.send(json.dumps({"action": "CALL", "dest": "bob"}))
        text, ev = await event(c, skip=())
        assert ev["status"] == "PROGRESS" and text.endswith('" }'), text
        _, ev = await event(c)
        assert ev == {"event": "CALL", "status": "ESTABLISHED"}
        # A second call over the first one is refused.
        await c.send(json.dumps({"action": "CALL", "dest": "bob"}))
        _, ev = await event(c)
        assert ev == {"event": "CALL", "status": "REFUSED",
                      "reason": "a call is in progress"}, ev

        # Our speech, 20 ms of µ-law per frame, sent ahead of the clock
        # in bursts: the pump paces it.
        ulaw = audioop.lin2ulaw(ours, 2)
        for i in range(0, len(ulaw), 1600):
            await m.send(json.dumps({"payload": base64.b64encode(
                ulaw[i:i + 1600]).decode()}))
            await asyncio.sleep(0.1)
        # What has gone out is cut from the front of the stream file.
        assert os.path.getsize(v.path("media", "m1.stream")) < len(ulaw)
        # The far end's speech, as base64 PCM frames.
        pcm = b""
        while len(pcm) < len(said) + 16000:
            f = json.loads(await asyncio.wait_for(m.recv(), 10))
            assert f["event"] == "media"
            chunk = base64.b64decode(f["payload"])
            assert len(chunk) == 320
            pcm += chunk
        assert os.path.exists(v.path("media", "m1.stream"))
        await c.send(json.dumps({"action": "DTMF", "digits": "5"}))
        await asyncio.sleep(1.0)
        await c.send(json.dumps({"action": "HANGUP"}))
        await no_event(c, 1.5)
        assert not os.path.exists(v.path("media", "m1.stream"))

        # A second call, which the far end ends.
        await c.send(json.dumps({"action": "CALL", "dest": "bob"}))
        _, ev = await event(c)
        assert ev["status"] == "ESTABLISHED"
        await asyncio.sleep(0.5)
        await asyncio.to_thread(bare.command, "hangup")
        text, ev = await event(c)
        assert ev["status"] == "HANGUP" and ev["error"] > 0, text
        await m.close()
        await c.close()
        return pcm

    pcm = run(go())
    ref = audioop.ulaw2lin(audioop.lin2ulaw(said, 2), 2)
    assert best_fit(pcm, ref[4000:20000]) > 0.9
    err = v.stderr()
    assert "call refused, a call is in progress for client id c1" in err
    assert "sent dtmf event 5 duration 1600" in err
    assert "SDP media format: PCMU/8000/1" in err
    log = bare.log()
    assert re.search(r"received DTMF.*5|DTMF.*'5'", log), log[-3000:]
    dec = bare.recordings("dec")
    assert dec, os.listdir(bare.dir)
    with wave.open(os.path.join(bare.dir, dec[0])) as w:
        heard = w.readframes(w.getnframes())
    sent = audioop.ulaw2lin(audioop.lin2ulaw(ours, 2), 2)
    assert best_fit(heard, sent[4000:20000]) > 0.9
    assert v.stop() == 0


def test_incoming_calls(varnock, tmp_path, kamailio, baresip_factory):
    speech(str(tmp_path / "bob.wav"), "Calling the browser now.", 30)
    bare = baresip_factory(kamailio, str(tmp_path / "bob.wav"))
    v = ua_switch(varnock, ["udp:127.0.0.1:%d" % kamailio.port])
    target = "127.0.0.1:%d" % kamailio.port

    async def go():
        c = await websockets.connect(ws_url(v, "c1", 1))
        await c.send(register_cmd(target))
        assert (await event(c))[1]["status"] == "SUCCESS"
        await asyncio.to_thread(bare.command, "dial",
                                "sip:webuser@127.0.0.1:%d" % kamailio.port)
        text, ev = await event(c)
        assert ev["status"] == "INCOMING" and text.endswith('" }'), text
        assert (ev["from"], ev["to"]) == ("bob", "webuser")
        assert re.fullmatch(r"[0-9A-Za-z]{15}", ev["call_id"]), ev
        # A media client with the random id hears the caller.
        m = await websockets.connect(ws_url(v, ev["call_id"], 2))
        await c.send('{"action":"ACCEPT"}')
        _, ev = await event(c)
        assert ev == {"event": "CALL", "status": "ESTABLISHED"}
        f = json.loads(await asyncio.wait_for(m.recv(), 10))
        assert f["event"] == "media"

        # While busy, a second call through the registrar gets 486; one
        # straight to the agent, from an address that is not the
        # registrar's, gets 404.
        fake = types.SimpleNamespace(sip_port=kamailio.port)
        busy = Caller(fake, service="webuser", user="carol")
        direct = Caller(fake, service="webuser", user="carol")
        direct.dst = ua_addr(v)
        try:
            code, _ = await asyncio.to_thread(busy.invite, sdp(4000))
            assert code == 486
            code, _ = await asyncio.to_thread(direct.invite, sdp(4000))
            assert code == 404
        finally:
            busy.close()
            direct.close()

        # Closing the control connection ends the call and registration.
        await c.close()
        await m.close()

    run(go())
    end = time.time() + 10
    while not re.search(r"AUTHREG webuser .*;expires=0\n", kamailio.log()):
        assert time.time() < end, kamailio.log()[-2000:]
        time.sleep(0.1)
    end = time.time() + 10
    while not re.search(r"session closed|terminated", bare.log()):
        assert time.time() < end, bare.log()[-2000:]
        time.sleep(0.1)
    err = v.stderr()
    assert "incoming call busy from carol to webuser" in err
    assert "no channel found for incoming call from carol to webuser" in err
    assert "sip channel destroyed" in v.stdout()
    assert v.stop() == 0


# ---- what a client may do ----------------------------------------------

class SipPeer:
    """The test's own SIP peer on a loopback address: a UDP socket that
    records every request and, when it answers, accepts REGISTER, INVITE
    (with SDP), BYE and CANCEL; and a TCP listener that counts the
    connections made to it."""

    def __init__(self, addr, answer=True):
        self.addr, self.answer = addr, answer
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((addr, 0))
        self.port = self.udp.getsockname()[1]
        self.tcp = socket.socket()
        self.tcp.bind((addr, 0))
        self.tcp.listen(16)
        self.tcp_port = self.tcp.getsockname()[1]
        self.requests = []  # (method, Call-ID, text)
        self.tcp_conns = 0
        self.stopped = False
        self.threads = [threading.Thread(target=f, daemon=True)
                        for f in (self._udp_loop, self._tcp_loop)]
        for t in self.threads:
            t.start()

    def _udp_loop(self):
        self.udp.settimeout(0.2)
        while not self.stopped:
            try:
                data, src = self.udp.recvfrom(65535)
            except (socket.timeout, OSError):
                continue
            text = data.decode(errors="replace")
            method = text.split(" ", 1)[0]
            if method.startswith("SIP/"):
                continue
            cid = re.search(r"^Call-ID:\s*(\S+)", text, re.M | re.I)
            self.requests.append((method, cid.group(1) if cid else "",
                                  text))
            if self.answer and method != "ACK":
                self._reply(text, src, method)

    def _reply(self, req, src, method):
        hdrs = []
        for name in ("Via", "From", "To", "Call-ID", "CSeq"):
            for m in re.finditer(r"^%s\s*:.*$" % name, req, re.M | re.I):
                line = m.group(0).rstrip("\r")
                if name == "To" and method == "INVITE":
                    line += ";tag=peer1"
                hdrs.append(line)
        body = extra = ""
        if method == "REGISTER":
            extra = "Contact: %s;expires=300\r\n" % re.search(
                r"^Contact:\s*(<[^>]*>)", req, re.M | re.I).group(1)
        if method == "INVITE":
            body = sdp(4000)
            extra = ("Contact: <sip:peer@%s:%d>\r\nContent-Type: "
                     "application/sdp\r\n" % (self.addr, self.port))
        self.udp.sendto(("SIP/2.0 200 OK\r\n%s\r\n%sContent-Length: %d\r\n"
                         "\r\n%s" % ("\r\n".join(hdrs), extra,
                                     len(body), body)).encode(), src)

    def _tcp_loop(self):
        self.tcp.settimeout(0.2)
        while not self.stopped:
            try:
                conn, _ = self.tcp.accept()
            except (socket.timeout, OSError):
                continue
            self.tcp_conns += 1
            conn.close()

    def methods(self):
        return [m for m, _, _ in self.requests]

    def close(self):
        self.stopped = True
        for t in self.threads:
            t.join(5)
        self.udp.close()
        self.tcp.close()


@pytest.fixture
def peers():
    made = []

    def make(addr, answer=True):
        p = SipPeer(addr, answer)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


async def closed_after_refusal(ws):
    """The AUTH refusal, then the connection's end."""
    try:
        ev = json.loads(await asyncio.wait_for(ws.recv(), 15))
    except websockets.exceptions.ConnectionClosed:
        # Read before the send failed: the frames were queued.
        ev = json.loads(ws.messages[0]) if ws.messages else None
        return
    assert ev == {"event": "AUTH", "status": "REFUSED",
                  "reason": "not authorised"}, ev
    with pytest.raises(websockets.exceptions.ConnectionClosed):
        await asyncio.wait_for(ws.recv(), 15)


@pytest.mark.parametrize("script,token,allowed", [
    (None, TOKEN, False),          # no script: nobody
    (AUTHORIZE, None, False),      # no credential
    (AUTHORIZE, "guess", False),   # a wrong one
    ('error("broken")', TOKEN, False),  # a failing script
    (AUTHORIZE, TOKEN, True),
], ids=["no-script", "no-token", "wrong-token", "script-fails", "allowed"])
def test_clients_must_be_authorised(varnock, peers, script, token, allowed):
    reg = peers("127.0.0.2")
    scripts = {"/websocket/authorize": script} if script else {}
    v = varnock(scripts, config={
        "ua_destinations": ["udp:127.0.0.2:%d" % reg.port]})

    async def go():
        c = await websockets.connect(ws_url(v, "c1", 1, token),
                                     origin="http://127.0.0.1:%d"
                                     % v.http_port)
        m = await websockets.connect(ws_url(v, "m1", 2, token))
        # Sent at once, before the script has answered (a refusal may
        # have closed the connection already).
        try:
            await c.send(register_cmd("127.0.0.2:%d" % reg.port,
                                      media_client_id="m1"))
        except websockets.exceptions.ConnectionClosed:
            assert not allowed
        if not allowed:
            await closed_after_refusal(c)
            await closed_after_refusal(m)
            return
        _, ev = await event(c)
        assert ev["event"] == "REGISTER" and ev["status"] == "SUCCESS", ev
        assert await is_open(m)
        await c.close()
        await m.close()

    run(go())
    if allowed:
        asked = {a["channel"]: a for a in v.records("authorize")}
        assert asked[1]["client_id"] == "c1" and asked[1]["token"] == TOKEN
        assert asked[1]["origin"] == "http://127.0.0.1:%d" % v.http_port
        assert re.fullmatch(r"127\.0\.0\.1:\d+", asked[1]["source"])
        assert asked[2]["client_id"] == "m1"
        assert "REGISTER" in reg.methods()
    else:
        assert "REGISTER" not in reg.methods()
        assert re.search(r"websocket client c1 \(channel 1\) not authorised",
                         v.stderr())
    # The credential is never written out.
    for text in (v.stdout(), v.stderr(), v.log()):
        assert TOKEN not in text
    assert v.stop() == 0


async def is_open(ws):
    await asyncio.wait_for(await ws.ping(), 10)
    return True


def test_agent_sends_only_where_allowed(varnock, peers):
    """A REGISTER flood becomes one registration, a destination that is
    not allowed gets nothing over UDP or TCP, a CALL needs a registration,
    and each refusal is told."""
    silent = peers("127.0.0.2", answer=False)
    other = peers("127.0.0.3")
    v = ua_switch(varnock, ["udp:127.0.0.2:%d" % silent.port])
    flood = 300

    async def go():
        c = await websockets.connect(ws_url(v, "c1", 1))
        for _ in range(flood):
            await c.send(register_cmd("127.0.0.2:%d" % silent.port))
        got = []
        while len(got) < flood - 1:
            got.append((await event(c))[1])
        reasons = {e["reason"] for e in got}
        assert {e["status"] for e in got} == {"REFUSED"}, got[:3]
        # Beyond the few kept while the client is asked about.
        assert reasons <= {"a registration is in progress",
                           "too many actions a second",
                           "not authorised yet"}, reasons

        d = await websockets.connect(ws_url(v, "c2", 1))
        for url in ("127.0.0.3:%d" % other.port,
                    "127.0.0.3:%d;transport=tcp" % other.tcp_port,
                    "127.0.0.2:%d;transport=tcp" % silent.tcp_port,
                    "127.0.0.2:%d" % (silent.port + 1),
                    "127.0.0.2:%d;maddr=127.0.0.3" % silent.port):
            await d.send(register_cmd(url))
            _, ev = await event(d)
            assert ev["event"] == "REGISTER" and \
                ev["status"] == "REFUSED", (url, ev)
        await d.send(json.dumps({"action": "CALL", "dest": "bob"}))
        _, ev = await event(d)
        assert ev == {"event": "CALL", "status": "REFUSED",
                      "reason": "not registered"}, ev
        for action in ("ACCEPT", "HANGUP", "NOPE"):
            await d.send(json.dumps({"action": action}))
            _, ev = await event(d)
            assert ev["status"] == "REFUSED", ev
        # Time for retransmissions of anything that went out.
        await asyncio.sleep(4)
        await d.close()
        await c.close()

    run(go())
    # One registration, resent while unanswered; nothing elsewhere.
    assert len({cid for _, cid, _ in silent.requests}) == 1, \
        len(silent.requests)
    assert 1 <= len(silent.requests) <= 5, len(silent.requests)
    assert other.requests == [] and other.tcp_conns == 0
    assert silent.tcp_conns == 0
    assert "is not an allowed destination" in v.stderr()
    assert v.stop() == 0


def test_no_password_printed_and_quick_redial(varnock, peers):
    """A REGISTER's password appears nowhere; a registration URL with a
    user part registers; a replaced registration ends and sends no more;
    a CALL right after HANGUP goes out at once."""
    reg = peers("127.0.0.2")
    reg2 = peers("127.0.0.4")
    secret = "pw-" + os.urandom(6).hex()
    v = ua_switch(varnock, ["udp:127.0.0.2:%d" % reg.port,
                            "udp:127.0.0.4:%d" % reg2.port])

    async def go():
        c = await websockets.connect(ws_url(v, "c1", 1))
        # The user is the URL's when the action names none.
        await c.send(register_cmd("1000@127.0.0.2:%d" % reg.port,
                                  user=None, pw=secret))
        _, ev = await event(c)
        assert ev["status"] == "SUCCESS" and ev["username"] == "1000", ev
        # A password inside the URL is refused, and not written out.
        await c.send(register_cmd("1000:%s@127.0.0.2:%d" % (secret,
                                                            reg.port)))
        _, ev = await event(c)
        assert ev["status"] == "REFUSED", ev

        await c.send(json.dumps({"action": "CALL", "dest": "bob"}))
        _, ev = await event(c)
        assert ev == {"event": "CALL", "status": "ESTABLISHED"}, ev
        await c.send(json.dumps({"action": "HANGUP"}))
        await c.send(json.dumps({"action": "CALL", "dest": "carol"}))
        _, ev = await event(c)
        assert ev == {"event": "CALL", "status": "ESTABLISHED"}, ev
        await c.send(json.dumps({"action": "HANGUP"}))

        # Moved to another registrar: the old one is told (expires 0)
        # and hears no more.
        await c.send(register_cmd("127.0.0.4:%d" % reg2.port, user="1000",
                                  pw=secret))
        _, ev = await event(c)
        assert ev["status"] == "SUCCESS", ev
        await asyncio.sleep(1)
        before = len(reg.requests)
        await asyncio.sleep(3)
        assert len(reg.requests) == before
        await c.close()

    run(go())
    invites = [t for m, _, t in reg.requests if m == "INVITE"]
    assert [t.split(" ", 2)[1].split("@")[0] for t in invites] == \
        ["sip:bob", "sip:carol"], reg.methods()
    assert "BYE" in reg.methods()
    regs = [t for m, _, t in reg.requests if m == "REGISTER"]
    assert re.search(r"^Contact:.*;expires=0", regs[-1], re.M | re.I), \
        regs[-1]
    assert "call refused" not in v.stderr()
    assert v.stop() == 0
    for text in (v.stdout(), v.stderr(), v.log()):
        assert secret not in text
    assert "sip ua websocket recv action REGISTER" in v.stdout()


def test_destinations_of_the_answer_and_unregistered_calls(varnock, peers):
    """The script's answer may name a client's destinations in place of
    the setting's; with ua_call_unregistered a CALL goes out while the
    registration is still unanswered."""
    silent = peers("127.0.0.2", answer=False)
    wide = peers("127.0.0.5")
    script = AUTHORIZE.replace(
        "return \'{\"allow\":true}\'",
        "return \'{\"allow\":true,\"destinations\":[\"udp:127.0.0.5:%d\","
        "\"udp:127.0.0.2:%d\"]}\'" % (wide.port, silent.port))
    assert script != AUTHORIZE
    v = varnock({"/websocket/authorize": script},
                config={"ua_call_unregistered": True})

    async def go():
        c = await websockets.connect(ws_url(v, "c1", 1))
        await c.send(register_cmd("127.0.0.5:%d" % wide.port))
        _, ev = await event(c)
        assert ev["status"] == "SUCCESS", ev
        d = await websockets.connect(ws_url(v, "c2", 1))
        await d.send(register_cmd("127.0.0.2:%d" % silent.port))
        await d.send(json.dumps({"action": "CALL", "dest": "bob"}))
        end = time.time() + 10
        while "INVITE" not in silent.methods():
            assert time.time() < end, silent.methods()
            await asyncio.sleep(0.05)
        await c.close()
        await d.close()

    run(go())
    assert "REGISTER" in wide.methods()


# ---- the agent's media: where it listens, whose RTP it hears ------------

def _bound(pid, proto, listening=False):
    """(address, port) of every socket of process pid in /proc/net/<proto>
    (only listening TCP sockets with listening)."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    out = []
    with open("/proc/net/" + proto) as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[9] in inodes and (not listening or cols[3] == "0A"):
                ip, port = cols[1].split(":")
                out.append((socket.inet_ntoa(struct.pack("<I", int(ip, 16))),
                            int(port, 16)))
    return out


class AgentCall:
    """A Python registrar that the agent registers with, and then calls
    the agent from its own address (as a registrar forwards a call)."""

    def __init__(self, v):
        self.v = v
        self.peer = Caller(types.SimpleNamespace(sip_port=0),
                           service="webuser", user="carol")
        self.peer.dst = ua_addr(v)
        self.peer.ruri = "sip:webuser@%s:%d" % self.peer.dst

    def close(self):
        self.peer.close()

    def take_register(self):
        end = time.time() + 10
        while time.time() < end:
            try:
                code, text = self.peer.recv(max(0.05, end - time.time()))
            except socket.timeout:
                continue
            if code is None and text.startswith("REGISTER "):
                return text
        raise TimeoutError("no REGISTER")

    def invite(self, body):
        """INVITE the agent; the 200 (ACKed) once the client accepts."""
        p = self.peer
        _, cseq, _ = p._request("INVITE", body)
        code, resp = p.final(cseq, 30)
        assert code == 200, resp
        tag = re.search(r";tag=([^;>\s]+)", header(resp, "To"))
        p.to_tag = tag.group(1)
        p._ack(cseq)
        return resp


async def agent_call(v, call, c, m):
    """Register client c through call's registrar, take call's INVITE
    with media client m: the agent's media address."""
    await c.send(register_cmd("127.0.0.1:%d" % call.peer.port,
                              media_client_id="m1"))
    await asyncio.to_thread(call.take_register)
    assert (await event(c))[1]["status"] == "SUCCESS"
    inv = asyncio.create_task(asyncio.to_thread(
        call.invite, sdp(call.peer.rtp.port)))
    _, ev = await event(c)
    assert ev["status"] == "INCOMING", ev
    await c.send('{"action":"ACCEPT"}')
    resp = await inv
    _, ev = await event(c)
    assert ev == {"event": "CALL", "status": "ESTABLISHED"}
    return call.peer.media_addr(resp)


def _default_source():
    """The address the host sends from by its default route (a UDP
    connect sends nothing), 127.0.0.1 without one."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.123", 9))
            return s.getsockname()[0]
        except OSError:
            return "127.0.0.1"


@pytest.mark.parametrize("case", ["sip listener", "ua_address", "bad",
                                  "any"])
def test_agent_listens_where_configured(varnock, case):
    """The agent's SIP (UDP and TCP) and its calls' RTP are on the address
    of the switch's SIP listener, or on ua_address, never on another; with
    the switch's SIP on every address, on the default one."""
    conf = {"sip listener": None, "ua_address": {"ua_address": "127.0.0.3"},
            "bad": {"ua_address": "127.0.0.3:5"}}.get(case)
    want = "127.0.0.3" if case == "ua_address" else "127.0.0.1"
    if case == "any":
        conf = {"udp_listen": "0.0.0.0:%d" % free_port()}
        want = _default_source()
    # The test's registrar picks its port after the start: anywhere.
    v = ua_switch(varnock, dests=("*",), **(conf or {}))
    call = AgentCall(v)

    def agent_sockets():
        sip_port = ua_addr(v)[1]
        udp = [a for a in _bound(v.proc.pid, "udp")
               if a[1] == sip_port or 8000 <= a[1] <= 9000]
        # The switch's own listeners aside, the agent's TCP.
        tcp = [a for a in _bound(v.proc.pid, "tcp", listening=True)
               if a[1] not in (v.http_port, v.sip_port, v.tls_port)]
        assert (want, sip_port) in udp and tcp, (udp, tcp)
        assert {a[0] for a in udp + tcp} == {want}, (udp, tcp)
        return udp

    async def go():
        c = await websockets.connect(ws_url(v, "c1", 1))
        m = await websockets.connect(ws_url(v, "m1", 2))
        media = await agent_call(v, call, c, m)
        assert media[0] == want
        assert (want, media[1]) in agent_sockets()
        await c.close()
        await m.close()

    try:
        if case == "any":
            agent_sockets()  # no call: its traffic would leave loopback
        else:
            run(go())
    finally:
        call.close()
    assert ua_addr(v)[0] == want
    if case == "bad":
        assert "ua_address 127.0.0.3:5 is no IP address, ignored" in \
            v.stderr()
    assert v.stop() == 0


def test_agent_call_keeps_its_media_from_a_stranger(varnock):
    """Once the caller's RTP has been heard, a stranger sending to the
    agent's RTP port gets none of the call's audio and is not heard; the
    caller goes on hearing and being heard."""
    v = ua_switch(varnock, dests=("*",))
    call = AgentCall(v)
    stranger = RtpPeer()
    real = call.peer.rtp

    def talk(dst, secs, stranger_from):
        t0 = time.monotonic()
        k = 0
        while time.monotonic() - t0 < secs:
            real.send(dst, 0, k, 160 * k, b"\xff" * 160)
            if time.monotonic() - t0 > stranger_from:
                stranger.send(dst, 0, k, 160 * k, b"\x00" * 160,
                              ssrc=0x999)
            k += 1
            time.sleep(0.02)

    async def go():
        c = await websockets.connect(ws_url(v, "c1", 1))
        m = await websockets.connect(ws_url(v, "m1", 2))
        media = await agent_call(v, call, c, m)
        # Three seconds of the browser's audio for the pump to send.
        await m.send(json.dumps({"payload": base64.b64encode(
            b"\x55" * 24000).decode()}))
        talker = asyncio.create_task(asyncio.to_thread(talk, media, 2.5,
                                                       0.8))
        frames = []
        while not talker.done():
            try:
                f = json.loads(await asyncio.wait_for(m.recv(), 0.5))
            except asyncio.TimeoutError:
                continue
            frames.append((time.monotonic(), base64.b64decode(f["payload"])))
        await talker
        await c.close()
        await m.close()
        return frames

    try:
        frames = run(go())
        # The caller heard the browser all along.
        times = [p[0] for p in real.packets]
        assert real.packets and all(p[6] == b"\x55" * 160
                                    for p in real.packets)
        assert times[-1] - times[0] > 1.8, len(times)
        assert stranger.packets == []
    finally:
        call.close()
        stranger.close()
    # The browser heard the caller's silence, none of the stranger's noise.
    assert len(frames) > 50
    loud = audioop.ulaw2lin(b"\x00" * 160, 2)
    assert all(f[1] != loud for f in frames)
    err = v.stderr()
    assert "SIPUA:dropping RTP from 127.0.0.1:%d" % stranger.port in err
    assert "SIPUA:updating media remote ip 127.0.0.1:%d" % stranger.port \
        not in err
    assert v.stop() == 0
