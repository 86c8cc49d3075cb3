"""Keys a caller sends to a gather: RFC 4733 events however their packets
arrive, and in-band tones as telephone lines carry them."""
import math
import struct
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop  # Debian's Python 3.11 still has it

import pytest

from callkit import call_config, call_scripts
from uackit import Caller, sdp

OK200 = '{"call_id":"c1","code":200,"reason":"OK"}'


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


KEYS = {"1": (697, 1209), "2": (697, 1336), "3": (697, 1477),
        "4": (770, 1209), "5": (770, 1336), "6": (770, 1477),
        "7": (852, 1209), "8": (852, 1336), "9": (852, 1477),
        "0": (941, 1336)}


def tones(keys, level_dbm0, twist_db, tone_ms, gap_ms):
    """µ-law audio of the keys: the low tone at level_dbm0, the high tone
    twist_db stronger (negative: weaker), as a line with twist gives
    them. 0 dBm0 is a sine 3.14 dB below digital full scale."""
    peak0 = 32767 * 10 ** (-3.14 / 20)
    lo_amp = peak0 * 10 ** (level_dbm0 / 20)
    hi_amp = lo_amp * 10 ** (twist_db / 20)
    pcm = bytearray(struct.pack("<h", 0) * 8 * 300)
    n = 0
    for k in keys:
        lo, hi = KEYS[k]
        for i in range(8 * tone_ms):
            t = (n + i) / 8000
            v = (lo_amp * math.sin(2 * math.pi * lo * t) +
                 hi_amp * math.sin(2 * math.pi * hi * t))
            pcm += struct.pack("<h", max(-32768, min(32767, int(v))))
        n += 8 * tone_ms
        pcm += struct.pack("<h", 0) * (8 * gap_ms)
    pcm += struct.pack("<h", 0) * (8 * 300)
    return audioop.lin2ulaw(bytes(pcm), 2)


def send_audio(c, dst, audio, seq=1, ts=0):
    for i in range(0, len(audio) - 159, 160):
        c.rtp.send(dst, 0, seq, ts, audio[i:i + 160])
        seq += 1
        ts += 160
        time.sleep(0.02)
    return seq, ts


@pytest.mark.parametrize("what,level,twist,tone_ms,gap_ms", [
    ("high tone 8 dB stronger", -10, 8, 60, 60),
    ("high tone 5 dB weaker", -10, -5, 60, 60),
    ("quiet line, short tones and gaps", -25, 0, 40, 40),
])
def test_inband_keys_within_line_tolerances(varnock, what, level, twist,
                                            tone_ms, gap_ms):
    v, c, dst = gathering(varnock, 9)
    send_audio(c, dst, tones("123456789", level, twist, tone_ms, gap_ms))
    assert digits_of(v) == "123456789", what
    assert c.bye()[0] == 200


def test_key_sent_both_ways_counts_once(varnock):
    """A phone that sends RFC 4733 events and leaves the tones in the
    audio too: once events arrive, the tones are not searched."""
    v, c, dst = gathering(varnock, 3)
    seq, ts = 1, 0
    for key in "123":
        audio = tones(key, -10, 0, 100, 0)[8 * 300:-8 * 300]
        ev_ts = ts
        for i in range(0, len(audio) - 159, 160):
            c.rtp.send(dst, 0, seq, ts, audio[i:i + 160])
            c.rtp.send(dst, 101, seq + 1, ev_ts, event(int(key), False))
            seq, ts = seq + 2, ts + 160
            time.sleep(0.02)
        for _ in range(3):
            c.rtp.send(dst, 101, seq, ev_ts, event(int(key), True))
            seq += 1
        seq, ts = send_audio(c, dst, b"\xff" * 800, seq, ts)
    assert digits_of(v) == "123"
    assert c.bye()[0] == 200
