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
from phonekit import baresip_call, baresip_dial
from sipkit import StreamPhone, header
from srtpkit import Srtp, rtp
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
    """An offer with lines; none at all for lines None."""
    if lines is None:
        return ""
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
    ("required", False, None, 488, None, "without an offer, and SRTP"),
    ("offered", False, None, 200, None, None),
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


def sdp_body(text):
    return text.split("\r\n\r\n", 1)[1]


@pytest.mark.parametrize("tls", [True, False], ids=["tls", "tcp"])
def test_inbound_default_takes_srtp_on_tls_only(varnock, tls):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": ['{"action_id":10}']}),
                config=conf)
    phone = StreamPhone(v, tls)
    try:
        code, ok = phone.authorized(
            "INVITE", "100", "<sip:100@127.0.0.1>",
            ["Content-Type: application/sdp"], phone.sdp() + LINE80)
        assert code == 200, ok
        assert ("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"
                in sdp_body(ok)) is tls
        target = re.search(r"<([^>]*)>", header(ok, "Contact")).group(1)
        phone.request("ACK", target, 2, header(ok, "To"))
        phone.answer(phone.expect("BYE"), 200, "OK")
    finally:
        phone.close()
    assert wait_until(lambda: len(cdrs(v)) == 1)
    assert cdrs(v)[0]["srtp"] is tls
    assert v.stop() == 0


@pytest.mark.parametrize("tls,policy,profile,lines,answer,srtp", [
    # The default on TLS: RTP/AVP with a line of each suite; the answer's
    # line for one of them gives the keys, or plain RTP goes on.
    (True, None, "RTP/AVP", 2, "a=crypto:2 AES_CM_128_HMAC_SHA1_32 "
     "inline:%s\r\n" % KEY, True),
    (True, None, "RTP/AVP", 2, "", False),
    (False, None, "RTP/AVP", 0, "", False),
    # Required: RTP/SAVP; an answer without a line of ours ends the call.
    (False, "required", "RTP/SAVP", 2, "a=crypto:1 "
     "AES_CM_128_HMAC_SHA1_80 inline:%s\r\n" % KEY, True),
    (False, "required", "RTP/SAVP", 2, "a=crypto:9 "
     "AES_CM_128_HMAC_SHA1_80 inline:%s\r\n" % KEY, None),
])
def test_outbound_offer_under_policy(varnock, tls, policy, profile, lines,
                                     answer, srtp):
    conf, rtp = call_config()
    if policy:
        conf["srtp"] = policy
    v = varnock(call_scripts(plan={"o1": [
        '{"action_id":1,"file":"prompts/short"}', '{"action_id":10}']}),
        config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "short", seconds=0.2)
    phone = StreamPhone(v, tls)
    try:
        phone.register()
        inv = phone.called(v)
        body = sdp_body(inv)
        assert re.search(r"m=audio \d+ %s " % profile, body), body
        found = re.findall(r"a=crypto:(\d+) (\S+) inline:", body)
        assert found == [("1", "AES_CM_128_HMAC_SHA1_80"),
                         ("2", "AES_CM_128_HMAC_SHA1_32")][:lines], body
        ans = phone.sdp().replace("RTP/AVP", profile) + answer
        phone.answer(inv, 200, "OK", ["Contact: " + phone.contact,
                                      "Content-Type: application/sdp"],
                     ans)
        phone.expect("ACK")
        phone.answer(phone.expect("BYE"), 200, "OK")
    finally:
        phone.close()
    if srtp is None:
        assert "takes none of our a=crypto lines" in v.stderr()
    else:
        assert wait_until(lambda: len(cdrs(v)) == 1)
        assert cdrs(v)[0]["srtp"] is srtp
    assert KEY not in v.stderr()
    assert v.stop() == 0


@pytest.mark.skipif(not have("baresip"), reason="no baresip")
@pytest.mark.parametrize("mediaenc,srtp", [
    ("", False), (";mediaenc=srtp", True), (";mediaenc=srtp-mand", True)])
def test_baresip_srtp_keys_reach_a_gather(varnock, mediaenc, srtp):
    conf, rtp = call_config()
    conf["srtp"] = "offered"
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": ['{"action_id":2}']}),
                config=conf)
    log = baresip_call(v.path("baresip"),
                       ACCOUNT % (v.sip_port, mediaenc),
                       "sip:100@127.0.0.1:%d" % v.sip_port, 30, keys="123#",
                       modules=["srtp.so"], until=lambda: v.records("post"))
    assert "Call established" in log, log
    assert v.wait_records("post", 1) == [
        {"call_id": "c1", "digits": "123", "rec_path": "",
         "call_destroy": 0}], log
    assert ("media is SRTP" in v.stderr()) is srtp
    assert v.stop() == 0


def test_srtp_both_ways_and_refused_packets_counted(varnock):
    v = playing_switch(varnock, config={"srtp": "offered"})
    c = Caller(v)
    code, resp = c.invite(offer(c.rtp.port, True, LINE80))
    assert code == 200, resp
    theirs = base64.b64decode(re.search(
        r"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:([A-Za-z0-9+/=]+)",
        resp).group(1))
    # The prompt comes protected with the key of the switch's answer: every
    # packet authentic, its payload the tone's first packets in order.
    assert c.rtp.wait_packets(10)
    rx = Srtp(theirs)
    with open(v.path("media", "tone.ulaw"), "rb") as f:
        tone = f.read()
    got = [rx.unprotect(r) for r in c.rtp.raw[:10]]
    assert None not in got
    assert b"".join(g[12:] for g in got) == tone[:1600]
    # Ours, with the offer's key: taken; a replay, a wrong tag, and one
    # sent in the clear are dropped and counted by cause.
    tx = Srtp(base64.b64decode(KEY))
    dst = c.media_addr(resp)
    good = [tx.protect(rtp(s, b"\xff" * 160)) for s in range(1, 6)]
    for p in good:
        c.rtp.sock.sendto(p, dst)
    c.rtp.sock.sendto(good[2], dst)
    c.rtp.sock.sendto(good[4][:-1] + bytes([good[4][-1] ^ 1]), dst)
    c.rtp.sock.sendto(rtp(7, b"\xff" * 170), dst)

    def dropped():
        m = v.http("GET", "/metrics")[1]
        return {k: int(n) for k, n in re.findall(
            r'varnock_srtp_dropped_total\{cause="(\w+)"\} (\d+)', m)}
    assert wait_until(lambda: dropped() == {"auth": 2, "replay": 1,
                                            "other": 0}), dropped()
    calls = json.loads(v.http("GET", "/calls")[1])
    assert calls[0]["srtp"] is True
    assert calls[0]["rtp_in_packets"] == 5
    assert "dropping an SRTP packet from" in v.stderr()
    # Neither key is ever logged.
    log = v.stderr()
    assert KEY not in log and base64.b64encode(theirs).decode() not in log
    assert c.bye()[0] == 200
    assert v.stop() == 0


def answer_key(resp):
    return base64.b64decode(re.search(
        r"a=crypto:\d+ AES_CM_128_HMAC_SHA1_80 inline:([A-Za-z0-9+/=]+)",
        resp).group(1))


def test_reoffers_keep_or_renew_the_keys(varnock):
    v = playing_switch(varnock, config={"srtp": "offered"},
                       plan=['{"action_id":1,"file":"media/tone",'
                             '"loop":100}'])
    c = Caller(v)
    code, resp = c.invite(offer(c.rtp.port, False, LINE80))
    assert code == 200, resp
    first = answer_key(resp)
    dst = c.media_addr(resp)

    def protected_with(key):
        """The switch's next packets decrypt with key."""
        n = len(c.rtp.raw)
        assert c.rtp.wait_packets(n + 8)
        rx = Srtp(key)
        return all(rx.unprotect(r) for r in c.rtp.raw[n + 3:n + 8])

    def taken(key, seqs):
        """Our packets protected with key reach the call."""
        before = json.loads(v.http("GET", "/calls")[1])[0]["rtp_in_packets"]
        tx = Srtp(key)
        for s in seqs:
            c.rtp.sock.sendto(tx.protect(rtp(s, b"\xff" * 160)), dst)
        return wait_until(lambda: json.loads(v.http("GET", "/calls")[1])[0][
            "rtp_in_packets"] == before + len(seqs))

    assert protected_with(first) and taken(base64.b64decode(KEY), [1, 2])
    # The same line again: the same keys, and our answer says so.
    code, resp = c.reinvite(offer(c.rtp.port, False, LINE80))
    assert code == 200 and answer_key(resp) == first, resp
    assert protected_with(first) and taken(base64.b64decode(KEY), [3, 4])
    # A new key of the far end's: new keys both ways.
    key2 = bytes(range(100, 130))
    line2 = LINE80.replace(KEY, base64.b64encode(key2).decode())
    code, resp = c.reinvite(offer(c.rtp.port, False, line2))
    assert code == 200, resp
    second = answer_key(resp)
    assert second != first
    assert protected_with(second) and taken(key2, [1, 2, 3])
    assert "new keys" in v.stderr()
    # A new offer without SRTP is refused; the keys stay.
    code, resp = c.reinvite(offer(c.rtp.port, False, ""))
    assert code == 488, resp
    assert "the new offer drops SRTP" in v.stderr()
    assert protected_with(second) and taken(key2, [4])
    assert c.bye()[0] == 200
    assert v.stop() == 0
