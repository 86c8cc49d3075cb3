"""Tools for call tests: sipp runs, an RTP peer, prompt files, call scripts.

The call scripts are generic: /call/incoming answers from a table keyed by
the dialled user, /call/action answers the n-th request of a call from a
plan keyed by call id (lua/plan.lua, written by the test), and every
request is recorded with the harness's testlib.
"""
import datetime
import glob
import json
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import threading
import time

from harness import claim_port, free_port, lua_quote
from sipkit import blocks

HERE = os.path.dirname(os.path.abspath(__file__))

# Every sipp and RTP peer a test starts, so that a failing test still
# stops them (stop_all, from the autouse fixture in conftest.py).
_children = []


def stop_all():
    while _children:
        _children.pop().close()
SCENARIOS = os.path.join(HERE, "scenarios")
PCAP_DIR = "/usr/share/sip-tester"

VALIDATE = r'''
local t = dofile("lua/testlib.lua"); t.record("validate")
return "{\"password\":\"secret\",\"id\":7}"
'''

STATUS = r'''
local t = dofile("lua/testlib.lua"); t.record("status")
return "{}"
'''

POST = r'''
local t = dofile("lua/testlib.lua"); t.record("post")
return "{}"
'''

# Answers by the dialled user; "slow" sleeps first so that a caller can
# give up while the script runs.
INCOMING = r'''
local t = dofile("lua/testlib.lua"); t.record("incoming")
local to = string.match(jsonstr, '"to":"([^"]*)"')
local answers = dofile("lua/incoming_plan.lua")
local a = answers[to] or answers["*"]
if type(a) == "table" then
  local t0 = os.time()
  while os.time() - t0 < a.sleep do end
  a = a.answer
end
return a or "not json"
'''

# The n-th answer of the plan for this call; "{}" when the plan runs out,
# which leaves the call as it is.
ACTION = r'''
local t = dofile("lua/testlib.lua")
local id = string.match(jsonstr, '"call_id":"([^"]*)"')
t.record("action")
t.record("action_" .. id)
local n = 0
for _ in io.lines("records/action_" .. id .. ".jsonl") do n = n + 1 end
local plan = dofile("lua/plan.lua")
local steps = plan[id] or plan["*"] or {}
return steps[n] or "{}"
'''


def lua_table(d):
    """A Lua table literal of string keys and string (or table) values."""
    items = []
    for k, v in d.items():
        if isinstance(v, dict):
            v = "{" + ", ".join("%s = %s" % (kk, vv if isinstance(vv, int)
                                             else lua_quote(vv))
                                for kk, vv in v.items()) + "}"
        elif isinstance(v, (list, tuple)):
            v = "{" + ", ".join(lua_quote(x) for x in v) + "}"
        else:
            v = lua_quote(v)
        items.append("[ %s ] = %s" % (lua_quote(k), v))
    return "return {" + ",\n".join(items) + "}\n"


def free_rtp_pair(span=2):
    """An even loopback UDP port whose span - 1 successors are free too."""
    for _ in range(500):
        p = free_port(socket.SOCK_DGRAM)
        if p % 2 or p > 65000:
            continue
        try:
            socks = []
            for q in range(p, p + span):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("127.0.0.1", q))
                socks.append(s)
            for s in socks:
                s.close()
            if all(claim_port(q) for q in range(p + 1, p + span)):
                return p
        except OSError:
            for s in socks:
                s.close()
    raise RuntimeError("no free RTP port pair")


def call_config(rtp_ports=1):
    """Configuration that gives the switch exactly rtp_ports RTP ports
    (each with its RTCP port beside it), all claimed against tests
    running beside this one."""
    base = free_rtp_pair(span=2 * rtp_ports)
    if rtp_ports == 1:
        return {"rtp_start": base, "rtp_end": base + 1}, base
    return {"rtp_start": base, "rtp_end": base + 2 * rtp_ports}, base


def call_scripts(incoming=None, plan=None, extra=None):
    s = {
        "/sip_user/validate": VALIDATE,
        "/call/status": STATUS,
        "/call/post": POST,
        "/call/incoming": INCOMING,
        "/call/action": ACTION,
        "/incoming_plan": lua_table(incoming or {}),
        "/plan": lua_table(plan or {}),
    }
    s.update(extra or {})
    return s


# Answers of /call/incoming for the call c1 (sipp's and uackit's first
# call id), and the plan's step that plays playing_switch's tone.
OK200 = '{"call_id":"c1","code":200,"reason":"OK"}'
EARLY = '{"call_id":"c1","code":183,"reason":"Early"}'
PLAY_TONE = '{"action_id":1,"file":"media/tone","loop":100}'


def playing_switch(varnock, incoming=OK200, plan=(PLAY_TONE,), config=None,
                   env=None, extra=None, rtp_ports=1):
    """A started switch with the call scripts: a call to 100 gets incoming,
    call c1 follows plan, GET /calls lists the live calls; media/tone is a
    1 s tone to play. config is added to call_config(rtp_ports)'s, extra
    scripts replace or add to the call scripts."""
    conf, _ = call_config(rtp_ports)
    conf.update(config or {})
    scripts = call_scripts(incoming={"100": incoming},
                           plan={"c1": list(plan)},
                           extra={"/calls": "return get_calls()"})
    scripts.update(extra or {})
    v = varnock(scripts, config=conf, start=False, env=env)
    make_prompt(v.path("media"), "tone", seconds=1)
    v.start()
    return v


class Sipp:
    """One sipp process against the switch."""

    def __init__(self, v, scenario, service="100", keys=None, args=(),
                 port=None, pause_ms=500, calls=1, timeout=60, auth=True,
                 uas=False):
        self.port = port or free_port(both=True)
        self.dir = v.path("sipp-%d" % self.port)
        os.makedirs(self.dir, exist_ok=True)
        keys = dict({"rtpport": "4000", "from": "alice", "codec": "0"},
                    **(keys or {}))
        cmd = ["sipp", "-sf", os.path.join(SCENARIOS, scenario),
               "-i", "127.0.0.1", "-p", str(self.port)]
        if not uas:
            cmd += ["-s", service]
        cmd += [
               "-m", str(calls), "-l", str(calls), "-d", str(pause_ms),
               "-timeout", "%ds" % timeout, "-timeout_error",
               "-nostdin", "-trace_err", "-trace_msg",
               "-recv_timeout", "%d" % (timeout * 1000)]
        if auth:
            cmd += ["-au", "alice", "-ap", "secret"]
            if not uas:
                # The digest uri must be the Request-URI; sipp's default
                # leaves out the user part.
                cmd += ["-auth_uri", "%s@127.0.0.1:%d" % (service,
                                                          v.sip_port)]
        for k, val in keys.items():
            cmd += ["-key", k, str(val)]
        cmd += list(args)
        if not uas:
            cmd.append("127.0.0.1:%d" % v.sip_port)
        with open(os.path.join(self.dir, "sipp.out"), "wb") as out:
            self.proc = subprocess.Popen(cmd, cwd=self.dir,
                                         stdin=subprocess.DEVNULL,
                                         stdout=out,
                                         stderr=subprocess.STDOUT)
        _children.append(self)

    def wait(self, timeout=90):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGUSR1)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def messages(self):
        """Everything sipp traced (messages sent and received)."""
        out = ""
        for f in os.listdir(self.dir):
            if f.endswith("_messages.log") or f.endswith("_errors.log"):
                with open(os.path.join(self.dir, f), errors="replace") as h:
                    out += h.read()
        return out


def cdrs(v):
    """The call records switch v wrote (logs/cdr_<date>.jsonl), in order."""
    lines = []
    for fn in sorted(glob.glob(v.path("logs", "cdr_*.jsonl"))):
        with open(fn) as f:
            lines += [json.loads(line) for line in f]
    return lines


def run_sipp(v, scenario, **kw):
    s = Sipp(v, scenario, **kw)
    rc = s.wait()
    return rc, s


def traced_at(msgs, kind, pattern):
    """When sipp sent or received (kind) its first message in which the
    regular expression pattern is found (multi-line), on the monotonic
    clock, or None. sipp stamps each traced message with the local
    wall-clock time."""
    for block in blocks(msgs, kind):
        m = re.match(r"-{10,} (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+)",
                     block)
        if m and re.search(pattern, block, re.M | re.S):
            wall = datetime.datetime.strptime(
                m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
            return wall - (time.time() - time.monotonic())
    return None


# Kernel receive time stamps (SO_TIMESTAMPNS: a struct timespec of the
# wall clock in SCM_TIMESTAMPNS ancillary data).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TIMESPEC = struct.Struct("@qq")


class RtpPeer:
    """A UDP socket that records every RTP packet it receives."""

    def __init__(self, port=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port or 0))
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.1)
        # The kernel's arrival time of each packet (on loopback taken in
        # the sender's send), so that a late wake-up of this thread on a
        # busy machine does not move the times the tests look at.
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.packets = []  # (monotonic time, source, pt, seq, ts, m, payload)
        self.raw = []  # the datagrams of packets, whole
        self._stop = False
        self._thr = threading.Thread(target=self._run, daemon=True)
        self._thr.start()
        _children.append(self)

    def _run(self):
        while not self._stop:
            try:
                data, anc, _, src = self.sock.recvmsg(
                    65536, socket.CMSG_SPACE(TIMESPEC.size))
            except socket.timeout:
                continue
            except OSError:
                break
            t = time.monotonic()
            for level, kind, value in anc:
                if (level, kind) == (socket.SOL_SOCKET, SO_TIMESTAMPNS):
                    sec, nsec = TIMESPEC.unpack(value[:TIMESPEC.size])
                    # The stamp is wall-clock time: moved to the monotonic
                    # clock by the two clocks' present difference.
                    t = sec + nsec / 1e9 - (time.time() - time.monotonic())
            if len(data) < 12:
                continue
            b0, b1, seq, ts, ssrc = struct.unpack("!BBHII", data[:12])
            self.raw.append(data)
            self.packets.append((t, src, b1 & 0x7f, seq, ts, bool(b1 & 0x80),
                                 data[12:]))

    def send(self, dst, pt, seq, ts, payload, marker=False, ssrc=0x1234):
        hdr = struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | pt,
                          seq & 0xffff, ts & 0xffffffff, ssrc)
        self.sock.sendto(hdr + payload, dst)

    def wait_packets(self, n, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end and len(self.packets) < n:
            time.sleep(0.02)
        return self.packets

    def close(self):
        if self._stop:
            return
        self._stop = True
        self._thr.join(timeout=2)
        self.sock.close()


def rtp_packet(pt, seq, ts, payload, marker=False, ssrc=0x4321):
    return struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | pt,
                       seq & 0xffff, ts & 0xffffffff, ssrc) + payload


def make_prompt(directory, name, text=None, seconds=None, wav=None):
    """<name>.ulaw and <name>.alaw (raw G.711 at 8 kHz) from espeak-ng
    speech, or a tone of exactly `seconds`. Returns the path without
    extension."""
    base = os.path.join(directory, name)
    src = wav or base + ".src.wav"
    if wav is None:
        if text is not None:
            subprocess.run(["espeak-ng", "-w", src, text], check=True,
                           capture_output=True)
        else:
            subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16",
                            src, "synth", str(seconds), "sine", "440",
                            "vol", "0.5"], check=True, capture_output=True)
    for ext, enc in (("ulaw", "mu-law"), ("alaw", "a-law")):
        subprocess.run(["sox", src, "-t", "raw", "-r", "8000", "-c", "1",
                        "-e", enc, "-b", "8", base + "." + ext],
                       check=True, capture_output=True)
    return base


def rss_kb(pid):
    """Resident memory of process pid, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def wait_until(cond, timeout=5.0):
    """Poll cond until it holds or the time is up; its last value."""
    end = time.time() + timeout
    while not cond() and time.time() < end:
        time.sleep(0.02)
    return cond()


def off_grid(packets, interval=0.02, within=0.01):
    """How many packets arrived more than `within` seconds off a grid of
    `interval`, aligned on their median. A sender that drifts moves its
    packets off the grid one after another; a stall it catches up on
    (the machine busy for a moment) moves only the few that waited."""
    offsets = [p[0] - interval * i for i, p in enumerate(packets)]
    mid = statistics.median(offsets)
    return sum(abs(o - mid) >= within for o in offsets)


def have(tool):
    return shutil.which(tool) is not None


def dtmf_tone(path, low, high, secs=0.12):
    """A two-frequency key tone as raw 8 kHz µ-law, made by sox at path."""
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "2", "-b", "16",
                    path + ".wav", "synth", str(secs), "sine", str(low),
                    "sine", str(high)], check=True)
    subprocess.run(["sox", path + ".wav", "-r", "8000", "-c", "1", "-e",
                    "mu-law", "-t", "raw", path, "remix", "1,2", "vol",
                    "0.5"], check=True)
    with open(path, "rb") as f:
        return f.read()
