"""Outside SIP programs for protocol tests: Kamailio as a registrar or
proxy, and baresip as a phone that dials one call."""
import os
import shutil
import signal
import struct
import subprocess
import time
import wave

from callkit import free_rtp_pair
from harness import free_port, free_port_run

MPATH = "/usr/lib/x86_64-linux-gnu/kamailio/modules/"


def have_kamailio():
    return bool(shutil.which("kamailio")) and os.path.isdir(MPATH)


class Kamailio:
    """Kamailio on a free loopback port, from the configuration text cfg:
    its %(port)d and %(mpath)s are filled in, and any other key from
    values. Ready once its listener is up; its output is in
    tmp/kamailio.log."""

    def __init__(self, tmp, cfg, **values):
        self.port = free_port(both=True)
        self.dir = tmp
        path = os.path.join(tmp, "kamailio.cfg")
        with open(path, "w") as f:
            f.write(cfg % dict(values, port=self.port, mpath=MPATH))
        self.logfile = os.path.join(tmp, "kamailio.log")
        self.out = open(self.logfile, "wb")
        self.proc = subprocess.Popen(
            ["kamailio", "-f", path, "-DD", "-E", "-Y", tmp, "-m", "32",
             "-M", "4"], stdout=self.out, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, start_new_session=True)
        end = time.time() + 10
        while "SO_RCVBUF is finally" not in self.log():
            assert self.proc.poll() is None, self.log()
            assert time.time() < end, self.log()
            time.sleep(0.05)

    def log(self):
        with open(self.logfile, errors="replace") as f:
            return f.read()

    def wait_log(self, text, count=1, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            if self.log().count(text) >= count:
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        """Stop Kamailio and the workers it forked (its process group)."""
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        except ProcessLookupError:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.out.close()


# baresip's configuration for a phone that dials one call from its command
# line: G.711 only, its audio through aubridge, and what it decoded and
# encoded written to WAV files in its folder (snd_path).
DIAL_CONFIG = """
sip_listen 127.0.0.1:{sip}
module_path /usr/lib/baresip/modules
module g711.so
module sndfile.so
module aubridge.so
module_app menu.so
module_app account.so
audio_player aubridge,out
audio_source aubridge,in
audio_alert aubridge,out
snd_path {dir}
rtp_ports {rtp}-{rtp_end}
"""


def baresip_dial(bdir, account, uri, seconds, timeout, modules=()):
    """baresip in the new folder bdir with the one account line account
    dials uri and quits after seconds; its CompletedProcess (text).
    modules: more of baresip's modules to load (srtp.so, ...)."""
    os.makedirs(bdir)
    with open(os.path.join(bdir, "accounts"), "w") as f:
        f.write(account)
    with open(os.path.join(bdir, "contacts"), "w") as f:
        f.write("")
    # Ports are picked free but may be taken by a test running beside this
    # one before baresip binds them: pick again then.
    for _ in range(3):
        rp = free_rtp_pair()
        with open(os.path.join(bdir, "config"), "w") as f:
            f.write(DIAL_CONFIG.format(sip=free_port_run(2), dir=bdir,
                                       rtp=rp, rtp_end=rp + 3))
            f.write("".join("module %s\n" % m for m in modules))
        out = subprocess.run(
            ["baresip", "-f", bdir, "-t", str(seconds), "-e",
             "/dial " + uri], capture_output=True, text=True,
            timeout=timeout)
        if "Address already in use" not in out.stdout + out.stderr:
            break
    return out


def baresip_call(bdir, account, uri, timeout, keys="", source=None,
                 modules=(), until=None):
    """baresip as in baresip_dial, dialling uri, sending the 8 kHz mono
    16-bit PCM source as its audio (quiet noise by default), and, once its
    call is up, typing keys on its console (each key an RFC 4733 event);
    it quits when until() says true (by default: when the call ends), or
    after timeout seconds. Its output (text), also in bdir/baresip.log."""
    os.makedirs(bdir)
    with open(os.path.join(bdir, "accounts"), "w") as f:
        f.write(account)
    with open(os.path.join(bdir, "contacts"), "w") as f:
        f.write("")
    if source is None:
        n = 8000 * timeout
        source = struct.pack("<%dh" % n, *((i * 7919) % 201 - 100
                                            for i in range(n)))
    src = os.path.join(bdir, "source.wav")
    with wave.open(src, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(source)
    rp = free_rtp_pair()
    with open(os.path.join(bdir, "config"), "w") as f:
        # Key events go out with the audio it sends: there must be some.
        f.write(DIAL_CONFIG.format(sip=free_port_run(2), dir=bdir, rtp=rp,
                                   rtp_end=rp + 3).replace(
            "audio_source aubridge,in", "audio_source aufile," + src))
        f.write("".join("module %s\n" % m for m in (
            "stdio.so", "aufile.so") + tuple(modules)))
    path = os.path.join(bdir, "baresip.log")
    with open(path, "wb") as out:
        proc = subprocess.Popen(
            ["baresip", "-f", bdir, "-t", str(timeout), "-e", "/dial " + uri],
            stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT,
            start_new_session=True)

    def log():
        with open(path, errors="replace") as f:
            return f.read()

    def wait(done):
        end = time.time() + timeout
        while not done() and proc.poll() is None and time.time() < end:
            time.sleep(0.05)
        return done()

    try:
        if wait(lambda: "Call established" in log()):
            for k in keys:
                proc.stdin.write(k.encode())
                proc.stdin.flush()
                time.sleep(0.3)  # one key's events after the other's
            wait(until or (lambda: "session closed" in log()))
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        proc.wait(timeout=10)
    return log()
