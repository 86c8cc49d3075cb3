"""Media session: symmetric RTP with a learning window, and modify_call
during running actions."""
import json
import os
import threading
import time

import pytest

import callkit

from callkit import (RtpPeer, Sipp, call_config, call_scripts, make_prompt,
                     wait_until)


OK200 = '{"call_id":"c1","code":200,"reason":"OK"}'


def tone(tmp, low, high):
    return callkit.dtmf_tone(os.path.join(tmp, "tone%d%d" % (low, high)),
                             low, high)


class Talker:
    """Sends 20 ms µ-law packets from a peer: silence, or queued audio."""

    def __init__(self, peer, dst):
        self.peer, self.dst = peer, dst
        self.queue = b""
        self.on = True
        self.stop = False
        self.lock = threading.Lock()
        self.seq, self.ts = 1, 0
        self.thr = threading.Thread(target=self.run, daemon=True)
        self.thr.start()

    def say(self, audio):
        with self.lock:
            self.queue += audio

    def run(self):
        nxt = time.monotonic()
        while not self.stop:
            with self.lock:
                chunk, self.queue = self.queue[:160], self.queue[160:]
            if self.on:
                chunk = chunk.ljust(160, b"\xff")
                self.peer.send(self.dst, 0, self.seq, self.ts, chunk)
                self.seq += 1
                self.ts += 160
            nxt += 0.02
            time.sleep(max(0, nxt - time.monotonic()))

    def close(self):
        self.stop = True
        self.thr.join()


def test_learning_window(varnock, tmp_path):
    conf, rtp = call_config()
    v = varnock(call_scripts(
        incoming={"100": OK200},
        plan={"c1": ['{"action_id":2,"numDigits":1,"timeout":30}',
                     '{"action_id":1,"file":"prompts/p","loop":30}',
                     '{"action_id":1,"file":"prompts/p","loop":30}']}),
        config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "p", seconds=1)
    sdp_peer, far, stranger = RtpPeer(), RtpPeer(), RtpPeer()
    dst = ("127.0.0.1", rtp)
    talkers = []
    try:
        s = Sipp(v, "uac_auth_answer.xml", pause_ms=13000,
                 keys={"rtpport": sdp_peer.port})
        assert v.wait_output("starting play", 10)
        # The SDP's address hears the prompt until media arrive from
        # elsewhere; then the far end's real source does.
        assert wait_until(lambda: len(sdp_peer.packets) > 0)
        far_t = Talker(far, dst)
        talkers.append(far_t)
        assert wait_until(lambda: len(far.packets) > 10)
        time.sleep(0.1)
        n_sdp = len(sdp_peer.packets)
        # A stranger spraying RTP (with a key tone) is neither heard nor
        # followed.
        st_t = Talker(stranger, dst)
        talkers.append(st_t)
        st_t.say(tone(str(tmp_path), 770, 1477))  # 6
        time.sleep(0.8)
        assert stranger.packets == []
        assert v.records("post") == []
        # The far end's own key is heard.
        far_t.say(tone(str(tmp_path), 852, 1209))  # 7
        p = v.wait_records("post", 1, timeout=5)
        assert p == [{"call_id": "c1", "digits": "7", "rec_path": "",
                      "call_destroy": 0}]
        assert len(sdp_peer.packets) - n_sdp <= 1
        # The far end pauses for longer than two seconds: the stranger
        # still gets nothing, and the far end, talking again, keeps the
        # call's media.
        far_t.on = False
        time.sleep(2.5)
        assert stranger.packets == []
        n_far = len(far.packets)
        far_t.on = True
        assert wait_until(lambda: len(far.packets) > n_far + 10)
        assert stranger.packets == []
        # Silent again, the far end talks from its SDP's own address:
        # that is the far end, and is taken.
        far_t.on = False
        time.sleep(2.2)
        n_sdp = len(sdp_peer.packets)
        sdp_t = Talker(sdp_peer, dst)
        talkers.append(sdp_t)
        assert wait_until(lambda: len(sdp_peer.packets) > n_sdp + 10)
        assert stranger.packets == []
        assert s.wait() == 0, s.messages()
    finally:
        for t in talkers:
            t.close()
        for p in (sdp_peer, far, stranger):
            p.close()
    err = v.stderr()
    moves = [l for l in err.splitlines() if "updating media remote ip" in l]
    assert len(moves) == 2, moves
    assert "127.0.0.1:%d" % far.port in moves[0]
    assert "127.0.0.1:%d" % sdp_peer.port in moves[1]
    assert "dropping RTP from 127.0.0.1:%d" % stranger.port in err
    assert v.stop() == 0


def modify(v, call_id="c1"):
    return v.command('return [[{"script":3,"call_id":"%s"}]]' % call_id,
                     path="/modify")


# The script takes a second to answer a request that carries "modify":true,
# so that a second modification lands while that request is out.
SLOW_MODIFY_ACTION = r'''
if string.find(jsonstr, '"modify":true', 1, true) then
  local t0 = os.clock() while os.clock() - t0 < 1.0 do end
end
''' + callkit.ACTION

GATHER = '{"action_id":2}'


def posts(v):
    return [p for p in v.records("post") if p.get("call_id") == "c1"]


def play(file, loop):
    return '{"action_id":1,"file":"prompts/%s","loop":%d}' % (file, loop)


@pytest.mark.parametrize("plan,asked,times,post", [
    # A short prompt that has played out: the call waits, then is modified.
    ([play("short", 1)], 2, 1, None),
    # A prompt still playing: it stops and asks for nothing itself.
    ([play("p", 30)], 1, 1, None),
    ([play("p", 30)], 1, 2, None),
    # A gather reports, and the answer to its report asks again.
    ([GATHER], 2, 1, {"call_id": "c1", "error": True}),
    ([GATHER], 2, 2, {"call_id": "c1", "error": True}),
])
def test_modify_asks_once(varnock, plan, asked, times, post):
    """However the call's actions end, one modification or two in a row
    lead to exactly one request with "modify":true."""
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200}, plan={"c1": plan},
                             extra={"/call/action": SLOW_MODIFY_ACTION}),
                config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "p", seconds=1)
    make_prompt(v.path("prompts"), "short", seconds=0.4)
    peer = RtpPeer()
    try:
        s = Sipp(v, "uac_auth_answer.xml", pause_ms=6000,
                 keys={"rtpport": peer.port})
        assert len(v.wait_records("action", asked)) == asked
        time.sleep(0.5)
        for _ in range(times):
            assert modify(v) == 0
        # The slow answer to the modified request, and time for any
        # request that should not come.
        assert wait_until(lambda: len(v.records("action")) > asked, 5)
        time.sleep(2)
        n = len(peer.packets)
        time.sleep(0.3)
        assert len(peer.packets) == n  # no prompt any more
        assert s.wait() == 0, s.messages()
    finally:
        peer.close()
    acts = v.records("action")
    assert acts == [{"call_id": "c1", "modify": False}] * asked + [
        {"call_id": "c1", "modify": True}], acts
    assert posts(v) == ([post] if post else [])
    assert modify(v, "nobody") == -1
    assert v.stop() == 0


def test_calls_sharing_an_id(varnock):
    """Two calls that the script gave the same id: the id finds the older
    one while it lives, then the other, then none."""
    conf, rtp = call_config(rtp_ports=2)
    v = varnock(call_scripts(
        incoming={"100": '{"call_id":"dup","code":200,"reason":"OK"}'}),
        config=conf)
    a = Sipp(v, "uac_auth_answer.xml", pause_ms=1500)
    assert v.wait_output("session established", 10)
    b = Sipp(v, "uac_auth_answer.xml", pause_ms=6000)
    assert wait_until(lambda: v.log().count("session established") == 2,
                      10)
    assert a.wait() == 0, a.messages()
    assert wait_until(lambda: "call is destroyed" in v.log(), 5)
    assert modify(v, "dup") == 0
    assert wait_until(lambda: {"call_id": "dup", "modify": True}
                      in v.records("action"), 5)
    assert b.wait() == 0, b.messages()
    assert wait_until(lambda: v.log().count("call is destroyed") == 2, 5)
    assert modify(v, "dup") == -1
    assert v.stop() == 0


def test_shutdown_ends_live_calls(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200}), config=conf)
    s = Sipp(v, "uac_auth_wait_bye.xml")
    assert v.wait_output("session established", 10)
    t0 = time.monotonic()
    assert v.stop() == 0
    # The call got its BYE about a second after the signal; the stack
    # closed at the next 5 s poll.
    assert s.wait(timeout=10) == 0, s.messages()
    assert time.monotonic() - t0 < 12
    assert [r["status"] for r in v.records("status")] == [2, 3]


def test_get_calls_lists_live_calls(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200}, extra={
        "/calls": 'return get_calls()'}), config=conf)
    assert v.http("GET", "/calls") == (200, "[]")
    s = Sipp(v, "uac_auth_answer.xml", pause_ms=4000)
    assert v.wait_output("session established", 10)
    status, text = v.http("GET", "/calls")
    calls = json.loads(text)
    assert len(calls) == 1
    c = calls[0]
    assert c["call_id"] == "c1" and c["caller_id"] == "alice"
    assert c["channel_id"] == 7 and c["bridged"] == 0 and c["destroy"] == 0
    assert c["tmr_running"] == 1 and 0 < c["tmr_expire"] <= 1000
    assert c["establish_time"] >= c["connect_time"] > 0
    # The tick is a second apart: never more than a second away, however
    # the listing falls between two ticks.
    expires = []
    for _ in range(30):
        expires.append(json.loads(v.http("GET", "/calls")[1])[0]
                       ["tmr_expire"])
        time.sleep(0.037)
    assert all(0 < e <= 1000 for e in expires), expires
    assert s.wait() == 0, s.messages()
    assert v.stop() == 0


@pytest.mark.skipif(not os.environ.get("VARNOCK_LONG_TESTS"),
                    reason="takes over two minutes; set VARNOCK_LONG_TESTS=1")
def test_rtp_silence_ends_call(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200}), config=conf)
    s = Sipp(v, "uac_auth_wait_bye.xml", timeout=200)
    assert v.wait_output("session established", 10)
    t0 = time.monotonic()
    assert s.wait(timeout=200) == 0, s.messages()
    assert 120 < time.monotonic() - t0 < 123.5
    assert "rtp inactivity more that 2 min for call id c1" in v.stderr()
    assert v.stop() == 0


@pytest.mark.parametrize("moves_to_b,a_talks_on",
                         [(True, False), (True, True), (False, False)])
def test_new_sdp_opens_the_window_again(varnock, moves_to_b, a_talks_on):
    """A re-INVITE whose SDP names a new address opens the window again:
    its first packet is learned at once (no silence needed), and the
    window closes with it: when the old source goes on talking, it is that
    packet, and a newcomer stays a stranger. The same address again (a
    session refresh) opens nothing."""
    conf, rtp = call_config()
    v = varnock(call_scripts(
        incoming={"100": OK200},
        plan={"c1": ['{"action_id":1,"file":"prompts/p","loop":30}']}),
        config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "p", seconds=1)
    a, b = RtpPeer(), RtpPeer()
    dst = ("127.0.0.1", rtp)
    talkers = []
    try:
        # The SDP names a; the re-INVITE after 1 s names b, or a again.
        s = Sipp(v, "uac_auth_reinvite.xml", pause_ms=2500,
                 keys={"rtpport": a.port,
                       "rtpport2": b.port if moves_to_b else a.port})
        assert v.wait_output("starting play", 10)
        ta = Talker(a, dst)
        talkers.append(ta)
        time.sleep(0.3)
        ta.on = a_talks_on
        end = time.time() + 5
        while time.time() < end and \
                v.stderr().count("SDP media format") < 2:
            time.sleep(0.02)
        # Well within the 2 s of silence.
        time.sleep(0.2)
        n_b = len(b.packets)
        tb = Talker(b, dst)
        talkers.append(tb)
        b_learned = moves_to_b and not a_talks_on
        if not b_learned:
            time.sleep(0.4)
            assert len(b.packets) == n_b
        else:
            assert wait_until(lambda: len(b.packets) > n_b + 5)
            n_a = len(a.packets)
            ta.on = True  # a's packets are now strangers'
            time.sleep(0.4)
            assert len(a.packets) == n_a
        assert s.wait() == 0, s.messages()
    finally:
        for t in talkers:
            t.close()
        a.close()
        b.close()
    moves = [l for l in v.stderr().splitlines()
             if "updating media remote ip" in l]
    stranger = a if b_learned else b
    assert "dropping RTP from 127.0.0.1:%d" % stranger.port in v.stderr()
    # The SDP's address is the destination until media say otherwise.
    if moves_to_b and a_talks_on:
        assert len(moves) == 1 and str(a.port) in moves[0], moves
    else:
        assert moves == [], moves
    assert v.stop() == 0
