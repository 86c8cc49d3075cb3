"""SIP transports, trace, STUN discovery and shutdown of the SIP stack."""
import datetime
import re
import shutil
import signal
import subprocess
import time

import pytest

from harness import free_port
from sipkit import Client, sipp

RECORD = 'local t = dofile("lua/testlib.lua"); t.record(%r)\n'
VALIDATE = ('return \'{"password":"pw","id":3}\'')
SCRIPTS = {
    "/sip_user/validate": VALIDATE,
    "/sip_user/channel_notify": RECORD % "notify" + 'return "{}"',
}


def trace_file(v):
    day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    return v.path("logs", "sip_log_%s.log" % day)


def read(path):
    try:
        with open(path, errors="replace", newline="") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def test_trace_window_and_filter(varnock):
    v = varnock(dict(SCRIPTS))
    a, b = Client(v.sip_port), Client(v.sip_port)
    assert a.request("OPTIONS", "a")[0] == 200
    assert read(trace_file(v)) == ""  # no window yet

    answer = ('return \'{"script":5,"sip_log_delay":60,'
              '"sip_log_ip":"127.0.0.1:%d"}\'' % a.addr[1])
    assert v.command(answer) == 0
    assert a.request("OPTIONS", "a")[0] == 200
    assert b.request("OPTIONS", "b")[0] == 200
    text = read(trace_file(v))
    sp, ap = v.sip_port, a.addr[1]
    recs = re.findall(r"sip trace (\d) transport (\w+) (\S+) (\S+) \n", text)
    assert recs == [
        ("0", "UDP", "127.0.0.1:%d" % ap, "127.0.0.1:%d" % sp),
        ("1", "UDP", "127.0.0.1:%d" % sp, "127.0.0.1:%d" % ap),
    ]
    # The packet as it was on the wire, then a blank and a line break.
    assert "\nOPTIONS sip:127.0.0.1:%d SIP/2.0\r\n" % sp in text
    assert text.endswith("\r\n\r\n \n")
    assert "From: <sip:b@" not in text

    # Address only (port 0), then a filter that does not decode: no filter.
    assert v.command('return \'{"script":5,"sip_log_ip":"127.0.0.1:0"}\'') \
        == 0
    assert b.request("OPTIONS", "b")[0] == 200
    assert "From: <sip:b@" in read(trace_file(v))
    assert v.command('return \'{"script":5,"sip_log_ip":"nowhere"}\'') == 0
    assert v.command('return \'{"script":5,"sip_log_delay":0}\'') == 0
    time.sleep(1.1)  # the zero-length window has passed
    before = read(trace_file(v))
    assert b.request("OPTIONS", "b")[0] == 200
    assert read(trace_file(v)) == before
    a.close()
    b.close()
    assert v.stop() == 0
    out = v.stdout()
    assert "set sip log successfull 60 127.0.0.1" in out
    assert "set sip log successfull 0 0.0.0.0" in out


def test_tls_listener_answers_options(varnock):
    v = varnock({})
    req = ("OPTIONS sip:127.0.0.1:{p};transport=tls SIP/2.0\r\n"
           "Via: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bKtls1;rport\r\n"
           "From: <sip:probe@127.0.0.1>;tag=t1\r\n"
           "To: <sip:127.0.0.1:{p}>\r\n"
           "Call-ID: tls-options-1\r\n"
           "CSeq: 1 OPTIONS\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Length: 0\r\n\r\n").format(p=v.tls_port)
    p = subprocess.Popen(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % v.tls_port,
         "-quiet", "-ign_eof"], stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        p.stdin.write(req.encode())
        p.stdin.flush()
        line = p.stdout.readline().decode()
        assert line == "SIP/2.0 200 OK\r\n"
    finally:
        p.kill()
        p.wait()
    assert "sip listen on TLS 127.0.0.1:%d" % v.tls_port in v.stderr()
    assert v.stop() == 0


def test_listener_value_without_port(varnock):
    """A value without a port does not decode: every address, port 5060
    (which another program may hold: then the start fails)."""
    v = varnock({}, config={"udp_listen": "127.0.0.1"}, start=False)
    v.start(wait=False)
    end = time.time() + 20
    while time.time() < end and v.proc.poll() is None and \
            "listening on api" not in v.stderr():
        time.sleep(0.05)
    err = v.stderr()
    if v.proc.poll() is not None:
        assert v.wait_exit() != 0
        assert "sip listen on UDP 127.0.0.1:5060 failed" in err
        return
    assert "sip listen on UDP 127.0.0.1:5060  " in err
    assert "sip listen on TLS 127.0.0.1:%d" % v.tls_port in err
    assert v.stop() == 0


@pytest.fixture
def stun_server(tmp_path):
    if not shutil.which("turnserver"):
        pytest.skip("turnserver (coturn) is not installed")
    port = free_port(both=True)
    # Its log, PID file and output in the test's folder: a server given
    # /dev/null as its log may rename or replace it at a log roll-over.
    out = open(tmp_path / "turnserver.out", "wb")
    p = subprocess.Popen(
        ["turnserver", "-n", "-S", "--listening-ip=127.0.0.1", "-p",
         str(port), "--no-tls", "--no-dtls", "--no-cli", "--no-stdout-log",
         "--simple-log", "--log-file", str(tmp_path / "turnserver.log"),
         "--pidfile", str(tmp_path / "turnserver.pid")],
        stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    out.close()
    time.sleep(0.3)
    yield port
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=10)


def test_stun_server_from_config(varnock, stun_server):
    v = varnock({}, config={"stun_server": "stun:127.0.0.1:%d" % stun_server})
    assert v.stop() == 0
    out = v.stdout()
    assert "stun server 127.0.0.1 %d" % stun_server in out
    assert "stun dns handler 127.0.0.1:%d" % stun_server in out


@pytest.mark.parametrize("uri,shown", [
    ("stun:127.0.0.1", "stun server 127.0.0.1 3478"),
    ("not a uri", None),
])
def test_stun_uri_port_and_errors(varnock, uri, shown):
    v = varnock({}, config={"stun_server": uri})
    assert v.stop() == 0
    if shown:
        assert shown in v.stdout()
    else:
        assert "stun server uri decode error not a uri" in v.stderr()
        assert "stun session allocating" not in v.stdout()


def test_shutdown_sends_no_channel_reports(varnock):
    v = varnock(dict(SCRIPTS))
    rc, msgs = sipp(v, "register_auth", "-s", "u1", "-au", "u1", "-ap", "pw",
                    keys={"expires": 300})
    assert rc == 0, msgs
    assert len(v.wait_records("notify")) == 1
    assert v.command('return \'{"script":2,"channel_id":9,"register":0,'
                     '"registrar":"sip:trunk@127.0.0.1:5999",'
                     '"from":"sip:me@example.test"}\'') == 0
    t0 = time.time()
    assert v.stop() == 0
    assert time.time() - t0 < 5
    time.sleep(0.2)
    assert len(v.records("notify")) == 1
    err = v.stderr()
    assert "channels destroed" in err
    assert "sip process exited" in err


def test_burst_read_while_stopped_is_answered_whole(varnock):
    """Requests that pile up in the socket while the switch cannot run
    (here: stopped) are all read and answered once it runs again, a large
    one and those after a datagram of garbage included."""
    v = varnock(dict(SCRIPTS))
    c = Client(v.sip_port)
    assert c.request("OPTIONS", "warm")[0] == 200
    host, port = c.addr
    # Its receive buffer was widened to 4 MiB, or the most the kernel
    # allows (which it reports doubled).
    with open("/proc/sys/net/core/rmem_max") as f:
        rmem_max = int(f.read())
    out = subprocess.run(["ss", "-uamnH", "sport = :%d" % v.sip_port],
                         capture_output=True, text=True).stdout
    assert re.findall(r"\brb(\d+)", out) == [
        str(2 * min(4 << 20, rmem_max))]

    def options(n, body=""):
        return ("OPTIONS sip:127.0.0.1:%d SIP/2.0\r\n"
                "Via: SIP/2.0/UDP %s:%d;branch=z9hG4bKburst%d;rport\r\n"
                "From: <sip:b@127.0.0.1>;tag=t%d\r\n"
                "To: <sip:b@127.0.0.1>\r\n"
                "Call-ID: burst%d\r\n"
                "CSeq: %d OPTIONS\r\n"
                "Max-Forwards: 70\r\n"
                "Content-Type: text/plain\r\n"
                "Content-Length: %d\r\n\r\n%s" % (
                    v.sip_port, host, port, n, n, n, n, len(body),
                    body)).encode()

    v.proc.send_signal(signal.SIGSTOP)
    try:
        for n in range(1, 61):
            if n == 20:
                c.sock.sendto(b"\x00garbage\r\n\r\n", c.server)
            body = "x" * 6000 if n == 30 else ""
            c.sock.sendto(options(n, body), c.server)
    finally:
        v.proc.send_signal(signal.SIGCONT)
    seen = []
    while len(seen) < 60:
        code, _, text = c.recv()
        assert code == 200
        seen.append(int(re.search(r"CSeq: (\d+)", text).group(1)))
    assert sorted(seen) == list(range(1, 61))
    assert c.request("OPTIONS", "after")[0] == 200
