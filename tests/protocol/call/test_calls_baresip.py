"""Audio end to end: baresip calls the switch, hears a spoken prompt, and
what it decoded matches the prompt."""
import os
import struct
import warnings
import wave

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop  # G.711 decoding and best-fit search, in C

import pytest

from callkit import call_config, call_scripts, have, make_prompt
from phonekit import baresip_dial

pytestmark = pytest.mark.skipif(not have("baresip"), reason="no baresip")

def correlation(a, b):
    x = struct.unpack("<%dh" % (len(a) // 2), a)
    y = struct.unpack("<%dh" % (len(b) // 2), b)
    num = sum(p * q for p, q in zip(x, y))
    den = (sum(p * p for p in x) * sum(q * q for q in y)) ** 0.5
    return num / den if den else 0.0


@pytest.mark.parametrize("codec", ["PCMU", "PCMA"])
def test_baresip_hears_prompt(varnock, codec):
    conf, rtp = call_config()
    v = varnock(call_scripts(
        incoming={"100": '{"call_id":"c1","code":200,"reason":"OK"}'},
        plan={"c1": ['{"action_id":1,"file":"prompts/hello"}',
                     '{"action_id":10}']}),
        config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "hello",
                text="Hello, and welcome to the switch.")
    bdir = v.path("baresip")
    # Offer only the codec under test.
    out = baresip_dial(
        bdir, "<sip:alice@127.0.0.1:%d>;auth_pass=secret;regint=0;"
        "audio_codecs=%s/8000/1\n" % (v.sip_port, codec),
        "sip:100@127.0.0.1:%d" % v.sip_port, seconds=6, timeout=30)
    assert "session closed" in out.stdout, out.stdout + out.stderr
    dec = [f for f in os.listdir(bdir) if f.endswith("-dec.wav")]
    assert len(dec) == 1, os.listdir(bdir)
    with wave.open(os.path.join(bdir, dec[0])) as w:
        assert (w.getnchannels(), w.getframerate()) == (1, 8000)
        got = w.readframes(w.getnframes())
    ext = "ulaw" if codec == "PCMU" else "alaw"
    with open(v.path("prompts", "hello." + ext), "rb") as f:
        raw = f.read()
    ref = (audioop.ulaw2lin if codec == "PCMU" else audioop.alaw2lin)(raw, 2)
    # The middle of the prompt, found in what baresip decoded.
    part = ref[2 * 2400:2 * 12000]
    off, _ = audioop.findfit(got, part)
    seg = got[2 * off:2 * off + len(part)]
    assert correlation(seg, part) > 0.9
    assert "SDP media format: %s/8000/1" % codec in v.stderr()
    acts = v.records("action")
    assert len(acts) == 2  # the play, then the hang-up after it
    assert v.stop() == 0
