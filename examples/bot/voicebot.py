#!/usr/bin/python3
"""The example voice bot: a WebSocket server for Varnock's two-way streams.

Each connection is one call. The switch sends the caller's audio as base64
G.711 µ-law in "media" events; the bot cuts it into utterances with an
energy detector (speech starts after two loud frames and ends after 600 ms
of quiet), recognises each with pocketsphinx against a small grammar of the
words it knows, logs "<call id> heard: <text>" and answers with espeak-ng's
voice, sent back as "media" events followed by a "mark". While a mark is
not echoed yet the bot is talking; a caller who starts speaking then gets a
"clear" (barge-in). Keys ("dtmf" events) are logged and said. "goodbye"
makes the bot say bye and close the connection.

Needs only Debian's packages: python3-websockets, python3-pocketsphinx,
pocketsphinx-en-us, espeak-ng and sox.
"""
import argparse
import array
import asyncio
import base64
import collections
import concurrent.futures
import datetime
import json
import logging
import logging.handlers
import random
import signal
import subprocess
import sys

import websockets

MODEL = "/usr/share/pocketsphinx/model/en-us"
RATE = 8000
FRAME = 160  # samples in 20 ms
CHUNK = 4000  # bytes of µ-law per media message: 500 ms
SPEECH_RMS = 400  # a frame louder than this is speech
SPEECH_START = 2  # loud frames in a row that start an utterance
SILENCE_END = 30  # quiet frames (600 ms) that end it
PRE_ROLL = 15  # frames kept before the start (300 ms)
MIN_UTTERANCE = 8  # loud-or-between frames below this are clicks
MAX_UTTERANCE = 500  # frames (10 s): longer speech is cut here
TAIL = 10  # quiet frames kept after the speech for the recogniser
NOISE = 16  # peak of the faint noise floor added before recognition

# The words the bot understands: the ones pocketsphinx tells apart reliably
# in espeak-ng's voice over G.711 (it took "five", "six", "seven", "nine"
# and "time" for other words, so they are left out).
WORDS = ("hello", "yes", "no", "help", "goodbye", "one", "two", "three",
         "four", "eight", "zero", "weather", "today", "repeat")
GRAMMAR = "#JSGF V1.0;\ngrammar bot;\npublic <word> = %s;\n" % " | ".join(
    WORDS)

GREETING = "Hello, I am the example bot. Say a word."
KEYS = "0123456789*#ABCD"
KEY_NAMES = {"*": "star", "#": "hash"}
MARK_WAIT = 5  # seconds past its length to wait for the last mark's echo

log = logging.getLogger("voicebot")


def _ulaw_table():
    """G.711 µ-law byte -> 16-bit linear sample."""
    out = array.array("h", bytes(512))
    for b in range(256):
        u = ~b & 0xFF
        t = ((u & 0x0F) << 3) + 0x84
        t <<= (u & 0x70) >> 4
        out[b] = (0x84 - t) if u & 0x80 else (t - 0x84)
    return out


ULAW = _ulaw_table()


def ulaw_to_pcm(data):
    return array.array("h", (ULAW[b] for b in data))


def rms(pcm):
    return (sum(s * s for s in pcm) / len(pcm)) ** 0.5 if pcm else 0.0


def _noise():
    rng = random.Random(0)
    return [rng.randint(-NOISE, NOISE) for _ in range(RATE)]


FLOOR = _noise()


def upsample(pcm):
    """8 kHz to the 16 kHz the acoustic model wants (linear
    interpolation), as raw little-endian bytes, over a faint fixed noise
    floor: framed by pure digital silence (synthetic or muted audio) the
    decoder misread several words; a microphone always has such a floor."""
    pcm = [max(-32768, min(32767, s + FLOOR[i % RATE]))
           for i, s in enumerate(pcm)]
    out = array.array("h", bytes(4 * len(pcm)))
    for i, s in enumerate(pcm):
        nxt = pcm[i + 1] if i + 1 < len(pcm) else s
        out[2 * i] = s
        out[2 * i + 1] = (s + nxt) // 2
    if sys.byteorder != "little":
        out.byteswap()
    return out.tobytes()


class Recogniser:
    """One pocketsphinx decoder in one worker thread, shared by all calls.
    The binding keeps the interpreter lock while it decodes (two threads
    decoded no faster than one), so a decode pauses the event loop for a
    few tens of milliseconds; the switch buffers the audio meanwhile."""

    def __init__(self):
        self.pool = concurrent.futures.ThreadPoolExecutor(1)
        self.decoder = None  # made and used by the worker thread only

    def _decoder(self):
        if self.decoder is None:
            from pocketsphinx import Decoder
            cfg = Decoder.default_config()
            cfg.set_string("-hmm", MODEL + "/en-us")
            cfg.set_string("-dict", MODEL + "/cmudict-en-us.dict")
            cfg.set_string("-logfn", "/dev/null")
            d = Decoder(cfg)
            d.set_jsgf_string("bot", GRAMMAR)
            d.set_search("bot")
            self.decoder = d
        return self.decoder

    def _recognise(self, pcm):
        d = self._decoder()
        d.start_utt()
        d.process_raw(upsample(pcm), False, True)
        d.end_utt()
        h = d.hyp()
        return h.hypstr.strip() if h else ""

    async def recognise(self, pcm):
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self.pool, self._recognise, pcm)

    def warm_up(self):
        """Load a decoder now, so that the first call does not wait."""
        self.pool.submit(self._decoder).result()


def _run(argv, data=None):
    """Runs argv with data on its input; returns its exit status and
    output. It runs in a worker thread, where a cancelled answer (the caller
    spoke over it, hung up, or the bot is stopping) leaves it to finish and
    be reaped: nothing is killed half-way and no child outlives the bot."""
    p = subprocess.run(argv, input=data, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, check=False)
    return p.returncode, p.stdout


class Voice:
    """espeak-ng speech as raw 8 kHz µ-law, cached by text."""

    def __init__(self, size=128):
        self.cache = collections.OrderedDict()
        self.size = size

    async def say(self, text):
        if text in self.cache:
            self.cache.move_to_end(text)
            return self.cache[text]
        loop = asyncio.get_running_loop()
        espeak, wav = await loop.run_in_executor(
            None, _run, ["espeak-ng", "--stdout", text])
        sox, ulaw = await loop.run_in_executor(None, _run, [
            "sox", "-D", "-t", "wav", "-", "-t", "raw", "-r", str(RATE),
            "-c", "1", "-e", "mu-law", "-b", "8", "-"], wav)
        if espeak or sox or not ulaw:
            raise RuntimeError("cannot synthesise %r" % text)
        self.cache[text] = ulaw
        if len(self.cache) > self.size:
            self.cache.popitem(last=False)
        return ulaw


def reply(text, last):
    """What the bot answers to a recognised text after saying last (and
    whether it ends the call)."""
    if not text:
        return "Sorry, I did not catch that.", False
    if text == "goodbye":
        return "Goodbye, thank you for calling.", True
    if text == "help":
        return ("I know hello, yes, no, help, today, weather, repeat, "
                "goodbye and some numbers."), False
    if text == "today":
        return datetime.date.today().strftime("Today is %A, %B %d."), False
    if text == "repeat":
        return last or GREETING, False
    if text == "weather":
        return "It is always sunny on the loopback.", False
    return "You said %s." % text, False


class Segmenter:
    """Cuts 20 ms frames of linear audio into utterances by energy."""

    def __init__(self):
        self.pre = collections.deque(maxlen=PRE_ROLL)
        self.loud = 0
        self.quiet = 0
        self.frames = None  # the utterance being heard, or None

    def push(self, pcm):
        """Feed one frame: "start" when speech starts, the utterance's
        samples when it ends, else None."""
        loud = rms(pcm) > SPEECH_RMS
        if self.frames is None:
            self.pre.append(pcm)
            self.loud = self.loud + 1 if loud else 0
            if self.loud < SPEECH_START:
                return None
            self.frames = list(self.pre)
            self.pre.clear()
            self.quiet = 0
            return "start"
        self.frames.append(pcm)
        self.quiet = 0 if loud else self.quiet + 1
        if self.quiet < SILENCE_END and len(self.frames) < MAX_UTTERANCE:
            return None
        frames, self.frames, self.loud = self.frames, None, 0
        if len(frames) - self.quiet < MIN_UTTERANCE:
            return array.array("h")
        # A long quiet tail shifts the decoder's mean towards silence.
        del frames[len(frames) - max(0, self.quiet - TAIL):]
        out = array.array("h")
        for f in frames:
            out.extend(f)
        return out


class Call:
    """One connection: one call's two-way stream."""

    def __init__(self, ws, bot):
        self.ws, self.bot = ws, bot
        self.call_id = "-"
        self.seg = Segmenter()
        self.pending = set()  # marks sent and not echoed: bot is talking
        self.speaking = None  # the task sending the current answer
        self.turn = 0
        self.last = None  # the last answer, for "repeat"
        self.tasks = set()
        self.ending = False
        self.spoken_all = asyncio.Event()
        self.spoken_all.set()
        self.partial = b""
        self.out = asyncio.Queue()  # one writer keeps the frames in order

    def spawn(self, coro):
        t = asyncio.create_task(coro)
        self.tasks.add(t)
        t.add_done_callback(self._done)
        return t

    def _done(self, t):
        self.tasks.discard(t)
        if not t.cancelled() and t.exception():
            log.error("%s task failed: %r", self.call_id, t.exception())

    def send(self, obj):
        self.out.put_nowait(json.dumps(obj))

    async def writer(self):
        while True:
            text = await self.out.get()
            try:
                await self.ws.send(text)
            except websockets.ConnectionClosed:
                return

    # talking ----------------------------------------------------------
    def talking(self):
        return bool(self.pending) or bool(self.speaking and
                                          not self.speaking.done())

    def say(self, text, end=False):
        """Answer with text, replacing what the bot was saying."""
        if self.talking():
            self.stop_talking()
        self.turn += 1
        self.speaking = self.spawn(self._say(text, "reply-%d" % self.turn,
                                             end))

    async def _say(self, text, mark, end):
        try:
            ulaw = await self.bot.voice.say(text)
        except (OSError, RuntimeError) as e:
            log.warning("%s cannot speak: %s", self.call_id, e)
            return
        for i in range(0, len(ulaw), CHUNK):
            self.send({"event": "media", "media": {
                "payload": base64.b64encode(ulaw[i:i + CHUNK]).decode()}})
        self.pending.add(mark)
        self.spoken_all.clear()
        self.send({"event": "mark", "mark": {"name": mark}})
        log.info("%s says: %s (%d ms, mark %s)", self.call_id, text,
                 len(ulaw) // 8, mark)
        if end:
            # A one-way stream echoes no marks: do not wait for ever.
            self.ending = True
            try:
                await asyncio.wait_for(self.spoken_all.wait(),
                                       len(ulaw) / RATE + MARK_WAIT)
            except asyncio.TimeoutError:
                log.warning("%s no echo of mark %s", self.call_id, mark)
            log.info("%s bye", self.call_id)
            await self.ws.close()

    def on_mark(self, name):
        self.pending.discard(name)
        if not self.pending:
            self.spoken_all.set()

    def stop_talking(self):
        """Drop the answer being sent and the audio the switch queued; the
        switch then echoes the pending marks."""
        if self.speaking:
            self.speaking.cancel()
            self.speaking = None
        self.send({"event": "clear"})

    # hearing ----------------------------------------------------------
    def on_audio(self, ulaw):
        data = self.partial + ulaw
        n = len(data) - len(data) % FRAME
        self.partial = data[n:]
        for i in range(0, n, FRAME):
            r = self.seg.push(ulaw_to_pcm(data[i:i + FRAME]))
            if r is None:
                continue
            if isinstance(r, str):
                if self.talking() and not self.ending:
                    log.info("%s barge-in: clear", self.call_id)
                    self.stop_talking()
            elif len(r):
                self.spawn(self.hear(r))

    async def hear(self, pcm):
        try:
            text = await self.bot.recogniser.recognise(pcm)
        except Exception as e:  # a decoder failure ends no call
            log.warning("%s recognition failed: %s", self.call_id, e)
            return
        if text:
            log.info("%s heard: %s", self.call_id, text)
        else:
            log.info("%s heard nothing (%d ms of sound)", self.call_id,
                     len(pcm) // 8)
        if self.ending:
            return
        answer, end = reply(text, self.last)
        self.last = answer
        self.say(answer, end)

    # events -----------------------------------------------------------
    def on_message(self, msg):
        if not isinstance(msg, str):
            log.warning("%s binary frame ignored (%d bytes)", self.call_id,
                        len(msg))
            return
        try:
            ev = json.loads(msg)
        except (ValueError, RecursionError):
            log.warning("%s not JSON, ignored: %.80r", self.call_id, msg)
            return
        kind = ev.get("event") if isinstance(ev, dict) else None
        try:
            if kind == "media":
                payload = ev["media"]["payload"]
                self.on_audio(base64.b64decode(payload, validate=True))
            elif kind == "start":
                self.call_id = str(ev.get("call_id") or "-")
                log.info("%s start: stream %s, params %s", self.call_id,
                         ev.get("streamId"), json.dumps(ev.get("params")))
                self.say(GREETING)
            elif kind == "mark":
                self.on_mark(ev["mark"]["name"])
            elif kind == "dtmf":
                digit = ev["dtmf"]["digit"]
                if not isinstance(digit, str) or len(digit) != 1 or \
                        digit not in KEYS:
                    raise ValueError("no key")
                log.info("%s dtmf: %s", self.call_id, digit)
                if not self.ending:
                    self.say(KEY_NAMES.get(digit, digit))
            elif kind == "connected":
                log.info("%s connected: %.120s", self.call_id, msg)
            elif kind == "stop":
                log.info("%s stop", self.call_id)
            else:
                log.warning("%s unknown event ignored: %.80r",
                            self.call_id, msg)
        except (KeyError, TypeError, ValueError) as e:
            log.warning("%s bad %s event ignored (%r): %.80r", self.call_id,
                        kind, e, msg)

    async def run(self):
        self.spawn(self.writer())
        try:
            async for msg in self.ws:
                try:
                    self.on_message(msg)
                except Exception as e:  # one odd frame ends no call
                    log.error("%s frame ignored: %r", self.call_id, e)
        except websockets.ConnectionClosedError as e:
            log.warning("%s connection broken: %s", self.call_id, e)
        finally:
            for t in list(self.tasks):
                t.cancel()
            log.info("%s closed", self.call_id)


class Bot:
    def __init__(self):
        self.recogniser = Recogniser()
        self.voice = Voice()

    async def handler(self, ws, path=None):
        await Call(ws, self).run()


async def serve(host, port):
    bot = Bot()
    bot.recogniser.warm_up()
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(
            sig, lambda: stop.done() or stop.set_result(None))
    async with websockets.serve(bot.handler, host, port,
                                max_size=1 << 20):
        log.info("listening on ws://%s:%d/", host, port)
        await stop
    log.info("stopped")


def main():
    ap = argparse.ArgumentParser(
        description="The example voice bot for Varnock's two-way streams "
        "(action 11 with direction 1): hears the caller, answers with "
        "speech, and can be interrupted. Words it knows: " +
        ", ".join(WORDS) + ".")
    ap.add_argument("--host", default="127.0.0.1",
                    help="address to listen on (default 127.0.0.1)")
    ap.add_argument("--port", type=int, default=5005,
                    help="port to listen on (default 5005)")
    ap.add_argument("--log", metavar="FILE",
                    help="append the log to FILE (default: stderr)")
    args = ap.parse_args()
    # A moved log (logrotate) is followed: the next line opens a new one.
    handler = (logging.handlers.WatchedFileHandler(args.log) if args.log
               else logging.StreamHandler())
    handler.setFormatter(logging.Formatter(
        "%(asctime)s %(levelname)s %(message)s"))
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    asyncio.run(serve(args.host, args.port))


if __name__ == "__main__":
    main()
