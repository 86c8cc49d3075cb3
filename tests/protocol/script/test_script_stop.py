"""Stopping the switch while scripts run: runs that list calls are waited
for before the call registry goes, and runs stuck in a C call that the time
limit cannot interrupt are given up, named in the log, so that the switch
still exits."""
import os
import signal
import threading
import time

import pytest


def rec(name):
    return 'dofile("lua/testlib.lua").record(%r)\n' % name


# A run that the time limit cannot end: its thread waits in system().
STUCK = 'os.execute("exec sleep 120") return "{}"'

# A worker's run that lists the calls for two seconds.
LISTING = rec("run") + '''
local t = os.time() + 2
local n = 0
while os.time() < t do
  assert(get_calls():sub(1, 1) == "[")
  n = n + 1
end
''' + rec("done") + 'return "{}"'


def children(pid, name):
    """PIDs of pid's child processes called name."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid and comm == name:
            found.append(int(d))
    return found


def wait_children(v, name, count, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        found = children(v.proc.pid, name)
        if len(found) >= count:
            return found
        time.sleep(0.05)
    return children(v.proc.pid, name)


def in_background(fn, *args):
    def run():
        try:
            fn(*args)
        except OSError:
            pass  # the switch went away with the request unanswered
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def create_workers(v, count):
    for i in range(count):
        body = '{"script":4,"name":"w%d","delay":1}' % i
        assert v.http("POST", "/cmd", body) == (200, '{"status":0}')


# Eight GETs fill their share of the threads and a ninth waits for one.
@pytest.mark.parametrize("kind,runs,stuck", [("get", 9, 8), ("post", 3, 3),
                                             ("worker", 2, 2)])
def test_stop_abandons_stuck_scripts(varnock, kind, runs, stuck):
    timeout = 1
    v = varnock({"/cmd": "return jsonstr", "/stuck": STUCK,
                 "/worker/run": STUCK},
                config={"script_timeout": timeout})
    sleeps = []
    try:
        if kind == "worker":
            create_workers(v, runs)
            file = "lua/worker/run.lua"
        else:
            for _ in range(runs):
                in_background(v.http, kind.upper(), "/stuck", "{}", None,
                              60)
            file = "lua/stuck.lua"
        sleeps = wait_children(v, "sleep", stuck)
        assert len(sleeps) == stuck
        # The runs are past their limit: each is given up at most the
        # limit and 5 s after it started, a waiting one as long after the
        # wait began.
        assert v.stop(timeout=timeout + 5 + 10, sig=signal.SIGTERM) == 0
        log = v.log()
        assert log.count("script %s still running at shutdown: abandoned"
                         % file) == stuck, log[-3000:]
        assert log.count("script %s still waiting for a thread at "
                         "shutdown: abandoned" % file) == runs - stuck
        assert "exiting with %d script runs abandoned" % runs in log
        for pid in sleeps:
            os.kill(pid, 0)  # what the runs started is left running
    finally:
        for pid in sleeps:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def test_stop_while_scripts_list_calls(varnock):
    workers = 6
    v = varnock({"/cmd": "return jsonstr", "/worker/run": LISTING})
    create_workers(v, workers)
    assert len(v.wait_records("run", workers, timeout=10)) == workers
    assert v.stop(sig=signal.SIGTERM) == 0
    # The runs were waited for, not cut short or abandoned.
    assert len(v.records("done")) == workers
    assert "abandoned" not in v.log()
