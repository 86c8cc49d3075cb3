#!/usr/bin/python3
"""Calls per second through Kamailio to 1, 2 and 4 switches.

    /usr/bin/python3 bench/cluster_bench.py [-n 1,2,4] [RATE ...]

For each number of switches N, starts the reference cluster
(examples/cluster/run: Redis, Kamailio with its dispatcher, N switches),
pins switch I to core I, Kamailio and Redis to cores 5-7 and sipp to core
0. Then, for each RATE (calls per second, 10 s each, ascending), sipp
callers authenticate at Kamailio and are answered by a switch, whose
script counts the call in the shared store and hangs up at once: signalling
only. Prints the calls that succeeded, the achieved rate, the switches'
summed CPU per call, each switch's CPU per call and Kamailio's CPU (all its
processes) as a share of its cores and sipp's. The ramp stops at the
first rate not carried: more than 0.1 % failed calls, or calls still
running 2 s after the 10 s of offer; the achieved rate is then the calls
that succeeded over sipp's whole run.

Uses build-rel/varnock (or VARNOCK_BIN). Everything stops at the end.
"""
import argparse
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(TOP, "tests", "integration"))
os.environ.setdefault("VARNOCK_BIN",
                      os.path.join(TOP, "build-rel", "varnock"))

from procstat import cpu_seconds  # noqa: E402
from harness import free_port, free_port_run  # noqa: E402

RUN = os.path.join(TOP, "examples", "cluster", "run")
SCENARIO = os.path.join(TOP, "tests", "integration", "scenarios",
                        "cluster_call.xml")
SIPP_CORE = "0"
KAM_CORES = "5-7"
KAM_CHILDREN = int(os.environ.get("KAM_CHILDREN", "6"))


def children(pid):
    """The processes whose parent is pid."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if ppid == pid:
            out.append(int(d))
    return out


class Cluster:
    def __init__(self, n, base):
        self.n = n
        self.dir = os.path.join(base, "cluster%d" % n)
        self.env = dict(os.environ, CLUSTER_DIR=self.dir,
                        KAM_PORT=str(free_port(both=True)),
                        REDIS_PORT=str(free_port()),
                        SIP_BASE=str(free_port_run(2 * n + 2)),
                        API_BASE=str(free_port_run(n + 1)),
                        KAM_CHILDREN=str(KAM_CHILDREN), PIN="0",
                        # 3500 RTP pairs per switch instead of 500,
                        # above the ports free_port hands out.
                        RTP_BASE="30000", RTP_SPAN="7000",
                        # 64 MB of transactions run out near 500 calls/s.
                        KAM_SHM="1024")
        self.kam_port = int(self.env["KAM_PORT"])

    def run(self, *args):
        # Redis and Kamailio inherit the affinity of the script.
        subprocess.run(["taskset", "-c", KAM_CORES, RUN] +
                       [str(a) for a in args], env=self.env, check=True,
                       timeout=120, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)

    def pid(self, *path):
        with open(os.path.join(self.dir, *path)) as f:
            return int(f.read())

    def start(self):
        self.run("start", self.n)
        self.switches = [self.pid("switch%d" % i, "pid")
                         for i in range(1, self.n + 1)]
        for i, pid in enumerate(self.switches, 1):
            subprocess.run(["taskset", "-a", "-p", "-c", str(i), str(pid)],
                           check=True, stdout=subprocess.DEVNULL)
        self.kamailio = self.pid("kamailio.pid")
        time.sleep(2)  # the dispatcher's first probes mark every switch up

    def kamailio_cpu(self):
        return sum(cpu_seconds(p)
                   for p in [self.kamailio] + children(self.kamailio))

    def switch_cpu(self):
        return [cpu_seconds(p) for p in self.switches]

    def stop(self):
        self.run("stop")

    def sipp(self, rate, seconds):
        port = free_port(both=True)
        stat = os.path.join(self.dir, "sipp_%d.csv" % port)
        cmd = ["taskset", "-c", SIPP_CORE, "sipp", "-sf", SCENARIO,
               "-i", "127.0.0.1", "-p", str(port),
               "-mp", str(free_port(both=True)), "-s", "100",
               "-au", "alice", "-ap", "secret", "-key", "from", "alice",
               "-r", str(rate), "-m", str(rate * seconds),
               "-l", str(rate * 5), "-recv_timeout", "5000",
               "-nostdin", "-timeout", "60s", "-trace_stat", "-fd", "1",
               "-stf", stat, "127.0.0.1:%d" % self.kam_port]
        t0 = time.monotonic()
        u0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(cmd, cwd=self.dir, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        wall = time.monotonic() - t0
        u1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.sipp_cpu = (u1.ru_utime + u1.ru_stime - u0.ru_utime -
                         u0.ru_stime)
        with open(stat) as f:
            rows = [l.rstrip("\n").split(";") for l in f if l.strip()]
        head, last = rows[0], rows[-1]
        return (int(last[head.index("SuccessfulCall(C)")]),
                int(last[head.index("FailedCall(C)")]), wall)


def bench(n, rates, base, seconds=10):
    c = Cluster(n, base)
    c.start()
    best = None
    try:
        print("switches %d (cores 1-%d), Kamailio %d children on cores %s"
              % (n, n, KAM_CHILDREN, KAM_CORES))
        print("  offered  ok     failed  calls/s  cpu-ms/call(sum)  "
              "per switch ms/call    kamailio %cores  sipp %core")
        for rate in rates:
            k0, s0 = c.kamailio_cpu(), c.switch_cpu()
            ok, failed, wall = c.sipp(rate, seconds)
            time.sleep(0.5)
            k1, s1 = c.kamailio_cpu(), c.switch_cpu()
            per = [(b - a) * 1000 / max(ok, 1) for a, b in zip(s0, s1)]
            # Carried: at most 0.1 % failed and every call done within 2 s
            # of the end of the offer (sipp's start and the last call's BYE).
            carried = failed <= ok / 1000 and wall <= seconds + 2
            achieved = ok / seconds if carried else ok / wall
            kam = (k1 - k0) / wall * 100
            print("  %7d  %6d  %6d  %7.0f  %16.3f  %-20s  %6.0f  %6.0f" % (
                rate, ok, failed, achieved, sum(per),
                " ".join("%.3f" % p for p in per), kam,
                c.sipp_cpu / wall * 100))
            sys.stdout.flush()
            if best is None or (carried and achieved > best[1]):
                best = (rate, achieved, sum(per), kam, carried)
            if not carried:
                break
    finally:
        c.stop()
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", default="1,2,4")
    ap.add_argument("rates", nargs="*", type=int)
    a = ap.parse_args()
    base = os.path.join(TOP, "build-rel", "cluster_bench")
    os.makedirs(base, exist_ok=True)
    results = {}
    for n in [int(x) for x in a.n.split(",")]:
        rates = a.rates or [200 * n, 400 * n, 600 * n, 800 * n, 1000 * n]
        results[n] = bench(n, rates, base)
    print("switches  best carried calls/s  cpu-ms/call  kamailio %cores")
    for n, (rate, achieved, per, kam, carried) in results.items():
        print("%8d  %20.0f  %11.3f  %14.0f%s" % (
            n, achieved, per, kam, "" if carried else "  (with failures)"))
    if 1 in results and 4 in results:
        print("scaling 1 -> 4: %.2fx" % (results[4][1] / results[1][1]))


if __name__ == "__main__":
    main()
