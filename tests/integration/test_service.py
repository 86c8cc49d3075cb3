"""Running as a service: log reopening on SIGHUP, the daemon's readiness
report, and the PID file."""
import os
import signal
import socket
import time

import pytest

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
