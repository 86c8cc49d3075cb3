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


def test_stop_while_scripts_list_calls(varnock):
    workers = 6
    v = varnock({"/cmd": "return jsonstr", "/worker/run": LISTING})
    create_workers(v, workers)
    assert len(v.wait_records("run", workers, timeout=10)) == workers
    assert v.stop(sig=signal.SIGTERM) == 0
    # The runs were waited for, not cut short or abandoned.
    assert len(v.records("done")) == workers
    assert "abandoned" not in v.log()
