"""The example PBX as an operator meets it: the README's run command
(`bash examples/run`) in a fresh copy of examples/, with the switch under
test named by VARNOCK_BIN and the copy's configuration moved to free
loopback ports. Two baresip phones register as 1000 and 1001 with the
passwords the first run printed and walk the menu: * and #, a voice
message recorded and listed, extension 1001 called through the menu and
directly with both sides hearing each other, and the voice bot hearing a
spoken sentence."""
import asyncio
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time
import warnings
import wave

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop  # best-fit search and rate conversion, in C

import pytest
import websockets

from callkit import free_rtp_pair, have, wait_until
from harness import BIN, BUILD_DIR, TOP, free_port, free_port_run

pytestmark = pytest.mark.skipif(
    not (have("baresip") and have("espeak-ng") and have("sox")),
    reason="needs baresip, espeak-ng and sox")

EXAMPLES = os.path.join(TOP, "examples")

PHONE_CONFIG = """sip_listen 127.0.0.1:{sip}
module_path /usr/lib/baresip/modules
module g711.so
module aufile.so
module sndfile.so
module aubridge.so
module_app account.so
module_app menu.so
module_app ctrl_tcp.so
ctrl_tcp_listen 127.0.0.1:{ctrl}
audio_player aubridge,{name}
audio_source aufile,{source}
audio_alert aubridge,{name}
snd_path {dir}
rtp_ports {rtp}-{rtp_end}
"""


def speech_source(path, text, gap=0.6):
    """A 16-bit 8 kHz WAV of text spoken again and again for 70 s (the
    phone's source ends its call at the end of the file); the sentence
    alone as 16-bit PCM."""
    one = path + ".one.wav"
    subprocess.run(["espeak-ng", "-w", path + ".raw.wav", text], check=True)
    subprocess.run(["sox", path + ".raw.wav", "-r", "8000", "-c", "1",
                    "-b", "16", one, "pad", "0", str(gap)], check=True)
    with wave.open(one) as w:
        pcm = w.readframes(w.getnframes())
    reps = int(70 * 16000 / len(pcm)) + 1
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(pcm * reps)
    return pcm


def best_fit(got, ref):
    """Correlation of ref with the place in got that fits it best."""
    if len(got) < len(ref):
        return 0.0
    off, _ = audioop.findfit(got, ref)
    seg = got[2 * off:2 * off + len(ref)]
    x = struct.unpack("<%dh" % (len(seg) // 2), seg)
    y = struct.unpack("<%dh" % (len(ref) // 2), ref)
    num = sum(p * q for p, q in zip(x, y))
    den = (sum(p * p for p in x) * sum(q * q for q in y)) ** 0.5
    return num / den if den else 0.0


def wav_pcm(path):
    with wave.open(path) as w:
        pcm = w.readframes(w.getnframes())
        if w.getframerate() != 8000:
            pcm, _ = audioop.ratecv(pcm, 2, 1, w.getframerate(), 8000, None)
    return pcm


class Phone:
    """baresip as user `user`, driven through its ctrl_tcp port."""

    def __init__(self, root, name, user, password, sip, source,
                 extra=""):
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        self.ctrl = free_port()
        rtp = free_rtp_pair(4)
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write(PHONE_CONFIG.format(
                sip=free_port_run(2), ctrl=self.ctrl, name=name,
                source=source, dir=self.dir, rtp=rtp, rtp_end=rtp + 3))
        with open(os.path.join(self.dir, "accounts"), "w") as f:
            f.write("<sip:%s@%s>;auth_pass=%s;regint=120%s\n" % (
                user, sip, password, extra))
        open(os.path.join(self.dir, "contacts"), "w").close()
        self.sip = sip
        self.log = open(os.path.join(self.dir, "log.txt"), "wb")
        self.proc = subprocess.Popen(
            ["baresip", "-f", self.dir], stdout=self.log,
            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.events = []
        self.buf = b""
        end = time.time() + 10
        while True:
            try:
                self.sock = socket.create_connection(
                    ("127.0.0.1", self.ctrl), timeout=0.2)
                break
            except OSError:
                if time.time() > end:
                    raise
                time.sleep(0.1)
        self.sock.settimeout(0.1)

    def close(self):
        self.sock.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def output(self):
        with open(os.path.join(self.dir, "log.txt"), errors="replace") as f:
            return f.read()

    def command(self, cmd, params=""):
        data = json.dumps({"command": cmd, "params": params}).encode()
        self.sock.sendall(b"%d:%s," % (len(data), data))

    def pump(self):
        try:
            self.buf += self.sock.recv(65536)
        except socket.timeout:
            pass
        while b":" in self.buf:
            n, rest = self.buf.split(b":", 1)
            if len(rest) < int(n) + 1:
                break
            msg = json.loads(rest[:int(n)])
            self.buf = rest[int(n) + 1:]
            if msg.get("event"):
                self.events.append(msg["type"])

    def wait_event(self, kind, timeout=15.0, since=0):
        end = time.time() + timeout
        while time.time() < end:
            self.pump()
            if kind in self.events[since:]:
                return True
        return False

    def dial(self, number):
        mark = len(self.events)
        self.command("dial", "sip:%s@%s" % (number, self.sip))
        assert self.wait_event("CALL_ESTABLISHED", since=mark), self.events
        return mark

    def keys(self, keys):
        self.command("sndcode", keys)

    def hangup(self):
        self.command("hangup")

    def dumps(self, kind):
        """Audio the phone sent ("enc") or decoded ("dec"), oldest first."""
        return sorted(os.path.join(self.dir, f) for f in os.listdir(self.dir)
                      if f.endswith("-%s.wav" % kind))


class Pbx:
    """`bash examples/run` in a copy of examples/ under root."""

    def __init__(self, root):
        self.root = root
        shutil.copytree(EXAMPLES, os.path.join(root, "examples"),
                        ignore=shutil.ignore_patterns(
                            "logs", "records", "media", "users.txt",
                            "softphone_token.txt"))
        self.dir = os.path.join(root, "examples")
        self.http = free_port()
        sip = free_port(both=True)
        rtp = free_rtp_pair(16)
        self.bot_port = free_port()
        conf = os.path.join(self.dir, "lua", "load_config.lua")
        with open(conf) as f:
            text = f.read()
        for old, new in (("127.0.0.1:5001", "127.0.0.1:%d" % self.http),
                         ("127.0.0.1:5060", "127.0.0.1:%d" % sip),
                         ("127.0.0.1:5061", "127.0.0.1:%d" % free_port()),
                         ('"rtp_start": 10000', '"rtp_start": %d' % rtp),
                         ('"rtp_end": 12000', '"rtp_end": %d' % (rtp + 15))):
            assert old in text, old
            text = text.replace(old, new)
        with open(conf, "w") as f:
            f.write(text)
        # Extensions ring 4 s instead of 20, so that no answer comes soon.
        lib = os.path.join(self.dir, "lua", "pbx", "lib.lua")
        with open(lib) as f:
            text = f.read()
        assert "pbx.ring_timeout = 20" in text
        with open(lib, "w") as f:
            f.write(text.replace("pbx.ring_timeout = 20",
                                 "pbx.ring_timeout = 4"))
        self.sip = "127.0.0.1:%d" % sip
        env = dict(os.environ)
        env["VARNOCK_BIN"] = BIN
        env["VARNOCK_BOT_PORT"] = str(self.bot_port)
        env["LD_LIBRARY_PATH"] = BUILD_DIR + ":" + env.get(
            "LD_LIBRARY_PATH", "")
        self.out = open(os.path.join(root, "run.out"), "wb")
        self.err = open(os.path.join(root, "run.err"), "wb")
        # Its own session: a Ctrl-C reaches the whole group, as from a
        # terminal.
        self.proc = subprocess.Popen(
            ["bash", "examples/run"], cwd=root, env=env,
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err,
            start_new_session=True)

    def text(self, name):
        try:
            with open(os.path.join(self.root, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def file(self, *parts):
        return self.text(os.path.join("examples", *parts))

    def listening(self, port):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            return False

    def get(self, path):
        with socket.create_connection(("127.0.0.1", self.http), 5) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (
                path, self.http)).encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return data.split(b"\r\n\r\n", 1)[1].decode()

    def menu_log(self, text, timeout=15.0):
        return wait_until(lambda: text in self.file("logs", "pbx.log"),
                          timeout)

    def stop(self):
        """Ctrl-C; the exit status of the run command."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
        try:
            rc = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            raise
        self.out.close()
        self.err.close()
        return rc


@pytest.fixture
def pbx(tmp_path):
    p = Pbx(str(tmp_path))
    phones = []
    yield p, phones
    for ph in phones:
        ph.close()
    if p.proc.poll() is None:
        os.killpg(p.proc.pid, signal.SIGKILL)
        p.proc.wait()


def test_example_pbx(pbx, tmp_path):
    p, phones = pbx
    root = str(tmp_path)
    # The first run prints each user's password with the address to
    # register to, once.
    users = {}
    pattern = re.compile(r"user (\d+) password (\S+) register to "
                         r"sip:\1@(\S+)")
    assert wait_until(lambda: len(pattern.findall(p.text("run.out"))) == 4,
                      60), p.text("run.out") + p.text("run.err")
    for user, password, addr in pattern.findall(p.text("run.out")):
        users[user] = password
        assert addr == p.sip
    assert sorted(users) == ["1000", "1001", "1002", "1003"]
    assert len(set(users.values())) == 4
    assert os.stat(os.path.join(p.dir, "users.txt")).st_mode & 0o077 == 0
    assert wait_until(lambda: p.listening(p.http), 30), p.text("run.err")
    for name in ("welcome", "menu", "voicemail", "ringback", "busy",
                 "goodbye", "invalid"):
        for ext in ("ulaw", "alaw"):
            assert os.path.getsize(os.path.join(
                p.dir, "media", name + "." + ext)) > 4000
    bot = os.path.exists(os.path.join(p.dir, "bot", "voicebot.py"))

    said_a = speech_source(os.path.join(root, "a.wav"),
                           "Please call me back tomorrow morning.")
    said_b = speech_source(os.path.join(root, "b.wav"),
                           "The weather is sunny and warm today.")

    def phone(name, user, source, extra=""):
        ph = Phone(root, name, user, users[user], p.sip, source, extra)
        phones.append(ph)
        # Registered before ctrl_tcp may have been connected: its log.
        assert wait_until(lambda: "200 Ok" in ph.output(), 15), ph.output()
        return ph

    # 1001 answers every call by itself and speaks sentence B.
    callee = phone("p1001", "1001", os.path.join(root, "b.wav"),
                   ";answermode=auto")

    # * repeats the menu, # says goodbye and hangs up.
    ph = phone("menu", "1000", os.path.join(root, "a.wav"))
    mark = ph.dial("100")
    time.sleep(1)
    ph.keys("*")
    assert p.menu_log("menu 10: hear the menu again")
    time.sleep(1)
    ph.keys("#")
    assert p.menu_log("menu 11: hang up")
    assert ph.wait_event("CALL_CLOSED", since=mark), ph.events
    ph.close()

    # 1: the caller's message is recorded (to its hang-up) and listed.
    ph = phone("voicemail", "1000", os.path.join(root, "a.wav"))
    ph.dial("100")
    time.sleep(1)
    ph.keys("1")
    assert p.menu_log("menu 1: leave a voice message")
    time.sleep(12)  # the instructions, then the message
    ph.hangup()
    assert p.menu_log("voice message records/")
    listed = json.loads(p.get("/voicemail"))
    assert len(listed) == 1 and listed[0]["from"] == "1000", listed
    msg = wav_pcm(os.path.join(p.dir, listed[0]["file"]))
    assert best_fit(msg, said_a[:16000 * 2]) > 0.8
    ph.close()

    # 2, then 1001: the extension rings and answers; each side hears the
    # other. Then 1001 dialled directly does the same.
    for way in ("menu", "direct"):
        ph = phone("call-" + way, "1000", os.path.join(root, "a.wav"))
        calls = len(callee.dumps("dec"))
        if way == "menu":
            ph.dial("100")
            time.sleep(1)
            ph.keys("2")
            assert p.menu_log("menu 2: call an extension")
            time.sleep(1)
            ph.keys("1001")
        else:
            ph.dial("1001")
        assert p.menu_log("extension 1001" if way == "menu"
                          else "1000 calls 1001")
        assert wait_until(lambda: len(callee.dumps("dec")) > calls, 15)
        time.sleep(5)
        ph.hangup()
        assert p.menu_log("dial 1001: bye") if way == "menu" else True
        assert callee.wait_event("CALL_CLOSED", timeout=10)
        ph.close()
        heard_b = wav_pcm(ph.dumps("dec")[-1])
        heard_a = wav_pcm(callee.dumps("dec")[-1])
        part = 2 * 8000
        assert best_fit(heard_b, said_b[:part]) > 0.8, way
        assert best_fit(heard_a, said_a[:part]) > 0.8, way
        callee.events.clear()

    # An extension that refuses the call, one that does not answer and
    # one with no registration: a prompt for each, then goodbye.
    other = phone("p1003", "1003", os.path.join(root, "b.wav"))
    ph = phone("unreachable", "1000", os.path.join(root, "a.wav"))
    for ext, outcome in (("1003", "busy"), ("1003", "noanswer"),
                         ("1002", "unavailable")):
        mark = len(ph.events)
        ph.command("dial", "sip:%s@%s" % (ext, p.sip))
        if outcome == "busy":
            assert other.wait_event("CALL_INCOMING"), other.events
            other.events.clear()
            other.hangup()
        assert p.menu_log("dial %s: %s" % (ext, outcome))
        assert ph.wait_event("CALL_CLOSED", since=mark), ph.events
    ph.close()

    # The softphone page is served, and the user agent it drives (the
    # WebSocket control channel 1, media on channel 2) registers as 1002,
    # reaches the menu and leaves it with #.
    assert "Varnock softphone" in p.get("/phone.html")
    # It presents the token the first run made and showed once; the
    # example's script lets in no client without it.
    token = re.search(r"Softphone token made in \S+ \(shown this once\): "
                      r"([0-9a-f]{32})", p.text("run.out")).group(1)
    assert os.stat(os.path.join(p.dir, "softphone_token.txt")).st_mode & \
        0o077 == 0
    ws = "ws://127.0.0.1:%d/ws?client_id=%%s&channel=%%d&token=" % p.http

    async def softphone():
        async def event(c):
            while True:
                ev = json.loads(await asyncio.wait_for(c.recv(), 15))
                if ev.get("status") != "PROGRESS":
                    return ev
        for bad in ("", "0" * 32):
            x = await websockets.connect(ws % ("pbx-guess", 1) + bad)
            ev = json.loads(await asyncio.wait_for(x.recv(), 15))
            assert ev == {"event": "AUTH", "status": "REFUSED",
                          "reason": "not authorised"}, ev
            await x.close()
        c = await websockets.connect(ws % ("pbx-page", 1) + token)
        m = await websockets.connect(ws % ("pbx-media", 2) + token)
        await c.send(json.dumps({
            "action": "REGISTER", "reg_url": "sip:" + p.sip, "user": "1002",
            "pass": users["1002"], "media_client_id": "pbx-media"}))
        assert (await event(c))["status"] == "SUCCESS"
        await c.send(json.dumps({"action": "CALL", "dest": "100",
                                 "channel_id": "pbx-media"}))
        assert (await event(c))["status"] == "ESTABLISHED"
        await asyncio.sleep(1)
        await c.send(json.dumps({"action": "DTMF", "digits": "#"}))
        assert (await event(c))["status"] == "HANGUP"
        await c.close()
        await m.close()

    asyncio.run(asyncio.wait_for(softphone(), 60))
    assert p.menu_log("1002 reaches the menu")
    assert p.menu_log("menu 11: hang up")

    # 3: the voice bot hears the caller.
    if bot:
        assert wait_until(lambda: p.listening(p.bot_port), 60)
        # Words the bot knows, with pauses that end each utterance:
        # "goodbye" makes it end the stream, and the menu comes back.
        speech_source(os.path.join(root, "c.wav"), "Hello.", gap=1.5)
        with wave.open(os.path.join(root, "c.wav")) as w:
            hello = w.readframes(8000 * 6)
        speech_source(os.path.join(root, "c.wav"), "Goodbye.", gap=1.5)
        with wave.open(os.path.join(root, "c.wav")) as w:
            bye = w.readframes(w.getnframes())
        with wave.open(os.path.join(root, "c.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(8000)
            w.writeframes(hello + bye)
        ph = phone("bot", "1000", os.path.join(root, "c.wav"))
        ph.dial("100")
        time.sleep(1)
        ph.keys("3")
        assert p.menu_log("menu 3: talk to the voice bot")
        assert wait_until(lambda: "heard: hello" in p.file(
            "logs", "voicebot.log"), 40), p.file("logs", "voicebot.log")
        assert p.menu_log("voice bot ended, back to the menu", 30)
        ph.hangup()
        ph.close()

    assert p.stop() == 0
    err = p.text("run.err")
    for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   "runtime error:"):
        assert marker not in err, err[-6000:]
    # The bot went with the switch.
    assert not p.listening(p.bot_port)
    if not bot:
        assert "running without the voice bot" in p.text("run.out")

    # A second run keeps the users and tells no password again (-v: the
    # program prints its version and exits, and so does the bot).
    env = dict(os.environ, VARNOCK_BIN=BIN, VARNOCK_BOT_PORT=str(p.bot_port),
               LD_LIBRARY_PATH=BUILD_DIR)
    again = subprocess.run(["bash", "examples/run", "-v"], cwd=root,
                           env=env, capture_output=True, text=True,
                           timeout=60)
    assert again.returncode == 0, again.stderr
    assert "Varnock V." in again.stdout + again.stderr
    assert "password" not in again.stdout + again.stderr
    assert token not in again.stdout + again.stderr
    with open(os.path.join(p.dir, "users.txt")) as f:
        assert [l.split()[1] for l in f] == [users[u] for u in sorted(users)]
    assert not p.listening(p.bot_port)
