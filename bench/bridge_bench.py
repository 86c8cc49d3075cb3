#!/usr/bin/python3
"""Bridged calls relayed by the switch, against a bare UDP relay.

    /usr/bin/python3 bench/bridge_bench.py [--mixed] [--record] CALLS [SECS]

CALLS callers (leg A) call the switch, which dials each through a channel
to a callee here (leg B) and bridges the two; then relay_load streams
20 ms G.711 packets on both legs of every pair for SECS seconds (default
10) and measures the one-way delay and jitter of what the switch relays.
The same load then goes through relay_load's bare relays (two sockets a
pair; recvfrom/sendto, then recvmmsg and io_uring sends as the switch
does). Prints, for each: CPU per relayed packet, pairs a core would carry
at that cost, delay p50/p99 and jitter; for the switch also its memory
per bridged pair. --mixed puts leg A on PCMA (the switch
converts); --record records every pair to a WAV ("record" 1).

Uses build/varnock (or VARNOCK_BIN) and build/relay_load (or
RELAY_LOAD); a release build measures what operators run. Everything is
on loopback, bounded in count and time, and stops by itself.
"""
import hashlib
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "protocol"))
os.environ.setdefault("VARNOCK_BIN",
                      os.path.join(HERE, "..", "build", "varnock"))
RELAY = os.environ.get("RELAY_LOAD") or os.path.join(
    os.path.dirname(os.environ["VARNOCK_BIN"]), "relay_load")

from procstat import cpu_seconds, rss_kib  # noqa: E402
from harness import Varnock  # noqa: E402

PW = "secret"


def scripts(http_port, record):
    rec = ',\\"record\\":1' if record else ""
    return {
        "/sip_user/validate":
            'return "{\\"password\\":\\"%s\\",\\"id\\":7}"' % PW,
        "/sip_user/outbound": 'return "{}"',
        "/sip_user/channel_notify": 'return "{}"',
        "/call/status": 'return "{}"',
        "/call/post": 'return "{}"',
        "/call/incoming":
            'local f = string.match(jsonstr, \'"from":"([^"]*)"\')\n'
            'return "{\\"call_id\\":\\"" .. f .. "\\",\\"code\\":200,'
            '\\"reason\\":\\"OK\\"}"',
        # A dials once (answered at once, nothing played); B bridges to
        # its A; every later request leaves the call as it is.
        "/call/action":
            'local id = string.match(jsonstr, \'"call_id":"([^"]*)"\')\n'
            'local n = redis_cmd_get("GET", "n" .. id)\n'
            'redis_cmd_set("SET", "n" .. id, "1")\n'
            'if n then return "{}" end\n'
            'if string.sub(id, 1, 1) == "a" then\n'
            '  return "{\\"action_id\\":3,\\"to\\":\\"b" .. '
            'string.sub(id, 2) .. "\\",\\"channel_id\\":9%s}"\n'
            'end\n'
            'return "{\\"action_id\\":4,\\"bridge_call_id\\":\\"a" .. '
            'string.sub(id, 2) .. "\\"}"\n' % rec,
        # The script places leg B through the control API, as operators'
        # dial scripts do.
        "/call/dial":
            'local to = string.match(jsonstr, \'"to":"([^"]*)"\')\n'
            'local r = curl_post("http://127.0.0.1:%d/place", '
            '"{\\"to\\":\\"" .. to .. "\\"}")\n'
            'return "{}"\n' % http_port,
        "/place":
            'local to = string.match(jsonstr, \'"to":"([^"]*)"\')\n'
            'return "{\\"script\\":1,\\"to\\":\\"" .. to .. "\\",'
            '\\"call_id\\":\\"" .. to .. "\\",\\"channel_id\\":9,'
            '\\"from\\":\\"sip:bench@127.0.0.1\\"}"',
    }




def sdp(port, pt):
    return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
            "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio %d RTP/AVP %d\r\n" % (
                port, pt))


def media_port(text):
    m = re.search(r"m=audio (\d+)", text)
    return int(m.group(1)) if m else None


def header(text, name):
    m = re.search(r"^%s\s*:\s*(.*?)\s*$" % re.escape(name), text,
                  re.M | re.I)
    return m.group(1) if m else ""


def reply(sock, req, src, code, reason, extra="", body=""):
    hdrs = [l for l in req.split("\r\n")
            if re.match(r"(?i)(via|from|call-id|cseq)\s*:", l)]
    to = header(req, "To")
    if ";tag=" not in to:
        to += ";tag=" + uuid.uuid4().hex[:8]
    sock.sendto(("SIP/2.0 %d %s\r\n%s\r\nTo: %s\r\n%s"
                 "Content-Length: %d\r\n\r\n%s" % (
                     code, reason, "\r\n".join(hdrs), to, extra,
                     len(body), body)).encode(), src)


class Callee(threading.Thread):
    """Answers every INVITE of leg B with an RTP port of its own pool."""

    def __init__(self, ports):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.ports = ports
        self.legs = {}  # B's call id text (user part) -> (ours, switch's)
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                data, src = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            req = data.decode(errors="replace")
            method = req.split(" ", 1)[0]
            if method == "INVITE":
                user = re.match(r"INVITE sip:([^@]+)@", req).group(1)
                if user not in self.legs:
                    self.legs[user] = (self.ports[int(user[1:])],
                                       media_port(req))
                reply(self.sock, req, src, 200, "OK",
                      "Contact: <sip:b@127.0.0.1:%d>\r\n"
                      "Content-Type: application/sdp\r\n" % self.port,
                      sdp(self.legs[user][0], 0))
            elif method in ("BYE", "CANCEL", "OPTIONS"):
                reply(self.sock, req, src, 200, "OK")


def call_a(v, sock, i, port, pt):
    """Leg A number i: INVITE, 407, authenticated INVITE, 200, ACK. The
    switch's RTP port for it, or None."""
    call_id, tag = uuid.uuid4().hex, uuid.uuid4().hex[:8]
    ruri = "sip:100@127.0.0.1:%d" % v.sip_port
    user = "a%d" % i
    me = sock.getsockname()[1]

    def send(cseq, method, auth="", body="", to_tag=""):
        branch = "z9hG4bK" + uuid.uuid4().hex
        text = ("%s %s SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=%s;"
                "rport\r\nFrom: <sip:%s@127.0.0.1>;tag=%s\r\n"
                "To: <sip:100@127.0.0.1>%s\r\nCall-ID: %s\r\n"
                "CSeq: %d %s\r\nContact: <sip:%s@127.0.0.1:%d>\r\n"
                "Max-Forwards: 70\r\n%s" % (
                    method, ruri, me, branch, user, tag, to_tag, call_id,
                    cseq, method, user, me, auth))
        if body:
            text += "Content-Type: application/sdp\r\n"
        text += "Content-Length: %d\r\n\r\n%s" % (len(body), body)
        sock.sendto(text.encode(), ("127.0.0.1", v.sip_port))

    def final(cseq):
        end = time.time() + 10
        while time.time() < end:
            try:
                data, _ = sock.recvfrom(65535)
            except socket.timeout:
                continue
            text = data.decode(errors="replace")
            if not text.startswith("SIP/2.0"):
                continue
            code = int(text.split()[1])
            if code >= 200 and header(text, "CSeq").startswith(
                    "%d " % cseq) and call_id in text:
                return code, text
        return 0, ""

    send(1, "INVITE", body=sdp(port, pt))
    code, text = final(1)
    send(1, "ACK")
    if code != 407:
        return None
    h = header(text, "Proxy-Authenticate")
    realm = re.search(r'realm="([^"]*)"', h).group(1)
    nonce = re.search(r'nonce="([^"]*)"', h).group(1)
    ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, PW)).encode()).hexdigest()
    ha2 = hashlib.md5(("INVITE:%s" % ruri).encode()).hexdigest()
    resp = hashlib.md5(("%s:%s:%s" % (ha1, nonce, ha2)).encode()).hexdigest()
    auth = ('Proxy-Authorization: Digest username="%s", realm="%s", '
            'nonce="%s", uri="%s", response="%s", algorithm=MD5\r\n' % (
                user, realm, nonce, ruri, resp))
    send(2, "INVITE", auth, sdp(port, pt))
    code, text = final(2)
    if code != 200:
        return None
    to_tag = re.search(r";tag=([^;>\s]+)", header(text, "To")).group(1)
    send(2, "ACK", to_tag=";tag=" + to_tag)
    return media_port(text)


# The relay under test and the load each on a core of their own, so that
# neither measures the other (with fewer than 4 cores, nothing is pinned).
# BENCH_RELAY_CPU and BENCH_LOAD_CPU choose the cores.
PIN = os.cpu_count() >= 4
RELAY_CPU = os.environ.get("BENCH_RELAY_CPU", "1")
LOAD_CPU = os.environ.get("BENCH_LOAD_CPU", "3")


def pin(pid, cpu):
    if PIN:
        for task in os.listdir("/proc/%d/task" % pid):
            subprocess.run(["taskset", "-pc", cpu, task],
                           capture_output=True)


def measure(pid, pairs_file, secs, pt_a):
    """Run the load; (relay_load's output, CPU seconds the pid used)."""
    pin(pid, RELAY_CPU)
    c0 = cpu_seconds(pid)
    cmd = [RELAY, "gen", pairs_file, str(secs), str(pt_a), "0"]
    if PIN:
        cmd = ["taskset", "-c", LOAD_CPU] + cmd
    r = subprocess.run(cmd, capture_output=True, text=True,
                       timeout=secs + 60)
    out = r.stdout + r.stderr
    return out, cpu_seconds(pid) - c0


def parse(out):
    vals = {}
    m = re.search(r"sent (\d+) received (\d+)", out)
    if not m:
        raise SystemExit("relay_load printed no result:\n" + out)
    vals["sent"], vals["received"] = int(m.group(1)), int(m.group(2))
    m = re.search(r"delay_us p50 ([\d.]+) p99 ([\d.]+) max ([\d.]+)", out)
    vals["p50"], vals["p99"], vals["max"] = map(float, m.groups())
    vals["jitter"] = float(re.search(r"jitter_us ([\d.]+)", out).group(1))
    return vals


def report(name, vals, cpu, secs, calls):
    per_pkt = cpu / max(vals["received"], 1) * 1e6
    # A bridged call relays 100 packets a second (50 each way).
    per_core = 1e6 / (per_pkt * 100) if per_pkt else 0
    print("%-10s relayed %7d/%7d  CPU %.2f s (%.0f%% of a core)  "
          "%.2f us/packet  ~%.0f calls/core  delay p50 %.0f us p99 %.0f us"
          "  jitter %.0f us" % (
              name, vals["received"], vals["sent"], cpu,
              100 * cpu / secs, per_pkt, per_core, vals["p50"],
              vals["p99"], vals["jitter"]))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    mixed, record = "--mixed" in sys.argv, "--record" in sys.argv
    calls = int(args[0]) if args else 100
    secs = float(args[1]) if len(args) > 1 else 10.0
    pt_a = 8 if mixed else 0
    base = 61000  # above the ephemeral range: no client socket takes one
    a_ports = [base + 2 * i for i in range(calls)]
    b_ports = [base + 2 * i + 1 for i in range(calls)]

    callee = Callee(b_ports)
    callee.start()
    v = Varnock(None, config={"rtp_start": 20000,
                              "rtp_end": 20000 + 4 * calls + 100})
    for path, src in scripts(v.http_port, record).items():
        v.write_script(path, src)
    v.start()
    pairs_file = os.path.join(tempfile.mkdtemp(prefix="bridge-bench-"),
                              "pairs.txt")
    try:
        v.command('return [[{"script":2,"registrar":"sip:b@127.0.0.1:%d",'
                  '"from":"sip:bench@127.0.0.1","channel_id":9,'
                  '"register":0}]]' % callee.port)
        rss0 = rss_kib(v.proc.pid)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(0.2)
        a_media = {}
        for i in range(calls):
            p = call_a(v, sock, i, a_ports[i], pt_a)
            if p:
                a_media[i] = p
        end = time.time() + 30
        while len(callee.legs) < len(a_media) and time.time() < end:
            time.sleep(0.1)
        time.sleep(1.0)  # the bridges form on the B legs' first actions
        with open(pairs_file, "w") as f:
            for i, ap in a_media.items():
                leg = callee.legs.get("b%d" % i)
                if leg and leg[1]:
                    f.write("%d 127.0.0.1 %d %d 127.0.0.1 %d\n" % (
                        a_ports[i], ap, leg[0], leg[1]))
        bridged = sum(1 for _ in open(pairs_file))
        rss1 = rss_kib(v.proc.pid)
        print("%d of %d calls bridged; memory %.1f KiB per bridged pair%s%s"
              % (bridged, calls, (rss1 - rss0) / max(bridged, 1),
                 ", leg A on PCMA" if mixed else "",
                 ", recorded" if record else ""))
        out, cpu = measure(v.proc.pid, pairs_file, secs, pt_a)
        report("switch", parse(out), cpu, secs, bridged)
    finally:
        callee.stop = True
        v.stop(timeout=60)
        v.cleanup()

    # The same load through the bare relay: one system call a packet each
    # way, then with receives and sends batched as the switch does.
    rb = 63000
    with open(pairs_file + ".bare", "w") as f:
        for i in range(bridged):
            f.write("%d 127.0.0.1 %d %d 127.0.0.1 %d\n" % (
                a_ports[i], rb + 2 * i, b_ports[i], rb + 2 * i + 1))
    for mode in ("bare", "bare-batch"):
        relay = subprocess.Popen([RELAY, mode, str(bridged), str(rb),
                                  str(secs + 5)], stdout=subprocess.PIPE,
                                 text=True)
        relay.stdout.readline()  # "ready"
        out, cpu = measure(relay.pid, pairs_file + ".bare", secs, pt_a)
        relay.wait(timeout=60)
        report(mode, parse(out), cpu, secs, bridged)


if __name__ == "__main__":
    main()
