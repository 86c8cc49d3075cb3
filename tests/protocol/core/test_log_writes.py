"""When log lines reach the log file: a warning before anything else
happens (so a kill right after cannot lose it), other lines within a
second, and everything logged before an exit or a fatal signal."""
import datetime
import re
import signal
import time

import pytest

from harness import Varnock
from sipkit import Client, challenge, digest

SCRIPTS = {
    "/sip_user/validate": 'return "{\\"password\\":\\"secret\\",\\"id\\":7}"',
    "/sip_user/channel_notify": 'return "{}"',
    "/sip_user/fail2ban": 'return "{}"',
    "/sip_user/outbound": 'return "{}"',
}

WARNING = "authorization digest decode error"
INFO = "channel is registered"


def bad_credentials(v, c):
    """A REGISTER whose credentials cannot be read: a warning, then 407."""
    code, _, _ = c.request("REGISTER", "alice",
                           "Proxy-Authorization: Basic YWxpY2U6eA==\r\n")
    assert code == 407


def register(v, c):
    """A registration: an info line, then 200."""
    code, _, text = c.request("REGISTER", "alice")
    assert code == 407
    realm, nonce = challenge(text)
    auth = digest("REGISTER", "sip:127.0.0.1:%d" % v.sip_port, "alice",
                  realm, "secret", nonce)
    code, _, _ = c.request("REGISTER", "alice", auth)
    assert code == 200


def wait_log(v, text, timeout):
    end = time.time() + timeout
    while text not in v.log():
        if time.time() > end:
            return False
        time.sleep(0.01)
    return True


@pytest.mark.parametrize("end", ["kill", "exit", "crash"])
def test_log_lines_reach_the_file(end):
    v = Varnock(SCRIPTS).start()
    c = Client(v.sip_port)
    try:
        # A warning is written before the reply that follows it leaves.
        bad_credentials(v, c)
        assert WARNING in v.log()
        register(v, c)
        assert wait_log(v, INFO, 1.0), v.log()[-2000:]
        # Lines logged just before the end are not lost to it.
        register(v, c)
        bad_credentials(v, c)
        if end == "kill":
            v.proc.kill()
        elif end == "exit":
            v.proc.send_signal(signal.SIGINT)
        else:
            v.proc.send_signal(signal.SIGSEGV)
        v.wait_exit()
        text = v.log()
        assert text.count(WARNING) == 2, text[-2000:]
        if end != "kill":
            assert text.count(INFO) == 2, text[-2000:]
        if end == "exit":
            v.check_sanitizers()
    finally:
        c.close()
        v.cleanup()


def test_long_lines_reach_the_file_whole():
    """A warning longer than a terminal line (a script's error with its
    request data) is kept in the log file, not dropped."""
    scripts = dict(SCRIPTS)
    scripts["/sip_user/validate"] = 'error(string.rep("x", 900) .. "END")'
    v = Varnock(scripts).start()
    c = Client(v.sip_port)
    try:
        register_attempt = c.request("REGISTER", "alice")
        assert register_attempt[0] == 407
        realm, nonce = challenge(register_attempt[2])
        auth = digest("REGISTER", "sip:127.0.0.1:%d" % v.sip_port, "alice",
                      realm, "secret", nonce)
        c.request("REGISTER", "alice", auth)
        assert wait_log(v, "x" * 900 + "END", 2.0), v.log()[-2000:]
    finally:
        c.close()
        assert v.stop() == 0


STAMP = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z ")


def test_every_log_file_line_is_time_stamped():
    """Each line of the file begins with its UTC time in milliseconds,
    lines of a message with several lines and the start line included;
    the text after the stamp is the one stderr gets."""
    scripts = dict(SCRIPTS)
    scripts["/two_lines"] = 'error("first line\\nsecond line")'
    t0 = time.time()
    v = Varnock(scripts).start()
    c = Client(v.sip_port)
    try:
        bad_credentials(v, c)
        register(v, c)
        v.http("GET", "/two_lines")
    finally:
        c.close()
        assert v.stop() == 0
    t1 = time.time()
    lines = v.log().split("\n")
    assert lines[-1] == ""
    lines = lines[:-1]
    assert any("===== Log Started" in l for l in lines)
    last = 0.0
    for line in lines:
        m = STAMP.match(line)
        assert m, line
        when = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f")
        t = when.replace(tzinfo=datetime.timezone.utc).timestamp()
        assert t0 - 60 < t < t1 + 60, line
        assert t >= last, line
        last = t
        assert line[m.end():] in v.stderr() or "Log Started" in line, line
    assert any(l.startswith("second line", 25) for l in lines), lines[-20:]
