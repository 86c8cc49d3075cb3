"""The play action: prompts reach the caller as paced RTP, against sipp
for the signalling and a Python RTP peer for the media."""
import os
import time

import pytest

import callkit

from callkit import (RtpPeer, call_config, call_scripts, make_prompt,
                     run_sipp)


@pytest.fixture(autouse=True)
def _stop_peers():
    yield
    callkit.stop_all()

OK200 = '{"call_id":"c1","code":200,"reason":"OK"}'


def play(file, loop=None):
    a = '{"action_id":1,"file":"%s"' % file
    if loop is not None:
        a += ',"loop":%d' % loop
    return a + "}"


@pytest.mark.parametrize("codec,ext", [("0", "ulaw"), ("8", "alaw")])
def test_loop_three_of_one_second(varnock, codec, ext):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": [play("prompts/one", 3)]}),
                config=conf)
    os.makedirs(v.path("prompts"))
    base = make_prompt(v.path("prompts"), "one", text=None, seconds=1)
    with open(base + "." + ext, "rb") as f:
        audio = f.read()
    assert len(audio) == 8000
    peer = RtpPeer()
    try:
        rc, s = run_sipp(v, "uac_auth_answer.xml", pause_ms=4500,
                         keys={"rtpport": peer.port, "codec": codec})
        assert rc == 0, s.messages()
        pk = peer.packets
    finally:
        peer.close()
    assert len(pk) == 150
    assert all(p[2] == int(codec) and len(p[6]) == 160 for p in pk)
    assert not any(p[5] for p in pk)  # no marker bit
    assert b"".join(p[6] for p in pk) == audio * 3
    for a, b in zip(pk, pk[1:]):
        assert (b[3] - a[3]) & 0xffff == 1
        assert (b[4] - a[4]) & 0xffffffff == 160
    # Paced by the clock: 149 intervals of 20 ms, no drift.
    span = pk[-1][0] - pk[0][0]
    assert 2.90 < span < 3.10, span
    # Exactly one more action request, after the play ended.
    acts = v.records("action")
    assert len(acts) == 2, acts
    assert v.stop() == 0


def test_missing_file_asks_next_action_at_once(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": [play("prompts/none"),
                                          '{"action_id":10}']}),
                config=conf)
    peer = RtpPeer()
    try:
        rc, s = run_sipp(v, "uac_auth_answer.xml", pause_ms=3000,
                         keys={"rtpport": peer.port})
    finally:
        peer.close()
    # The hang-up came right after the missing file; the caller's BYE
    # then meets no call.
    assert "file pointer is null prompts/none.ulaw" in v.stderr()
    assert len(v.records("action")) == 2
    assert peer.packets == []
    assert v.stop() == 0


def test_hangup_during_play_stops_it(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": [play("prompts/one", 20)]}),
                config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "one", seconds=1)
    peer = RtpPeer()
    try:
        rc, s = run_sipp(v, "uac_auth_answer.xml", pause_ms=1000,
                         keys={"rtpport": peer.port})
        assert rc == 0, s.messages()
        # The call timer releases the call within a second of the BYE.
        time.sleep(1.5)
        n = len(peer.packets)
        time.sleep(1)
        assert len(peer.packets) == n
    finally:
        peer.close()
    assert 50 <= n <= 110, n
    assert len(v.records("action")) == 1
    st = v.records("status")
    assert [r["status"] for r in st] == [2, 3]
    assert v.stop() == 0
