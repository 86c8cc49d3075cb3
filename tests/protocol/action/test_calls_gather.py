"""The gather action: keys from RFC 2833 events, SIP INFO and in-band
tones, speech with barge-in, time-outs, and modify_call, against sipp
callers and a Python RTP peer."""
import os
import struct
import time
import wave

import pytest

import callkit

from callkit import (RtpPeer, Sipp, call_config, call_scripts, free_rtp_pair,
                     make_prompt, rtp_packet, run_sipp)


OK200 = '{"call_id":"c1","code":200,"reason":"OK"}'
GATHER = '{"action_id":2}'


def posts(v):
    return [p for p in v.records("post") if p.get("call_id") == "c1"]


def test_rfc2833_keys_from_pcaps(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200}, plan={"c1": [GATHER]}),
                config=conf)
    mp = free_rtp_pair(span=4)  # sipp binds audio and video pairs
    rc, s = run_sipp(v, "uac_auth_dtmf2833.xml", pause_ms=1500,
                     keys={"rtpport": mp}, args=["-mp", str(mp)])
    assert rc == 0, s.messages()
    p = v.wait_records("post", 1)
    assert p == [{"call_id": "c1", "digits": "123", "rec_path": "",
                  "call_destroy": 0}]
    # Started gather asks at once; its report is followed by another.
    assert len(v.wait_records("action", 3)) == 3
    assert v.stop() == 0


@pytest.mark.parametrize("keys,gather,digits", [
    ("*5", GATHER, "105"),                       # '*' is 10, '#' finishes
    ("*5", '{"action_id":2,"finishOnKey":53}', "10"),  # '5' finishes
    # numDigits counts keys, not the characters of their codes.
    ("*5", '{"action_id":2,"numDigits":2}', "105"),
    ("#5", '{"action_id":2,"numDigits":2,"finishOnKey":0}', "115"),
    ("*5", '{"action_id":2,"numDigits":3,"finishOnKey":0}', "10511"),
    ("*5", '{"action_id":2,"numDigits":1}', "10"),  # later keys ignored
])
def test_sip_info_keys(varnock, keys, gather, digits):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200}, plan={"c1": [gather]}),
                config=conf)
    rc, s = run_sipp(v, "uac_auth_info.xml", pause_ms=1500,
                     keys={"k1": keys[0], "k2": keys[1]})
    assert rc == 0, s.messages()  # 200, 200, 488, 400, 200 as expected
    assert v.wait_records("post", 1) == [
        {"call_id": "c1", "digits": digits, "rec_path": "",
         "call_destroy": 0}]
    assert v.stop() == 0


def stream(peer, dst, audio, pt=0, start_seq=1, start_ts=0, pace=0.02):
    """Send audio as 20 ms packets from the peer's socket."""
    seq, ts = start_seq, start_ts
    for i in range(0, len(audio) - 159, 160):
        peer.send(dst, pt, seq, ts, audio[i:i + 160])
        seq += 1
        ts += 160
        time.sleep(pace)
    return seq, ts


def secs_of(ulaw):
    return len(ulaw) / 8000


def silence(ms):
    return b"\xff" * (8 * ms)


def test_inband_tones(varnock, tmp_path):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": ['{"action_id":2,"numDigits":2}']}),
                config=conf)
    audio = silence(600)
    for low, high in ((697, 1336), (770, 1209), (852, 1477)):  # 2 4 9
        audio += callkit.dtmf_tone(str(tmp_path / ("t%d" % low)), low,
                                   high)
        audio += silence(200)
    peer = RtpPeer()
    try:
        s = Sipp(v, "uac_auth_answer.xml", pause_ms=4000,
                 keys={"rtpport": peer.port})
        assert v.wait_output("starting gather", 10)
        stream(peer, ("127.0.0.1", rtp), audio)
        assert s.wait() == 0, s.messages()
    finally:
        peer.close()
    # numDigits 2: the third key is ignored, the gather ends on its tick.
    assert v.wait_records("post", 1) == [
        {"call_id": "c1", "digits": "24", "rec_path": "",
         "call_destroy": 0}]
    assert v.stop() == 0


def test_timeout_counts_from_end_of_prompt(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(
        incoming={"100": OK200},
        plan={"c1": ['{"action_id":2,"timeout":2}',
                     '{"action_id":1,"file":"prompts/two"}']}),
        config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "two", seconds=2)
    peer = RtpPeer()
    try:
        s = Sipp(v, "uac_auth_answer.xml", pause_ms=8000,
                 keys={"rtpport": peer.port})
        assert v.wait_output("starting gather", 10)
        t0 = time.monotonic()
        p = v.wait_records("post", 1, timeout=15)
        waited = time.monotonic() - t0
        assert s.wait() == 0, s.messages()
    finally:
        peer.close()
    assert p == [{"call_id": "c1", "error": True}]
    # 2 s of prompt, then the 2 s without a key, counted in whole seconds
    # on a one-second tick (from the start it would end after about 2 s).
    assert 3.0 <= waited <= 6.5, waited
    assert len(peer.packets) == 100
    assert v.stop() == 0


def test_caller_hangs_up_during_gather(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": ['{"action_id":2,"mode":2}']}),
                config=conf)
    rc, s = run_sipp(v, "uac_auth_answer.xml", pause_ms=1000)
    assert rc == 0, s.messages()
    p = v.wait_records("post", 1)
    assert len(p) == 1 and p[0]["call_destroy"] == 1 and p[0]["digits"] == ""
    # Mode 2 always writes its speech file, empty here.
    assert p[0]["rec_path"].startswith("records/c1/gather/")
    with wave.open(v.path(p[0]["rec_path"])) as w:
        assert w.getnframes() == 0 and w.getframerate() == 8000
    time.sleep(1)
    assert len(v.records("action")) == 2  # no request after the report
    assert v.stop() == 0


# The call id ".." must not lead the recording out of records/.
@pytest.mark.parametrize("lead_ms,call_id,rec_dir", [
    (1000, "c1", "records/c1/gather/"),
    (5000, "c1", "records/c1/gather/"),
    (1000, "..", "records/_../gather/")])
def test_speech_stops_prompt_and_is_recorded(varnock, tmp_path, lead_ms,
                                             call_id, rec_dir):
    conf, rtp = call_config()
    v = varnock(call_scripts(
        incoming={"100": OK200.replace('"c1"', '"%s"' % call_id)},
        plan={call_id: ['{"action_id":2,"mode":1}',
                        '{"action_id":1,"file":"prompts/long","loop":5}']}),
        config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "long", seconds=2)
    words = make_prompt(str(tmp_path), "words",
                        text="My account number is four two seven.")
    with open(words + ".ulaw", "rb") as f:
        speech = f.read()
    peer = RtpPeer()
    try:
        s = Sipp(v, "uac_auth_answer.xml", pause_ms=12000,
                 keys={"rtpport": peer.port})
        assert v.wait_output("starting play", 10)
        seq, ts = stream(peer, ("127.0.0.1", rtp), silence(lead_ms))
        seq, ts = stream(peer, ("127.0.0.1", rtp), speech, start_seq=seq,
                         start_ts=ts)
        # The detector ends speech after 3 s of silence.
        stream(peer, ("127.0.0.1", rtp), silence(3500), start_seq=seq,
               start_ts=ts)
        p = v.wait_records("post", 1)
        n_after = len(peer.packets)
        s.stop()
    finally:
        peer.close()
    assert v.stop() == 0
    assert "speech began" in v.stdout(), v.stderr()[-3000:]
    # The prompt (5 x 2 s) stopped when speech began.
    assert n_after < 50 * (lead_ms / 1000 + secs_of(speech) + 1), n_after
    assert len(p) == 1 and p[0]["digits"] == ""
    assert p[0]["rec_path"].startswith(rec_dir)
    assert p[0]["call_destroy"] == 0
    with wave.open(v.path(p[0]["rec_path"])) as w:
        frames = w.getnframes()
        pcm = struct.unpack("<%dh" % frames, w.readframes(frames))
    # Speech that began 1 s in has no pre-roll: the file runs from the
    # words to the end of speech, 3 s of silence later. 5 s in, it starts
    # 2.25 s before the words.
    secs = secs_of(speech)
    pre = 2.25 if lead_ms > 2250 else 0.0
    assert pre + secs + 2.0 < frames / 8000 < pre + secs + 3.6, frames

    def rms(a):
        return (sum(x * x for x in a) / max(1, len(a))) ** 0.5
    words_at = int(pre * 8000)
    if pre:
        assert rms(pcm[:words_at - 1600]) < 50
    assert rms(pcm[words_at:words_at + 8000]) > 1000
    assert rms(pcm[-8000:]) < 50


def test_flooded_gather_stays_bounded(varnock):
    """A caller's source floods a voice gather with tens of thousands of
    packets a second: the audio the gather holds, and so the switch's
    memory, stay within bounds."""
    conf, rtp = call_config()
    # Without the sanitizer's quarantine freed packet buffers are reused,
    # so the resident size shows what the switch itself keeps.
    env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
           ":quarantine_size_mb=0"}
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": ['{"action_id":2,"mode":1}']}),
                config=conf, env=env)
    dst = ("127.0.0.1", rtp)
    peer = RtpPeer()
    try:
        s = Sipp(v, "uac_auth_answer.xml", pause_ms=8000,
                 keys={"rtpport": peer.port})
        assert v.wait_output("starting gather", 10)
        # Ordinary audio first: the source is learned, and the switch's
        # per-packet buffers reach their working size.
        seq, ts = stream(peer, dst, silence(1000))
        time.sleep(0.3)
        before = callkit.rss_kb(v.proc.pid)
        payload = silence(20)
        sent, t_end = 0, time.monotonic() + 4
        while sent < 120000 and time.monotonic() < t_end:
            for _ in range(250):
                try:
                    peer.sock.sendto(rtp_packet(0, seq, ts, payload), dst)
                except OSError:
                    pass  # a full socket buffer: the switch is behind
                seq, ts = seq + 1, ts + 160
            sent += 250
            time.sleep(0.002)
        time.sleep(1)
        after = callkit.rss_kb(v.proc.pid)
        assert s.wait() == 0, s.messages()
    finally:
        peer.close()
    p = v.wait_records("post", 1)
    assert len(p) == 1 and p[0]["call_destroy"] == 1
    # Far more than the 60 s of 16-bit audio at 8 kHz that a gather holds
    # went out; the file has at most those, after a 44-byte header.
    assert sent >= 20000, sent
    size = os.path.getsize(v.path(p[0]["rec_path"]))
    assert after - before < 8000, (before, after, sent)
    assert size <= 44 + 960000, size
    assert v.log().count("c1: gather keeps the latest 60 s of audio") == 1
    assert v.stop() == 0
