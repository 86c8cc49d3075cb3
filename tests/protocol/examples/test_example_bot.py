"""The example voice bot (examples/bot/voicebot.py): it hears a spoken word
through a two-way stream and answers with speech, the caller can interrupt
it, and it shrugs off bad frames while serving several calls at once."""
import asyncio
import base64
import json
import os
import re
import signal
import subprocess
import threading
import time
import warnings

import websockets

import callkit

from callkit import call_config, call_scripts, wait_until
from harness import TOP, free_port
from uackit import Caller, sdp

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop

BOT = os.path.join(TOP, "examples", "bot", "voicebot.py")
EARLY = '{"call_id":"c1","code":183,"reason":"Early"}'
SILENCE = b"\xff" * 160  # one 20 ms frame of µ-law silence
GREETING = "Hello, I am the example bot. Say a word."
WORDS = ["hello", "yes", "no", "help", "goodbye", "one", "two", "three",
         "four", "eight", "zero", "weather", "today", "repeat"]


class VoiceBot:
    """voicebot.py on a free loopback port, logging to a file."""

    def __init__(self, directory):
        self.port = free_port()
        self.url = "ws://127.0.0.1:%d/" % self.port
        self.logfile = os.path.join(directory, "voicebot.log")
        with open(os.path.join(directory, "voicebot.out"), "wb") as out:
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", BOT, "--port", str(self.port), "--log",
                 self.logfile], stdin=subprocess.DEVNULL,
                stdout=out, stderr=subprocess.PIPE)
        self.err = None
        callkit._children.append(self)
        assert wait_until(lambda: "listening on" in self.log(), 20), \
            self.log()

    def log(self):
        try:
            with open(self.logfile) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def heard(self, call_id="c1"):
        return re.findall(r" %s heard: (\S+)$" % call_id, self.log(), re.M)

    def close(self):
        """SIGTERM; the bot must stop cleanly (it is also stopped when a
        test fails, by the autouse fixture of conftest.py)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.err is None:
            self.err = self.proc.stderr.read().decode(errors="replace")
            self.proc.stderr.close()
        return self.proc.returncode, self.err


def espeak_ulaw(text):
    """text as the bot's voice would say it: 8 kHz µ-law."""
    wav = subprocess.run(["espeak-ng", "--stdout", text], check=True,
                         capture_output=True).stdout
    return subprocess.run(["sox", "-D", "-t", "wav", "-", "-t", "raw", "-r",
                           "8000", "-c", "1", "-e", "mu-law", "-b", "8",
                           "-"], input=wav, check=True,
                          capture_output=True).stdout


def word(text, tail=1.0):
    """A spoken word in whole frames, followed by tail seconds of
    silence, and the offset of its first frame with sound."""
    ulaw = espeak_ulaw(text)
    ulaw += SILENCE[:(-len(ulaw)) % 160] + SILENCE * int(tail * 50)
    onset = next(i for i in range(0, len(ulaw), 160)
                if audioop.rms(audioop.ulaw2lin(ulaw[i:i + 160], 2), 2) >
                100)
    return ulaw, onset


class Phone:
    """The caller's side of the media, as a phone sends it: a 20 ms RTP
    packet all the time, silence unless the test says something."""

    def __init__(self, c, dst):
        self.c, self.dst = c, dst
        self.queue = b""
        self.onset_at = None  # offset in queue of the voice onset
        self.onset_sent = None  # monotonic time it left
        self.lock = threading.Lock()
        self.stop = False
        self.thr = threading.Thread(target=self._run, daemon=True)
        self.thr.start()
        callkit._children.append(self)

    def say(self, audio, onset_at=None):
        with self.lock:
            self.queue, self.onset_at = audio, onset_at

    def idle(self):
        with self.lock:
            return not self.queue

    def _run(self):
        nxt = time.monotonic()
        seq = 0
        while not self.stop:
            with self.lock:
                frame, self.queue = self.queue[:160], self.queue[160:]
                if self.onset_at is not None:
                    self.onset_at -= 160
                    if self.onset_at < 0:
                        self.onset_sent, self.onset_at = time.monotonic(), None
            self.c.rtp.send(self.dst, 0, seq + 1, seq * 160,
                            frame or SILENCE)
            seq += 1
            nxt += 0.02
            time.sleep(max(0, nxt - time.monotonic()))

    def close(self):
        self.stop = True
        self.thr.join(2)


def quiet_since(c, secs):
    """The caller has received no packet for secs."""
    p = c.rtp.packets
    return p and time.monotonic() - p[-1][0] > secs


def call_bot(varnock, bot):
    conf, _ = call_config()
    answer = json.dumps({"action_id": 11, "url": bot.url, "name": "bot",
                         "direction": 1})
    v = varnock(call_scripts(incoming={"100": EARLY}, plan={"c1": [answer]}),
                config=conf)
    c = Caller(v)
    code, resp = c.invite(sdp(c.rtp.port, "0 101"))
    assert code == 200, resp
    return c, Phone(c, c.media_addr(resp))


def played(pkts):
    return b"".join(p[6] for p in pkts)


def test_bot_answers_a_spoken_word(varnock, tmp_path):
    bot = VoiceBot(str(tmp_path))
    c, phone = call_bot(varnock, bot)
    # The greeting plays to its end (the switch echoes its mark).
    greeting = espeak_ulaw(GREETING)
    n = (len(greeting) + 159) // 160
    assert wait_until(lambda: len(c.rtp.packets) >= n, 15)
    assert wait_until(lambda: quiet_since(c, 0.5), 5)
    assert len(c.rtp.packets) == n
    assert played(c.rtp.packets)[:len(greeting)] == greeting
    # The caller says a word; the bot recognises it and answers.
    phone.say(word("weather")[0])
    assert wait_until(lambda: bot.heard(), 10), bot.log()
    assert bot.heard() == ["weather"]
    answer = espeak_ulaw("It is always sunny on the loopback.")
    want = (len(answer) + 159) // 160
    assert wait_until(lambda: len(c.rtp.packets) >= n + want, 15)
    assert wait_until(lambda: quiet_since(c, 0.5), 5)
    got = c.rtp.packets[n:]
    assert len(got) == want
    assert played(got)[:len(answer)] == answer
    assert audioop.rms(audioop.ulaw2lin(played(got), 2), 2) > 500
    assert "c1 barge-in" not in bot.log()
    assert c.bye()[0] == 200
    assert wait_until(lambda: " c1 closed" in bot.log())
    assert bot.close() == (0, "")
    assert "ERROR" not in bot.log() and "WARNING" not in bot.log()


def test_caller_interrupts_the_bot(varnock, tmp_path):
    bot = VoiceBot(str(tmp_path))
    c, phone = call_bot(varnock, bot)
    greeting = espeak_ulaw(GREETING)
    assert wait_until(lambda: len(c.rtp.packets) >= 25, 10)
    # The caller speaks half a second into the greeting.
    phone.say(*word("hello"))
    assert wait_until(lambda: bot.heard(), 10), bot.log()
    assert bot.heard() == ["hello"]
    assert "c1 barge-in: clear" in bot.log()
    # The greeting stopped short within 200 ms of the caller's voice;
    # after a pause the bot answered what it heard.
    answer = espeak_ulaw("You said hello.")
    want = (len(answer) + 159) // 160

    def gap():
        p = c.rtp.packets
        return next((i for i in range(1, len(p))
                     if p[i][0] - p[i - 1][0] > 0.3), None)
    assert wait_until(lambda: gap() and len(c.rtp.packets) >= gap() + want,
                      10)
    assert wait_until(lambda: quiet_since(c, 0.5), 5)
    pkts, cut = c.rtp.packets, gap()
    assert len(pkts) == cut + want
    assert pkts[cut - 1][0] - phone.onset_sent < 0.2
    assert pkts[cut][0] - pkts[cut - 1][0] > 0.6
    assert cut < len(greeting) // 160
    assert played(pkts[:cut]) == greeting[:cut * 160]
    assert played(pkts[cut:])[:len(answer)] == answer
    assert c.bye()[0] == 200
    assert bot.close() == (0, "")


async def _client(url, frames, done, after_mark=(), timeout=30):
    """A fake switch: sends frames (after_mark once the bot's first mark
    came), echoes the bot's marks, and collects the bot's events until
    done(events) holds or the bot closes."""
    got = []
    async with websockets.connect(url, ping_interval=None) as ws:
        for f in frames:
            await ws.send(f)
        end = time.monotonic() + timeout
        while not done(got) and time.monotonic() < end:
            try:
                ev = json.loads(await asyncio.wait_for(ws.recv(), 0.2))
            except asyncio.TimeoutError:
                continue
            except websockets.ConnectionClosed:
                break
            got.append(ev)
            if ev["event"] != "mark":
                continue
            await ws.send(json.dumps(ev))
            for f in after_mark:
                await ws.send(f)
            after_mark = ()
        return got, ws.close_code


def media(ulaw, frame=160):
    return [json.dumps({"event": "media", "streamId": "s",
                        "sequenceNumber": 1 + i // frame,
                        "media": {"track": "OUTBOUND", "payload":
                                  base64.b64encode(
                                      ulaw[i:i + frame]).decode()}})
            for i in range(0, len(ulaw), frame)]


def start(call_id):
    return [json.dumps({"event": "connected", "protochol": "call",
                        "version": "1.0.0"}),
            json.dumps({"event": "start", "streamId": "s",
                        "call_id": call_id, "params": None})]


def test_bot_words_keys_bad_frames_and_goodbye(tmp_path):
    """Three calls at once, straight to the bot: every word it knows is
    recognised, a key is said, bad frames are skipped, goodbye ends."""
    bot = VoiceBot(str(tmp_path))
    words = []
    for w in WORDS:
        if w != "goodbye":
            words += media(word(w)[0])
    garbage = ["not json", "[" * 100000, "[1,2]", '{"event":"bogus"}',
               b"\x00\x01", '{"event":"media","media":{"payload":"%%%"}}',
               '{"event":"media","media":{"payload":"\u00e9"}}',
               '{"event":"media"}', '{"event":"dtmf","dtmf":7}',
               '{"event":"dtmf","dtmf":{"digit":"say this"}}']
    key = json.dumps({"event": "dtmf", "streamId": "s",
                      "dtmf": {"digit": "5"}})
    heard = [w for w in WORDS if w != "goodbye"]

    async def run():
        return await asyncio.gather(
            _client(bot.url, start("w") + words,
                    lambda got: len(bot.heard("w")) == len(heard)),
            _client(bot.url, start("k") + garbage, lambda got: sum(
                e["event"] == "mark" for e in got) == 2, after_mark=[key]),
            _client(bot.url, start("g") + media(word("goodbye")[0]),
                    lambda got: False))
    _, (keyed, _), (bye, code) = asyncio.run(run())
    assert bot.heard("w") == heard
    log = bot.log()
    assert " k dtmf: 5" in log
    events = [e["event"] for e in keyed]
    first = events.index("mark")
    assert events[first + 1:] == ["media"] * (len(events) - first - 2) + [
        "mark"]
    said = b"".join(base64.b64decode(e["media"]["payload"])
                    for e in keyed[first + 1:-1])
    assert said == espeak_ulaw("5")
    # One warning for each bad frame, and the call went on.
    warned = re.findall(r"WARNING k (not JSON|unknown event|binary frame|"
                        r"bad media|bad dtmf)", log)
    assert len(warned) == len(garbage) and len(set(warned)) == 5
    assert "ERROR" not in log
    assert bot.heard("g") == ["goodbye"]
    assert code == 1000 and " g bye" in log
    assert bye[-1] == {"event": "mark", "mark": {"name": "reply-2"}}
    assert bot.close() == (0, "")
