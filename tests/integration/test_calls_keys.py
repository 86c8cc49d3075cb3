"""Keys a caller sends to a gather: RFC 4733 events however their packets
arrive, and in-band tones as telephone lines carry them."""
import struct
import time

import pytest

import callkit
from callkit import call_config, call_scripts
from uackit import Caller, sdp

OK200 = '{"call_id":"c1","code":200,"reason":"OK"}'


@pytest.fixture(autouse=True)
def _stop_peers():
    yield
    callkit.stop_all()


def gathering(varnock, digits):
    conf, _ = call_config()
    v = varnock(call_scripts(
        incoming={"100": OK200},
        plan={"c1": ['{"action_id":2,"numDigits":%d,"timeout":5}'
                     % digits]}), config=conf)
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port))
    assert code == 200, resp
    assert v.wait_output("starting gather", 10)
    return v, c, c.media_addr(resp)


def event(key, end, duration=800):
    return struct.pack("!BBH", key, (0x80 if end else 0) | 10, duration)


def digits_of(v):
    posts = [p for p in v.wait_records("post", 1, timeout=10)
             if p.get("call_id") == "c1"]
    return posts[0]["digits"] if posts else None


@pytest.mark.parametrize("what,starts", [
    ("start and end packets", True),
    ("end packets only: the start packets were lost", False),
])
def test_rfc4733_each_event_counts_once(varnock, what, starts):
    v, c, dst = gathering(varnock, 4)
    seq, ts = 1, 1000
    for key in (1, 1, 3, 4):
        if starts:
            for _ in range(3):
                c.rtp.send(dst, 101, seq, ts, event(key, False))
                seq += 1
                time.sleep(0.02)
        for _ in range(3):  # the end packet is sent three times
            c.rtp.send(dst, 101, seq, ts, event(key, True))
            seq += 1
            time.sleep(0.02)
        ts += 1600
        time.sleep(0.1)
    assert digits_of(v) == "1134", what
    assert c.bye()[0] == 200
