#!/usr/bin/python3
"""Authenticated REGISTER throughput of the switch, driven by sipp.

Starts the release build of varnock on loopback ports in a scratch
directory with a validate script that is one table lookup, then runs sipp
with distinct users from an injection file: each registration is answered
407, then 200 after the script has checked the password. Reports
registrations per second, the switch's CPU time per registration and its
memory per registered channel. Bounded: every sipp run has a call count
and a time limit, and the switch is stopped at the end.

    /usr/bin/python3 bench/register_bench.py [--bin build-rel/varnock]
        [--users 20000] [--rates 2000,4000,8000,0] [--pin 4]
        [--sipp-pin 0,1] [--data ten|literal|preload|file|store]
        [--table-users 10000] [--no-memory]

--data chooses where validate finds the passwords: the ten-entry table, or
a table of --table-users users kept as a literal in the script, in the
script preload, in a file read on every run, or in the store (filled once
through a GET script before the runs). BENCH_KEEP=1 keeps the scratch
directory (with the switch's output) for a look afterwards.

A rate of 0 means as fast as sipp can send (-rate_max style saturation:
a high rate bounded by the number of registrations in flight).
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
SCENARIO = os.path.join(TOP, "tests", "protocol", "scenarios",
                        "register_inf.xml")

VALIDATE = r'''
local pw = {"pw0", "pw1", "pw2", "pw3", "pw4", "pw5", "pw6", "pw7", "pw8",
            "pw9"}
local user = jsonstr:match('"user":"u(%d+)"')
if not user then return "{}" end
local id = tonumber(user)
return '{"password":"' .. pw[id % 10 + 1] .. '","id":' .. id .. '}'
'''

# Where a validate script may keep a table of every user (--data): a table
# literal in the script itself, the preload, a file read on every run, the
# store. Each looks up the password of "u<id>".
LOOKUP_END = r'''
if not pw then return "{}" end
return '{"password":"' .. pw .. '","id":' .. id .. '}'
'''
LOOKUP_START = r'''
local id = jsonstr:match('"user":"u(%d+)"')
if not id then return "{}" end
'''


def users_literal(count):
    return "{\n" + "".join('u%d="pw%d",\n' % (i, i % 10)
                           for i in range(1, count + 1)) + "}"


def data_scripts(kind, count):
    """(validate script, other files {relative path: text})."""
    if kind == "ten":
        return VALIDATE, {}
    if kind == "literal":
        return ("local users = " + users_literal(count) + LOOKUP_START +
                "local pw = users['u' .. id]" + LOOKUP_END), {}
    if kind == "preload":
        return (LOOKUP_START + "local pw = users['u' .. id]" + LOOKUP_END,
                {"lua/preload.lua": "users = " + users_literal(count)})
    if kind == "file":
        return (LOOKUP_START +
                "local want, pw = 'u' .. id\n"
                "for line in io.lines('users.txt') do\n"
                "  local u, p = line:match('^(%S+) (%S+)$')\n"
                "  if u == want then pw = p break end\n"
                "end" + LOOKUP_END,
                {"users.txt": "".join("u%d pw%d\n" % (i, i % 10)
                                      for i in range(1, count + 1))})
    if kind == "store":
        return (LOOKUP_START + "local pw = redis_cmd_get('GET', 'u' .. id)"
                + LOOKUP_END,
                {"lua/fill_store.lua":
                 "for i = 1, %d do redis_cmd_set('SET', 'u' .. i, "
                 "'pw' .. (i %% 10)) end return '{}'" % count})
    raise ValueError(kind)


def free_port():
    for _ in range(100):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        try:
            t = socket.socket()
            t.bind(("127.0.0.1", port))
            t.close()
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


def proc_cpu(pid, tid=None):
    """User plus system CPU seconds of a process (or one of its threads)."""
    path = "/proc/%d/stat" % pid if tid is None else \
        "/proc/%d/task/%d/stat" % (pid, tid)
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def proc_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def proc_switches(pid, tid):
    """Voluntary and involuntary context switches of one thread."""
    vol = invol = 0
    with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                vol = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches:"):
                invol = int(line.split()[1])
    return vol, invol


def write_users(path, first, count):
    with open(path, "w") as f:
        f.write("SEQUENTIAL\n")
        for i in range(first, first + count):
            f.write("u%d;[authentication username=u%d password=pw%d]\n"
                    % (i, i, i % 10))


def run_sipp(work, sip_port, users_file, count, rate, limit=2000, pin=None):
    """One sipp run; (successful, failed, seconds)."""
    stat = os.path.join(work, "sipp_%d.txt" % time.time_ns())
    cmd = (["taskset", "-c", pin] if pin else []) + ["sipp", "127.0.0.1:%d" % sip_port, "-sf", SCENARIO,
           "-inf", users_file, "-i", "127.0.0.1", "-t", "u1",
           "-m", str(count), "-l", str(limit), "-nostdin",
           "-key", "expires", "300", "-timeout", "120s",
           "-max_recv_loops", "10000", "-max_sched_loops", "10000"]
    cmd += ["-r", str(rate if rate else 100000)]
    t0 = time.time()
    p = subprocess.run(cmd, cwd=work, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=180)
    secs = time.time() - t0
    out = p.stdout.decode(errors="replace")
    with open(stat, "w") as f:
        f.write(out)
    ok = re.findall(r"Successful call\s*\|\s*\d+\s*\|\s*(\d+)", out)
    bad = re.findall(r"Failed call\s*\|\s*\d+\s*\|\s*(\d+)", out)
    return (int(ok[-1]) if ok else 0, int(bad[-1]) if bad else -1, secs)


def parse_cpus(text):
    """CPU numbers of a taskset list such as "2" or "0,2-3"."""
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus += range(int(lo), int(hi or lo) + 1)
    return cpus


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(TOP, "build-rel",
                                                  "varnock"))
    ap.add_argument("--users", type=int, default=20000)
    ap.add_argument("--rates", default="2000,4000,8000,0")
    ap.add_argument("--pin", default="",
                    help="CPU list for the switch (taskset), e.g. 2; "
                    "sipp then runs on the other CPUs")
    ap.add_argument("--sipp-pin", default="",
                    help="CPU list for sipp (default: the CPUs the switch "
                    "does not have)")
    ap.add_argument("--data", default="ten",
                    choices=["ten", "literal", "preload", "file", "store"],
                    help="where validate finds the passwords: a ten-entry "
                    "table, or a table of --table-users users as a literal "
                    "in the script, in the preload, in a file read per run, "
                    "in the store")
    ap.add_argument("--table-users", type=int, default=10000)
    ap.add_argument("--no-memory", action="store_true",
                    help="skip the memory per channel measurement")
    ap.add_argument("--settle", type=int, default=35,
                    help="seconds to wait for transactions to expire")
    a = ap.parse_args()
    if not shutil.which("sipp"):
        sys.exit("sipp is not installed")
    work = tempfile.mkdtemp(prefix="varnock-bench-")
    for d in ("lua/sip_user", "logs", "records", "media"):
        os.makedirs(os.path.join(work, d), exist_ok=True)
    sip_port, http_port = free_port(), free_port()
    conf = ('{"http_listen":"127.0.0.1:%d","udp_listen":"127.0.0.1:%d",'
            '"tcp_listen":"127.0.0.1:%d","tls_listen":"127.0.0.1:%d",'
            '"stun_server":"stun:127.0.0.1:9","max_channels":1000000%s}'
            % (http_port, sip_port, sip_port, free_port(),
               ',"script_preload":"lua/preload.lua"'
               if a.data == "preload" else ""))
    validate, files = data_scripts(a.data, a.table_users)
    for name, text in files.items():
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    with open(os.path.join(work, "lua", "load_config.lua"), "w") as f:
        f.write("return [==[%s]==]\n" % conf)
    with open(os.path.join(work, "lua", "sip_user", "validate.lua"), "w") as f:
        f.write(validate)
    for name in ("channel_notify", "fail2ban", "outbound"):
        with open(os.path.join(work, "lua", "sip_user", name + ".lua"),
                  "w") as f:
            f.write('return "{}"\n')
    log = open(os.path.join(work, "varnock.out"), "wb")
    sipp_pin = None
    cmd = [a.bin]
    if a.pin:
        cmd = ["taskset", "-c", a.pin, a.bin]
        mine = set(parse_cpus(a.pin))
        sipp_pin = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))
                            if c not in mine)
    if a.sipp_pin:
        sipp_pin = a.sipp_pin
    sw = subprocess.Popen(cmd, cwd=work, stdout=log,
                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        end = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", http_port), 0.2).close()
                break
            except OSError:
                if time.time() > end or sw.poll() is not None:
                    sys.exit("varnock did not start")
                time.sleep(0.05)
        time.sleep(0.5)
        log.flush()
        with open(os.path.join(work, "varnock.out"), errors="replace") as f:
            if any("sip listen" in l and "failed" in l for l in f):
                sys.exit("varnock could not take its SIP port (another "
                         "process has it): run again")
        if a.data == "store":
            req = ("GET /fill_store HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Connection: close\r\n\r\n")
            with socket.create_connection(("127.0.0.1", http_port), 30) as c:
                c.sendall(req.encode())
                while c.recv(4096):
                    pass
        base_rss = proc_rss_kib(sw.pid)
        print("users %d, data %s, varnock pid %d, baseline RSS %d KiB"
              % (a.users, a.data, sw.pid, base_rss))

        # Throughput: the same users again at each rate (refreshes after
        # the first run, which creates the channels).
        users = os.path.join(work, "users.csv")
        write_users(users, 1, a.users)
        for r in [int(x) for x in a.rates.split(",")]:
            cpu0 = proc_cpu(sw.pid)
            main0 = proc_cpu(sw.pid, sw.pid)
            sw0 = proc_switches(sw.pid, sw.pid)
            ok, bad, secs = run_sipp(work, sip_port, users, a.users, r,
                                     pin=sipp_pin)
            cpu = proc_cpu(sw.pid) - cpu0
            main = proc_cpu(sw.pid, sw.pid) - main0
            sw1 = proc_switches(sw.pid, sw.pid)
            print("rate %-6s ok %6d failed %4d in %6.2f s: %6.0f reg/s; "
                  "CPU %5.2f s (%4.0f us/reg), main thread %5.2f s "
                  "(%3.0f%% busy, %4.0f us/reg; switches per reg %.2f "
                  "voluntary, %.2f preempted)"
                  % (r or "max", ok, bad, secs, ok / secs, cpu,
                     cpu * 1e6 / max(ok, 1), main, main * 100 / secs,
                     main * 1e6 / max(ok, 1),
                     (sw1[0] - sw0[0]) / max(ok, 1),
                     (sw1[1] - sw0[1]) / max(ok, 1)))
            sys.stdout.flush()

        if a.no_memory:
            return
        # Memory per channel: let the transactions of the runs above
        # expire, then add as many new channels and let theirs expire too.
        time.sleep(a.settle)
        rss1 = proc_rss_kib(sw.pid)
        more = os.path.join(work, "more.csv")
        write_users(more, a.users + 1, a.users)
        ok, bad, _ = run_sipp(work, sip_port, more, a.users, 2000)
        time.sleep(a.settle)
        rss2 = proc_rss_kib(sw.pid)
        print("memory: RSS %d KiB with %d channels, %d KiB with %d more "
              "(%d failed): %.0f bytes per channel"
              % (rss1, a.users, rss2, ok, bad,
                 (rss2 - rss1) * 1024.0 / max(ok, 1)))
    finally:
        sw.send_signal(signal.SIGINT)
        try:
            sw.wait(timeout=60)
        except subprocess.TimeoutExpired:
            sw.kill()
            sw.wait()
        log.close()
        if os.environ.get("BENCH_KEEP"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
