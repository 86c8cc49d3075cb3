"""The softphone page (examples/www/phone.html) in headless Chromium,
served by the switch from www/: it registers through the switch with
Kamailio, calls a baresip that answers, talks with a fake microphone
playing an espeak-ng sentence, sends a key and hangs up. Against the
switch's own registrar it shows what a user understands: a wrong password,
a call the other side ends, the microphone released, the registrar filled
in, and its icon request is no failed script.

Chromium is driven over its DevTools protocol straight from Python
(python3-websockets): a page target, Runtime.evaluate with a user gesture
for the clicks, Page.captureScreenshot for the pictures. Set
SOFTPHONE_SHOTS to a folder to keep the screenshots (the README's come
from here)."""
import asyncio
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.request
import wave

import pytest
import websockets

from agentkit import (PASS, TOKEN, Baresip, audioop, best_fit,
                      registrar_proxy, speech, ua_switch)
from callkit import call_config, call_scripts
from harness import TOP
from phonekit import have_kamailio

PAGE = os.path.join(TOP, "examples", "www", "phone.html")
CHROMIUM = shutil.which("chromium")


class Browser:
    """Headless Chromium with a fake microphone playing wav, and one page
    driven over the DevTools protocol."""

    def __init__(self, tmp, wav):
        self.profile = os.path.join(tmp, "chromium-profile")
        os.makedirs(self.profile)
        self.logfile = os.path.join(tmp, "chromium.log")
        self.out = open(self.logfile, "wb")
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-quic", "--no-first-run",
             "--disable-background-networking",
             "--disable-component-update", "--disable-sync",
             "--use-fake-ui-for-media-stream",
             "--use-fake-device-for-media-stream",
             "--use-file-for-fake-audio-capture=" + wav,
             "--autoplay-policy=no-user-gesture-required",
             "--remote-debugging-address=127.0.0.1",
             "--remote-debugging-port=0",
             "--user-data-dir=" + self.profile,
             "--window-size=520,900", "about:blank"],
            stdout=self.out, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, start_new_session=True)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        end = time.time() + 30
        while not os.path.exists(port_file) or \
                not open(port_file).read().strip():
            assert self.proc.poll() is None, self.log()
            assert time.time() < end, self.log()
            time.sleep(0.1)
        self.port = int(open(port_file).read().split()[0])
        self.ws = None
        self.seq = 0
        self.waiting = {}
        self.console = []
        self.reader = None

    def log(self):
        with open(self.logfile, errors="replace") as f:
            return f.read()

    async def attach(self):
        url = "http://127.0.0.1:%d/json/list" % self.port
        targets = json.loads(await asyncio.to_thread(
            lambda: urllib.request.urlopen(url, timeout=10).read()))
        page = next(t for t in targets if t["type"] == "page")
        self.ws = await websockets.connect(page["webSocketDebuggerUrl"],
                                           max_size=1 << 26)
        self.reader = asyncio.ensure_future(self._read())
        await self.call("Runtime.enable")
        await self.call("Page.enable")

    async def _read(self):
        async for text in self.ws:
            msg = json.loads(text)
            if "id" in msg and msg["id"] in self.waiting:
                self.waiting.pop(msg["id"]).set_result(msg)
            elif msg.get("method") == "Runtime.consoleAPICalled":
                self.console.append(" ".join(
                    str(a.get("value", "")) for a in msg["params"]["args"]))

    async def call(self, method, **params):
        self.seq += 1
        fut = asyncio.get_running_loop().create_future()
        self.waiting[self.seq] = fut
        await self.ws.send(json.dumps({"id": self.seq, "method": method,
                                       "params": params}))
        msg = await asyncio.wait_for(fut, 30)
        assert "error" not in msg, (method, msg)
        return msg["result"]

    async def js(self, expr):
        """The value of expr, evaluated as if the user did it."""
        r = await self.call("Runtime.evaluate", expression=expr,
                            awaitPromise=True, returnByValue=True,
                            userGesture=True)
        assert "exceptionDetails" not in r, r
        return r["result"].get("value")

    async def click(self, selector):
        await self.js("document.querySelector(%s).click()" %
                      json.dumps(selector))

    async def text(self, element_id):
        # Empty while the page is still loading.
        return await self.js("(document.getElementById(%s) || {})"
                             ".textContent || ''" % json.dumps(element_id))

    async def wait_text(self, element_id, pattern, timeout=20.0):
        end = time.time() + timeout
        while True:
            got = await self.text(element_id)
            if re.search(pattern, got):
                return got
            assert time.time() < end, (element_id, got, self.console[-20:])
            await asyncio.sleep(0.1)

    async def screenshot(self, path):
        r = await self.call("Page.captureScreenshot", format="png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(r["data"]))

    async def close(self):
        if self.ws:
            await self.ws.close()
        if self.reader:
            self.reader.cancel()

    def stop(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
                self.proc.wait(timeout=10)
                break
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        self.out.close()


def test_softphone_calls_baresip(varnock, tmp_path):
    if not CHROMIUM:
        pytest.skip("chromium is not installed")
    if not have_kamailio():
        pytest.skip("kamailio is not installed")
    if not shutil.which("baresip"):
        pytest.skip("baresip is not installed")
    tmp = str(tmp_path)
    speech(str(tmp_path / "bob.wav"),
           "Good morning, this is the far end speaking clearly.", 30)
    # The page's microphone: the sentence, then a second of silence
    # (Chromium plays the file in a loop).
    ours = speech(str(tmp_path / "mic.wav"),
                  "Hello from the browser, one two three four five.", 1)
    shots = os.environ.get("SOFTPHONE_SHOTS") or os.path.join(tmp, "shots")
    os.makedirs(shots, exist_ok=True)

    kam = registrar_proxy(tmp)
    bare = browser = None
    try:
        bare = Baresip(tmp, kam, str(tmp_path / "bob.wav"))
        v = ua_switch(varnock, ["udp:127.0.0.1:%d" % kam.port])
        os.makedirs(v.path("www"))
        shutil.copy(PAGE, v.path("www", "phone.html"))
        end = time.time() + 10
        while "AUTHREG bob" not in kam.log():
            assert time.time() < end, bare.log()
            time.sleep(0.1)
        browser = Browser(tmp, str(tmp_path / "mic.wav"))
        # Echo cancellation off, as for a headset: the browser's own
        # processing would reshape the sentence baresip records.
        url = ("http://127.0.0.1:%d/phone.html#reg_url=sip:127.0.0.1:%d"
               "&user=webuser&pass=%s&token=%s&dest=bob&echo=0" % (
                   v.http_port, kam.port, PASS, TOKEN))

        async def go():
            await browser.attach()
            await browser.call("Emulation.setDeviceMetricsOverride",
                               width=460, height=880, deviceScaleFactor=1,
                               mobile=False)
            await browser.call("Page.navigate", url=url)
            end = time.time() + 20
            while not await browser.js("document.readyState === 'complete'"
                                       " && !!window.phone"):
                assert time.time() < end, browser.console[-20:]
                await asyncio.sleep(0.1)
            await browser.wait_text("reg-state", "not registered")
            await browser.click("#register")
            got = await browser.wait_text("reg-state", "^registered as")
            assert got == "registered as webuser (200 OK)"
            await browser.screenshot(os.path.join(shots, "registered.png"))

            await browser.click("#call")
            await browser.wait_text("call-state", "^in call$")
            # The far end's sentence plays: the page shows its level.
            end = time.time() + 15
            while True:
                ph = await browser.js("({r: phone.framesReceived, "
                                      "s: phone.framesSent, "
                                      "l: phone.levelDb})")
                if ph["r"] > 75 and ph["l"] is not None and ph["l"] > -40:
                    break
                assert time.time() < end, (ph, browser.console[-20:])
                await asyncio.sleep(0.1)
            level = float(await browser.text("level"))
            assert -40 < level < 0
            assert "Hz, microphone on" in await browser.text("audio-state")
            await browser.screenshot(os.path.join(shots, "in-call.png"))
            # Our sentence goes out (it lasts about three seconds).
            await asyncio.sleep(6)
            await browser.click("#keypad button:nth-child(6)")  # "5"
            assert await browser.text("keys-sent") == "5"
            end = time.time() + 10
            while not re.search(r"received DTMF.*5|DTMF.*'5'", bare.log()):
                assert time.time() < end, bare.log()[-2000:]
                await asyncio.sleep(0.1)
            sent = await browser.js("phone.framesSent")
            assert sent > 250, sent

            await browser.click("#hangup")
            await browser.wait_text("call-state", "^call ended by you$")
            await browser.wait_text("audio-state", "^off$")
            end = time.time() + 10
            while not re.search(r"session closed|terminated", bare.log()):
                assert time.time() < end, bare.log()[-2000:]
                await asyncio.sleep(0.1)
            await asyncio.sleep(0.5)
            await browser.screenshot(os.path.join(shots, "ended.png"))
            assert await browser.js("document.getElementById('hangup')"
                                    ".disabled")
            await browser.close()

        asyncio.run(asyncio.wait_for(go(), 150))
        err = v.stderr()
        assert "static file www/phone.html" in err
        assert "sent dtmf event 5" in err
        assert not os.listdir(v.path("media"))
        dec = bare.recordings("dec")
        assert dec, os.listdir(bare.dir)
        with wave.open(os.path.join(bare.dir, dec[0])) as w:
            heard = w.readframes(w.getnframes())
        ref = audioop.ulaw2lin(audioop.lin2ulaw(ours, 2), 2)
        fit = best_fit(heard, ref[4000:20000])
        print("softphone sentence correlation %.3f" % fit)
        assert fit > 0.9
        browser.stop()
        browser = None
        assert v.stop() == 0
    finally:
        if browser:
            browser.stop()
        if bare:
            bare.stop()
        kam.stop()


def script_failures(v):
    status, text = v.http("GET", "/metrics")
    assert status == 200
    m = re.search(r"^varnock_script_failures_total (\d+)$", text, re.M)
    return int(m.group(1)) if m else 0


def test_softphone_texts(varnock, tmp_path):
    """A wrong password, a call that the far side (a script) ends, the
    microphone after it, the registrar field and the icon request."""
    if not CHROMIUM:
        pytest.skip("chromium is not installed")
    tmp = str(tmp_path)
    conf, _ = call_config(rtp_ports=3)
    # The callee answers, plays a second of silence and hangs up.
    v = ua_switch(varnock, scripts=call_scripts(
        incoming={"100": '{"call_id":"c1","code":200,"reason":"OK"}',
                  "200": '{"call_id":"c2","code":486,"reason":"Busy Here"}',
                  "300": '{"call_id":"c3","code":404,"reason":"Not Found"}'},
        plan={"c1": ['{"action_id":1,"file":"media/quiet","loop":1}',
                     '{"action_id":10}']},
        extra={n: 'return "{}"' for n in (
            "/sip_user/channel_notify", "/sip_user/outbound",
            "/sip_user/fail2ban")}), **conf)
    os.makedirs(v.path("www"))
    shutil.copy(PAGE, v.path("www", "phone.html"))
    with open(v.path("media", "quiet.ulaw"), "wb") as f:
        f.write(b"\xff" * 8000)
    mic = str(tmp_path / "mic.wav")
    with wave.open(mic, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\0\0" * 8000)
    failures = script_failures(v)
    browser = Browser(tmp, mic)
    url = ("http://127.0.0.1:%d/phone.html#user=alice&pass=wrong-pw-1"
           "&token=%s&dest=100" % (v.http_port, TOKEN))

    async def go():
        await browser.attach()
        await browser.call("Page.navigate", url=url)
        end = time.time() + 20
        while not await browser.js("document.readyState === 'complete'"
                                   " && !!window.phone"):
            assert time.time() < end, browser.console[-20:]
            await asyncio.sleep(0.1)
        # The page's own host and the switch's usual SIP port.
        assert await browser.js("document.getElementById('reg_url').value"
                                ) == "sip:127.0.0.1:5060"
        await browser.js("document.getElementById('reg_url').value = "
                         "'sip:127.0.0.1:%d'" % v.sip_port)

        await browser.click("#register")
        assert await browser.wait_text(
            "reg-state", "password|failed") == "wrong user name or password"
        await browser.js("document.getElementById('pass').value = 'secret'")
        await browser.click("#register")
        await browser.wait_text("reg-state", "^registered as alice")

        await browser.click("#call")
        await browser.wait_text("call-state", "^in call$")
        assert "microphone on" in await browser.text("audio-state")
        assert await browser.wait_text(
            "call-state", "^(?!in call)") == "call ended by the other side"
        assert await browser.text("audio-state") == "off"
        # Calls not answered, as the callee's status says.
        for dest, want in (("200", "busy"), ("300", "number not found")):
            await browser.js("document.getElementById('dest').value = '%s'"
                             % dest)
            await browser.click("#call")
            await browser.wait_text("call-state", "^%s$" % want)
            assert await browser.text("audio-state") == "off"
        await browser.close()

    try:
        asyncio.run(asyncio.wait_for(go(), 90))
        # The browser asked for the icon when the page loaded; asked once
        # more here, the answer is there when the request returns.
        assert re.search(r"got api request .*/favicon\.ico", v.stderr())
        status, body = v.http("GET", "/favicon.ico")
        assert status == 204 and not body
        err = v.stderr()
        assert script_failures(v) == failures, \
            [l for l in err.splitlines() if "lua" in l]
        assert "Error in lua call" not in err
        browser.stop()
        browser = None
        assert v.stop() == 0
    finally:
        if browser:
            browser.stop()
