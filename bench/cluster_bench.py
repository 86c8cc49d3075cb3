#!/usr/bin/python3
"""Calls per second through Kamailio to 1, 2 and 4 switches.

    /usr/bin/python3 bench/cluster_bench.py [-n 1,2,4] [--sipp K]
                                            [--prompt SECS] [RATE ...]

For each number of switches N, starts the reference cluster
(examples/cluster/run: Redis, Kamailio with its dispatcher, N switches),
pins switch I to the I-th least busy core of SWITCH_CORES (4-7, busy
measured over a second before the start) and Kamailio, Redis
and the callers to FRONT_CORES (0-3), sipp process J to its J-th core.
Then, for each RATE times N (calls per second, 10 s each, ascending;
default 600-1400 per switch, 100-350 with a prompt), K sipp
processes (2) share the rate; callers authenticate at Kamailio and are
answered by a switch, whose script counts the call in the shared store.
Without --prompt the switch hangs up at once: signalling only. With
--prompt SECS the switch plays a prompt of that length to the caller, who
hangs up after SECS. Prints the calls that succeeded, the achieved rate,
the switches' summed CPU per call, each switch's CPU per call, Kamailio's
CPU (all its processes) as a share of its cores, and Redis's and the sipp
processes' together. The ramp stops at the first rate not carried: more
than 0.1 % failed calls, or calls still running 2 s after the offer and
the calls' length; the achieved rate is then the calls that succeeded
over sipp's whole run.

Uses build-rel/varnock (or VARNOCK_BIN). Everything stops at the end.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(TOP, "tests", "protocol"))
os.environ.setdefault("VARNOCK_BIN",
                      os.path.join(TOP, "build-rel", "varnock"))

from procstat import cpu_seconds  # noqa: E402
from harness import free_port, free_port_run  # noqa: E402
from callkit import make_prompt  # noqa: E402

RUN = os.path.join(TOP, "examples", "cluster", "run")
SCENARIO = os.path.join(TOP, "tests", "protocol", "scenarios",
                        "cluster_call.xml")
PROMPT_SCENARIO = os.path.join(HERE, "scenarios", "cluster_prompt.xml")
FRONT_CORES = os.environ.get("FRONT_CORES", "0-3")
SWITCH_CORES = os.environ.get("SWITCH_CORES", "4-7")
KAM_CHILDREN = int(os.environ.get("KAM_CHILDREN", "6"))
# The switches play this to the caller, then play it again until the
# caller hangs up.
PLAY = 'return \'{"action_id":1,"file":"media/p"}\'\n'


def cores(spec):
    """"4-7" or "4,5,6,7" as a list of core numbers."""
    out = []
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        out += range(int(lo), int(hi or lo) + 1)
    return out


def quiet_cores(cs):
    """The cores cs, least busy first over the next second: on a machine
    shared with other work, fewer switches get the quieter cores."""
    def busy():
        with open("/proc/stat") as f:
            rows = {l.split()[0]: [int(x) for x in l.split()[1:]]
                    for l in f if l.startswith("cpu")}
        return {c: sum(rows["cpu%d" % c]) - rows["cpu%d" % c][3]
                for c in cs}
    b0 = busy()
    time.sleep(1)
    b1 = busy()
    return sorted(cs, key=lambda c: b1[c] - b0[c])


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
    def __init__(self, n, base, prompt):
        self.n = n
        self.prompt = prompt
        self.dir = os.path.join(base, "cluster%d" % n)
        # One run of free ports: Kamailio, Redis, the switches' control
        # API (API_BASE + I) and SIP (SIP_BASE + 2 I, TLS next).
        p = free_port_run(3 * n + 3)
        self.env = dict(os.environ, CLUSTER_DIR=self.dir,
                        KAM_PORT=str(p), REDIS_PORT=str(p + 1),
                        API_BASE=str(p + 1), SIP_BASE=str(p + n + 1),
                        KAM_CHILDREN=str(KAM_CHILDREN), PIN="0",
                        # 3500 RTP pairs per switch: a call keeps its pair
                        # until its release, up to a second after its end.
                        # 33000-60998, above the ports free_port hands out.
                        RTP_BASE="26000", RTP_SPAN="7000",
                        # Room for the transactions of several thousand
                        # calls per second.
                        KAM_SHM="1024")
        self.kam_port = int(self.env["KAM_PORT"])

    def run(self, *args):
        # Redis and Kamailio inherit the affinity of the script.
        subprocess.run(["taskset", "-c", FRONT_CORES, RUN] +
                       [str(a) for a in args], env=self.env, check=True,
                       timeout=120, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)

    def pid(self, *path):
        with open(os.path.join(self.dir, *path)) as f:
            return int(f.read())

    def start(self):
        # Nothing of an earlier run: its pid files would name processes
        # that are no longer ours.
        shutil.rmtree(self.dir, ignore_errors=True)
        self.run("start", self.n)
        self.switches = [self.pid("switch%d" % i, "pid")
                         for i in range(1, self.n + 1)]
        self.cores = quiet_cores(cores(SWITCH_CORES))[:self.n]
        for i, pid in enumerate(self.switches):
            subprocess.run(["taskset", "-a", "-p", "-c",
                            str(self.cores[i % len(self.cores)]), str(pid)],
                           check=True, stdout=subprocess.DEVNULL)
            if self.prompt:
                d = os.path.join(self.dir, "switch%d" % (i + 1))
                make_prompt(os.path.join(d, "media"), "p",
                            seconds=self.prompt)
                with open(os.path.join(d, "lua", "call", "action.lua"),
                          "w") as f:
                    f.write(PLAY)
        self.kamailio = self.pid("kamailio.pid")
        self.redis = self.pid("redis.pid")
        time.sleep(2)  # the dispatcher's first probes mark every switch up

    def kamailio_cpu(self):
        total = 0
        for p in [self.kamailio] + children(self.kamailio):
            try:
                total += cpu_seconds(p)
            except OSError:  # a helper process that has ended since
                pass
        return total

    def switch_cpu(self):
        return [cpu_seconds(p) for p in self.switches]

    def stop(self):
        self.run("stop")

    def sipp(self, rate, seconds, k):
        """k sipp processes offering rate together for seconds: the calls
        that succeeded, those that failed, the wall time of the slowest."""
        front = cores(FRONT_CORES)
        procs = []
        t0 = time.monotonic()
        u0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        for j in range(k):
            r = rate // k + (1 if j < rate % k else 0)
            port = free_port(both=True)
            stat = os.path.join(self.dir, "sipp_%d.csv" % port)
            cmd = ["taskset", "-c", str(front[j % len(front)]), "sipp",
                   "-sf", PROMPT_SCENARIO if self.prompt else SCENARIO,
                   "-i", "127.0.0.1", "-p", str(port),
                   "-mp", str(free_port_run(4)), "-s", "100",
                   "-au", "alice", "-ap", "secret",
                   "-key", "from", "alice%d" % j,
                   "-r", str(r), "-m", str(r * seconds),
                   "-l", str(r * (5 + 2 * self.prompt)),
                   "-d", str(self.prompt * 1000),
                   "-recv_timeout", "5000", "-nostdin", "-timeout", "90s",
                   "-trace_stat", "-fd", "1", "-stf", stat, "-trace_err",
                   "127.0.0.1:%d" % self.kam_port]
            procs.append((subprocess.Popen(
                cmd, cwd=self.dir, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL), stat))
        ok = failed = 0
        for p, stat in procs:
            p.wait(timeout=150)
            with open(stat) as f:
                rows = [l.rstrip("\n").split(";") for l in f if l.strip()]
            head, last = rows[0], rows[-1]
            ok += int(last[head.index("SuccessfulCall(C)")])
            failed += int(last[head.index("FailedCall(C)")])
        wall = time.monotonic() - t0
        u1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.sipp_cpu = (u1.ru_utime + u1.ru_stime - u0.ru_utime -
                         u0.ru_stime)
        return ok, failed, wall


def bench(n, rates, base, k, prompt, seconds=10):
    c = Cluster(n, base, prompt)
    best = None
    try:
        c.start()
        print("switches %d (cores %s), Kamailio %d children, Redis and %d "
              "sipp on cores %s, %s" % (
                  n, ",".join(str(x) for x in c.cores),
                  KAM_CHILDREN, k, FRONT_CORES,
                  "%d s prompt" % prompt if prompt else "signalling only"))
        print("  offered  ok     failed  calls/s  cpu-ms/call(sum)  "
              "per switch ms/call    kamailio %cores  redis+sipp %core")
        for rate in rates:
            k0, s0 = c.kamailio_cpu(), c.switch_cpu()
            r0 = cpu_seconds(c.redis)
            ok, failed, wall = c.sipp(rate, seconds, k)
            # Calls a caller never made (it could not start) count as
            # failed.
            failed = max(failed, rate * seconds - ok)
            time.sleep(0.5)
            k1, s1 = c.kamailio_cpu(), c.switch_cpu()
            r1 = cpu_seconds(c.redis)
            per = [(b - a) * 1000 / max(ok, 1) for a, b in zip(s0, s1)]
            # Carried: at most 0.1 % failed and every call done within 2 s
            # of the end of the offer and the calls' length.
            carried = (failed <= ok / 1000 and
                       wall <= seconds + prompt + 2)
            achieved = ok / seconds if carried else ok / wall
            kam = (k1 - k0) / wall * 100
            print("  %7d  %6d  %6d  %7.0f  %16.3f  %-20s  %6.0f  %4.0f+%.0f"
                  % (rate, ok, failed, achieved, sum(per),
                     " ".join("%.3f" % p for p in per), kam,
                     (r1 - r0) / wall * 100, c.sipp_cpu / wall * 100))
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
    ap.add_argument("--sipp", type=int, default=2)
    ap.add_argument("--prompt", type=int, default=0)
    ap.add_argument("rates", nargs="*", type=int,
                    help="calls per second per switch (times N)")
    a = ap.parse_args()
    base = os.path.join(TOP, "build-rel", "cluster_bench")
    os.makedirs(base, exist_ok=True)
    per_switch = a.rates or ([100, 150, 200, 250, 300, 350] if a.prompt
                             else [600, 800, 1000, 1100, 1200, 1300, 1400])
    results = {}
    for n in [int(x) for x in a.n.split(",")]:
        results[n] = bench(n, [r * n for r in per_switch], base, a.sipp,
                           a.prompt)
    print("switches  best carried calls/s  cpu-ms/call  kamailio %cores")
    for n, (rate, achieved, per, kam, carried) in results.items():
        print("%8d  %20.0f  %11.3f  %14.0f%s" % (
            n, achieved, per, kam, "" if carried else "  (with failures)"))
    if 1 in results and 4 in results:
        print("scaling 1 -> 4: %.2fx" % (results[4][1] / results[1][1]))


if __name__ == "__main__":
    main()
