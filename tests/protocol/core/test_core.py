"""Process core and control API, driven through the real binary."""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from harness import BIN, TOP, lua_quote, moved_clock

RECORD = 'local t = dofile("lua/testlib.lua"); t.record(%r)\n'


def rec(name):
    return RECORD % name


def test_version_leaves_logs_alone(tmp_path):
    os.mkdir(tmp_path / "logs")
    (tmp_path / "logs" / "varnock.log").write_text("old\n")
    out = subprocess.run([BIN, "-v", "-d"], cwd=tmp_path, capture_output=True,
                         timeout=10)
    assert out.returncode == 0
    assert out.stdout == b"Varnock V. 1.035\n"
    assert os.listdir(tmp_path / "logs") == ["varnock.log"]
    assert (tmp_path / "logs" / "varnock.log").read_text() == "old\n"


@pytest.mark.parametrize("args,status", [
    (["--help"], 0), (["-h"], 0), (["-d", "--help"], 0),
    (["-x"], 2), (["--bogus"], 2), (["stray"], 2),
])
def test_usage(tmp_path, args, status):
    """--help prints the usage and leaves; an option the switch does not
    know prints it as a complaint and starts nothing."""
    os.mkdir(tmp_path / "logs")
    out = subprocess.run([BIN, *args], cwd=tmp_path, capture_output=True,
                         timeout=10)
    assert out.returncode == status
    text = (out.stdout if status == 0 else out.stderr).decode()
    if status:
        # The complaint first, naming what was wrong.
        assert args[0].lstrip("-") in text.split("\n")[0]
        text = text.split("\n", 1)[1]
    assert text.startswith("usage: varnock [-d] [-p FILE] [-v] [-h]\n")
    for opt in ("-d", "-p FILE", "-v", "-h, --help"):
        assert "\n  %s " % opt in text
    assert os.listdir(tmp_path / "logs") == []


def test_get_scripts(varnock):
    v = varnock({
        "/index": rec("index") + 'return "{\\"q\\":\\"" .. querystr .. "\\"}"',
        "/status": rec("status") + 'return "100% done %s %d"',
        "/fails": 'error("boom")',
        "/two": 'return 1, "{}"',
        "/table": 'return {}',
        "/number": 'return 42',
    })
    assert v.http("GET", "/") == (200, '{"q":""}')
    assert v.http("GET", "/status?x=1") == (200, "100% done %s %d")
    assert v.records("status") == ["x=1"]
    for path in ("/fails", "/missing", "/two", "/table"):
        assert v.http("GET", path) == (200, '{"error":1}'), path
    assert v.http("GET", "/number") == (200, "42")
    assert "got api request from 127.0.0.1:" in v.stderr()
    assert "/status  params ?x=1 method GET" in v.stderr()
    assert "Error in lua call file : lua/fails.lua" in v.stderr()
    assert v.stop() == 0


def raw_request(port, method, path, body=b"", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read().decode()
    conn.close()
    return r.status, data


def test_dotdot_paths_name_no_script(varnock):
    v = varnock({"/secret": rec("secret") + 'return "{}"',
                 "/a/b": 'return "{}"'})
    for method in ("GET", "POST"):
        for path in ("/a/../secret", "/../lua/secret", "/.."):
            assert raw_request(v.http_port, method, path)[0] == 404
    assert v.records("secret") == []
    # A name that merely contains dots is an ordinary script name.
    assert raw_request(v.http_port, "GET", "/a/b") == (200, "{}")


@pytest.mark.parametrize("answer,status", [
    ('return "{\\"script\\":\\"1\\"}"', 0),       # code given as a string
    ('return "{\\"other\\":1}"', 0),              # no command
    ('return "{\\"script\\":99}"', 0),            # unknown command
    ('return "{\\"script\\":6}"', 0),             # unregister without id
    ('return "not json"', 74),                    # the decoder's error
    ('return "{\\"a\\":1} trailing"', 74),
    ('return ""', 74),
    ('return nil', 22),                           # no answer text
    ('error("x")', 22),
    ('return 1, 2, 3', 22),
    ('return 7, "{}"', 0),                        # two values: the text
])
def test_command_status(varnock, answer, status):
    v = varnock({"/cmd": rec("cmd") + answer})
    assert v.http("POST", "/cmd", '{"body":"100%"}') == \
        (200, '{"status":%d}' % status)
    assert v.records("cmd") == [{"body": "100%"}]


def test_unregister_command_logs(varnock):
    v = varnock({"/cmd": 'return "{\\"script\\":6,\\"channel_id\\":5}"'})
    assert v.http("PUT", "/cmd", "") == (200, '{"status":0}')
    assert v.wait_output("Removed channel 5 ")
    assert v.stop() == 0


def test_foreign_origin_is_refused(varnock):
    v = varnock({"/cmd": rec("cmd") + 'return "{}"'},
                config={"http_allowed_origins": ["http://ops.example"]})
    assert v.http("POST", "/cmd", "{}",
                  {"Origin": "http://evil.example"})[0] == 403
    assert v.records("cmd") == []
    assert v.http("POST", "/cmd", "{}", {"Origin": "http://ops.example"}) == \
        (200, '{"status":0}')
    # GET requests are not commands and are unaffected.
    assert v.http("GET", "/cmd", None,
                  {"Origin": "http://evil.example"}) == (200, "{}")
    assert len(v.records("cmd")) == 2


def test_oversized_body_is_refused_and_api_goes_on(varnock):
    v = varnock({"/cmd": rec("cmd") + 'return "{}"'})
    for size in (300000, 700000):
        status, _ = raw_request(v.http_port, "POST", "/cmd", b"x" * size)
        assert status == 413
    assert v.records("cmd") == []
    assert v.http("POST", "/cmd", "{}") == (200, '{"status":0}')


def test_client_gone_before_reply(varnock):
    slow = ('local t0 = os.clock() while os.clock() - t0 < 0.5 do end\n'
            + rec("slow") + 'return "{}"')
    v = varnock({"/slow": slow, "/index": 'return "{}"'})
    for _ in range(5):
        s = socket.create_connection(("127.0.0.1", v.http_port))
        s.sendall(b"POST /slow HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                  b"Content-Length: 2\r\n\r\n{}" % v.http_port)
        s.close()
    assert len(v.wait_records("slow", 5)) == 5
    time.sleep(0.3)
    assert v.http("GET", "/") == (200, "{}")
    assert v.stop() == 0


def test_script_time_limit(varnock):
    loop = "while true do end"
    v = varnock({"/spin": loop, "/index": 'return "{}"'},
                config={"script_timeout": 1})
    t0 = time.time()
    assert v.http("GET", "/spin") == (200, '{"error":1}')
    assert 0.8 < time.time() - t0 < 5
    assert v.http("POST", "/spin", "{}") == (200, '{"status":22}')
    assert "time limit" in v.stderr()
    assert v.http("GET", "/") == (200, "{}")
    assert v.stop() == 0


WORKER_RUN = rec("run") + '''
local f = io.open("records/count", "r")
local n = f and tonumber(f:read("a")) or 0
if f then f:close() end
f = io.open("records/count", "w") f:write(n + 1) f:close()
if n < 2 then return '{"retry":1}' end
return '{}'
'''


def test_worker_retries_then_ends(varnock):
    v = varnock({
        "/cmd": 'return jsonstr',
        "/worker/run": WORKER_RUN,
        "/worker/destroy": rec("destroy") + 'return "{}"',
    })
    create = '{"script":4,"name":"w\\"1","delay":0}'
    assert v.http("POST", "/cmd", create) == (200, '{"status":0}')
    t0 = time.time()
    runs = v.wait_records("run", 1, timeout=5)
    assert runs == [{"name": 'w"1'}]
    assert 0.7 < time.time() - t0 < 2.5   # delay 0 is clamped to 1 s
    assert len(v.wait_records("run", 3, timeout=6)) == 3
    assert v.wait_records("destroy", 1, timeout=3) == [{"name": 'w"1'}]
    assert v.wait_output('worker name w"1 destroyed')
    assert v.stderr().count('created worker w"1') == 1
    # A later create starts the worker again.
    assert v.http("POST", "/cmd", create) == (200, '{"status":0}')
    assert len(v.wait_records("run", 4, timeout=5)) == 4
    assert v.stop() == 0


def test_worker_second_create_restarts_same_worker(varnock):
    v = varnock({"/cmd": 'return jsonstr',
                 "/worker/run": rec("run") + 'return "{}"'})
    assert v.http("POST", "/cmd",
                  '{"script":4,"name":"w","delay":100000}')[0] == 200
    time.sleep(1.5)
    assert v.records("run") == []       # clamped to an hour, not a second
    assert v.http("POST", "/cmd", '{"script":4,"name":"w","delay":1}')[0] \
        == 200
    assert len(v.wait_records("run", 1, timeout=4)) == 1
    assert v.stderr().count("created worker w ") == 1
    time.sleep(1.5)
    assert len(v.records("run")) == 1   # the timer was restarted, not doubled
    assert v.stop() == 0


@pytest.mark.parametrize("script,status,message", [
    ('error("broken config")', 1, "Error in lua call file : lua/load_config"),
    ('return "this is not json"', 74, "load config failed"),
    ('return {}', 22, "load config failed"),
    ('local conf = "{}"', 1, "lua/load_config.lua returned nothing"),
    ('return', 1, "lua/load_config.lua returned nothing"),
    ('return "{}", "{}"', 1, "lua/load_config.lua returned 2 values"),
])
def test_bad_config_stops_process(varnock, script, status, message):
    v = varnock({"/load_config": script}, start=False)
    v.start(wait=False)
    assert v.wait_exit(timeout=20) == status
    assert message in v.stderr()
    v.check_sanitizers()


def documented_keys():
    """The keys of the README's configuration table."""
    with open(os.path.join(TOP, "README.md")) as f:
        text = f.read().split("### Configuration", 1)[1]
    keys = []
    for line in text.split("\n\n| key |", 1)[1].split("\n\n", 1)[0] \
            .splitlines()[2:]:
        keys += re.findall(r"`([^`]+)`", line.split("|")[1])
    return keys


def example_configs():
    """The example PBX's configuration and the guide's."""
    with open(os.path.join(TOP, "examples", "lua", "load_config.lua")) as f:
        pbx = json.loads(f.read().split("[[", 1)[1].split("]]", 1)[0])
    with open(os.path.join(TOP, "docs", "examples", "config",
                           "config.json")) as f:
        guide = json.load(f)
    return pbx, guide


def test_unknown_config_keys_are_named(varnock):
    """A key no part of the switch reads is warned about by name (with the
    key it is likely meant to be); no key that is read is."""
    v = varnock({"/index": 'return "{}"'}, start=False)
    conf = {}
    for example in example_configs():
        conf.update(example)
    for k in documented_keys():
        conf.setdefault(k, None)
    assert len(conf) > 30
    # The test's own addresses; the examples' are a deployment's.
    for k in ("http_listen", "udp_listen", "tcp_listen", "tls_listen",
              "stun_server"):
        conf[k] = v.config[k]
    conf["udp_listn"] = "127.0.0.1:5999"
    conf["x\u001b[2J"] = 1
    v.write_script("/load_config", "return " + lua_quote(json.dumps(conf)))
    v.start()
    assert v.stop() == 0
    log = v.log()
    unknown = [l for l in log.splitlines()
               if "unknown configuration key" in l]
    assert len(unknown) == 2, unknown
    assert 'unknown configuration key "udp_listn" ignored ' \
        '(did you mean "udp_listen"?)' in log
    assert 'unknown configuration key "x\\x1b[2J" ignored' in log


def test_default_api_address(varnock):
    v = varnock({"/index": 'return "{}"'}, start=False)
    conf = dict(v.config)
    del conf["http_listen"]
    v.write_script("/load_config", "return " + lua_quote(json.dumps(conf)))
    v.http_port = 5001
    v.start()
    assert "config http api decode failed" in v.stderr()
    assert "listening on api 127.0.0.1:5001" in v.stderr()
    assert v.http("GET", "/") == (200, "{}")
    assert v.stop() == 0


def test_log_rotation_and_pruning(varnock):
    v = varnock(start=False)
    logs = v.path("logs")
    with open(os.path.join(logs, "varnock.log"), "w") as f:
        f.write("previous run\n")
    now = time.time()
    for i in range(12):
        p = os.path.join(logs, "varnock_2020-01-01_00-00-%02d.log" % i)
        open(p, "w").close()
        os.utime(p, (now - 1000 + i * 10, now - 1000 + i * 10))
    # Same modification time: the path that sorts lower goes first.
    for name in ("varnock_tie_a.log", "varnock_tie_b.log"):
        p = os.path.join(logs, name)
        open(p, "w").close()
        os.utime(p, (now - 965, now - 965))
    keep = ["varnock.log.1", "varnock_a.txt", ".varnock_a.log", "other.log"]
    for name in keep:
        p = os.path.join(logs, name)
        open(p, "w").close()
        os.utime(p, (now - 5000, now - 5000))
    os.mkdir(os.path.join(logs, "varnock_x.log"))
    v.start()
    names = sorted(os.listdir(logs))
    rotated = [n for n in names if n.startswith("varnock_2") and
               n.endswith(".log") and not n.startswith("varnock_2020")]
    assert len(rotated) == 1, names
    with open(os.path.join(logs, rotated[0])) as f:
        assert f.read() == "previous run\n"
    old = [n for n in names if n.startswith("varnock_2020")]
    # 12 + 2 ties + the fresh one: the 10 newest survive.
    assert sorted(old) == ["varnock_2020-01-01_00-00-%02d.log" % i
                           for i in range(4, 12)]
    assert "varnock_tie_b.log" in names and "varnock_tie_a.log" not in names
    for name in keep + ["varnock_x.log", "varnock.log"]:
        assert name in names
    assert "Removed old log file logs/varnock_2020-01-01_00-00-00.log" in \
        v.log()
    assert v.stop() == 0


def test_sigint_stops_quickly(varnock):
    v = varnock({"/index": 'return "{}"'})
    assert v.http("GET", "/") == (200, "{}")
    t0 = time.time()
    assert v.stop() == 0
    assert time.time() - t0 < 2.5
    assert "terminating on signal 2" in v.stderr()
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", v.http_port), timeout=0.5)


def test_daemon_keeps_serving_scripts(varnock):
    pid_script = ('local f = io.open("/proc/self/stat") local s = f:read("l")'
                  ' f:close() return s:match("^(%d+)")')
    v = varnock({"/pid": pid_script}, start=False)
    v.start(args=["-d"], wait=False)
    assert v.wait_exit(timeout=10) == 0   # the parent leaves once ready
    v.wait_listening_port()
    status, pid = v.http("GET", "/pid")
    assert status == 200
    pid = int(pid)
    try:
        assert "listening on api" in v.log()
        os.kill(pid, 2)
        for _ in range(300):
            if not os.path.exists("/proc/%d" % pid):
                break
            time.sleep(0.05)
        assert not os.path.exists("/proc/%d" % pid)
        assert "terminating on signal 2" in v.log()
    finally:
        if os.path.exists("/proc/%d" % pid):
            os.kill(pid, 9)




def test_wall_clock_steps_do_not_stall_timers(varnock, tmp_path):
    """A wall clock stepped forward and back (NTP, an operator) leaves the
    timers running: workers keep their pace and SIGINT still stops."""
    clock, env = moved_clock(tmp_path)
    v = varnock({"/cmd": 'return jsonstr',
                 "/worker/run": rec("run") + 'return "{\\"retry\\":1}"'},
                env=env)
    assert v.http("POST", "/cmd", '{"script":4,"name":"w","delay":1}')[0] \
        == 200
    assert len(v.wait_records("run", 1, timeout=5)) == 1
    clock.write_text("+3600\n")
    time.sleep(1.5)
    clock.write_text("-60\n")
    n = len(v.records("run"))
    assert len(v.wait_records("run", n + 2, timeout=5)) >= n + 2
    t0 = time.time()
    assert v.stop() == 0
    assert time.time() - t0 < 5
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("moment", ["starting", "listening on api"])
def test_stop_asked_during_start(varnock, moment, sig):
    """A stop that arrives while the switch starts, or the moment it says
    it is ready (a service manager may ask for it then), still ends it
    cleanly once its loops run."""
    v = varnock({"/index": 'return "{}"'}, start=False)
    v.start(wait=False)
    end = time.time() + 20
    while moment not in v.stderr() and time.time() < end:
        time.sleep(0.001)
    v.proc.send_signal(sig)
    assert v.wait_exit(timeout=20) == 0
    assert "terminating on signal %d" % sig in v.stderr()


def switches_in(path):
    """PIDs of the switches whose working directory is path."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/cwd" % d) == str(path) and \
                    os.path.basename(os.readlink("/proc/%s/exe" % d)) == \
                    os.path.basename(BIN):
                found.append(int(d))
        except OSError:
            continue
    return found


def hold_port(kind, port):
    """A socket that keeps 127.0.0.1:port of that kind taken."""
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", port))
    if kind == socket.SOCK_STREAM:
        s.listen(1)
    return s


@pytest.mark.parametrize("args,taken,reason", [
    ([], "udp", "sip listen on UDP 127.0.0.1:{sip} failed: "
                "Address already in use"),
    ([], "tcp", "sip listen on TCP 127.0.0.1:{sip} failed: "
                "Address already in use"),
    ([], "tls", "sip listen on TLS 127.0.0.1:{tls} failed: "
                "Address already in use"),
    ([], "api", "control API cannot listen on 127.0.0.1:{api}: "
                "Address already in use"),
    ([], "nowhere", "sip listen on TCP 192.0.2.10:{sip} failed: "
                    "no address of this host"),
    (["-d"], "udp", "sip listen on UDP 127.0.0.1:{sip} failed: "
                    "Address already in use"),
    (["-d"], "tls", "sip listen on TLS 127.0.0.1:{tls} failed: "
                    "Address already in use"),
])
def test_start_stops_when_a_listener_cannot_open(varnock, args, taken,
                                                 reason):
    """A listener that cannot be opened ends the start with its reason and
    a failed status (with -d, the status of the waiting process), and no
    switch stays behind to run without it."""
    config = ({"tcp_listen": "192.0.2.10:5070"} if taken == "nowhere"
              else None)
    v = varnock({"/index": 'return "{}"'}, config=config, start=False)
    if taken == "nowhere":
        v.config["tcp_listen"] = "192.0.2.10:%d" % v.sip_port
        v.write_script("/load_config",
                       "return " + lua_quote(json.dumps(v.config)))
    kinds = {"udp": (socket.SOCK_DGRAM, v.sip_port),
             "tcp": (socket.SOCK_STREAM, v.sip_port),
             "tls": (socket.SOCK_STREAM, v.tls_port),
             "api": (socket.SOCK_STREAM, v.http_port)}
    hold = hold_port(*kinds[taken]) if taken in kinds else None
    try:
        v.start(args=args, wait=False)
        rc = v.wait_exit(timeout=30)
        reason = reason.format(sip=v.sip_port, tls=v.tls_port,
                               api=v.http_port)
        assert rc != 0, v.stderr()
        assert reason in v.stderr()
        assert reason in v.log()
        assert "listening on api" not in v.log()
        assert "varnock: start-up failed: " in v.stderr()
        assert switches_in(v.dir) == []
    finally:
        if hold:
            hold.close()
        for pid in switches_in(v.dir):
            os.kill(pid, signal.SIGKILL)
    v.check_sanitizers()


@pytest.mark.parametrize("taken", ["udp", "api"])
def test_harness_start_moves_off_a_taken_port(varnock, taken):
    """The harness starts again on other ports when one of its own was
    taken between its choice and its use (the switch then stops)."""
    v = varnock({"/index": 'return "{}"'}, start=False)
    port = v.sip_port if taken == "udp" else v.http_port
    hold = hold_port(socket.SOCK_DGRAM if taken == "udp"
                     else socket.SOCK_STREAM, port)
    try:
        v.start()
    finally:
        hold.close()
    assert port not in (v.sip_port, v.http_port)
    assert v.http("GET", "/") == (200, "{}")
    assert v.stop() == 0
