"""The reference cluster (examples/cluster): Kamailio dispatching calls over
three switches that share their store on Redis. Calls spread over the
switches and count themselves in the shared store; a stopped switch is
taken out by the dispatcher's probes and put back when it returns, and one
restarted under load loses no call; a Redis restart costs the scripts their
store for its duration and nothing else."""
import glob
import os
import shutil
import subprocess
import time

import pytest

from callkit import SCENARIOS
from harness import TOP, free_port, free_port_run
from phonekit import baresip_dial

RUN = os.path.join(TOP, "examples", "cluster", "run")
SCENARIO = os.path.join(SCENARIOS, "cluster_call.xml")
SWITCHES = 3


def wait_for(cond, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def quiet_port_run(count):
    """p .. p+count-1 free for TCP and UDP, from 16000-19999: below the
    ports that free_port hands out and that the benchmarks' RTP takes, so
    that nothing else binds a stopped switch's port before it returns."""
    return free_port_run(count, 16000, 20000)


class Cluster:
    def __init__(self, tmp):
        self.dir = str(tmp / "cluster")
        # One run of free ports for all: Kamailio, Redis, the switches'
        # control API (API_BASE + I) and SIP (SIP_BASE + 2 I, TLS next).
        p = quiet_port_run(3 * SWITCHES + 3)
        self.env = dict(os.environ, CLUSTER_DIR=self.dir,
                        VARNOCK_BIN=os.environ["VARNOCK_BIN"],
                        KAM_PORT=str(p), REDIS_PORT=str(p + 1),
                        API_BASE=str(p + 1),
                        SIP_BASE=str(p + SWITCHES + 1), KAM_CHILDREN="2",
                        # The switches' RTP ports (13000-15998) stay
                        # clear of the ports free_port hands out (to sipp,
                        # to other tests) and of the RTP of benchmarks,
                        # which can fill a range.
                        RTP_BASE="12000", RTP_SPAN="1000")
        self.kam_port = int(self.env["KAM_PORT"])
        self.calls_made = 0

    def run(self, *args):
        subprocess.run([RUN] + [str(a) for a in args], env=self.env,
                       check=True, timeout=60, stdin=subprocess.DEVNULL)

    def redis(self, *args):
        out = subprocess.run(
            ["redis-cli", "-p", self.env["REDIS_PORT"]] + list(args),
            capture_output=True, text=True, timeout=10)
        return out.stdout.strip()

    def counter(self, key="calls"):
        # Every key of the store is a Redis list; a value is its head.
        v = self.redis("LINDEX", key, "0")
        return int(v) if v else 0

    def per_switch(self):
        return [self.counter("calls:switch%d" % i)
                for i in range(1, SWITCHES + 1)]

    def caller(self, n, limit=1, rate=50):
        """sipp placing n calls, at most limit at once, rate a second."""
        port = free_port(both=True)
        # sipp binds its media port and the three after it (RTCP, video).
        self.calls_made += n
        return subprocess.Popen(
            ["sipp", "-sf", SCENARIO, "-i", "127.0.0.1", "-p", str(port),
             "-mp", str(free_port_run(4)), "-s", "100",
             "-au", "alice", "-ap", "secret", "-key", "from", "alice",
             "-m", str(n), "-l", str(limit), "-r", str(rate), "-nostdin",
             "-timeout", "30s", "-timeout_error", "-trace_err",
             "-trace_stat", "-fd", "1", "-stf", "stat.csv",
             "127.0.0.1:%d" % self.kam_port],
            cwd=self.dir, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

    def calls(self, n):
        """n calls one after the other; sipp's exit code (0: all ok)."""
        p = self.caller(n)
        try:
            return p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()

    def stat(self, name):
        """A cumulative count of sipp's last statistics line."""
        lines = self.file("stat.csv").splitlines()
        row = dict(zip(lines[0].split(";"), lines[-1].split(";")))
        return int(row[name + "(C)"])

    def file(self, *path):
        try:
            with open(os.path.join(self.dir, *path),
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def store_errors(self):
        return sum(len(self.file("switch%d" % i, "logs",
                                 "store_errors").splitlines())
                   for i in range(1, SWITCHES + 1))


@pytest.fixture
def cluster(tmp_path):
    for tool in ("kamailio", "redis-server", "redis-cli", "sipp"):
        if not shutil.which(tool):
            pytest.fail("%s is not installed (.ci/install-deps)" % tool)
    c = Cluster(tmp_path)
    try:
        c.run("start", SWITCHES)
        yield c
    finally:
        c.run("stop")


def test_calls_spread_share_the_store_and_survive_failures(cluster):
    c = cluster
    # Spread over all three switches, one shared counter.
    assert c.calls(9) == 0, c.file("kamailio.log")[-3000:]
    assert c.counter() == 9
    assert all(n >= 1 for n in c.per_switch()), c.per_switch()
    assert sum(c.per_switch()) == 9

    # Switch 2 stops: after the probe interval (1 s, one missed probe)
    # every call goes to the others and none fails.
    c.run("kill", 2)
    time.sleep(2.5)
    before = c.per_switch()
    assert c.calls(8) == 0
    after = c.per_switch()
    assert after[1] == before[1], (before, after)
    assert after[0] > before[0] and after[2] > before[2]
    assert c.counter() == 17

    # It returns and is probed back into the set.
    c.run("switch", 2)
    time.sleep(2.5)
    assert c.calls(6) == 0
    assert c.per_switch()[1] > after[1]
    assert c.counter() == 23
    assert c.store_errors() == 0

    # Redis restarts (empty: it keeps nothing on disk). Calls go on; the
    # scripts see store errors while it is away, and only then.
    c.run("redis-stop")
    assert c.calls(4) == 0
    assert c.store_errors() >= 4
    logs = "".join(c.file("switch%d" % i, "out.log")
                   for i in range(1, SWITCHES + 1))
    assert "store unavailable" in logs
    c.run("redis-start")
    time.sleep(1.5)  # a refused connection is tried again after 1 s
    errors = c.store_errors()
    assert c.calls(6) == 0
    assert c.store_errors() == errors
    assert c.counter() == 6
    assert "store reachable again" in "".join(
        c.file("switch%d" % i, "out.log") for i in range(1, SWITCHES + 1))


def test_restart_under_load_loses_no_call(cluster):
    """A switch restarted in the middle of a call load (a rolling
    restart): while it stops it refuses new calls and probes with 503, so
    Kamailio gives them to the others, and the calls it has end as they
    would. Every call is answered and completes."""
    c = cluster
    n = 240
    caller = c.caller(n, limit=20, rate=40)
    try:
        assert wait_for(lambda: c.per_switch()[1] >= 5, 20), c.per_switch()
        c.run("switch", 2)  # stops it (it drains) and starts it again
        assert caller.wait(timeout=60) == 0, c.file("kamailio.log")[-3000:]
    finally:
        if caller.poll() is None:
            caller.kill()
            caller.wait()
    assert c.stat("SuccessfulCall") == n
    assert c.stat("FailedCall") == 0
    assert c.counter() == n
    # The switch that stopped left its log aside at the restart.
    [old] = glob.glob(os.path.join(c.dir, "switch2", "logs",
                                   "varnock_*.log"))
    with open(old, errors="replace") as f:
        log = f.read()
    assert "terminating on signal 15" in log, log[-3000:]
    assert "no call left: closing the sip stack" in log, log[-3000:]


def test_phone_registers_and_calls_through_kamailio(cluster):
    """A SIP phone (baresip) registers with Kamailio and calls a switch's
    number through it: Kamailio challenges it, dispatches the call to a
    switch, and the call counts in the shared store."""
    c = cluster
    out = baresip_dial(
        os.path.join(c.dir, "baresip"),
        "<sip:alice@127.0.0.1:%d>;auth_pass=secret;regint=60;"
        "audio_codecs=PCMU/8000/1\n" % c.kam_port,
        "sip:100@127.0.0.1:%d" % c.kam_port, seconds=8, timeout=40)
    text = out.stdout + out.stderr
    # Registered at Kamailio; the call reached a switch, which answered
    # and hung up (the far end's BYE closes the session with "reset").
    assert "200 OK (kamailio" in text and "[1 binding]" in text, text
    assert "Call established" in text and "session closed" in text, text
    assert c.counter() == 1
    assert sum(c.per_switch()) == 1
