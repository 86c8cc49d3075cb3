"""Outbound calls placed with the control API through a channel, against
sipp callees."""
import os
import re
import socket
import threading
import time

import pytest

import callkit

from callkit import Sipp, call_config, call_scripts, wait_until
from harness import FAKETIME, free_port, moved_clock


def add_channel(v, port, transport="", channel_id=9):
    return v.command(
        'return [[{"script":2,"registrar":"sip:uas@127.0.0.1:%d%s",'
        '"from":"sip:varnock@127.0.0.1","channel_id":%d,"register":false,'
        '"password":"pw"}]]' % (port, transport, channel_id))


def place(v, call_id="o1", to="200", channel_id=9, timeout=None,
          frm="sip:300@127.0.0.1"):
    t = ',"timeout":%d' % timeout if timeout is not None else ""
    return v.command(
        'return [[{"script":1,"to":"%s","call_id":"%s","channel_id":%d,'
        '"from":"%s"%s}]]' % (to, call_id, channel_id, frm, t), path="/call")


def statuses(v, call_id="o1"):
    return [r for r in v.records("status") if r.get("call_id") == call_id]


def test_answered_then_callee_hangs_up(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(plan={"o1": ['{"action_id":5}']}), config=conf)
    uas = Sipp(v, "uas_answer.xml", uas=True, auth=False, pause_ms=1000)
    time.sleep(0.3)
    assert add_channel(v, uas.port) == 0
    assert place(v) == 0
    assert uas.wait() == 0, uas.messages()
    v.wait_records("status", 5)
    # Reports run as scripts of their own, so close ones may be recorded
    # in either order.
    st = sorted(statuses(v), key=lambda r: r["status"])
    assert [r["status"] for r in st] == [0, 1, 1, 2, 3], st
    assert all(r["direction"] == 1 for r in st)
    assert min(st[1]["ringing_time"], st[2]["ringing_time"]) > 0
    # Ended by the far end's BYE, a request: no status code.
    assert st[-1]["disconnect_code"] == 0
    assert st[0]["channel"] == "sip:uas@127.0.0.1:%d" % uas.port
    # The actions are asked for as soon as the INVITE went out.
    acts = v.records("action")
    assert acts[0] == {"call_id": "o1", "modify": False}
    msgs = uas.messages()
    assert re.search(r"INVITE sip:200@127.0.0.1:%d SIP/2.0" % uas.port, msgs)
    assert re.search(r'From: "300" <sip:300@127.0.0.1:%d>' % uas.port, msgs)
    assert v.stop() == 0


def test_modify_while_ringing(varnock):
    """A prompt waits for the callee to answer; a modification while it
    rings asks the script at once, and the new prompt plays on answer."""
    conf, rtp = call_config()
    v = varnock(call_scripts(plan={"o1": [
        '{"action_id":1,"file":"prompts/first"}',
        '{"action_id":1,"file":"prompts/second"}']}), config=conf)
    os.makedirs(v.path("prompts"))
    callkit.make_prompt(v.path("prompts"), "first", seconds=3)
    callkit.make_prompt(v.path("prompts"), "second", seconds=0.5)
    peer = callkit.RtpPeer()
    try:
        uas = Sipp(v, "uas_answer.xml", uas=True, auth=False,
                   pause_ms=2000, keys={"rtpport": peer.port})
        time.sleep(0.3)
        assert add_channel(v, uas.port) == 0
        assert place(v) == 0
        assert wait_until(lambda: 1 in [r["status"] for r in statuses(v)])
        assert v.command('return [[{"script":3,"call_id":"o1"}]]',
                         path="/modify") == 0
        assert wait_until(lambda: len(v.records("action")) >= 2, 2)
        ringing = 2 not in [r["status"] for r in statuses(v)]
        assert uas.wait() == 0, uas.messages()
    finally:
        peer.close()
    assert ringing
    # The second prompt, not the first, played once the call was answered.
    assert len(peer.packets) == 25, len(peer.packets)
    assert v.records("action") == [{"call_id": "o1", "modify": False},
                                   {"call_id": "o1", "modify": True},
                                   {"call_id": "o1", "modify": False}]
    assert v.stop() == 0


def test_busy_callee(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(), config=conf)
    uas = Sipp(v, "uas_busy.xml", uas=True, auth=False)
    time.sleep(0.3)
    assert add_channel(v, uas.port) == 0
    assert place(v) == 0
    assert uas.wait() == 0, uas.messages()
    v.wait_records("status", 2)
    st = sorted(statuses(v), key=lambda r: r["status"])
    assert [r["status"] for r in st] == [0, 3], st
    assert st[-1]["disconnect_code"] == 486
    assert v.stop() == 0


def test_ring_timeout(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(), config=conf)
    uas = Sipp(v, "uas_ring.xml", uas=True, auth=False)
    time.sleep(0.3)
    assert add_channel(v, uas.port) == 0
    t0 = time.time()
    assert place(v, timeout=2) == 0
    assert uas.wait() == 0, uas.messages()
    elapsed = time.time() - t0
    # Released between timeout+1 and timeout+2 seconds after the INVITE.
    assert 2.9 <= elapsed <= 4.3, elapsed
    v.wait_records("status", 3)
    assert sorted(r["status"] for r in statuses(v)) == [0, 1, 3]
    assert v.stop() == 0


@pytest.mark.skipif(not os.path.exists(FAKETIME),
                    reason="libfaketime is not installed")
def test_ring_timeout_counts_time_passed(varnock, tmp_path):
    """The ring time-out counts the time that has passed, not the
    wall clock: a step of the clock while the call rings, or a late tick
    of the call's timer, releases it no earlier."""
    clock, env = moved_clock(tmp_path)
    conf, rtp = call_config()
    v = varnock(call_scripts(), config=conf, env=env)
    uas = Sipp(v, "uas_ring.xml", uas=True, auth=False)
    time.sleep(0.3)
    assert add_channel(v, uas.port) == 0
    t0 = time.time()
    assert place(v, timeout=2) == 0
    assert wait_until(lambda: 1 in [r["status"] for r in statuses(v)])
    clock.write_text("+10\n")
    assert uas.wait() == 0, uas.messages()
    elapsed = time.time() - t0
    assert 2.9 <= elapsed <= 4.3, elapsed
    assert v.stop() == 0


def test_tcp_channel_uris(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(), config=conf)
    uas = Sipp(v, "uas_busy.xml", uas=True, auth=False, args=["-t", "t1"])
    time.sleep(0.3)
    assert add_channel(v, uas.port, ";transport=tcp") == 0
    assert place(v, to="100", frm="sip:200@example.org") == 0
    assert uas.wait() == 0, uas.messages()
    msgs = uas.messages()
    assert re.search(r"INVITE sip:100@127.0.0.1:%d;transport=tcp SIP/2.0"
                     % uas.port, msgs), msgs
    assert re.search(r'From: "200" <sip:200@127.0.0.1:%d;transport=tcp>'
                     % uas.port, msgs), msgs
    assert v.stop() == 0


@pytest.mark.parametrize("channel,frm,to,status", [
    (8, "sip:300@127.0.0.1", "200", -1),     # no such channel
    (9, "not a uri", "200", -2),
    # A destination that would break out of the Request-URI.
    (9, "sip:300@127.0.0.1", "200 SIP/2.0\\r\\nX-Evil: 1", 22),
    (9, "sip:300@127.0.0.1", "", 22),
])
def test_refused_calls(varnock, channel, frm, to, status):
    conf, rtp = call_config()
    v = varnock(call_scripts(), config=conf)
    assert add_channel(v, free_port()) == 0
    assert place(v, channel_id=channel, frm=frm, to=to) == status
    time.sleep(0.5)
    assert v.records("status") == []
    assert v.stop() == 0


class StunServer:
    """Answers every binding request with one fixed public address."""

    def __init__(self, mapped=("203.0.113.7", 40000)):
        import socket
        import struct
        import threading
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.requests = 0
        self.stop = False
        ip = socket.inet_aton(mapped[0])
        self.attr = struct.pack("!HHBBH", 0x0020, 8, 0, 1,
                                mapped[1] ^ 0x2112) + bytes(
            a ^ b for a, b in zip(ip, struct.pack("!I", 0x2112A442)))
        self.thr = threading.Thread(target=self.run, daemon=True)
        self.thr.start()

    def run(self):
        import socket
        import struct
        while not self.stop:
            try:
                data, src = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                break
            if len(data) < 20 or struct.unpack("!H", data[:2])[0] != 1:
                continue
            self.requests += 1
            resp = struct.pack("!HH", 0x0101, len(self.attr)) + data[4:20] \
                + self.attr
            self.sock.sendto(resp, src)

    def close(self):
        self.stop = True
        self.thr.join()
        self.sock.close()


def test_stun_mapping_sends_reinvite(varnock):
    conf, rtp = call_config()
    stun = StunServer()
    try:
        conf["stun_server"] = "stun:127.0.0.1:%d" % stun.port
        v = varnock(call_scripts(), config=conf)
        uas = Sipp(v, "uas_reinvite.xml", uas=True, auth=False,
                   pause_ms=500)
        time.sleep(0.3)
        assert add_channel(v, uas.port) == 0
        assert place(v) == 0
        assert uas.wait() == 0, uas.messages()
        assert stun.requests >= 1
    finally:
        stun.close()
    # The re-INVITE went out once; the call then ended normally.
    assert uas.messages().count("c=IN IP4 203.0.113.7") >= 1
    assert wait_until(lambda: 3 in [r["status"] for r in statuses(v)])
    assert v.stop() == 0


def test_shutdown_refuses_new_calls(varnock):
    conf, rtp = call_config()
    # A live call keeps the main loop running through the drain.
    conf["shutdown_drain"] = 3
    v = varnock(call_scripts(incoming={"100": '{"call_id":"c1","code":200,'
                                              '"reason":"OK"}'}),
                config=conf)
    uas = Sipp(v, "uas_busy.xml", uas=True, auth=False, timeout=15)
    time.sleep(0.3)
    assert add_channel(v, uas.port) == 0
    caller = Sipp(v, "uac_auth_wait_bye.xml")
    assert v.wait_output("session established", 10)
    # A command whose script answers only after the signal.
    v.write_script("/slow", (
        'local t0 = os.clock() while os.clock() - t0 < 1.5 do end\n'
        'return [[{"script":1,"to":"200","call_id":"o1","channel_id":9,'
        '"from":"sip:300@127.0.0.1"}]]'))
    def post():
        try:
            v.http("POST", "/slow", "{}", timeout=5)
        except Exception:
            pass  # the control API closes before it could reply
    th = threading.Thread(target=post)
    th.start()
    time.sleep(0.3)
    assert v.stop() == 0
    th.join()
    assert "sent call to 200 call id o1 error code -1" in v.stderr()
    assert "INVITE sip:200" not in uas.messages()
    uas.stop()
    assert caller.wait(timeout=10) == 0


class ChallengingCallee:
    """A callee on UDP that answers the INVITE and challenges the BYE
    with a 407 for realm; it records every BYE it gets."""

    def __init__(self, realm):
        self.realm = realm
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.byes = []
        self.stop = False
        self.thr = threading.Thread(target=self.run, daemon=True)
        self.thr.start()

    def reply(self, req, src, code, reason, extra="", body=""):
        hdrs = [l for l in req.split("\r\n")
                if re.match(r"(?i)(via|from|call-id|cseq)\s*:", l)]
        to = [l for l in req.split("\r\n") if re.match(r"(?i)to\s*:", l)][0]
        if ";tag=" not in to:
            to += ";tag=callee1"
        text = ("SIP/2.0 %d %s\r\n%s\r\n%s\r\n"
                "Contact: <sip:uas@127.0.0.1:%d>\r\n%s"
                "Content-Length: %d\r\n\r\n%s" % (
                    code, reason, "\r\n".join(hdrs), to, self.port, extra,
                    len(body), body))
        self.sock.sendto(text.encode(), src)

    def run(self):
        sdp = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
               "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n")
        while not self.stop:
            try:
                data, src = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                break
            req = data.decode(errors="replace")
            method = req.split(" ", 1)[0]
            if method == "INVITE":
                self.reply(req, src, 200, "OK",
                           "Content-Type: application/sdp\r\n", sdp)
            elif method == "BYE":
                self.byes.append(req)
                if "Proxy-Authorization" in req:
                    self.reply(req, src, 200, "OK")
                else:
                    self.reply(req, src, 407, "Proxy Authentication "
                               "Required", 'Proxy-Authenticate: Digest '
                               'realm="%s", nonce="n%d"\r\n' % (
                                   self.realm, len(self.byes)))

    def close(self):
        self.stop = True
        self.thr.join(timeout=2)
        self.sock.close()


@pytest.mark.parametrize("realm,answered", [("127.0.0.1", True),
                                            ("elsewhere", False)])
def test_challenged_bye_after_the_call_is_gone(varnock, realm, answered):
    """The switch hangs up; the far end challenges its BYE when the call
    object is already released. Credentials go only to the trunk's own
    realm (its host, as it never registered)."""
    conf, rtp = call_config()
    v = varnock(call_scripts(plan={"o1": ['{"action_id":1,"file":"none"}',
                                          '{"action_id":10}']}),
                config=conf)
    callee = ChallengingCallee(realm)
    try:
        assert add_channel(v, callee.port) == 0
        assert place(v) == 0
        assert wait_until(lambda: len(callee.byes) >= (2 if answered
                                                       else 1), 10)
        time.sleep(1.0)
        auth = [b for b in callee.byes if "Proxy-Authorization" in b]
        if answered:
            assert len(auth) == 1 and 'realm="127.0.0.1"' in auth[0]
            assert 'username="uas"' in auth[0]
        else:
            assert auth == [] and len(callee.byes) == 1
            assert 'no credentials for realm "elsewhere"' in v.stderr()
    finally:
        callee.close()
    assert v.stop() == 0
