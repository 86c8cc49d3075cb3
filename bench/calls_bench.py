#!/usr/bin/python3
"""Call benchmarks: the real program against sipp callers on loopback.

    /usr/bin/python3 bench/calls_bench.py rate [RATE ...]
    /usr/bin/python3 bench/calls_bench.py signalling [RATE ...]
    /usr/bin/python3 bench/calls_bench.py concurrent [CALLS] [beside]
    /usr/bin/python3 bench/calls_bench.py bare [STREAMS] [sendto|uring] [epoll]
        [pacer]

"rate": for each RATE (calls per second, 10 s each), callers authenticate
their INVITE, are answered, hear a 2-second prompt and hang up. Prints the
calls that succeeded, the switch's CPU time per call and the calls per
second one core would carry at that cost. "signalling" is the same with
an action script that plays nothing (the call only waits for its BYE).

"concurrent": CALLS established calls all playing a prompt; 20 of them
send their RTP to a receiver here that reads the kernel's receive time
stamp of every packet. Prints the percentiles of the timing error
(arrival against the 20 ms grid of its stream), the switch's CPU while
all play, the CPU per packet sent (packets counted at the receivers)
and the memory per call (resident set growth / CALLS). With "beside",
four more 10-second windows follow, in which the bare sender below sends
as many streams on the same CPUs at the same time (without, then with
epoll; then both again as "pacer", with the pacing threads' niceness and
time slice): both pay the core as it is in those seconds, so the ratio
of their CPU per packet moves less with the core's speed from one minute
to the next than that of two separate runs. Without "pacer" the pacing
threads preempt the bare sender, which then sends more packets at each
wake-up than it would alone, and so pays less for each.

"bare": the prompt packets of STREAMS plays sent by `relay_load pace`
(build/relay_load or RELAY_LOAD), a sender with nothing else to do, to
the same receiver; prints the CPU it paid per packet. With "epoll" its
sockets also wait for input in an epoll set, as the switch's RTP sockets
do; with "pacer" it runs with the pacing threads' niceness and slice.

With BENCH_SWITCH_CPUS (e.g. "5") every thread of the switch, or the bare
sender, runs on those CPUs; with BENCH_LOAD_CPUS (e.g. "0,1") this script,
sipp and the receivers run on those.

Uses build/varnock (or VARNOCK_BIN). Traffic is bounded; everything stops
by itself.
"""
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "protocol"))
os.environ.setdefault("VARNOCK_BIN",
                      os.path.join(HERE, "..", "build", "varnock"))

from procstat import cpu_seconds, rss_kib  # noqa: E402
from harness import Varnock, free_port  # noqa: E402
# Kernel receive time stamps: the arrival time of a packet as the kernel
# saw it, free of this process's scheduling delay.
from callkit import SO_TIMESTAMPNS, TIMESPEC, make_prompt  # noqa: E402

SCENARIO = os.path.join(HERE, "scenarios", "uac_bench.xml")
SWITCH_CPUS = os.environ.get("BENCH_SWITCH_CPUS")
LOAD_CPUS = os.environ.get("BENCH_LOAD_CPUS")
if LOAD_CPUS:
    os.sched_setaffinity(0, {int(c) for c in LOAD_CPUS.split(",")})


def pin(pid):
    """Every thread of pid (and those it starts later) on SWITCH_CPUS."""
    if SWITCH_CPUS:
        subprocess.run(["taskset", "-a", "-p", "-c", SWITCH_CPUS, str(pid)],
                       check=True, stdout=subprocess.DEVNULL)

# Scripts as plain as possible: every call answered, every action a play.
SCRIPTS = {
    "/sip_user/validate": 'return "{\\"password\\":\\"secret\\",\\"id\\":7}"',
    "/call/incoming":
        'local f = string.match(jsonstr, \'"from":"([^"]*)"\')\n'
        'return "{\\"call_id\\":\\"" .. f .. "\\",\\"code\\":200,'
        '\\"reason\\":\\"OK\\"}"',
    "/call/action": 'return "{\\"action_id\\":1,\\"file\\":\\"prompts/p\\"}"',
    "/call/status": 'return "{}"',
    "/sip_user/channel_notify": 'return "{}"',
    "/sip_user/outbound": 'return "{}"',
}




class Sink:
    """Drains RTP that nobody measures, so that no ICMP errors come back.

    It reads in bursts every 2 ms instead of waiting in recv: a receiver
    blocked on the socket would be woken by every packet, and on loopback
    that wake-up is paid inside the switch's sendto, which a far end on
    another host never costs it. It reads in a process of its own: beside
    another sink and the meter, a thread of this one fell behind at
    100,000 packets a second and the socket dropped some."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sock.setblocking(False)
        ctx = multiprocessing.get_context("fork")
        self._count = ctx.Value("q", 0, lock=False)
        self._stop = ctx.Value("b", 0, lock=False)
        self.proc = ctx.Process(target=self.run, daemon=True)
        self.proc.start()
        self.sock.close()

    @property
    def count(self):
        return self._count.value

    @property
    def stop(self):
        return bool(self._stop.value)

    @stop.setter
    def stop(self, value):
        self._stop.value = 1 if value else 0
        if value:
            self.proc.join(timeout=5)

    def run(self):
        n = 0
        while not self._stop.value:
            try:
                while True:
                    self.sock.recv(2048)
                    n += 1
            except OSError:  # drained (EAGAIN)
                pass
            self._count.value = n
            time.sleep(0.002)


def pacer_seconds(pid):
    """CPU time of the switch's threads other than the main loop: the
    pacing threads (the script and control threads idle while the calls
    only play)."""
    total = 0.0
    for tid in os.listdir("/proc/%d/task" % pid):
        if int(tid) == pid:
            continue
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def switch(prompt_secs, play=True):
    scripts = dict(SCRIPTS)
    if not play:
        scripts["/call/action"] = 'return "{}"'
    v = Varnock(scripts, config={"rtp_start": 20000, "rtp_end": 40000})
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "p", seconds=prompt_secs)
    v.start()
    pin(v.proc.pid)
    return v


def sipp(v, rate, total, limit, pause_ms, rtpport, extra=(), name="caller"):
    port = free_port(both=True)
    cmd = ["sipp", "-sf", SCENARIO, "-i", "127.0.0.1", "-p", str(port),
           "-s", "100", "-r", str(rate), "-m", str(total), "-l", str(limit),
           "-d", str(pause_ms), "-au", "alice", "-ap", "secret",
           # The digest's uri must be the Request-URI, user part included.
           "-auth_uri", "100@127.0.0.1:%d" % v.sip_port,
           "-key", "rtpport", str(rtpport), "-key", "codec", "0",
           "-key", "from", name,
           "-nostdin", "-timeout", "120s", "-trace_stat", "-fd", "1",
           "-stf", v.path("sipp_%d.csv" % port), *extra,
           "127.0.0.1:%d" % v.sip_port]
    if LOAD_CPUS:
        cmd = ["taskset", "-c", LOAD_CPUS] + cmd
    return subprocess.Popen(cmd, cwd=v.dir, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL), port


def sipp_totals(v, port):
    with open(v.path("sipp_%d.csv" % port)) as f:
        rows = [l.rstrip("\n").split(";") for l in f if l.strip()]
    head, last = rows[0], rows[-1]
    get = lambda name: int(last[head.index(name)])  # noqa: E731
    return get("SuccessfulCall(C)"), get("FailedCall(C)")


def bench_rate(rates, play=True):
    print("rate  offered  ok  failed  cpu-ms/call  calls/s/core  (%s)" %
          ("2 s prompt" if play else "no prompt"))
    for rate in rates:
        v = switch(2, play)
        sink = Sink()
        try:
            total = rate * 10
            cpu0 = cpu_seconds(v.proc.pid)
            p, port = sipp(v, rate, total, rate * 4, 2000, sink.port)
            p.wait(timeout=300)
            time.sleep(1.5)
            cpu = cpu_seconds(v.proc.pid) - cpu0
            ok, failed = sipp_totals(v, port)
            per_call = cpu / max(ok, 1)
            print("%4d  %7d  %5d  %6d  %11.2f  %12.0f" % (
                rate, total, ok, failed, per_call * 1000,
                1 / per_call if per_call else 0))
        finally:
            sink.stop = True
            v.stop()
            v.cleanup()


class Meter:
    """Time-stamps the RTP of a few calls, one stream per source port."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.2)
        self.streams = {}
        self.count = 0
        self.stop = False
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        space = socket.CMSG_SPACE(TIMESPEC.size)
        while not self.stop:
            try:
                data, anc, flags, src = self.sock.recvmsg(2048, space)
            except (socket.timeout, OSError):
                continue
            t = None
            for level, kind, payload in anc:
                if (level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS
                        and len(payload) >= TIMESPEC.size):
                    sec, nsec = TIMESPEC.unpack_from(payload)
                    t = sec + nsec * 1e-9
            if t is None:
                continue
            self.streams.setdefault(src, []).append(t)
            self.count += 1

    def errors_ms(self):
        errs = []
        for times in self.streams.values():
            if len(times) < 100:
                continue
            times = times[10:]  # skip the start of each stream
            grid = [t - i * 0.020 for i, t in enumerate(times)]
            base = statistics.median(grid)
            errs += [abs(g - base) * 1000 for g in grid]
        return sorted(errs)


def bare_cmd(streams, port, seconds, mode="uring", poll=False,
             pacer=False):
    tool = os.environ.get("RELAY_LOAD") or os.path.join(
        os.path.dirname(os.environ["VARNOCK_BIN"]), "relay_load")
    cmd = [tool, "pace", str(streams), str(port), str(seconds), mode]
    if poll:
        cmd.append("epoll")
    if pacer:
        cmd.append("pacer")
    if SWITCH_CPUS:
        cmd = ["taskset", "-c", SWITCH_CPUS] + cmd
    return cmd


def bare_per_packet(out):
    """The bare sender's CPU per packet in us, from its report."""
    return float(out.split("per_packet_us")[1].split()[0])


def interrupt_seconds(cpus):
    """Interrupt and soft-interrupt time of the CPUs in cpus ("5" or
    "5,6"), from /proc/stat. The kernel accounts it apart from the task
    it interrupts, and on loopback a packet's delivery to the receiver and
    the freeing of sent buffers run there, on the sender's CPU."""
    want = {"cpu%s" % c for c in cpus.split(",")}
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            v = line.split()
            if v and v[0] in want:
                total += int(v[6]) + int(v[7])
    return total / os.sysconf("SC_CLK_TCK")


def window(v, counters, seconds, bare=None):
    """CPU per packet of the switch over seconds (all threads, and those
    besides the main loop), with the bare sender's command run on the same
    CPUs meanwhile: (cpu_us, pacers_us, packets, cpu_s, bare_us or None)."""
    cpu0 = cpu_seconds(v.proc.pid)
    pacers0 = pacer_seconds(v.proc.pid)
    pk0 = sum(c.count for c in counters)
    proc = None
    if bare:
        proc = subprocess.Popen(bare, stdout=subprocess.PIPE, text=True)
    time.sleep(seconds)
    cpu = cpu_seconds(v.proc.pid) - cpu0
    pacers = pacer_seconds(v.proc.pid) - pacers0
    packets = sum(c.count for c in counters) - pk0
    bare_us = None
    if proc:
        bare_us = bare_per_packet(proc.communicate(timeout=60)[0])
    n = max(packets, 1)
    return cpu * 1e6 / n, pacers * 1e6 / n, packets, cpu, bare_us


def bench_concurrent(calls, beside=False):
    v = switch(60)
    sink, meter = Sink(), Meter()
    bare_sink = Sink() if beside else None
    try:
        time.sleep(1)
        rss0 = rss_kib(v.proc.pid)
        # Most calls send to the sink; the last 20 to the meter. Beside
        # the bare sender the calls last for five windows.
        pause = 100000 if beside else 40000
        p, port = sipp(v, 200, calls - 20, calls, pause, sink.port)
        time.sleep((calls - 20) / 200 + 2)
        q, port2 = sipp(v, 50, 20, 20, pause - 10000, meter.port,
                        name="meter")
        time.sleep(5)
        rss1 = rss_kib(v.proc.pid)
        irq0 = interrupt_seconds(SWITCH_CPUS) if SWITCH_CPUS else 0
        per, pacers, packets, cpu, _ = window(v, (sink, meter), 10)
        irq = interrupt_seconds(SWITCH_CPUS) - irq0 if SWITCH_CPUS else 0
        errs = meter.errors_ms()
        print("metered streams %d" % len(meter.streams))
        print("memory per call %.1f KiB" % ((rss1 - rss0) / calls))
        print("CPU while all play: %.1f %% of one core" % (cpu / 10 * 100))
        print("packets %d, CPU per packet %.2f us, of which other threads "
              "than the main loop %.2f us" % (packets, per, pacers))
        if SWITCH_CPUS:
            print("interrupt time of its CPUs, not in the above: %.2f us "
                  "per packet" % (irq * 1e6 / max(packets, 1)))
        if errs:
            print("timing error p50 %.2f ms, p99 %.2f ms, max %.2f ms "
                  "(%d packets, %d off by more than 1 ms)" % (
                      errs[len(errs) // 2], errs[int(len(errs) * 0.99)],
                      errs[-1], len(errs), sum(e > 1 for e in errs)))
        if beside:
            # The bare sender on the same CPUs at the same time, so that
            # both pay the core as it is in these seconds.
            # Run as it is, the bare sender is preempted by the pacing
            # threads (their niceness and slice) and so batches more of
            # its packets than it would alone; as "pacer" it runs as they
            # do.
            for pacer in (False, True):
                for poll in (False, True):
                    per, _, packets, _, bare = window(
                        v, (sink, meter), 10,
                        bare_cmd(calls, bare_sink.port, 10, poll=poll,
                                 pacer=pacer))
                    print("beside bare uring%s%s: switch %.2f us (%d "
                          "packets), bare %.2f us per packet, ratio %.2f"
                          % ("+epoll" if poll else "",
                             "+pacer" if pacer else "", per, packets,
                             bare, per / bare))
        sys.stdout.flush()
        for proc in (p, q):
            try:
                proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                print("sipp did not end: stopped")
                proc.kill()
                proc.wait()
        ok, failed = sipp_totals(v, port)
        ok2, failed2 = sipp_totals(v, port2)
        print("calls %d (ok %d, failed %d)" % (calls, ok + ok2,
                                               failed + failed2))
    finally:
        sink.stop = meter.stop = True
        if bare_sink:
            bare_sink.stop = True
        v.stop(timeout=60)
        v.cleanup()


def bench_bare(streams, mode, poll, pacer):
    sink = Sink()
    try:
        cmd = bare_cmd(streams, sink.port, 10, mode, poll, pacer)
        irq0 = interrupt_seconds(SWITCH_CPUS) if SWITCH_CPUS else 0
        out = subprocess.run(cmd, check=True, capture_output=True,
                             text=True, timeout=60).stdout
        irq = interrupt_seconds(SWITCH_CPUS) - irq0 if SWITCH_CPUS else 0
        print("bare %s%s%s, %d streams: %s" % (
            mode, "+epoll" if poll else "", "+pacer" if pacer else "",
            streams, out.strip()))
        print("received %d" % sink.count)
        if SWITCH_CPUS:
            print("interrupt time of its CPUs, not in the above: %.2f us "
                  "per packet" % (irq * 1e6 / max(sink.count, 1)))
    finally:
        sink.stop = True


if __name__ == "__main__":
    what = sys.argv[1] if len(sys.argv) > 1 else "rate"
    if what in ("rate", "signalling"):
        bench_rate([int(a) for a in sys.argv[2:]] or [100, 250, 500],
                   play=what == "rate")
    elif what == "bare":
        bench_bare(int(sys.argv[2]) if len(sys.argv) > 2 else 1000,
                   sys.argv[3] if len(sys.argv) > 3 else "uring",
                   "epoll" in sys.argv[4:], "pacer" in sys.argv[4:])
    else:
        bench_concurrent(int(sys.argv[2]) if len(sys.argv) > 2 else 400,
                         len(sys.argv) > 3 and sys.argv[3] == "beside")
