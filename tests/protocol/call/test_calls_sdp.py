"""What a call takes from the far end's SDP: its audio format, the
addresses RTP may go to, and holds."""
import os
import time

import pytest

from callkit import playing_switch, wait_until
from harness import FAKETIME, moved_clock
from uackit import Caller, header, sdp


@pytest.mark.parametrize("fmts,pt", [("101 0", 0), ("101 8 0", 8),
                                     ("0 8 101", 0)])
def test_first_common_audio_format_carries_the_prompt(varnock, fmts, pt):
    v = playing_switch(varnock)
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port, fmts))
    assert code == 200, resp
    pkts = c.rtp.wait_packets(5)
    assert len(pkts) >= 5
    assert {p[2] for p in pkts} == {pt}
    assert c.bye()[0] == 200


@pytest.mark.parametrize("what,body", [
    ("no common audio format", sdp(4000, "101 9")),
    ("audio refused", sdp(0, "0")),
    ("multicast", sdp(4000, addr="224.0.0.1")),
    ("multicast with ttl", sdp(4000, addr="239.1.2.3/16")),
    ("broadcast", sdp(4000, addr="255.255.255.255")),
    ("unspecified", sdp(4000, addr="0.0.0.0")),
    ("IPv6 unspecified", sdp(4000, conn="c=IN IP6 ::\r\n")),
    ("no connection address", sdp(4000, conn="")),
    ("port out of range", sdp(70000)),
    ("payload type out of range", sdp(4000, "0 200")),
])
def test_unusable_offer_gets_488(varnock, what, body):
    v = playing_switch(varnock)
    c = Caller(v)
    code, resp = c.invite(body)
    assert code == 488, (what, resp)
    assert "Not Acceptable Here" in resp.split("\r\n")[0]
    time.sleep(0.3)
    assert v.records("incoming") == [], what
    # The switch is fine and the next caller is served.
    c2 = Caller(v)
    assert c2.invite(sdp(c2.rtp.port))[0] == 200
    assert c2.bye()[0] == 200


def packets_in(c, secs):
    n = len(c.rtp.packets)
    time.sleep(secs)
    return len(c.rtp.packets) - n


@pytest.mark.skipif(not os.path.exists(FAKETIME),
                    reason="libfaketime is not installed")
@pytest.mark.parametrize("hold", [
    sdp(0, extra="a=sendonly\r\n"), sdp(0, extra="a=inactive\r\n"),
    sdp(0, conn="c=IN IP4 0.0.0.0\r\n")])
def test_hold_stops_media_and_is_no_dead_call(varnock, tmp_path, hold):
    clock, env = moved_clock(tmp_path)
    v = playing_switch(varnock, env=env)
    c = Caller(v)
    assert c.invite(sdp(c.rtp.port))[0] == 200
    assert len(c.rtp.wait_packets(10)) >= 10
    code, resp = c.reinvite(hold.replace("m=audio 0 ",
                                         "m=audio %d " % c.rtp.port))
    assert code == 200, resp
    time.sleep(0.3)
    assert packets_in(c, 1.0) == 0, "media sent to a far end on hold"
    # Three minutes on hold without a packet: not a dead call.
    clock.write_text("+200\n")
    time.sleep(2.5)
    assert c.wait_request("BYE", timeout=0.5) is None
    assert "rtp inactivity" not in v.stderr()
    code, resp = c.reinvite(sdp(c.rtp.port))
    assert code == 200, resp
    assert wait_until(lambda: packets_in(c, 0.5) > 10, timeout=3)
    assert c.bye()[0] == 200


@pytest.mark.skipif(not os.path.exists(FAKETIME),
                    reason="libfaketime is not installed")
def test_early_media_caller_that_vanishes_is_released(varnock, tmp_path):
    clock, env = moved_clock(tmp_path)
    v = playing_switch(
        varnock, incoming='{"call_id":"c1","code":183,"reason":"Early"}',
        env=env, plan=())
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port), stop_at=183)
    assert code == 183, resp
    assert v.wait_records("action", 1)
    # The caller is gone without a CANCEL; two minutes later the call
    # and its RTP port are let go.
    c.sock.close()
    clock.write_text("+130\n")
    assert v.wait_output("rtp inactivity", timeout=5)
    assert wait_until(lambda: v.http("GET", "/calls")[1].strip() in
                      ("[]", ""), timeout=5), v.http("GET", "/calls")


def test_reinvite_before_the_last_ones_ack_is_told_to_retry(varnock):
    v = playing_switch(varnock)
    c = Caller(v)
    assert c.invite(sdp(c.rtp.port))[0] == 200
    # The first re-INVITE is answered; its ACK is held back.
    text, first, _ = c._request("INVITE", sdp(c.rtp.port))
    assert c.final(first)[0] == 200
    # A second one crosses it (RFC 3261, 14.2).
    text, second, branch = c._request("INVITE", sdp(c.rtp.port))
    code, resp = c.final(second)
    assert code == 500, resp
    retry = int(header(resp, "Retry-After"))
    assert 0 <= retry <= 10
    c._ack(second, branch)
    # Once the first is acknowledged, the next is answered.
    c._ack(first)
    assert c.reinvite(sdp(c.rtp.port))[0] == 200
    assert c.bye()[0] == 200
