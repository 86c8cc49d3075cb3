"""The record action: a caller (uackit) speaks espeak-ng words as RTP, the
switch records them into records/<call id>/N.wav until the caller has
spoken and gone quiet, and reports the file to /call/post."""
import os
import shutil
import struct
import time
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop  # Debian's Python 3.11 still has it

import pytest

import callkit
from callkit import ACTION, call_config, call_scripts, make_prompt
from harness import TESTLIB
from uackit import Caller, sdp


def ok200(call_id="c1"):
    return '{"call_id":"%s","code":200,"reason":"OK"}' % call_id


def record(**keys):
    return '{"action_id":8%s}' % "".join(
        ',"%s":%d' % kv for kv in keys.items())


# The detector ends speech after 3 s of silence.
VAD_END_S = 3.0


def silence(ms):
    return b"\xff" * (8 * ms)


@pytest.fixture(scope="module")
def words(tmp_path_factory):
    """Two utterances as raw µ-law, each about 1.5 s."""
    d = str(tmp_path_factory.mktemp("words"))
    out = []
    for name, text in (("one", "Please call me back tomorrow."),
                       ("two", "My number is four two seven.")):
        with open(make_prompt(d, name, text=text) + ".ulaw", "rb") as f:
            out.append(f.read())
    return out


class Talker:
    """Sends µ-law audio as 20 ms RTP packets on a steady clock, and
    notes when the switch prints the detector's speech ends."""

    def __init__(self, v, caller, dst):
        self.v, self.c, self.dst = v, caller, dst
        self.seq, self.ts = 1, 0
        self.next = time.monotonic()
        self.ends = []  # monotonic times at which "speech end" appeared

    def _watch(self):
        n = self.v.stdout().count("speech end")
        while len(self.ends) < n:
            self.ends.append(time.monotonic())

    def say(self, audio, until=None):
        """Send audio; stop early (True) once until() holds."""
        for k, i in enumerate(range(0, len(audio) - 159, 160)):
            self.c.rtp.send(self.dst, 0, self.seq, self.ts,
                            audio[i:i + 160])
            self.seq += 1
            self.ts += 160
            self.next += 0.02
            if k % 5 == 0:
                self._watch()
                if until and until():
                    return True
            time.sleep(max(0.0, self.next - time.monotonic()))
        self._watch()
        return bool(until and until())


def posts(v, call_id="c1"):
    return [p for p in v.records("post") if p.get("call_id") == call_id]


def start_call(varnock, plan, call_id="c1", prompt=False):
    conf, _ = call_config()
    v = varnock(call_scripts(incoming={"100": ok200(call_id)},
                             plan={call_id: plan}), config=conf)
    if prompt:
        os.makedirs(v.path("prompts"))
        make_prompt(v.path("prompts"), "greet", seconds=1)
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port))
    assert code == 200, resp
    return v, c, Talker(v, c, c.media_addr(resp))


def read_wav(v, rel):
    """(header fields, samples) of a recording, checking its lengths."""
    with open(v.path(rel), "rb") as f:
        data = f.read()
    assert len(data) >= 44 and data[:4] == b"RIFF" and data[8:16] == \
        b"WAVEfmt ", data[:44]
    riff_len, = struct.unpack_from("<i", data, 4)
    fmt = struct.unpack_from("<ihhiihh", data, 16)
    assert data[36:40] == b"data"
    data_len, = struct.unpack_from("<i", data, 40)
    assert fmt == (16, 1, 1, 8000, 16000, 2, 16)
    assert riff_len == len(data) - 8 and data_len == len(data) - 44, \
        (riff_len, data_len, len(data))
    n = data_len // 2
    return struct.unpack_from("<%dh" % n, data, 44)


def said(v, text):
    return text in v.stdout()


def decode(ulaw):
    """µ-law as the switch decodes it: its two zero codes give +2 and -2."""
    pcm = list(struct.unpack("<%dh" % len(ulaw), audioop.ulaw2lin(ulaw, 2)))
    for i, b in enumerate(ulaw):
        if b == 0xFF:
            pcm[i] = 2
        elif b == 0x7F:
            pcm[i] = -2
    return pcm


def rms(a):
    return (sum(x * x for x in a) / max(1, len(a))) ** 0.5


def correlation(pcm, ulaw):
    """Normalised cross-correlation of the recording with the µ-law audio
    sent, at the offset where a loud packet of it lies in the recording."""
    ref = decode(ulaw)
    loud = max(range(0, len(ref) - 160, 160),
               key=lambda i: rms(ref[i:i + 160]))
    rec = struct.pack("<%dh" % len(pcm), *pcm)
    at = rec.find(struct.pack("<160h", *ref[loud:loud + 160]))
    assert at >= 0 and at % 2 == 0, "the words are not in the recording"
    lag = at // 2 - loud
    assert lag >= 0
    seg = pcm[lag:lag + len(ref)]
    num = sum(a * b for a, b in zip(seg, ref))
    den = (sum(a * a for a in seg) * sum(b * b for b in ref)) ** 0.5
    return num / den if den else 0.0, lag


def test_timeout_0_ends_at_the_end_of_the_first_utterance(varnock, words):
    v, c, t = start_call(varnock, [
        '{"action_id":1,"file":"prompts/greet"}', record(timeout=0)],
        prompt=True)
    assert t.say(silence(3000), until=lambda: said(
        v, "started record action timeout 0 finish on key 0"))
    done = lambda: bool(posts(v))
    t.say(silence(500))
    t.say(words[0])
    # The detector's end comes 3 s into this pause; the second utterance
    # would come after it and must not be in the file.
    assert t.say(silence(6000), until=done), v.stdout()[-2000:]
    p = posts(v)
    assert len(p) == 1 and set(p[0]) == {"call_id", "rec_path"}, p
    assert p[0]["rec_path"].startswith("records/c1/")
    assert p[0]["rec_path"].endswith(".wav")
    # The report's answer asks for the next action.
    assert len(v.wait_records("action", 3)) == 3
    pcm = read_wav(v, p[0]["rec_path"])
    assert c.bye()[0] == 200
    assert v.stop() == 0
    # The caller's words, not the prompt: 0.5 s of silence, the words and
    # the silence until the detector's end.
    r, lag = correlation(pcm, words[0])
    assert r > 0.99, r
    assert 0.3 < lag / 8000 < 0.8, lag
    secs = len(pcm) / 8000
    expect = 0.5 + len(words[0]) / 8000 + VAD_END_S
    assert expect - 0.6 < secs < expect + 1.0, (secs, expect)
    assert rms(pcm[-8000:]) < 50


# Each recording's lead-in before the words: spread over a second, so
# that a silence counted on any one-second clock shows at least once.
@pytest.mark.parametrize("timeout,leads_ms", [
    (0, [0]),
    (1, [0, 330, 670]),
    (3, [0, 330, 670]),
])
def test_recording_ends_its_timeout_after_the_speech_end(varnock, words,
                                                         timeout, leads_ms):
    v, c, t = start_call(varnock, [record(timeout=timeout)] * len(leads_ms))
    started = "started record action timeout %d" % timeout
    table = []
    for k, lead in enumerate(leads_ms, 1):
        assert t.say(silence(5000), until=lambda: v.stdout().count(
            started) >= k), v.stdout()[-2000:]
        done = lambda: len(posts(v)) >= k
        assert not t.say(silence(100 + lead) + words[0], until=done)
        spoken = time.monotonic()
        assert t.say(silence(int(VAD_END_S * 1000) + timeout * 1000 + 3000),
                     until=done), v.stdout()[-2000:]
        arrived = time.monotonic()
        end = [e for e in t.ends if spoken < e <= arrived]
        assert end, (t.ends, spoken, arrived)
        rel = posts(v)[k - 1]["rec_path"]
        pcm = read_wav(v, rel)
        r, lag = correlation(pcm, words[0])
        assert r > 0.99, r
        # The file runs on after the words for the detector's end and
        # then the time-out, nothing more.
        tail = (len(pcm) - lag - len(words[0])) / 8000
        table.append((lead, round(arrived - end[0], 2), round(tail, 2)))
    # From the detector's end (seen within 0.1 s) to the report (seen
    # within 0.1 s after the script ran): the time-out and a packet.
    for lead, waited, tail in table:
        assert timeout - 0.15 <= waited <= timeout + 0.35, table
        assert tail <= VAD_END_S + timeout + 0.3, table
    assert v.log().count("c1: caller stopped speaking, recording ends "
                         "after %d s of silence" % timeout) == len(leads_ms)
    assert c.bye()[0] == 200
    assert v.stop() == 0


@pytest.mark.parametrize("pause_ms", [
    2000,  # shorter than the detector's end: one long utterance
    4500,  # the detector ends the first one; speech again stops the count
])
def test_timeout_3_waits_for_the_silence_after_speech(varnock, words,
                                                      pause_ms):
    v, c, t = start_call(varnock, [record(timeout=3)])
    assert t.say(silence(3000), until=lambda: said(
        v, "started record action timeout 3"))
    done = lambda: bool(posts(v))
    t.say(silence(500))
    assert not t.say(words[0], until=done)
    assert not t.say(silence(pause_ms), until=done)
    assert not t.say(words[1], until=done)
    spoken = time.monotonic()
    assert t.say(silence(12000), until=done), v.stdout()[-2000:]
    arrived = time.monotonic()
    p = posts(v)
    assert len(p) == 1 and p[0]["rec_path"].startswith("records/c1/"), p
    # The detector's end of the second utterance, then 3 s of silence.
    end = [e for e in t.ends if e > spoken]
    assert end, t.ends
    assert 2.85 <= arrived - end[0] <= 3.35, (arrived - end[0])
    assert VAD_END_S + 2.0 <= arrived - spoken <= VAD_END_S + 3.5
    pcm = read_wav(v, p[0]["rec_path"])
    assert c.bye()[0] == 200
    assert v.stop() == 0
    r1, lag1 = correlation(pcm, words[0])
    r2, lag2 = correlation(pcm, words[1])
    assert r1 > 0.99 and r2 > 0.99, (r1, r2)
    gap = (lag2 - lag1 - len(words[0])) / 8000
    assert abs(gap - pause_ms / 1000) < 0.1, gap


@pytest.mark.parametrize("how", ["bye", "shutdown"])
def test_file_is_complete_when_the_call_ends_mid_recording(varnock, words,
                                                           how):
    v, c, t = start_call(varnock, [record(timeout=0)])
    assert t.say(silence(3000),
                 until=lambda: said(v, "started record action"))
    t.say(silence(500) + words[0] + words[1])  # still speaking
    if how == "bye":
        assert c.bye()[0] == 200
        p = v.wait_records("post", 1)
    else:
        assert v.stop() == 0
        p = v.records("post")
    p = [x for x in p if x.get("call_id") == "c1"]
    # Reported while the call is released; its answer asks for nothing.
    assert len(p) == 1 and p[0]["rec_path"].startswith("records/c1/"), p
    pcm = read_wav(v, p[0]["rec_path"])
    sent = 0.5 + (len(words[0]) + len(words[1])) / 8000
    assert sent - 0.3 < len(pcm) / 8000 < sent + 0.3, len(pcm)
    assert correlation(pcm, words[1])[0] > 0.99
    if how == "bye":
        time.sleep(1.5)
        assert len(v.records("action")) == 1
        assert v.stop() == 0


def test_second_record_answer_reports_the_first_file(varnock, words):
    # The digit gather asks at once (record A starts); its time-out
    # reports, and the answer to that report is record B, which ends A.
    # The gather's end also lets go of every hook; A takes them back.
    v, c, t = start_call(varnock, [
        '{"action_id":2,"timeout":2}', record(timeout=0),
        record(timeout=0)])
    until = lambda: len(posts(v)) >= 2
    assert t.say(silence(8000), until=until), v.stdout()[-2000:]
    gather_p, first = posts(v)[:2]
    assert gather_p == {"call_id": "c1", "error": True}
    assert set(first) == {"call_id", "rec_path"}
    assert t.say(silence(3000), until=lambda: v.stdout().count(
        "started record action") == 2)
    t.say(silence(300) + words[0])
    assert t.say(silence(5000), until=lambda: len(posts(v)) >= 3)
    second = posts(v)[2]
    assert second["rec_path"] != first["rec_path"]
    assert second["rec_path"].startswith("records/c1/")
    a, b = read_wav(v, first["rec_path"]), read_wav(v, second["rec_path"])
    assert len(a) > 8000 and rms(a) < 50  # A was complete, only silence
    assert correlation(b, words[0])[0] > 0.99
    assert c.bye()[0] == 200
    assert v.stop() == 0


def test_recording_outlives_a_digit_gather(varnock, words):
    # A digit gather that ends lets go of the call's hooks, the
    # recording's too; the recording takes them back on its next tick.
    v, c, t = start_call(varnock, [
        '{"action_id":2,"timeout":1}', record(timeout=0)])
    assert t.say(silence(6000), until=lambda: len(posts(v)) >= 1)
    t.say(silence(1500))
    t.say(words[0])
    assert t.say(silence(5000), until=lambda: len(posts(v)) >= 2), \
        v.stdout()[-2000:]
    p = posts(v)
    assert p[0] == {"call_id": "c1", "error": True}
    assert correlation(read_wav(v, p[1]["rec_path"]), words[0])[0] > 0.99
    assert c.bye()[0] == 200
    assert v.stop() == 0


@pytest.mark.parametrize("call_id,rec_dir", [
    ("c1", "records/c1/"),
    ("..", "records/_../"),
])
def test_max_length_bounds_the_recording(varnock, call_id, rec_dir):
    # A caller who never speaks: the recording ends at "maxLength".
    v, c, t = start_call(varnock, [record(timeout=0, maxLength=2)],
                         call_id=call_id)
    assert t.say(silence(3000),
                 until=lambda: said(v, "started record action"))
    t0 = time.monotonic()
    assert t.say(silence(5000), until=lambda: bool(posts(v, call_id)))
    assert time.monotonic() - t0 < 3.5
    p = posts(v, call_id)
    assert len(p) == 1 and p[0]["rec_path"].startswith(rec_dir), p
    assert os.path.realpath(v.path(p[0]["rec_path"])).startswith(
        os.path.realpath(v.path("records")) + "/")
    assert len(read_wav(v, p[0]["rec_path"])) == 16000
    assert c.bye()[0] == 200
    assert v.stop() == 0


def test_missing_records_directory_gives_the_error_report(varnock):
    # The test's scripts note their requests in media/ instead.
    conf, _ = call_config()
    v = varnock(call_scripts(
        incoming={"100": ok200()}, plan={"c1": [record(timeout=0)]},
        extra={"/call/action": ACTION.replace("records/", "media/")}),
        config=conf, start=False)
    v.write_script("/testlib", TESTLIB.replace("records/", "media/"))
    shutil.rmtree(v.path("records"))
    v.start()
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port))
    assert code == 200, resp

    def noted(name):
        try:
            with open(v.path("media", name + ".jsonl")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []
    assert callkit.wait_until(lambda: noted("post"), 10)
    assert noted("post") == ['{"call_id":"c1","error":true}']
    # The error's answer asks for the next action.
    assert callkit.wait_until(lambda: len(noted("action")) == 2, 10)
    assert "started record action" not in v.stdout()
    assert not os.path.exists(v.path("records"))
    assert c.bye()[0] == 200
    assert v.stop() == 0
