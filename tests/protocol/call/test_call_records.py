"""Call records (logs/cdr_<date>.jsonl), the longest call duration and the
guard against actions that end at once again and again."""
import json
import os
import time

import pytest

from harness import FAKETIME, moved_clock

import callkit
from callkit import (EARLY, OK200, Sipp, call_config, call_scripts, cdrs,
                     playing_switch, wait_until)
from uackit import Caller, header, sdp


def wait_cdr(v, n=1, timeout=10):
    assert wait_until(lambda: len(cdrs(v)) >= n, timeout=timeout), \
        v.log()[-3000:]
    return cdrs(v)


def invite_final(c):
    """The final response to the pending INVITE (not to its CANCEL)."""
    end = time.time() + 10
    while time.time() < end:
        code, text = c.final(c.invite_cseq, timeout=end - time.time())
        if "INVITE" in header(text, "CSeq"):
            return code
    return None


def send_rtp(c, resp, seqs):
    dst = c.media_addr(resp)
    for seq in seqs:
        c.rtp.send(dst, 0, seq, seq * 160, b"\xff" * 160)
        time.sleep(0.02)


def test_call_ended_by_bye_has_its_record_and_media_figures(varnock):
    v = playing_switch(varnock)
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port))
    assert code == 200, resp
    # 20 packets of which the 10th never comes.
    send_rtp(c, resp, [s for s in range(1, 21) if s != 10])
    assert len(c.rtp.wait_packets(10)) >= 10
    calls = json.loads(v.http("GET", "/calls")[1])
    assert calls[0]["rtp_in_packets"] == 19, calls
    assert calls[0]["rtp_in_lost"] == 1
    assert calls[0]["rtp_out_packets"] >= 10
    assert calls[0]["codec"] == "PCMU"
    time.sleep(1.1)
    assert c.bye()[0] == 200
    r = wait_cdr(v)[0]
    assert r["cause"] == "bye" and r["hangup_side"] == "remote", r
    assert r["call_id"] == "c1" and r["sip_call_id"] == c.call_id
    assert (r["direction"], r["from"], r["to"]) == ("inbound", "alice",
                                                    "100")
    assert r["channel"] and r["channel_id"] == 7
    assert r["codec"] == "PCMU"
    assert r["connect_time"] <= r["ringing_time"] <= r["answer_time"] \
        <= r["end_time"]
    assert r["duration"] >= 1 and r["talk_duration"] >= 1
    assert r["rtp"]["in"]["packets"] == 19 and r["rtp"]["in"]["lost"] == 1
    assert 0 <= r["rtp"]["in"]["jitter_ms"] < 50
    assert r["rtp"]["out"]["packets"] >= 40
    assert r["rtp_dropped"] == 0 and r["recordings"] == []
    # Never bridged: no partner, no dial, no bridge times.
    assert [r[k] for k in ("partner_call_id", "dial_call_id", "bridge_time",
                           "bridge_answer_time")] == [None] * 4, r
    assert v.stop() == 0
    assert len(cdrs(v)) == 1


def test_cancelled_call_and_refused_call(varnock):
    v = playing_switch(varnock, incoming=EARLY, plan=())
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port), stop_at=183)
    assert code == 183, resp
    c._request("CANCEL", cseq=c.invite_cseq, branch=c.invite_branch)
    assert invite_final(c) == 487
    r = wait_cdr(v)[0]
    assert (r["cause"], r["hangup_side"]) == ("cancel", "remote"), r
    assert r["answer_time"] is None and r["talk_duration"] == 0
    assert r["codec"] == "PCMU"
    # A call the script refuses ends with that code, said by the switch.
    v.write_script("/incoming_plan", 'return {["100"]=[[{"call_id":"c2",'
                   '"code":486,"reason":"Busy Here"}]]}')
    c2 = Caller(v)
    assert c2.invite(sdp(c2.rtp.port))[0] == 486
    r = wait_cdr(v, 2)[1]
    assert (r["call_id"], r["cause"], r["hangup_side"]) == \
        ("c2", "486", "local"), r


def add_channel(v, port, channel_id=9):
    return v.command(
        'return [[{"script":2,"registrar":"sip:uas@127.0.0.1:%d",'
        '"from":"sip:varnock@127.0.0.1","channel_id":%d,"register":false,'
        '"password":"pw"}]]' % (port, channel_id))


def test_outbound_ring_timeout_and_busy(varnock):
    conf, _ = call_config()
    v = varnock(call_scripts(), config=conf)
    uas = Sipp(v, "uas_ring.xml", uas=True, auth=False)
    time.sleep(0.3)
    assert add_channel(v, uas.port) == 0
    assert v.command(
        'return [[{"script":1,"to":"200","call_id":"o1","channel_id":9,'
        '"from":"sip:300@127.0.0.1","timeout":1}]]', path="/call") == 0
    assert uas.wait() == 0, uas.messages()
    r = wait_cdr(v)[0]
    assert (r["cause"], r["hangup_side"]) == ("timeout", "local"), r
    assert (r["direction"], r["from"], r["to"]) == ("outbound", "300",
                                                    "200")
    assert r["ringing_time"] and r["answer_time"] is None
    assert r["sip_call_id"] and r["channel"].startswith("sip:uas@")
    busy = Sipp(v, "uas_busy.xml", uas=True, auth=False)
    time.sleep(0.3)
    assert add_channel(v, busy.port, channel_id=10) == 0
    assert v.command(
        'return [[{"script":1,"to":"200","call_id":"o2","channel_id":10,'
        '"from":"sip:300@127.0.0.1"}]]', path="/call") == 0
    assert busy.wait() == 0, busy.messages()
    r = wait_cdr(v, 2)[1]
    assert (r["call_id"], r["cause"], r["hangup_side"]) == \
        ("o2", "486", "remote"), r


@pytest.mark.skipif(not os.path.exists(FAKETIME),
                    reason="libfaketime is not installed")
def test_silent_call_is_recorded_as_rtp_silence(varnock, tmp_path):
    clock, env = moved_clock(tmp_path)
    v = playing_switch(varnock, env=env)
    c = Caller(v)
    assert c.invite(sdp(c.rtp.port))[0] == 200
    assert c.rtp.wait_packets(5)  # established: the prompt plays
    clock.write_text("+130\n")
    assert c.wait_request("BYE", timeout=5)
    r = wait_cdr(v)[0]
    assert (r["cause"], r["hangup_side"]) == ("rtp_silence", "local"), r
    assert r["talk_duration"] >= 120


def test_longest_call_duration(varnock):
    v = playing_switch(varnock, config={"max_call_duration": 2})
    c = Caller(v)
    t0 = time.time()
    assert c.invite(sdp(c.rtp.port))[0] == 200
    assert c.wait_request("BYE", timeout=6)
    assert 1.5 <= time.time() - t0 <= 4.5
    r = wait_cdr(v)[0]
    assert (r["cause"], r["hangup_side"]) == ("max_duration", "local"), r
    m = v.http("GET", "/metrics")[1]
    assert 'varnock_calls_ended_total{cause="max_duration"} 1' in m


# Every answer is an action the switch does not know.
LOOPING_ACTION = r'''
local t = dofile("lua/testlib.lua"); t.record("action")
return '{"action_id":99}'
'''


@pytest.mark.parametrize("answered", [True, False])
def test_actions_ending_at_once_are_slowed_then_the_call_ends(varnock,
                                                              answered):
    v = playing_switch(varnock, incoming=OK200 if answered else EARLY,
                       config={"action_loop_max": 8,
                               "action_backoff_ms": 100},
                       extra={"/call/action": LOOPING_ACTION})
    c = Caller(v)
    t0 = time.time()
    if answered:
        assert c.invite(sdp(c.rtp.port))[0] == 200
        assert c.wait_request("BYE", timeout=10)
    else:
        code, _ = c.invite(sdp(c.rtp.port), stop_at=183)
        assert code == 183
        assert invite_final(c) == 500
    # Four at once, then 100, 200 and 400 ms apart: the eighth request
    # in a row ends the call.
    assert time.time() - t0 >= 0.7
    r = wait_cdr(v)[0]
    assert (r["cause"], r["hangup_side"]) == ("action_loop", "local"), r
    assert len(v.records("action")) == 8
    assert "ended at once, the call is ended" in v.log()


# "/call/dial" places b1 (command 1, the "/place" script).
BRIDGE_DIAL = r'''
curl_post("http://127.0.0.1:%d/place", "{}")
return "{}"
'''


@pytest.mark.parametrize("scenario,parent,bridge", [
    ("uas_answer.xml", True, True),  # answered: the two talk
    ("uas_ring.xml", False, True),   # linked while ringing, never answered
    ("uas_answer.xml", True, False),  # placed for c1, never bridged
])
def test_bridged_legs_name_each_other_and_the_dial(varnock, scenario,
                                                   parent, bridge):
    """c1 dials; the dial script places b1 (with c1 as its parent or not),
    whose action bridges it to c1 or leaves it be."""
    v = playing_switch(varnock, rtp_ports=2, extra={
        "/plan": callkit.lua_table({
            "c1": ['{"action_id":3,"to":"200"}', "{}", '{"action_id":10}'],
            "b1": ['{"action_id":4,"bridge_call_id":"c1"}' if bridge
                   else "{}"]})})
    uas = Sipp(v, scenario, uas=True, auth=False, pause_ms=1500)
    time.sleep(0.3)
    assert add_channel(v, uas.port) == 0
    v.write_script("/call/dial", BRIDGE_DIAL % v.http_port)
    v.write_script("/place", 'return [[{"script":1,"to":"200",'
                   '"call_id":"b1","channel_id":9,"timeout":1,'
                   '"from":"sip:300@127.0.0.1"%s}]]'
                   % (',"parent_call_id":"c1"' if parent else ""))
    c = Caller(v)
    assert c.invite(sdp(c.rtp.port))[0] == 200
    assert uas.wait(20) == 0, uas.messages()
    if bridge:
        # b1's end ends c1's dial, whose report's answer hangs c1 up.
        assert c.wait_request("BYE", timeout=10)
    else:
        wait_cdr(v)
        assert c.bye()[0] == 200
    recs = {r["call_id"]: r for r in wait_cdr(v, 2)}
    a, b = recs["c1"], recs["b1"]
    if not bridge:
        assert (a["partner_call_id"], a["dial_call_id"]) == (None, None), a
        assert (b["partner_call_id"], b["dial_call_id"]) == (None, "c1"), b
        assert a["bridge_time"] is None and b["bridge_time"] is None
        return
    assert (a["partner_call_id"], b["partner_call_id"]) == ("b1", "c1")
    assert a["dial_call_id"] == b["dial_call_id"] == "c1", (a, b)
    assert a["bridge_time"] == b["bridge_time"], (a, b)
    for r in (a, b):
        assert r["connect_time"] <= r["bridge_time"] <= r["end_time"], r
    if scenario == "uas_ring.xml":
        assert b["cause"] == "timeout", b
        assert a["bridge_answer_time"] is None, a
        assert b["bridge_answer_time"] is None, b
    else:
        assert a["bridge_answer_time"] == b["bridge_answer_time"], (a, b)
        assert b["answer_time"] <= b["bridge_answer_time"] <= b["end_time"]
