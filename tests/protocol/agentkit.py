"""The switch's WebSocket user agent with its peers, for the tests of the
agent and of the softphone page: a switch whose agent serves clients that
bring TOKEN (ua_switch), Kamailio as registrar and proxy for the password
PASS (registrar_proxy), baresip as user bob of it answering at once
(Baresip), and the speech they send and look for in what they hear."""
import json
import os
import socket
import struct
import subprocess
import wave
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop

from callkit import free_rtp_pair
from harness import free_port, free_port_run
from phonekit import Kamailio

PASS = "uapw"

# Registrar and proxy: REGISTER needs the password PASS for any user;
# other requests go to the location of their Request-URI.
KAMAILIO_CFG = r'''#!KAMAILIO
debug=2
log_stderror=yes
children=2
auto_aliases=no
listen=udp:127.0.0.1:%(port)d
mpath="%(mpath)s"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "xlog.so"
loadmodule "textops.so"
loadmodule "auth.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
modparam("usrloc", "db_mode", 0)
request_route {
	if (is_method("REGISTER")) {
		if (!pv_www_authenticate("$fd", "%(pw)s", "0")) {
			www_challenge("$fd", "0");
			exit;
		}
		xlog("L_ALERT", "AUTHREG $fU expires $hdr(Expires) $ct\n");
		save("location");
		exit;
	}
	if (is_method("ACK|CANCEL")) {
		if (t_check_trans())
			t_relay();
		exit;
	}
	if (!lookup("location")) {
		sl_send_reply("404", "Not here");
		exit;
	}
	t_relay();
}
'''

BARESIP_CFG = """poll_method epoll
sip_listen 127.0.0.1:{sip}
sip_transports udp
module_path /usr/lib/baresip/modules
module g711.so
module aufile.so
module sndfile.so
module aubridge.so
module_app account.so
module_app menu.so
module_app ctrl_tcp.so
ctrl_tcp_listen 127.0.0.1:{ctrl}
audio_source aufile,{wav}
audio_player aubridge,out
audio_alert aubridge,out
snd_path {dir}
rtp_ports {rtp}-{rtp_end}
"""

# The clients' credential, and the operator's script that checks it and
# records what it was asked.
TOKEN = "tok-3f9a1c"
AUTHORIZE = (
    'local t = dofile("lua/testlib.lua")\n'
    't.record("authorize", jsonstr)\n'
    'if jsonstr:match(\'"token":"([^"]*)"\') == "%s" then\n'
    '  return \'{"allow":true}\'\n'
    'end\n'
    'return \'{"allow":false}\'\n' % TOKEN)


def ua_switch(varnock, dests=(), scripts=None, **config):
    """A switch whose agent serves clients with TOKEN and may reach the
    destinations dests ("udp:HOST:PORT"; none: the switch's own)."""
    sc = dict(scripts or {})
    sc["/websocket/authorize"] = AUTHORIZE
    if dests:
        config["ua_destinations"] = list(dests)
    return varnock(sc, config=config or None)


def registrar_proxy(tmp):
    """Kamailio as registrar and proxy for the clients' password PASS."""
    return Kamailio(tmp, KAMAILIO_CFG, pw=PASS)


class Baresip:
    """baresip as user bob of the Kamailio registrar, answering at once,
    sending a spoken sentence and recording what it hears."""

    def __init__(self, tmp, kam, wav):
        self.dir = os.path.join(tmp, "baresip")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "accounts"), "w") as f:
            f.write("<sip:bob@127.0.0.1:%d>;auth_pass=%s;regint=600;"
                    "answermode=auto;audio_codecs=PCMU/8000/1\n"
                    % (kam.port, PASS))
        open(os.path.join(self.dir, "contacts"), "w").close()
        self.ctrl = free_port()
        rp = free_rtp_pair()
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write(BARESIP_CFG.format(sip=free_port_run(2), ctrl=self.ctrl,
                                       wav=wav, dir=self.dir, rtp=rp,
                                       rtp_end=rp + 3))
        self.logfile = os.path.join(self.dir, "out.log")
        self.out = open(self.logfile, "wb")
        self.proc = subprocess.Popen(
            ["baresip", "-f", self.dir], stdout=self.out,
            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def log(self):
        with open(self.logfile, errors="replace") as f:
            return f.read()

    def command(self, cmd, params=""):
        """One ctrl_tcp command (a netstring of JSON)."""
        body = json.dumps({"command": cmd, "params": params,
                           "token": "t"}).encode()
        with socket.create_connection(("127.0.0.1", self.ctrl), 5) as s:
            s.sendall(b"%d:%s," % (len(body), body))
            s.settimeout(5)
            try:
                s.recv(4096)
            except socket.timeout:
                pass

    def recordings(self, kind):
        return sorted(f for f in os.listdir(self.dir)
                      if f.endswith("-%s.wav" % kind))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def speech(path, text, pad=0):
    """espeak-ng speech as an 8 kHz mono 16-bit WAV, with pad seconds of
    silence after it (baresip ends its call at the file's end); the
    speech's samples."""
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-w", raw, text], check=True,
                   capture_output=True)
    subprocess.run(["sox", raw, "-r", "8000", "-c", "1", "-b", "16", path,
                    "pad", "0", str(pad)], check=True, capture_output=True)
    with wave.open(path) as w:
        return w.readframes(w.getnframes() - 8000 * pad)


def correlation(a, b):
    n = min(len(a), len(b)) // 2
    x = struct.unpack("<%dh" % n, a[:2 * n])
    y = struct.unpack("<%dh" % n, b[:2 * n])
    num = sum(p * q for p, q in zip(x, y))
    den = (sum(p * p for p in x) * sum(q * q for q in y)) ** 0.5
    return num / den if den else 0.0


def best_fit(haystack, needle):
    """Correlation of needle with the part of haystack that fits it best."""
    if len(haystack) < len(needle):
        return 0.0
    off, _ = audioop.findfit(haystack, needle)
    return correlation(haystack[2 * off:2 * off + len(needle)], needle)
