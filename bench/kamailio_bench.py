#!/usr/bin/python3
"""The switch side by side with Kamailio, both pinned to the same core.

    cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build-rel -j8 --target varnock murmex ten_vad
    /usr/bin/python3 bench/kamailio_bench.py register [--users 10000]
        [--rate 4000] [--runs 3] [--sipps 1]
    /usr/bin/python3 bench/kamailio_bench.py calls [--rate 300]
        [--secs 10] [--runs 3]

"register": authenticated REGISTER. The switch runs the validate script
of bench/register_bench.py (a ten-entry table lookup) and a
channel_notify script; Kamailio (bench/kamailio/register.cfg) runs with
two workers, the same lookup as a Lua function (app_lua, KEMI) and its
locations in memory. The same sipp load (register_inf.xml, distinct
users): each run starts the server, registers every user once (warm-up),
then measures a second round of the same users (refreshes).

"calls": signalling-only calls. The switch answers each authenticated
INVITE itself and its action script plays nothing (as "signalling" in
bench/calls_bench.py); Kamailio (bench/kamailio/proxy.cfg) challenges,
looks the password up in Lua and relays the call statefully to a sipp
answering machine. The callers (bench/scenarios/uac_bench.xml) hang up
after 2 s.

Each run takes the switch and then Kamailio (never both at once), so
the figures are interleaved. The server under test is pinned to --cpu
(default 2), sipp to --sipp-cpus (default 0-1). CPU is user + system
time of all the server's threads (the switch) or processes (Kamailio),
from /proc, divided by the successful registrations or calls; for the
switch also its main thread's alone. Prints each run and the medians.
Uses build-rel/varnock (or VARNOCK_BIN). Everything stops by itself.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "protocol"))
os.environ.setdefault("VARNOCK_BIN",
                      os.path.join(TOP, "build-rel", "varnock"))
os.environ.setdefault("VARNOCK_BUILD_DIR",
                      os.path.dirname(os.environ["VARNOCK_BIN"]))

from harness import Varnock, free_port  # noqa: E402
import register_bench  # noqa: E402
import calls_bench  # noqa: E402

MPATH = "/usr/lib/x86_64-linux-gnu/kamailio/modules/"
KDIR = os.path.join(HERE, "kamailio")
REGISTER_XML = os.path.join(TOP, "tests", "protocol", "scenarios",
                            "register_inf.xml")
CALLER_XML = calls_bench.SCENARIO


def stat_cpu(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def session_cpu(sid):
    """CPU seconds of every process in session sid (Kamailio and the
    workers it forked)."""
    total = 0.0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != sid:
                continue
            total += (int(fields[11]) + int(fields[12])) / \
                os.sysconf("SC_CLK_TCK")
        except (OSError, ValueError, IndexError):
            continue
    return total


class Kamailio:
    """Kamailio on loopback with one of bench/kamailio's configs."""

    def __init__(self, cfg, cpu, children, **fields):
        self.dir = tempfile.mkdtemp(prefix="kamailio-bench-")
        self.port = free_port(both=True)
        shutil.copy(os.path.join(KDIR, "password.lua"), self.dir)
        with open(os.path.join(KDIR, cfg)) as f:
            text = f.read()
        fields.update(PORT=self.port, MPATH=MPATH, DIR=self.dir,
                      CHILDREN=children)
        for k, v in fields.items():
            text = text.replace("@%s@" % k, str(v))
        path = os.path.join(self.dir, "kamailio.cfg")
        with open(path, "w") as f:
            f.write(text)
        self.logfile = os.path.join(self.dir, "kamailio.log")
        self.out = open(self.logfile, "wb")
        self.proc = subprocess.Popen(
            ["taskset", "-c", cpu, "kamailio", "-f", path, "-DD", "-E",
             "-Y", self.dir, "-m", "256", "-M", "16"],
            stdout=self.out, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, start_new_session=True)
        end = time.time() + 15
        while "SO_RCVBUF is finally" not in self.log():
            if self.proc.poll() is not None or time.time() > end:
                text = self.log()[-2000:]
                self.stop()
                sys.exit("kamailio did not start:\n" + text)
            time.sleep(0.05)
        time.sleep(0.5)

    def log(self):
        with open(self.logfile, errors="replace") as f:
            return f.read()

    def cpu(self):
        return session_cpu(self.proc.pid)

    def stop(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.proc.pid, sig)
                self.proc.wait(timeout=10)
                break
            except subprocess.TimeoutExpired:
                continue
            except ProcessLookupError:
                break
        self.proc.wait()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def pin(pid, cpu):
    subprocess.run(["taskset", "-a", "-p", "-c", cpu, str(pid)],
                   check=True, stdout=subprocess.DEVNULL)


# ---- registrations -------------------------------------------------------

def register_scenario(work):
    """register_inf.xml without its check of the switch's nonce format
    (Kamailio's nonces are base64): the same messages, the same load."""
    with open(REGISTER_XML) as f:
        text = f.read()
    text = text.replace(' check_it="true"', "")
    path = os.path.join(work, "register.xml")
    with open(path, "w") as f:
        f.write(text)
    return path


def sipp_register(work, scenario, port, users, count, rate, cpus):
    """One round of registrations by len(users) sipp processes side by
    side, each with its own users file, an equal share of the rate and
    its own local port (one sipp delivers about 3,900 a second here, so
    saturating one core of a server takes several). Returns the
    successful and failed registrations over all of them and the
    seconds until the last one ended."""
    n = len(users)
    procs = []
    t0 = time.time()
    for i, path in enumerate(users):
        stf = os.path.join(work, "stat_%d_%d.csv" % (time.time_ns(), i))
        cmd = ["taskset", "-c", cpus, "sipp", "127.0.0.1:%d" % port,
               "-sf", scenario, "-inf", path, "-i", "127.0.0.1",
               "-p", str(free_port()), "-t", "u1",
               "-m", str(count // n), "-l", str(max(2000 // n, 200)),
               "-nostdin", "-key", "expires", "300", "-timeout", "120s",
               "-buff_size", str(4 << 20),
               "-max_recv_loops", "10000", "-max_sched_loops", "10000",
               "-r", str(max(rate // n, 1)), "-trace_stat", "-fd", "1",
               "-stf", stf]
        procs.append((subprocess.Popen(cmd, cwd=work,
                                       stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL), stf))
    ok = bad = 0
    for p, stf in procs:
        p.wait(timeout=300)
        if os.environ.get("BENCH_DEBUG"):
            print("  sipp ended after %.2f s" % (time.time() - t0))
        o, b = totals(stf)
        ok, bad = ok + o, bad + b
    return ok, bad, time.time() - t0


def totals(path):
    with open(path) as f:
        rows = [l.rstrip("\n").split(";") for l in f if l.strip()]
    head, last = rows[0], rows[-1]
    return (int(last[head.index("SuccessfulCall(C)")]),
            int(last[head.index("FailedCall(C)")]))


def register_switch(a, work, scenario, users):
    scripts = {"/sip_user/validate": register_bench.VALIDATE,
               "/sip_user/channel_notify": 'return "{}"',
               "/sip_user/fail2ban": 'return "{}"',
               "/sip_user/outbound": 'return "{}"'}
    v = Varnock(scripts, config={"max_channels": 1000000})
    v.start()
    try:
        pin(v.proc.pid, a.cpu)
        sipp_register(work, scenario, v.sip_port, users, a.users, a.rate,
                      a.sipp_cpus)
        time.sleep(1)
        cpu0 = register_bench.proc_cpu(v.proc.pid)
        main0 = register_bench.proc_cpu(v.proc.pid, v.proc.pid)
        ok, bad, secs = sipp_register(work, scenario, v.sip_port, users,
                                      a.users, a.rate, a.sipp_cpus)
        time.sleep(0.5)
        cpu = register_bench.proc_cpu(v.proc.pid) - cpu0
        main = register_bench.proc_cpu(v.proc.pid, v.proc.pid) - main0
    finally:
        v.stop()
        v.cleanup()
    return ok, bad, secs, cpu, main


def register_kamailio(a, work, scenario, users):
    k = Kamailio("register.cfg", a.cpu, a.children)
    try:
        sipp_register(work, scenario, k.port, users, a.users, a.rate,
                      a.sipp_cpus)
        time.sleep(1)
        cpu0 = k.cpu()
        ok, bad, secs = sipp_register(work, scenario, k.port, users,
                                      a.users, a.rate, a.sipp_cpus)
        time.sleep(0.5)
        cpu = k.cpu() - cpu0
    finally:
        k.stop()
    return ok, bad, secs, cpu, None


def bench_register(a):
    work = tempfile.mkdtemp(prefix="kamailio-bench-")
    try:
        scenario = register_scenario(work)
        share = a.users // a.sipps
        users = []
        for i in range(a.sipps):
            users.append(os.path.join(work, "users_%d.csv" % i))
            register_bench.write_users(users[-1], 1 + i * share, share)
        print("authenticated REGISTER, %d users at %d/s from %d sipp, "
              "server on CPU %s" % (a.users, a.rate, a.sipps, a.cpu))
        per = {"switch": [], "kamailio": []}
        mains = []
        for run in range(a.runs):
            for name, fn in (("switch", register_switch),
                             ("kamailio", register_kamailio)):
                ok, bad, secs, cpu, main = fn(a, work, scenario, users)
                us = cpu * 1e6 / max(ok, 1)
                per[name].append(us)
                line = ("run %d %-8s ok %6d failed %4d %6.0f reg/s  "
                        "CPU %6.1f us/reg" % (run + 1, name, ok, bad,
                                              ok / secs, us))
                if main is not None:
                    mains.append(main * 1e6 / max(ok, 1))
                    line += "  main thread %5.1f us/reg" % mains[-1]
                print(line, "  load %.2f" % os.getloadavg()[0])
                sys.stdout.flush()
        report(per, "us/reg")
        print("switch main thread median %.1f us/reg" %
              statistics.median(mains))
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---- calls ---------------------------------------------------------------

def sipp_calls(a, work, port, rtpport):
    total = a.rate * a.secs
    stf = os.path.join(work, "calls_%d.csv" % time.time_ns())
    cmd = ["taskset", "-c", a.sipp_cpus, "sipp", "-sf", CALLER_XML,
           "-i", "127.0.0.1", "-p", str(free_port(both=True)),
           "-s", "100", "-r", str(a.rate), "-m", str(total),
           "-l", str(a.rate * 4), "-d", "2000",
           "-au", "alice", "-ap", "secret",
           "-auth_uri", "100@127.0.0.1:%d" % port,
           "-key", "rtpport", str(rtpport), "-key", "codec", "0",
           "-key", "from", "caller", "-nostdin", "-timeout", "120s",
           "-trace_stat", "-fd", "1", "-stf", stf,
           "127.0.0.1:%d" % port]
    t0 = time.time()
    subprocess.run(cmd, cwd=work, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)
    secs = time.time() - t0
    ok, bad = totals(stf)
    return ok, bad, secs


def calls_switch(a, work):
    v = calls_bench.switch(2, play=False)
    sink = calls_bench.Sink()
    try:
        pin(v.proc.pid, a.cpu)
        cpu0 = register_bench.proc_cpu(v.proc.pid)
        main0 = register_bench.proc_cpu(v.proc.pid, v.proc.pid)
        ok, bad, secs = sipp_calls(a, work, v.sip_port, sink.port)
        time.sleep(1.5)
        cpu = register_bench.proc_cpu(v.proc.pid) - cpu0
        main = register_bench.proc_cpu(v.proc.pid, v.proc.pid) - main0
    finally:
        sink.stop = True
        v.stop()
        v.cleanup()
    return ok, bad, secs, cpu, main


def calls_kamailio(a, work):
    uas_port = free_port(both=True)
    uas = subprocess.Popen(
        ["taskset", "-c", a.sipp_cpus, "sipp", "-sn", "uas", "-i",
         "127.0.0.1", "-p", str(uas_port), "-nostdin", "-bg"],
        cwd=work, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    # With -bg sipp prints the PID of the process it left running.
    out = uas.communicate(timeout=10)[0].decode(errors="replace")
    uas_pid = int("".join(c for c in out.split("PID=")[-1].split("]")[0]
                          if c.isdigit()) or 0)
    k = None
    try:
        k = Kamailio("proxy.cfg", a.cpu, a.children, UAS_PORT=uas_port)
        cpu0 = k.cpu()
        ok, bad, secs = sipp_calls(a, work, k.port, free_port(both=True))
        time.sleep(1.5)
        cpu = k.cpu() - cpu0
    finally:
        if k:
            k.stop()
        if uas_pid:
            try:
                os.kill(uas_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    return ok, bad, secs, cpu, None


def bench_calls(a):
    work = tempfile.mkdtemp(prefix="kamailio-bench-")
    try:
        print("signalling-only calls, %d/s for %d s, server on CPU %s"
              % (a.rate, a.secs, a.cpu))
        per = {"switch": [], "kamailio": []}
        mains = []
        for run in range(a.runs):
            for name, fn in (("switch", calls_switch),
                             ("kamailio", calls_kamailio)):
                ok, bad, secs, cpu, main = fn(a, work)
                us = cpu * 1e6 / max(ok, 1)
                per[name].append(us)
                line = ("run %d %-8s ok %6d failed %4d  CPU %7.1f us/call"
                        % (run + 1, name, ok, bad, us))
                if main is not None:
                    mains.append(main * 1e6 / max(ok, 1))
                    line += "  main thread %6.1f us/call" % mains[-1]
                print(line, "  load %.2f" % os.getloadavg()[0])
                sys.stdout.flush()
        report(per, "us/call")
        print("switch main thread median %.1f us/call" %
              statistics.median(mains))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(per, unit):
    s = statistics.median(per["switch"])
    k = statistics.median(per["kamailio"])
    print("median CPU: switch %.1f %s, kamailio %.1f %s; per core the "
          "switch carries %.2fx kamailio's" % (s, unit, k, unit, k / s))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("register", "calls"))
    ap.add_argument("--users", type=int, default=10000)
    ap.add_argument("--rate", type=int, default=0,
                    help="registrations or calls per second")
    ap.add_argument("--secs", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpu", default="2")
    ap.add_argument("--sipp-cpus", default="0-1")
    ap.add_argument("--sipps", type=int, default=1,
                    help="register: sipp processes sharing the load")
    ap.add_argument("--children", type=int, default=2,
                    help="Kamailio's UDP workers")
    a = ap.parse_args()
    for tool in ("sipp", "kamailio", "taskset"):
        if not shutil.which(tool):
            sys.exit("%s is not installed" % tool)
    plugin = os.path.join(os.environ["VARNOCK_BUILD_DIR"], "libmurmex.so")
    if a.what == "calls" and not os.path.exists(plugin):
        # Without it every call tries to load it again (and fails).
        sys.exit("%s is missing: build the murmex and ten_vad targets"
                 % plugin)
    if a.what == "register":
        a.rate = a.rate or 4000
        bench_register(a)
    else:
        a.rate = a.rate or 300
        bench_calls(a)


if __name__ == "__main__":
    main()
