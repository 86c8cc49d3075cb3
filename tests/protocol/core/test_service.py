"""Running as a service: log reopening on SIGHUP, the daemon's readiness
report, the PID file, and the logrotate rule."""
import gzip
import logging
import logging.handlers
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from harness import TOP
from sipkit import Client

PID_SCRIPT = ('local f = io.open("/proc/self/stat") local s = f:read("l")'
              ' f:close() return s:match("^(%d+)")')


SLOW_PRELOAD = 'local t = os.clock() while os.clock() - t < 1.5 do end'


def wait_gone(pid, timeout=15.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().split(")")[-1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def test_sighup_reopens_moved_log(varnock):
    v = varnock({"/index": 'return "{}"'})
    log = v.path("logs", "varnock.log")
    moved = v.path("logs", "varnock.log.1")
    assert v.http("GET", "/?before=1") == (200, "{}")
    os.rename(log, moved)
    assert v.http("GET", "/?moved=1") == (200, "{}")
    v.proc.send_signal(signal.SIGHUP)
    end = time.time() + 10
    while time.time() < end and not os.path.exists(log):
        time.sleep(0.05)
    assert os.path.exists(log)
    assert v.http("GET", "/?after=1") == (200, "{}")
    assert v.stop() == 0
    with open(moved) as f:
        old = f.read()
    with open(log) as f:
        new = f.read()
    # Lines up to the signal went to the moved file, later ones to the new.
    assert "params ?before=1" in old and "params ?moved=1" in old
    assert "params ?after=1" not in old
    assert "log file reopened" in new
    assert "params ?after=1" in new
    assert "terminating on signal 2" in new


def test_daemon_ready_and_pid_file(varnock):
    """-d returns once the control API listens; the PID file names the
    daemon and goes when it ends."""
    v = varnock({"/pid": PID_SCRIPT}, start=False)
    pid_file = v.path("run.pid")
    v.start(args=["-d", "-p", pid_file], wait=False)
    assert v.wait_exit(timeout=20) == 0
    # No waiting: the API listens by the time the parent has left.
    socket.create_connection(("127.0.0.1", v.http_port), timeout=2).close()
    with open(pid_file) as f:
        pid = int(f.read())
    try:
        assert v.http("GET", "/pid") == (200, str(pid))
        os.kill(pid, signal.SIGHUP)    # the daemon survives a SIGHUP
        assert v.http("GET", "/pid") == (200, str(pid))
        os.kill(pid, signal.SIGTERM)
        assert wait_gone(pid)
        assert not os.path.exists(pid_file)
        assert "terminating on signal 15" in v.log()
    finally:
        if not wait_gone(pid, 0):
            os.kill(pid, signal.SIGKILL)


def test_daemon_start_stopped_by_signal(varnock):
    """A SIGINT to the process that waits for the daemon's start ends it
    at once, as any program that has not started yet."""
    # A preload that takes a second and a half holds the start back, so
    # that the signal comes before the daemon is ready, however fast.
    v = varnock({"/pid": PID_SCRIPT, "/slow": SLOW_PRELOAD},
                config={"script_preload": "lua/slow.lua"}, start=False)
    pid_file = v.path("run.pid")
    v.start(args=["-d", "-p", pid_file], wait=False)
    time.sleep(0.1)
    assert v.proc.poll() is None
    v.proc.send_signal(signal.SIGINT)
    assert v.wait_exit(timeout=20) == -signal.SIGINT
    # The daemon itself, if it was forked before the signal, starts and
    # is stopped here.
    end = time.time() + 20
    while time.time() < end and "listening on api" not in v.log():
        time.sleep(0.05)
    try:
        with open(pid_file) as f:
            pid = int(f.read())
    except (FileNotFoundError, ValueError):
        return
    os.kill(pid, signal.SIGTERM)
    if not wait_gone(pid):
        os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("case", ["port_taken", "pid_dir_missing"])
def test_daemon_start_failure(varnock, case):
    """The parent's status tells a failed start; no daemon stays."""
    v = varnock({"/pid": PID_SCRIPT}, start=False)
    args = ["-d", "-p", v.path("run.pid")]
    hold = None
    if case == "port_taken":
        hold = socket.socket()
        hold.bind(("127.0.0.1", v.http_port))
        hold.listen(1)
    else:
        args[2] = v.path("nowhere", "run.pid")
    try:
        v.start(args=args, wait=False)
        rc = v.wait_exit(timeout=20)
    finally:
        if hold:
            hold.close()
    assert rc != 0
    assert "start-up failed" in v.stderr()
    if case == "port_taken":
        assert "control API cannot listen" in v.stderr()
        assert "control API cannot listen" in v.log()
    else:
        assert "cannot write PID file" in v.log()
    assert not os.path.exists(v.path("run.pid"))
    # Nothing answers on the API port: the daemon has gone too.
    time.sleep(0.3)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", v.http_port),
                                 timeout=0.5).close()


def test_pid_file_in_foreground(varnock):
    v = varnock({"/pid": PID_SCRIPT}, start=False)
    v.start(args=["-p", "run.pid"])
    with open(v.path("run.pid")) as f:
        assert int(f.read()) == v.proc.pid
    assert v.stop() == 0
    assert not os.path.exists(v.path("run.pid"))


RULE = os.path.join(TOP, "packaging", "varnock.logrotate")
PBX_LIB = os.path.join(TOP, "examples", "lua", "pbx", "lib.lua")
DAY = 86400


def local_rule(v, pid_file):
    """The package's rule for the test's folder: its paths, no su, and the
    test's own PID file."""
    with open(RULE) as f:
        text = f.read()
    text = text.replace("/var/lib/varnock", v.dir)
    text = text.replace("/run/varnock/varnock.pid", pid_file)
    text = re.sub(r"^\s*su .*\n", "", text, flags=re.M)
    return text.replace("create 0640 varnock varnock", "create 0640")


def read(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        return f.read()


@pytest.mark.skipif(not shutil.which("logrotate"),
                    reason="logrotate is not installed")
def test_logrotate_rule_covers_every_written_file(varnock, tmp_path):
    """A daily run of the rule (its state a week old) rotates every file
    that grows: the live log (the switch reopens it on the rule's SIGHUP),
    the call records and SIP traces of past days (compressed; old traces
    deleted), the example's menu log and its voice bot's logs; the files
    of today stay until their day is over, and each writer goes on in a
    file of the old name."""
    scripts = {
        "/index": 'return "{}"',
        "/pbxlog": 'local pbx = dofile(%r) pbx.log("c1", querystr) '
                   'return "{}"' % os.path.abspath(PBX_LIB),
    }
    v = varnock(scripts, start=False)
    pid_file = v.path("run.pid")
    v.start(args=["-p", pid_file])
    logs = v.path("logs")
    today = time.strftime("%Y-%m-%d", time.gmtime())
    trace = os.path.join(logs, "sip_log_%s.log" % today)
    cdr = os.path.join(logs, "cdr_%s.jsonl" % today)
    assert v.command('return \'{"script":5,"sip_log_delay":600}\'') == 0
    c = Client(v.sip_port)
    assert c.request("OPTIONS", "a")[0] == 200
    assert os.path.exists(trace)
    assert v.http("GET", "/pbxlog?before")[0] == 200
    with open(cdr, "w") as f:
        f.write('{"call_id":"today"}\n')
    old = {}  # files of past days, by name: age in days
    for name, age in (("cdr_2026-01-02.jsonl", 2),
                      ("sip_log_2026-01-02.log", 2),
                      ("cdr_2025-01-01.jsonl.1.gz", 40),
                      ("sip_log_2025-01-01.log.1.gz", 40),
                      ("cdr_2024-01-01.jsonl.1.gz", 401)):
        path = os.path.join(logs, name)
        opener = gzip.open if name.endswith(".gz") else open
        with opener(path, "wt") as f:
            f.write(name + "\n")
        t = time.time() - age * DAY
        os.utime(path, (t, t))
        old[name] = age
    # The example's voice bot: its log handler, and its output held open.
    bot_log = logging.getLogger("voicebot-test")
    handler = logging.handlers.WatchedFileHandler(
        os.path.join(logs, "voicebot.log"))
    bot_log.addHandler(handler)
    bot_log.propagate = False
    bot_log.warning("bot before")
    out_fd = os.open(os.path.join(logs, "voicebot.out"),
                     os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o640)
    try:
        os.write(out_fd, b"out before\n")
        (tmp_path / "rule").write_text(local_rule(v, pid_file))
        week_ago = time.strftime("%Y-%m-%d-%H:%M:%S",
                                 time.localtime(time.time() - 8 * DAY))
        state = tmp_path / "state"
        state.write_text("logrotate state -- version 2\n" + "".join(
            '"%s" %s\n' % (os.path.join(logs, n), week_ago)
            for n in sorted(os.listdir(logs))))
        state.chmod(0o600)

        def logrotate(*args):
            r = subprocess.run(["logrotate", "-s", str(state), *args,
                                str(tmp_path / "rule")],
                               capture_output=True, text=True, timeout=60)
            assert r.returncode == 0, r.stderr

        logrotate()
        names = set(os.listdir(logs))
        for n in ("varnock.log.1", "pbx.log.1", "voicebot.log.1",
                  "voicebot.out.1", "cdr_2026-01-02.jsonl.1.gz",
                  "sip_log_2026-01-02.log.1.gz",
                  "cdr_2025-01-01.jsonl.1.gz"):
            assert n in names, sorted(names)
        for n in ("cdr_2026-01-02.jsonl", "sip_log_2026-01-02.log",
                  "sip_log_2025-01-01.log.1.gz",
                  "cdr_2024-01-01.jsonl.1.gz"):
            assert n not in names, sorted(names)
        assert read(os.path.join(logs, "cdr_2026-01-02.jsonl.1.gz")) == \
            "cdr_2026-01-02.jsonl\n"
        # Today's day files are not touched while their day lasts.
        assert read(cdr) == '{"call_id":"today"}\n'
        assert "OPTIONS sip:" in read(trace)

        # Every writer goes on in a new file of the old name.
        assert v.http("GET", "/?after=1")[0] == 200
        assert v.http("GET", "/pbxlog?after")[0] == 200
        bot_log.warning("bot after")
        os.write(out_fd, b"out after\n")
        assert c.request("OPTIONS", "b")[0] == 200
        end = time.time() + 10
        live = os.path.join(logs, "varnock.log")
        while time.time() < end and "?after=1" not in read(live):
            time.sleep(0.05)
        assert "log file reopened" in read(live)
        assert "params ?after=1" in read(live)
        assert "params ?after=1" not in read(live + ".1")
        for name, before, after in (
                ("pbx.log", "c1 before", "c1 after"),
                ("voicebot.log", "bot before", "bot after"),
                ("voicebot.out", "out before", "out after")):
            path = os.path.join(logs, name)
            assert after in read(path) and before not in read(path), name
            assert before in read(path + ".1"), name
            assert after not in read(path + ".1"), name
        assert read(os.path.join(logs, "voicebot.out")) == "out after\n"

        # A forced run takes today's day files too; the switch then
        # writes a new one.
        logrotate("-f")
        assert os.path.exists(trace + ".1.gz")
        assert not os.path.exists(trace)
        assert c.request("OPTIONS", "c")[0] == 200
        assert "From: <sip:c@" in read(trace)
        assert "From: <sip:c@" not in read(trace + ".1.gz")
    finally:
        os.close(out_fd)
        bot_log.removeHandler(handler)
        handler.close()
        c.close()
    assert v.stop() == 0
