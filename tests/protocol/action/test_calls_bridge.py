"""Dial and bridge: a caller's dial places a second call through the
control API, that call bridges itself to the caller, and the two talk
through the switch; the second leg's answers reach the first, the pair is
recorded, and the dial's outcome is reported."""
import base64
import json
import os
import re
import signal
import socket
import struct
import threading
import time
import warnings
import wave

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop  # G.711 and best-fit search, in C

import pytest

import callkit
import srtpkit
import uackit

from callkit import (RtpPeer, Sipp, call_config, call_scripts, have,
                     wait_until)
from phonekit import baresip_call
from sipkit import StreamPhone

OK200 = '{"call_id":"a1","code":200,"reason":"OK"}'
RINGING = '{"call_id":"a1","code":180,"reason":"Ringing"}'
EARLY = '{"call_id":"a1","code":183,"reason":"Early"}'
BRIDGE_A = '{"action_id":4,"bridge_call_id":"a1"}'
HANGUP = '{"action_id":10}'

# "/call/dial": recorded; places the plan's call through the control API
# (command 1, the "/place" script) and answers the plan's text.
DIAL = r'''
local t = dofile("lua/testlib.lua"); t.record("dial")
local plan = dofile("lua/dial_plan.lua")
if plan.place == "yes" then
  curl_post("http://127.0.0.1:%d/place", "{}")
end
return plan.answer
'''


def switch(varnock, plan, incoming, dial_answer="{}", place=True,
          rtp_ports=4, config=None):
    conf, _ = call_config(rtp_ports)
    conf.update(config or {})
    v = varnock(call_scripts(incoming={"100": incoming}, plan=plan),
                config=conf)
    v.write_script("/call/dial", DIAL % v.http_port)
    v.write_script("/dial_plan", callkit.lua_table(
        {"place": "yes" if place else "no", "answer": dial_answer}))
    return v


def callee(v, scenario="uas_answer.xml", pause_ms=3000, codec="0",
           rtpport=4000, keys=None):
    """sipp as the second leg, reached through channel 9; "/place"
    places call b1 to it."""
    uas = Sipp(v, scenario, uas=True, auth=False, pause_ms=pause_ms,
               keys=dict({"codec": codec, "rtpport": rtpport},
                         **(keys or {})))
    time.sleep(0.3)
    assert v.command(
        'return [[{"script":2,"registrar":"sip:uas@127.0.0.1:%d",'
        '"from":"sip:varnock@127.0.0.1","channel_id":9,"register":false,'
        '"password":"pw"}]]' % uas.port) == 0
    v.write_script("/place", 'return [[{"script":1,"to":"200",'
                   '"call_id":"b1","channel_id":9,'
                   '"from":"sip:300@127.0.0.1"}]]')
    return uas


def statuses(v, call_id):
    return [r["status"] for r in v.records("status")
            if r.get("call_id") == call_id]


def posts(v):
    return [r for r in v.records("post") if "dial_status" in r]


def speech(v, name, text):
    """(µ-law bytes, A-law bytes, 16-bit PCM) of a spoken sentence."""
    base = callkit.make_prompt(v.path(), name, text=text)
    with open(base + ".ulaw", "rb") as f:
        ulaw = f.read()
    with open(base + ".alaw", "rb") as f:
        alaw = f.read()
    return ulaw, alaw, audioop.ulaw2lin(ulaw, 2)


def tone(seconds=1.0, hz=1000):
    n = int(8000 * seconds)
    import math
    pcm = struct.pack("<%dh" % n, *(int(8000 * math.sin(
        2 * math.pi * hz * i / 8000)) for i in range(n)))
    return pcm


def send_audio(peer, dst, pt, payload, start_ts=0):
    """Send G.711 payload as 20 ms RTP packets, paced."""
    t0 = time.monotonic()
    for i in range(0, len(payload) - 159, 160):
        k = i // 160
        peer.send(dst, pt, k, start_ts + i, payload[i:i + 160],
                  ssrc=0x5151 + pt)
        delay = t0 + (k + 1) * 0.02 - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def received(peer, pt):
    """Linear PCM of the G.711 payloads the peer received, in order."""
    data = b"".join(p[6] for p in peer.packets if p[2] == pt)
    return (audioop.ulaw2lin if pt == 0 else audioop.alaw2lin)(data, 2)


def correlation(a, b):
    x = struct.unpack("<%dh" % (len(a) // 2), a)
    y = struct.unpack("<%dh" % (len(b) // 2), b)
    num = sum(p * q for p, q in zip(x, y))
    den = (sum(p * p for p in x) * sum(q * q for q in y)) ** 0.5
    return num / den if den else 0.0


def found(haystack, ref, lo=0.2, hi=0.6):
    """Correlation of a middle piece of ref with its best fit in
    haystack."""
    part = ref[2 * int(len(ref) // 2 * lo):2 * int(len(ref) // 2 * hi)]
    if len(haystack) < len(part):
        return 0.0
    # findfit divides by the energy of each window: no silent ones.
    off, _ = audioop.findfit(audioop.bias(haystack, 2, 1), part)
    return correlation(haystack[2 * off:2 * off + len(part)], part)


@pytest.mark.parametrize("a_codec,record", [("0", 1), ("8", 2)])
def test_callers_talk_through_bridge(varnock, a_codec, record):
    """A calls and dials; B, placed by the dial script, bridges to A. Each
    side hears the other's sentence; the dial is reported successful with
    its talk time and the recording, which holds both voices and, with
    "record" 2 only, B's early media."""
    v = switch(varnock, {"a1": [
        '{"action_id":3,"to":"200","record":%d}' % record, "{}", HANGUP],
        "b1": [BRIDGE_A]}, EARLY)
    a_ulaw, a_alaw, a_pcm = speech(v, "a", "The quick brown fox jumps "
                                   "over the lazy dog.")
    b_ulaw, _, b_pcm = speech(v, "b", "Seven silver swans swim "
                              "slowly south in summer.")
    bpeer = RtpPeer()
    uas = callee(v, pause_ms=7000, rtpport=bpeer.port)
    a = uackit.Caller(v)
    code, resp = a.invite(uackit.sdp(a.rtp.port, "%s 101" % a_codec))
    assert code == 200
    a_dst = a.media_addr(resp)
    # B rings with early media: a tone that only a recording from the
    # first passed-on answer holds.
    assert wait_until(lambda: 1 in statuses(v, "b1"), 5)
    # The switch's media port for B, from the offer sipp received.
    assert wait_until(lambda: "m=audio" in uas.messages(), 3)
    port = int(re.search(r"m=audio (\d+)", uas.messages()).group(1))
    b_dst = ("127.0.0.1", port)
    send_audio(bpeer, b_dst, 0, audioop.lin2ulaw(tone(0.8), 2))
    assert wait_until(lambda: 2 in statuses(v, "b1"), 5)
    time.sleep(0.3)
    # One after the other, so that each is heard alone in the recording.
    a_pt = int(a_codec)
    send_audio(a.rtp, a_dst, a_pt, a_ulaw if a_pt == 0 else a_alaw)
    send_audio(bpeer, b_dst, 0, b_ulaw)
    assert uas.wait(20) == 0, uas.messages()
    assert wait_until(lambda: len(v.records("action_a1")) >= 3, 5)
    bpeer.close()

    assert found(received(bpeer, 0), a_pcm) > 0.9
    assert found(received(a.rtp, a_pt), b_pcm) > 0.9
    (rep,) = posts(v)
    assert rep["call_id"] == "a1" and rep["bridge_call_id"] == "b1"
    assert rep["dial_status"] == 1 and rep["call_destroy"] == 0
    assert 5 <= rep["duration"] <= 9
    assert rep["record_file"] == "records/a1/b1.wav"
    # The next action came after the report.
    assert v.records("action_a1")[2] == {"call_id": "a1", "modify": False}
    with wave.open(v.path(rep["record_file"])) as w:
        assert (w.getnchannels(), w.getframerate(),
                w.getsampwidth()) == (1, 8000, 2)
        rec = w.readframes(w.getnframes())
    assert found(rec, a_pcm, 0.3, 0.45) > 0.8
    assert found(rec, b_pcm, 0.3, 0.45) > 0.8
    early = found(rec, tone(0.2))
    assert (early > 0.9) == (record == 2), early
    assert wait_until(lambda: 3 in statuses(v, "a1"), 5)
    assert v.stop() == 0


def test_burst_keeps_order_and_drops_strangers(varnock):
    """Packets that wait together on both legs' sockets (the switch is
    paused while they arrive) are all relayed, each leg's in the order
    sent, and a stranger's packets mixed into them on either side are
    neither relayed nor taken for the leg's source."""
    # Each leg's first packet makes its socket the learned source.
    v, a, a_dst, bpeer, b_dst, uas = bridged(varnock, pause_ms=6000)
    stranger = RtpPeer()
    n = 100
    os.kill(v.proc.pid, signal.SIGSTOP)
    try:
        for k in range(1, n + 1):
            # The payload says who sent it and its place in the burst.
            a.rtp.send(a_dst, 0, k, 160 * k, struct.pack("!H", k) * 80)
            bpeer.send(b_dst, 0, k, 160 * k,
                       struct.pack("!H", 1000 + k) * 80)
            if k % 7 == 0:
                for dst in (a_dst, b_dst):
                    stranger.send(dst, 0, k, 160 * k, b"\xee" * 160)
    finally:
        os.kill(v.proc.pid, signal.SIGCONT)
    bpeer.wait_packets(n + 1)
    a.rtp.wait_packets(n + 1)
    time.sleep(0.3)
    heard_b = [struct.unpack("!H", p[6][:2])[0] for p in bpeer.packets[1:]]
    heard_a = [struct.unpack("!H", p[6][:2])[0] for p in a.rtp.packets[1:]]
    assert heard_b == list(range(1, n + 1))
    assert heard_a == [1000 + k for k in range(1, n + 1)]
    # The switch numbers what it relays one after the other.
    for peer in (bpeer, a.rtp):
        seqs = [p[3] for p in peer.packets]
        assert all((y - x) & 0xffff == 1 for x, y in zip(seqs, seqs[1:]))
    assert stranger.packets == []
    assert uas.wait(20) == 0, uas.messages()
    err = v.stderr()
    assert "dropping RTP from 127.0.0.1:%d" % stranger.port in err
    assert "updating media remote ip 127.0.0.1:%d" % stranger.port \
        not in err
    assert v.stop() == 0


def invite_until_final(a, body):
    """INVITE (with auth); the codes received in order from the first 180,
    with the time each came and its text, up to the final response
    (ACKed)."""
    code, resp = a.invite(body, stop_at=180)
    seen = [(code, time.monotonic(), resp)]
    while code < 200:
        code, resp = _next(a)
        seen.append((code, time.monotonic(), resp))
    if code < 300:
        tag = re.search(r";tag=([^;>\s]+)", uackit.header(resp, "To"))
        a.to_tag = tag.group(1)
        a._ack(a.invite_cseq)
    else:
        a._ack(a.invite_cseq, a.invite_branch)
    return seen


def _next(a):
    """The next response to the INVITE."""
    while True:
        code, text = a.recv(15)
        if code and uackit.header(text, "CSeq").startswith(
                "%d " % a.invite_cseq):
            return code, text


@pytest.mark.parametrize("scenario,code,reason", [
    ("uas_answer.xml", 200, "OK"),
    ("uas_ring_refuse.xml", 486, "Busy Here"),
    ("uas_ring_refuse.xml", 480, "Temporarily Unavailable"),
    ("uas_ring_refuse.xml", 603, "Decline")])
def test_answer_on_bridge(varnock, scenario, code, reason):
    """With "answerOnBridge" the caller rings when B rings and is answered
    only when B answers. Its 180s carry no SDP (its phone plays its own
    ringback), B's 183 with early media reaches it with SDP. A B that
    refuses leaves it unanswered, and its next action's hang-up passes
    B's status on."""
    v = switch(varnock, {"a1": [
        '{"action_id":3,"to":"200","answerOnBridge":true}', "{}", HANGUP],
        "b1": [BRIDGE_A]}, RINGING)
    if scenario == "uas_ring_refuse.xml" and code != 480:
        # sipp takes no variable for a status: a copy that refuses so.
        with open(os.path.join(callkit.SCENARIOS, scenario)) as f:
            text = f.read()
        scenario = v.path("refuse_%d.xml" % code)
        with open(scenario, "w") as f:
            f.write(text.replace("480 Temporarily Unavailable",
                                 "%d %s" % (code, reason)))
    uas = callee(v, scenario, pause_ms=500)
    a = uackit.Caller(v)
    seen = invite_until_final(a, uackit.sdp(a.rtp.port))
    codes = [c for c, _, _ in seen]
    assert uas.wait(20) == 0, uas.messages()
    ringing = [t for c, _, t in seen if c == 180]
    assert len(ringing) >= 2, codes  # the script's and B's
    for text in ringing:
        assert "m=audio" not in text and re.search(
            r"Content-Length: *0\r\n", text), text
    assert codes[-1] == code, codes
    assert seen[-1][2].startswith("SIP/2.0 %d %s\r\n" % (code, reason))
    if code != 200:
        assert 200 not in codes
        assert 2 not in statuses(v, "a1")
    else:
        early = [t for c, _, t in seen if c == 183]
        assert early and all("m=audio" in t for t in early), codes
        # B answers 1.4 s after ringing.
        assert seen[-1][1] - seen[0][1] > 0.5, seen
        assert "SIP/2.0 200 OK" in uas.messages()
    assert wait_until(lambda: posts(v), 5)
    if code != 200:
        assert posts(v)[0]["dial_status"] == 0
    assert v.stop() == 0


# "/call/action" as the plan's, except that a1's second answer (its
# ringback) waits until the test writes lua/gate.lua: the callee answers
# and the bridge comes up before the play is asked for, every run.
GATED_ACTION = callkit.ACTION.replace('return steps[n] or "{}"', r'''
if id == "a1" and n == 2 then
  for _ = 1, 200 do
    local f = io.open("lua/gate.lua")
    if f then f:close() break end
    os.execute("sleep 0.05")
  end
  t.record("ringback_asked")
end
return steps[n] or "{}"''')


def test_ringback_asked_after_the_answer(varnock):
    """A callee that answers at once brings the bridge up before the
    script's ringback play is carried out: the play ends at once, asks
    for nothing, and the caller hears the callee, not the ringback."""
    assert GATED_ACTION != callkit.ACTION
    v = switch(varnock, {"a1": [
        '{"action_id":3,"to":"200"}',
        '{"action_id":1,"file":"ring","loop":5}', HANGUP],
        "b1": [BRIDGE_A]}, OK200)
    v.write_script("/call/action", GATED_ACTION)
    callkit.make_prompt(v.path(), "ring", seconds=2)
    bpeer = RtpPeer()
    uas = callee(v, "uas_answer_now.xml", pause_ms=3000,
                 rtpport=bpeer.port)
    a = uackit.Caller(v)
    code, resp = a.invite(uackit.sdp(a.rtp.port))
    assert code == 200
    a_dst = a.media_addr(resp)
    assert wait_until(lambda: "call bridge established" in v.stderr(), 5)
    v.write_script("/gate", "return 1")
    assert wait_until(lambda: v.records("ringback_asked"), 5)
    port = int(re.search(r"m=audio (\d+)", uas.messages()).group(1))
    voice = b"\x42" * 160
    send_audio(bpeer, ("127.0.0.1", port), 0, voice * 50)
    a.rtp.send(a_dst, 0, 1, 160, b"\x24" * 160)
    bpeer.wait_packets(1)
    # Everything the caller heard is the callee: no ringback at all.
    heard = [p[6] for p in a.rtp.packets]
    assert heard.count(voice) >= 45 and set(heard) == {voice}, len(heard)
    assert b"\x24" * 160 in [p[6] for p in bpeer.packets]
    assert a.wait_request("BYE", 15)
    assert uas.wait(20) == 0, uas.messages()
    (rep,) = posts(v)
    assert rep["dial_status"] == 1
    # The play asked for nothing: the third request followed the report.
    assert wait_until(lambda: len(v.records("action_a1")) == 3, 5)
    assert v.stop() == 0


def test_ringback_until_both_established(varnock):
    """Without "answerOnBridge" the caller is answered at once and hears
    the ringback that the script plays; the bridge's establishment ends
    it."""
    v = switch(varnock, {"a1": [
        '{"action_id":3,"to":"200"}',
        '{"action_id":1,"file":"ring","loop":5}', HANGUP],
        "b1": [BRIDGE_A]}, EARLY)
    callkit.make_prompt(v.path(), "ring", seconds=2)
    uas = callee(v, pause_ms=2500)
    a = uackit.Caller(v)
    code, _ = a.invite(uackit.sdp(a.rtp.port))
    assert code == 200
    assert wait_until(lambda: 2 in statuses(v, "a1"), 3)
    assert 2 not in statuses(v, "b1")
    assert wait_until(lambda: 2 in statuses(v, "b1"), 5)
    time.sleep(0.4)
    heard = len(a.rtp.packets)
    time.sleep(1.0)
    # About a second of ringback while B rang, then nothing.
    assert heard > 30 and len(a.rtp.packets) == heard
    assert uas.wait(20) == 0, uas.messages()
    assert wait_until(lambda: posts(v), 5)
    (rep,) = posts(v)
    assert rep["dial_status"] == 1 and "record_file" not in rep
    assert v.stop() == 0


def test_dial_reports(varnock):
    """A dial the script cannot place reports failure with the time waited
    and asks again; a dial released before it started (its outbound call
    still ringing) reports the short form."""
    v = switch(varnock, {"a1": ['{"action_id":3,"to":"999"}', HANGUP]},
               OK200, dial_answer='{"error":true}', place=False)
    a = uackit.Caller(v)
    code, _ = a.invite(uackit.sdp(a.rtp.port))
    assert code == 200
    assert wait_until(lambda: len(v.records("action_a1")) >= 2, 5)
    (rep,) = posts(v)
    assert rep == {"call_id": "a1", "bridge_call_id": "",
                   "dial_status": 0, "duration": 0,
                   "waiting_duration": 0, "call_destroy": 0}
    assert v.records("dial")[0] == {"to": "999", "call_id": "a1",
                                    "from": "alice"}
    assert a.wait_request("BYE", 5)

    # An outbound call that dials waits for its answer to start the dial;
    # leaving it meanwhile releases the unstarted dial.
    v.write_script("/plan", callkit.lua_table(
        {"b1": ['{"action_id":3,"to":"300"}', "{}"]}))
    uas = callee(v, "uas_ring.xml")
    v.command(open(v.path("lua", "place.lua")).read(), path="/place")
    assert wait_until(lambda: 1 in statuses(v, "b1"), 5)
    # The call asks for its first action as it is placed, and may ring
    # before the answer is carried out: a modification before then finds
    # no dial to release, and there is no report to wait for.
    assert wait_until(lambda: v.records("action_b1"), 5)
    time.sleep(0.5)
    assert v.command('return [[{"script":3,"call_id":"b1"}]]',
                     path="/modify") == 0
    assert wait_until(lambda: len(v.records("action_b1")) >= 2, 5)
    assert posts(v)[1] == {"call_id": "b1", "error": True,
                           "dial_status": 0, "duration": 0}
    assert v.records("action_b1")[1] == {"call_id": "b1", "modify": True}
    assert len(v.records("dial")) == 1
    uas.close()
    assert v.stop() == 0


# "/call/dial" for a dial that a modification leaves: to "slow", its
# answer {"error":true} comes only once the test opens records/gate; any
# other dial is answered {} at once.
STALE_DIAL = r'''
local t = dofile("lua/testlib.lua"); t.record("dial")
if string.find(jsonstr, '"to":"slow"', 1, true) then
  os.execute("for i in $(seq 200); do [ -e records/gate ] && break; "
             .. "sleep 0.05; done")
  t.record("dial_late")
  return "{\"error\":true}"
end
return "{}"
'''


def test_late_dial_answer_belongs_to_its_own_dial(varnock):
    """A dial left by a modification while its "/call/dial" runs, then a
    second dial: the first request's late failure does not end the
    second dial, which lives on (decided by its own answer) until the
    call ends."""
    v = switch(varnock, {"a1": ['{"action_id":3,"to":"slow"}',
                                '{"action_id":3,"to":"quick"}']}, OK200)
    v.write_script("/call/dial", STALE_DIAL)
    a = uackit.Caller(v)
    assert a.invite(uackit.sdp(a.rtp.port))[0] == 200
    assert wait_until(lambda: len(v.records("dial")) == 1, 5)
    assert v.command('return [[{"script":3,"call_id":"a1"}]]',
                     path="/modify") == 0
    # The first dial reports as it is left; the second is asked and its
    # own answer ({}) asks for the next action.
    assert wait_until(lambda: len(v.records("action_a1")) >= 3, 5)
    assert [d["to"] for d in v.records("dial")] == ["slow", "quick"]
    (left,) = posts(v)
    assert left["dial_status"] == 0 and left["call_destroy"] == 0, left
    with open(v.path("records", "gate"), "w"):
        pass
    assert wait_until(lambda: v.records("dial_late"), 15)
    assert wait_until(lambda: "a1: answer of an earlier dial ignored"
                      in v.log() or len(posts(v)) > 1, 5)
    assert len(posts(v)) == 1, posts(v)
    assert len(v.records("action_a1")) == 3
    # The second dial ends with the call, and reports then.
    assert a.bye()[0] == 200
    assert wait_until(lambda: len(posts(v)) == 2, 5)
    assert posts(v)[1]["call_destroy"] == 1, posts(v)
    assert "a1: answer of an earlier dial ignored" in v.log()
    assert v.stop() == 0


def test_bridge_refused(varnock):
    """Bridges to a call that does not exist, and to a call already
    bridged, are refused with a warning and the next action."""
    conf, _ = call_config(4)
    v = varnock(call_scripts(
        incoming={"101": '{"call_id":"c1","code":200,"reason":"OK"}',
                  "102": '{"call_id":"c2","code":200,"reason":"OK"}',
                  "103": '{"call_id":"c3","code":200,"reason":"OK"}'},
        plan={"c1": ["{}"],
              "c2": ['{"action_id":4,"bridge_call_id":"c1"}'],
              "c3": ['{"action_id":4,"bridge_call_id":"nobody"}',
                     '{"action_id":4,"bridge_call_id":"c1"}', "{}"]}),
        config=conf)
    calls = {}
    for n in ("101", "102"):
        calls[n] = uackit.Caller(v, service=n)
        assert calls[n].invite(uackit.sdp(calls[n].rtp.port))[0] == 200
        assert wait_until(lambda: "call bridge established" in v.stderr()
                          or n == "101", 3)
    c3 = uackit.Caller(v, service="103")
    code, resp = c3.invite(uackit.sdp(c3.rtp.port))
    assert code == 200
    assert wait_until(lambda: len(v.records("action_c3")) >= 3, 5)
    # The refused call's audio reaches no one.
    send_audio(c3.rtp, c3.media_addr(resp), 0, b"\x55" * 1600)
    time.sleep(0.3)
    assert not calls["101"].rtp.packets
    err = v.stderr()
    assert "bridge call not exist" in err
    assert "another party already bridged" in err
    assert err.count("call bridging failed") == 2
    assert v.stop() == 0


def test_refer_asks_for_transfer_of_partner(varnock):
    """A REFER in a call is accepted; while the call is in an established
    bridge the scripts are asked to transfer its partner, before that only
    a warning is logged."""
    v = switch(varnock, {"a1": [
        '{"action_id":3,"to":"200"}',
        '{"action_id":1,"file":"ring","loop":5}', HANGUP],
        "b1": [BRIDGE_A]}, EARLY)
    v.write_script("/call/transfer", 'local t = dofile("lua/testlib.lua")\n'
                   't.record("transfer")\nreturn "{}"')
    callkit.make_prompt(v.path(), "ring", seconds=2)
    uas = callee(v, pause_ms=2500)
    a = uackit.Caller(v)
    code, _ = a.invite(uackit.sdp(a.rtp.port))
    assert code == 200
    refer = "Refer-To: <sip:555@127.0.0.1>\r\n"
    _, cseq, _ = a._request("REFER", extra=refer)
    assert a.final(cseq)[0] == 202
    assert wait_until(lambda: "call refer not possible" in v.stderr(), 3)
    assert wait_until(lambda: 2 in statuses(v, "b1"), 5)
    _, cseq, _ = a._request("REFER", extra=refer)
    assert a.final(cseq)[0] == 202
    assert wait_until(lambda: v.records("transfer"), 5)
    assert v.records("transfer") == [{"call_id": "b1", "to": "555"}]
    assert uas.wait(20) == 0, uas.messages()
    assert v.stop() == 0


def test_partner_hears_the_hangup_at_once(varnock):
    """The callee hangs up: the caller's dial reports, its next action
    hangs it up, and its BYE leaves well within a second (neither call
    waits for its next tick)."""
    v = switch(varnock, {"a1": ['{"action_id":3,"to":"200"}', "{}",
                                HANGUP], "b1": [BRIDGE_A]}, OK200)
    for _ in range(3):
        uas = callee(v, pause_ms=1000)
        a = uackit.Caller(v)
        code, _ = a.invite(uackit.sdp(a.rtp.port))
        assert code == 200
        assert a.wait_request("BYE", 15)
        got = time.monotonic()
        assert uas.wait(20) == 0, uas.messages()
        sent = callkit.traced_at(uas.messages(), "sent", r"^BYE ")
        assert sent is not None, uas.messages()
        assert got - sent < 0.5, got - sent
        a.close()
        for f in ("action_a1", "action_b1"):
            try:
                os.remove(v.path("records", f + ".jsonl"))
            except FileNotFoundError:
                pass


def bridged(varnock, pause_ms=8000):
    """A bridged pair: (switch, caller a, a's media address at the switch,
    callee's peer, b's media address, sipp callee), each leg's first packet
    learned."""
    v = switch(varnock, {"a1": ['{"action_id":3,"to":"200"}', "{}"],
                         "b1": [BRIDGE_A]}, OK200)
    bpeer = RtpPeer()
    uas = callee(v, pause_ms=pause_ms, rtpport=bpeer.port)
    a = uackit.Caller(v)
    code, resp = a.invite(uackit.sdp(a.rtp.port))
    assert code == 200
    a_dst = a.media_addr(resp)
    assert wait_until(lambda: 2 in statuses(v, "b1"), 5)
    assert wait_until(lambda: "m=audio" in uas.messages(), 3)
    port = int(re.search(r"m=audio (\d+)", uas.messages()).group(1))
    b_dst = ("127.0.0.1", port)
    time.sleep(0.3)
    a.rtp.send(a_dst, 0, 0, 0, b"\x01" * 160)
    bpeer.send(b_dst, 0, 0, 0, b"\x02" * 160)
    assert wait_until(lambda: a.rtp.packets and bpeer.packets, 3)
    return v, a, a_dst, bpeer, b_dst, uas


def test_silence_lets_no_stranger_take_the_bridge(varnock):
    """A leg's party falls silent for more than two seconds while a
    stranger sprays its port: the stranger hears nothing of the other leg
    and is not relayed; the party, talking again, is heard."""
    v, a, a_dst, bpeer, b_dst, uas = bridged(varnock)
    stranger = RtpPeer()
    t0 = time.monotonic()
    k = 1
    resumed = None
    while time.monotonic() - t0 < 4.0:
        now = time.monotonic() - t0
        # b talks throughout; a for 0.4 s, then silent, then again from
        # 3.2 s; the stranger from 2.6 s on.
        bpeer.send(b_dst, 0, k, 160 * k, b"\x02" * 160)
        if now < 0.4 or now > 3.2:
            if resumed is None and now > 3.2:
                resumed = k
            a.rtp.send(a_dst, 0, k, 160 * k, struct.pack("!H", k) * 80)
        if now > 2.6:
            stranger.send(a_dst, 0, k, 160 * k, b"\xee" * 160,
                          ssrc=0x999)
        k += 1
        time.sleep(0.02)
    time.sleep(0.3)
    assert stranger.packets == []
    heard = [p[6] for p in bpeer.packets]
    assert b"\xee" * 160 not in heard
    after = [struct.unpack("!H", h[:2])[0] for h in heard
             if h[:1] != b"\x01"]
    assert [n for n in after if n >= resumed], after
    # b is still heard by a after the silence.
    assert len([p for p in a.rtp.packets if p[0] > t0 + 3.3]) > 5
    assert uas.wait(20) == 0, uas.messages()
    err = v.stderr()
    assert "dropping RTP from 127.0.0.1:%d" % stranger.port in err
    assert "updating media remote ip 127.0.0.1:%d" % stranger.port \
        not in err
    assert v.stop() == 0


def test_relay_drops_cut_and_badly_padded_packets(varnock):
    """Datagrams larger than the switch reads at once are not relayed cut,
    a packet whose padding count exceeds its payload is not relayed at all,
    and a packet with valid padding is relayed without it; each dropped
    one is counted."""
    v, a, a_dst, bpeer, b_dst, uas = bridged(varnock)
    audio = bytes(range(1, 161))
    sock = a.rtp.sock

    def raw(seq, payload, pad=False):
        hdr = struct.pack("!BBHII", 0xa0 if pad else 0x80, 0, seq,
                          160 * seq, 0x1234)
        sock.sendto(hdr + payload, a_dst)

    sent = [
        (1, b"\x11" * 9000, False),  # larger than one read
        (2, b"\x22" * 65000, False),  # nearly the largest datagram
        (3, b"\x33" * 20 + b"\xc8", True),  # padding count 200 of 21
        (4, audio + b"\x00\x00\x00\x04", True),  # valid: 4 of padding
        (5, audio, False),
    ]
    for seq, payload, pad in sent:
        raw(seq, payload, pad)
        time.sleep(0.05)
    bpeer.wait_packets(3)
    time.sleep(0.3)
    heard = [(p[3], p[6]) for p in bpeer.packets[1:]]
    assert [h[1] for h in heard] == [audio, audio], \
        [(s, len(p)) for s, p in heard]
    m = v.http("GET", "/metrics")[1]
    assert 'varnock_rtp_packets_total{kind="dropped_invalid"} 3' in m, m
    assert uas.wait(20) == 0, uas.messages()
    err = v.stderr()
    assert "dropping a datagram of more than 8192 bytes" in err
    assert "bad padding" in err
    assert v.stop() == 0


def test_timestamps_are_serial_numbers(varnock):
    """RTP timestamps crossing 0x80000000 and wrapping past 0xffffffff are
    counted and relayed as they came (the sanitizer build would stop at a
    signed overflow in the receive figures)."""
    v, a, a_dst, bpeer, b_dst, uas = bridged(varnock)
    stamps = [(0x7fffff00 + 160 * i) & 0xffffffff for i in range(6)] + \
        [(0xfffffe00 + 160 * i) & 0xffffffff for i in range(6)]
    for k, ts in enumerate(stamps, 1):
        a.rtp.send(a_dst, 0, k, ts, b"\x03" * 160)
        time.sleep(0.02)
    bpeer.wait_packets(len(stamps) + 1)
    assert [p[4] for p in bpeer.packets[1:]] == stamps
    assert uas.wait(20) == 0, uas.messages()
    assert "runtime error" not in v.stderr()
    assert v.stop() == 0


# A switch that dials itself: every inbound call dials "/call/dial", which
# places a leg for it (named as its parent) through channel 9, a trunk to
# the switch's own SIP port; the leg bridges itself to its parent, and
# every call hangs up at its next action.
LOOP_INCOMING = r'''
local t = dofile("lua/testlib.lua"); t.record("incoming")
local to = string.match(jsonstr, '"to":"([^"]*)"')
if to == "busy" then
  return '{"call_id":"busy","code":486,"reason":"Busy Here"}'
end
return string.format('{"call_id":"L%d","code":200,"reason":"OK"}',
                     math.random(1, 1000000000))
'''
LOOP_ACTION = r'''
local t = dofile("lua/testlib.lua")
local id = string.match(jsonstr, '"call_id":"([^"]*)"')
t.record("action_" .. id)
local n = 0
for _ in io.lines("records/action_" .. id .. ".jsonl") do n = n + 1 end
-- A caller hangs up once its dial has reported, and waits until then; a
-- leg, once its bridge has ended.
local reported = false
local f = io.open("records/post.jsonl")
if f then
  for line in f:lines() do
    if line:find('"call_id":"' .. id .. '"', 1, true) and
       line:find('"dial_status"', 1, true) then reported = true end
  end
  f:close()
end
if reported or (n > 1 and id:sub(1, 1) == "B") then
  return '{"action_id":10}'
end
if n > 1 then return '{}' end
-- Unbridged legs (bridge = "no"): one that fails at once then does not
-- end its caller's dial, and the caller, while the dial script places more.
if id:sub(1, 1) == "B" and dofile("lua/legs.lua").bridge == "no" then
  return '{}'
end
if id:sub(1, 1) == "B" then
  return string.format('{"action_id":4,"bridge_call_id":"%s"}',
                       id:match("^B%d+_(.*)$"))
end
return '{"action_id":3,"to":"100","channel_id":9}'
'''
LOOP_DIAL = r'''
local t = dofile("lua/testlib.lua"); t.record("dial")
local a = string.match(jsonstr, '"call_id":"([^"]*)"')
local legs = dofile("lua/legs.lua")
local failed = false
for i, to in ipairs(legs[a:sub(1, 1)] or legs["*"]) do
  local body = string.format('{"to":"%s","call_id":"B%d_%s","channel_id":%d,'
    .. '"from":"sip:300@127.0.0.1","parent_call_id":"%s"}', to, i, a,
    to == "busy" and 10 or 9, a)
  local code, reply = curl_post("http://127.0.0.1:HTTP_PORT/place", body)
  t.record("placed", reply)
  if not reply or not reply:find('"status":0') then failed = true end
end
if failed then return '{"error":true}' end
return '{}'
'''
PLACE = r'''
local body = jsonstr:match("^%s*{(.*)}%s*$")
return '{"script":1,' .. body .. '}'
'''


def loop_switch(varnock, legs, extra_conf=None):
    conf, base = call_config(16)
    conf.update(extra_conf or {})
    v = varnock(call_scripts(extra={"/call/incoming": LOOP_INCOMING,
                                    "/call/action": LOOP_ACTION}),
                config=conf)
    v.write_script("/call/dial",
                   LOOP_DIAL.replace("HTTP_PORT", str(v.http_port)))
    v.write_script("/place", PLACE)
    v.write_script("/legs", callkit.lua_table(legs))
    caller = uackit.Caller(v)
    caller.maxfwd = 4
    for ch, user, port in ((9, "100", v.sip_port), (10, "busy", v.sip_port)):
        assert v.command(
            'return [[{"script":2,"registrar":"sip:%s@127.0.0.1:%d",'
            '"from":"sip:varnock@127.0.0.1","channel_id":%d,'
            '"register":false}]]' % (user, port, ch)) == 0
    return v, caller, conf


def placed(v):
    return [json.loads(r)["status"] if isinstance(r, str) else r["status"]
            for r in v.records("placed")]


def rtp_range_free(conf):
    for p in range(conf["rtp_start"], conf["rtp_end"] + 2):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind(("127.0.0.1", p))
        except OSError:
            return False
        finally:
            s.close()
    return True


def test_dial_loop_through_the_switch_ends(varnock):
    v, caller, conf = loop_switch(varnock, {"*": ["100"]})
    assert caller.invite(uackit.sdp(caller.rtp.port))[0] == 200
    # The chain ends at the leg that has no hops left, and unwinds to the
    # caller, who is sent a BYE.
    assert caller.wait_request("BYE", timeout=30)
    assert wait_until(lambda: len(v.records("incoming")) == 4 and
                      rtp_range_free(conf), timeout=15), (
        len(v.records("incoming")), placed(v))
    # Max-Forwards 4 at the caller: three legs come round, the fourth is
    # refused with 483 and ends the chain.
    assert placed(v) == [0, 0, 0, 0]
    codes = {r["call_id"]: r.get("disconnect_code")
             for r in v.records("status") if r["status"] == 3}
    assert [c for i, c in codes.items() if i.startswith("B")].count(483) == 1
    assert "with no hops left" in v.stderr()


def test_legs_placed_for_one_call_are_bounded(varnock):
    v, caller, conf = loop_switch(varnock, {"*": ["busy", "busy", "busy"],
                                            "bridge": "no"},
                                  {"dial_max_legs": 2})
    assert caller.invite(uackit.sdp(caller.rtp.port))[0] == 200
    assert wait_until(lambda: len(placed(v)) == 3, timeout=15)
    # The third is refused like a dial that fails; the dial reports so.
    assert placed(v) == [0, 0, -3]
    assert wait_until(lambda: any(p.get("dial_status") == 0
                                  for p in posts(v)), timeout=15), posts(v)
    assert caller.wait_request("BYE", timeout=30)
    assert "dial_max_legs" in v.stderr()


def key_packets(code):
    """One key as an RFC 4733 sender sends it: three packets while it is
    held (the first one marked), then its end three times."""
    return [(i == 0, struct.pack("!BBH", code, 10, 160 * (i + 1)))
            for i in range(3)] + \
        [(False, struct.pack("!BBH", code, 0x80 | 10, 640))] * 3


def send_keys(peer, dst, pt, codes, seq, ts):
    """Keys as events of payload type pt, each with its own timestamp and
    a packet of audio after it; the (sequence number, timestamp) after
    them and each key's timestamp."""
    stamps = []
    for code in codes:
        stamps.append(ts)
        for marker, payload in key_packets(code):
            peer.send(dst, pt, seq, ts, payload, marker=marker)
            seq += 1
            time.sleep(0.02)
        ts += 800
        peer.send(dst, 0, seq, ts, b"\xff" * 160)
        seq, ts = seq + 1, ts + 160
        time.sleep(0.02)
    return seq, ts, stamps


def keys_heard(peer):
    """The events a peer received, one entry per key in the order they
    came: (payload type, event code, packets, end packets, first packet
    marked, timestamp)."""
    keys = {}
    for _, _, pt, _, ts, m, payload in peer.packets:
        if pt in (0, 8):
            continue
        code, flags = payload[0], payload[1]
        k = keys.setdefault(ts, [pt, code, 0, 0, m, ts])
        k[2] += 1
        k[3] += bool(flags & 0x80)
        assert (k[0], k[1]) == (pt, code)
    return [tuple(k) for k in keys.values()]


def offer(port, event_pt):
    fmts = "0" if event_pt is None else "0 %d" % event_pt
    rtpmap = "" if event_pt is None else \
        "a=rtpmap:%d telephone-event/8000\r\n" % event_pt
    return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
            "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio %d RTP/AVP %s\r\n%s"
            % (port, fmts, rtpmap))


KEYS_GATHER = '{"action_id":2,"numDigits":2,"finishOnKey":0,"timeout":30}'


@pytest.mark.parametrize("a_pt,b_pt,b_sends", [
    (101, 96, 101),    # the callee numbers events 96, sends in ours
    (101, 96, 96),     # ... and sends in its own number
    (97, 101, 101),    # the caller numbers them 97
    (None, 101, 101),  # the caller negotiated no events
    (101, None, None),  # the callee negotiated none
])
def test_keys_cross_the_bridge(varnock, a_pt, b_pt, b_sends):
    """RFC 4733 events of each party reach the other in the payload type
    that the other's SDP gave them, every packet as sent (marker, the
    three end packets, the key's timestamp) and numbered in the far leg's
    stream; a party that negotiated no events gets none, its audio still
    relayed. A gather on the dialling leg still gets its own party's
    keys."""
    v = switch(varnock, {"a1": ['{"action_id":3,"to":"200"}', KEYS_GATHER],
                         "b1": [BRIDGE_A]}, OK200)
    bpeer = RtpPeer()
    b_sdp = {"fmts": "0", "attr": "a=sendrecv"} if b_pt is None else \
        {"fmts": "0 %d" % b_pt,
         "attr": "a=rtpmap:%d telephone-event/8000" % b_pt}
    uas = callee(v, "uas_answer_fmts.xml", pause_ms=3000,
                 rtpport=bpeer.port, keys=b_sdp)
    a = uackit.Caller(v)
    code, resp = a.invite(offer(a.rtp.port, a_pt))
    assert code == 200
    a_dst = a.media_addr(resp)
    assert wait_until(lambda: 2 in statuses(v, "b1"), 5)
    assert wait_until(lambda: "m=audio" in uas.messages(), 3)
    port = int(re.search(r"m=audio (\d+)", uas.messages()).group(1))
    b_dst = ("127.0.0.1", port)
    time.sleep(0.3)
    a.rtp.send(a_dst, 0, 1, 0, b"\x01" * 160)
    bpeer.send(b_dst, 0, 1, 0, b"\x02" * 160)
    assert wait_until(lambda: a.rtp.packets and bpeer.packets, 3)

    a_keys, b_keys = [1, 11], [5, 10]  # 1 #, and 5 *
    a_stamps = b_stamps = []
    if a_pt is not None:
        _, _, a_stamps = send_keys(a.rtp, a_dst, a_pt, a_keys, 2, 160)
    if b_sends is not None:
        _, _, b_stamps = send_keys(bpeer, b_dst, b_sends, b_keys, 2, 160)
    # The audio after the last key has come through both ways.
    def audio_after_keys(peer):
        return sum(p[6] == b"\xff" * 160 for p in peer.packets)

    assert wait_until(lambda: audio_after_keys(bpeer) == len(a_stamps) and
                      audio_after_keys(a.rtp) == len(b_stamps), 5)
    time.sleep(0.2)

    def expect(pt, codes, stamps):
        if pt is None:
            return []
        return [(pt, c, 6, 3, True, ts) for c, ts in zip(codes, stamps)]

    a_to_b = expect(b_pt, a_keys, a_stamps) if a_pt is not None else []
    b_to_a = expect(a_pt, b_keys, b_stamps) if b_sends is not None else []
    assert keys_heard(bpeer) == a_to_b
    assert keys_heard(a.rtp) == b_to_a
    # The audio came through as sent, and no tones were made for keys.
    sent_audio = {b"\x01" * 160, b"\x02" * 160, b"\xff" * 160}
    for peer in (bpeer, a.rtp):
        assert {p[6] for p in peer.packets if p[2] == 0} <= sent_audio
    # Events and audio leave in one numbered stream.
    for peer in (bpeer, a.rtp):
        seqs = [p[3] for p in peer.packets]
        assert all((y - x) & 0xffff == 1 for x, y in zip(seqs, seqs[1:]))
    # The caller's gather got the caller's keys, not the callee's.
    assert uas.wait(20) == 0, uas.messages()
    digits = [p["digits"] for p in v.records("post")
              if p.get("call_id") == "a1" and p.get("digits")]
    assert digits == (["111"] if a_pt is not None else [])
    assert v.stop() == 0


def test_info_keys_cross_the_bridge(varnock):
    """A key sent as SIP INFO (application/dtmf-relay) reaches the other
    party as an INFO of the same body, both ways; the sender gets its 200
    from the switch, and the caller's gather gets the caller's own key."""
    v = switch(varnock, {"a1": ['{"action_id":3,"to":"200"}',
                                '{"action_id":2,"numDigits":1,'
                                '"finishOnKey":0,"timeout":30}'],
                         "b1": [BRIDGE_A]}, OK200)
    uas = callee(v, "uas_answer_info.xml", pause_ms=1000)
    a = uackit.Caller(v)
    code, _ = a.invite(uackit.sdp(a.rtp.port))
    assert code == 200
    info = a.wait_request("INFO", 10)
    assert info is not None
    assert uackit.header(info, "Content-Type") == "application/dtmf-relay"
    assert "Signal=5" in info and "Duration=160" in info
    _, cseq, _ = a._request("INFO", body="Signal=#\r\nDuration=160\r\n",
                            ctype="application/dtmf-relay")
    assert a.final(cseq)[0] == 200
    assert uas.wait(20) == 0, uas.messages()
    assert wait_until(lambda: [p for p in v.records("post")
                               if p.get("digits")], 5)
    assert [p["digits"] for p in v.records("post")
            if p.get("digits")] == ["11"]
    assert v.stop() == 0


@pytest.mark.skipif(not have("baresip"), reason="no baresip")
@pytest.mark.parametrize("mediaenc", ["srtp", "srtp-mand"])
def test_srtp_caller_talks_to_plain_callee(varnock, mediaenc):
    """baresip calls with SRTP and dials a plain-RTP callee: the relay
    decrypts what the caller says for the callee and encrypts the callee's
    answer, and each hears the other's sentence."""
    v = switch(varnock, {"a1": ['{"action_id":3,"to":"200"}', "{}", HANGUP],
                         "b1": [BRIDGE_A]}, OK200,
               config={"srtp": "offered"})
    _, _, a_pcm = speech(v, "a", "The quick brown fox jumps over the "
                         "lazy dog.")
    b_ulaw, _, b_pcm = speech(v, "b", "Seven silver swans swim slowly "
                              "south in summer.")
    bpeer = RtpPeer()
    uas = callee(v, pause_ms=9000, rtpport=bpeer.port)
    # The caller's sentence starts once the callee may have answered.
    quiet = b"\x00\x00" * 8000 * 2
    bdir = v.path("baresip")
    out = {}
    phone = threading.Thread(target=lambda: out.update(log=baresip_call(
        bdir, "<sip:alice@127.0.0.1:%d>;auth_pass=secret;regint=0;"
        "audio_codecs=PCMU/8000/1;mediaenc=%s\n" % (v.sip_port, mediaenc),
        "sip:100@127.0.0.1:%d" % v.sip_port, 40,
        source=quiet + a_pcm + quiet * 4, modules=["srtp.so"])))
    phone.start()
    try:
        assert wait_until(lambda: 2 in statuses(v, "b1"), 10)
        port = int(re.search(r"m=audio (\d+)", uas.messages()).group(1))
        time.sleep(0.3)
        send_audio(bpeer, ("127.0.0.1", port), 0, b_ulaw)
        assert uas.wait(20) == 0, uas.messages()
    finally:
        phone.join()
        bpeer.close()
    assert "media is SRTP" in v.stderr()
    assert found(received(bpeer, 0), a_pcm) > 0.9
    dec = [f for f in os.listdir(bdir) if f.endswith("-dec.wav")]
    assert len(dec) == 1, out.get("log")
    with wave.open(os.path.join(bdir, dec[0])) as w:
        heard = w.readframes(w.getnframes())
    assert found(heard, b_pcm) > 0.9
    assert wait_until(lambda: len(callkit.cdrs(v)) == 2, 5)
    calls = {r["call_id"]: r["srtp"] for r in callkit.cdrs(v)}
    assert calls == {"a1": True, "b1": False}
    assert v.stop() == 0


def test_srtp_legs_relay_with_keys_of_their_own(varnock):
    """Both legs SRTP, each with its own keys: what one sends reaches the
    other decrypted and protected again, payload for payload."""
    v = switch(varnock, {"a1": ['{"action_id":3,"to":"200"}', "{}", HANGUP],
                         "b1": [BRIDGE_A, HANGUP]}, OK200,
               config={"srtp": "offered"})
    # B: a phone registered over TCP, whom "/place" calls.
    phone = StreamPhone(v, False)
    try:
        phone.register()
        v.write_script("/place", 'return [[{"script":1,"to":"200",'
                       '"call_id":"b1","channel_id":7,'
                       '"from":"sip:300@127.0.0.1"}]]')
        a_key, b_key = bytes(range(30)), bytes(range(40, 70))
        a = uackit.Caller(v, user="bob")
        code, resp = a.invite(uackit.sdp(
            a.rtp.port, "0 101", extra="a=crypto:1 AES_CM_128_HMAC_SHA1_80"
            " inline:%s\r\n" % base64.b64encode(a_key).decode()))
        assert code == 200, resp
        a_dst = a.media_addr(resp)
        to_a = srtpkit.Srtp(base64.b64decode(re.search(
            r"a=crypto:1 \S+ inline:(\S+)", resp).group(1)))
        inv = phone.expect("INVITE")
        to_b = srtpkit.Srtp(base64.b64decode(re.search(
            r"a=crypto:1 \S+ inline:(\S+)", inv).group(1)))
        b_dst = ("127.0.0.1", int(re.search(r"m=audio (\d+)",
                                            inv).group(1)))
        phone.answer(inv, 200, "OK", [
            "Contact: " + phone.contact, "Content-Type: application/sdp"],
            phone.sdp() + "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:%s\r\n"
            % base64.b64encode(b_key).decode())
        phone.expect("ACK")
        assert wait_until(lambda: 2 in statuses(v, "b1"), 5)
        time.sleep(0.3)  # the bridge is linked once b1's action comes
        said_a = [bytes([i]) * 160 for i in range(1, 21)]
        said_b = [bytes([100 + i]) * 160 for i in range(1, 21)]
        from_a, from_b = srtpkit.Srtp(a_key), srtpkit.Srtp(b_key)
        phone.rtp.settimeout(5)
        heard_b = []
        for i in range(20):
            a.rtp.sock.sendto(from_a.protect(srtpkit.rtp(i + 1, said_a[i])),
                              a_dst)
            phone.rtp.sendto(from_b.protect(srtpkit.rtp(i + 1, said_b[i])),
                             b_dst)
            heard_b.append(phone.rtp.recv(2048))
            time.sleep(0.02)
        got_b = [to_b.unprotect(p) for p in heard_b]
        assert None not in got_b
        assert [g[12:] for g in got_b] == said_a
        assert wait_until(lambda: len(a.rtp.raw) >= 20, 5)
        got_a = [to_a.unprotect(p) for p in a.rtp.raw]
        assert None not in got_a
        assert [g[12:] for g in got_a][-20:] == said_b
        assert a.bye()[0] == 200
        phone.answer(phone.expect("BYE"), 200, "OK")
    finally:
        phone.close()
    assert wait_until(lambda: len(callkit.cdrs(v)) == 2, 5)
    assert {r["call_id"]: r["srtp"] for r in callkit.cdrs(v)} == {
        "a1": True, "b1": True}
    assert v.stop() == 0
