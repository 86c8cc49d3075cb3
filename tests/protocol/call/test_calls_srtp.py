"""SRTP with SDES keys: baresip's srtp module calling the switch's IVR in
both of its modes, and the offers the switch's policy refuses."""
import base64
import json
import os
import re
import struct
import warnings
import wave

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop  # G.711 decoding and best-fit search, in C

import pytest

from callkit import (call_config, call_scripts, cdrs, have, make_prompt,
                     playing_switch, wait_until)
from phonekit import baresip_dial
from uackit import Caller, sdp

OK200 = '{"call_id":"c1","code":200,"reason":"OK"}'
ACCOUNT = ("<sip:alice@127.0.0.1:%d>;auth_pass=secret;regint=0;"
           "audio_codecs=PCMU/8000/1%s\n")


def correlation(a, b):
    x = struct.unpack("<%dh" % (len(a) // 2), a)
    y = struct.unpack("<%dh" % (len(b) // 2), b)
    num = sum(p * q for p, q in zip(x, y))
    den = (sum(p * p for p in x) * sum(q * q for q in y)) ** 0.5
    return num / den if den else 0.0


def heard(bdir, prompt):
    """How well what baresip decoded matches the middle of the prompt."""
    dec = [f for f in os.listdir(bdir) if f.endswith("-dec.wav")]
    assert len(dec) == 1, os.listdir(bdir)
    with wave.open(os.path.join(bdir, dec[0])) as w:
        got = w.readframes(w.getnframes())
    with open(prompt, "rb") as f:
        ref = audioop.ulaw2lin(f.read(), 2)
    part = ref[2 * 2400:2 * 12000]
    off, _ = audioop.findfit(got, part)
    return correlation(got[2 * off:2 * off + len(part)], part)


@pytest.mark.skipif(not have("baresip"), reason="no baresip")
@pytest.mark.parametrize("mediaenc,policy", [
    ("srtp", "offered"),        # RTP/AVP with a=crypto: best effort
    ("srtp-mand", "offered"),   # RTP/SAVP
    ("srtp-mand", "required"),
])
def test_baresip_srtp_hears_prompt(varnock, mediaenc, policy):
    conf, rtp = call_config()
    conf["srtp"] = policy
    v = varnock(call_scripts(
        incoming={"100": OK200},
        plan={"c1": ['{"action_id":1,"file":"prompts/hello"}',
                     '{"action_id":10}']}),
        config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "hello",
                text="Hello, and welcome to the switch.")
    bdir = v.path("baresip")
    out = baresip_dial(bdir, ACCOUNT % (v.sip_port, ";mediaenc=" + mediaenc),
                       "sip:100@127.0.0.1:%d" % v.sip_port, seconds=6,
                       timeout=30, modules=["srtp.so"])
    log = out.stdout + out.stderr
    assert "session closed" in log, log
    assert "srtp" in log.lower(), log
    # What baresip decrypted and decoded is the prompt.
    assert heard(bdir, v.path("prompts", "hello.ulaw")) > 0.9
    assert "media is SRTP (AES_CM_128_HMAC_SHA1_80, tag 1)" in v.stderr()
    assert v.stop() == 0


KEY = base64.b64encode(bytes(range(30))).decode()   # a well-formed key
SHORT = base64.b64encode(bytes(range(20))).decode()  # too short a key
LINE80 = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:%s\r\n" % KEY
LINE32 = "a=crypto:7 AES_CM_128_HMAC_SHA1_32 inline:%s\r\n" % KEY
GARBAGE = ("a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:%s\r\n"
           "a=crypto:x y\r\n" % SHORT)


def offer(port, savp, lines):
    body = sdp(port, extra=lines)
    return body.replace("RTP/AVP", "RTP/SAVP") if savp else body


@pytest.mark.parametrize("policy,savp,lines,code,answer,told", [
    # Taken: our own line answers in the offer's profile, tag and suite.
    ("offered", False, LINE80, 200,
     r"RTP/AVP .*a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:", None),
    ("offered", True, LINE80, 200,
     r"RTP/SAVP .*a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:", None),
    ("required", True, GARBAGE + LINE32, 200,
     r"RTP/SAVP .*a=crypto:7 AES_CM_128_HMAC_SHA1_32 inline:", "tag 3"),
    # Plain RTP where SRTP is only offered, or off.
    ("offered", False, "", 200, None, None),
    ("offered", False, GARBAGE, 200, None, "tag 3"),
    ("off", False, LINE80, 200, None, None),
    # Refused before it rings.
    ("required", False, "", 488, None, "SRTP is required"),
    ("required", False, GARBAGE, 488, None, "SRTP is required"),
    ("offered", True, GARBAGE, 488, None,
     "RTP/SAVP offer without a usable a=crypto line"),
    ("off", True, LINE80, 488, None, "which is off here"),
])
def test_offer_under_policy(varnock, policy, savp, lines, code, answer,
                            told):
    v = playing_switch(varnock, config={"srtp": policy})
    c = Caller(v)
    got, resp = c.invite(offer(c.rtp.port, savp, lines))
    assert got == code, resp
    log = v.stderr()
    if told:
        assert told in log
    # Keys are never logged, not even a refused one.
    assert KEY not in log and SHORT not in log
    if code != 200:
        assert v.records("incoming") == []
        return
    body = resp.split("\r\n\r\n", 1)[1].replace("\r\n", " ")
    if answer:
        assert re.search(answer, body), body
        assert KEY not in body  # a fresh key of our own
        assert body.count("a=crypto:") == 1
    else:
        assert "a=crypto" not in body and "RTP/AVP" in body, body
    calls = json.loads(v.http("GET", "/calls")[1])
    assert [x["srtp"] for x in calls] == [answer is not None]
    assert c.bye()[0] == 200
    assert wait_until(lambda: len(cdrs(v)) == 1)
    assert cdrs(v)[0]["srtp"] is (answer is not None)
    assert v.stop() == 0
