"""The Debian package: built by CPack, installed with dpkg, run as its
systemd unit runs it as the example PBX a phone registers with (a user
added with varnock-adduser), rotated by its logrotate rule, then removed
and purged without leftovers. Needs root and dpkg; the package comes from
VARNOCK_DEB (.ci/test builds it once) or is built here in build-pkg/."""
import json
import os
import pwd
import grp
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.request

import pytest

from harness import TOP, free_port
from sipkit import received, sipp

UNIT = "/usr/lib/systemd/system/varnock.service"
BOT_UNIT = "/usr/lib/systemd/system/varnock-bot.service"
HOME = "/var/lib/varnock"
CONFFILE = "/etc/logrotate.d/varnock"

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not shutil.which("dpkg"),
    reason="installs a package: needs root and dpkg")


def run(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, capture_output=True, text=True,
                          timeout=300, **kw)


def installed():
    r = run("dpkg-query", "-W", "-f=${Status}", "varnock", check=False)
    return r.returncode == 0 and "not-installed" not in r.stdout


def deb_path():
    deb = os.environ.get("VARNOCK_DEB")
    if deb:
        return deb
    out = run("bash", os.path.join(TOP, "packaging", "build-deb"),
              os.path.join(TOP, "build-pkg")).stdout
    return out.strip().splitlines()[-1]


def unit_settings():
    conf = {}
    with open(UNIT) as f:
        for line in f:
            line = line.strip()
            if "=" in line and not line.startswith(("#", "[")):
                k, v = line.split("=", 1)
                conf[k] = v
    return conf


def user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def group_exists(name):
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


def wait_gone(pid, timeout=15.0):
    end = time.time() + timeout
    while time.time() < end:
        if not os.path.exists("/proc/%d" % pid):
            return True
        time.sleep(0.05)
    return False


class Installed:
    """The installed service as the sipp helper needs it: its SIP port and
    a folder of the test's own for sipp's files."""

    def __init__(self, sip_port, tmp):
        self.sip_port = sip_port
        self.tmp = str(tmp)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


def api_get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path),
                                timeout=10) as r:
        return r.status, r.read().decode()


def test_package_install_run_remove(tmp_path):
    if installed():
        pytest.skip("a varnock package is installed here already")
    deb = deb_path()
    pid = None
    try:
        out = run("dpkg", "-i", deb).stdout
        # The installation says that the example PBX has no users yet.
        assert "no SIP users yet: add them with varnock-adduser" in out
        files = [l for l in run("dpkg", "-L", "varnock").stdout.splitlines()
                 if os.path.isfile(l) or os.path.islink(l)]
        for f in ("/usr/bin/varnock", "/usr/lib/varnock/libmurmex.so",
                  "/usr/lib/varnock/libten_vad.so", UNIT, BOT_UNIT,
                  CONFFILE, "/usr/sbin/varnock-adduser",
                  "/usr/share/varnock/prepare",
                  "/usr/share/varnock/www/phone.html",
                  "/usr/share/varnock/bot/voicebot.py"):
            assert f in files, f

        # From the path, as an operator types it.
        out = run("varnock", "-v", env={"PATH": "/usr/sbin:/usr/bin:/bin"})
        assert out.stdout == "Varnock V. 1.035\n"

        # systemd accepts the unit; a broken copy shows the check is real.
        for u in (UNIT, BOT_UNIT):
            r = run("systemd-analyze", "verify", u, check=False)
            assert r.returncode == 0, r.stderr
            assert "varnock" not in r.stderr, r.stderr
        broken = tmp_path / "varnock-broken.service"
        with open(UNIT) as f:
            broken.write_text(f.read().replace("/usr/bin/varnock",
                                               "/usr/bin/varnock-none"))
        assert run("systemd-analyze", "verify", str(broken),
                   check=False).returncode != 0

        # The user and the working directory with the example scripts.
        unit = unit_settings()
        user = unit["User"]
        assert user == "varnock" and unit["WorkingDirectory"] == HOME
        assert unit["Restart"] == "on-failure"
        uid = pwd.getpwnam(user).pw_uid
        for d in ("", "lua", "www", "logs", "records", "media"):
            assert os.stat(os.path.join(HOME, d)).st_uid == uid, d
        examples = os.path.join(TOP, "examples", "lua")
        for root, _, names in os.walk(examples):
            for n in names:
                rel = os.path.relpath(os.path.join(root, n), examples)
                assert os.path.isfile(os.path.join(HOME, "lua", rel)), rel

        # The operator points the configuration at free loopback ports.
        http_port, sip_port = free_port(), free_port(both=True)
        conf = {"http_listen": "127.0.0.1:%d" % http_port,
                "udp_listen": "127.0.0.1:%d" % sip_port,
                "tcp_listen": "127.0.0.1:%d" % sip_port,
                "tls_listen": "127.0.0.1:%d" % free_port(),
                "stun_server": "stun:127.0.0.1:9"}
        cfg = os.path.join(HOME, "lua", "load_config.lua")
        with open(cfg, "w") as f:
            f.write("return [[%s]]\n" % json.dumps(conf))
        os.chown(cfg, uid, -1)

        # The operator adds a SIP user the documented way (the password
        # is the operator's: the package has none).
        users = os.path.join(HOME, "users.txt")
        assert not os.path.exists(users)
        out = run("varnock-adduser", "1000", "Pkg-secret-77",
                  env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}).stdout
        assert out == "user 1000 (id 1000) added\n"
        st = os.stat(users)
        assert st.st_uid == uid and st.st_mode & 0o777 == 0o600
        # Without a password one is made and shown once.
        out = run("varnock-adduser", "alice").stdout
        made = re.fullmatch(r"user alice \(id 1001\) added\n"
                            r"password ([0-9a-f]{16}) \(shown this once\)\n",
                            out)
        assert made, out
        for bad in (("bad user", "Pkg-secret-77"), ("bob", "short"),
                    ("bob", 'has"quote')):
            assert run("varnock-adduser", *bad,
                       check=False).returncode == 2, bad
        with open(users) as f:
            assert [l.split()[0] for l in f] == ["1000", "alice"]

        # Start it as the unit does: its runtime directory, its user, its
        # working directory, its command lines.
        rundir = os.path.join("/run", unit["RuntimeDirectory"])
        os.makedirs(rundir, exist_ok=True)
        os.chown(rundir, uid, -1)
        for cmd in (unit["ExecStartPre"], unit["ExecStart"]):
            r = subprocess.run(["runuser", "-u", user, "--", *cmd.split()],
                               cwd=unit["WorkingDirectory"], timeout=120,
                               stdin=subprocess.DEVNULL, capture_output=True)
            assert r.returncode == 0, (cmd, r.stderr)
            if cmd == unit["ExecStartPre"]:
                # The first start makes the token, and says where it is
                # without showing it.
                with open(os.path.join(HOME, "softphone_token.txt")) as f:
                    token = f.read().strip()
                assert len(token) == 32, token
                assert token not in r.stdout.decode()
                assert "softphone_token.txt" in r.stdout.decode()
                st = os.stat(os.path.join(HOME, "softphone_token.txt"))
                assert st.st_uid == uid and st.st_mode & 0o077 == 0
                if shutil.which("espeak-ng") and shutil.which("sox"):
                    for n in ("welcome", "menu", "voicemail", "ringback"):
                        for ext in ("ulaw", "alaw"):
                            assert os.path.getsize(os.path.join(
                                HOME, "media", n + "." + ext)) > 4000
        with open(unit["PIDFile"]) as f:
            pid = int(f.read())
        assert os.stat("/proc/%d" % pid).st_uid == uid
        assert api_get(http_port, "/")[0] == 200   # lua/index.lua
        log = os.path.join(HOME, "logs", "varnock.log")
        with open(log) as f:
            text = f.read()
        assert "listening on api 127.0.0.1:%d" % http_port in text
        assert "VAD initialized with engine MURMEX" in text  # the plug-in
        # The softphone page is served.
        status, page = api_get(http_port, "/phone.html")
        assert status == 200 and "Varnock softphone" in page

        # A phone registers as the added user; a wrong password is
        # refused.
        sw = Installed(sip_port, tmp_path)
        rc, msgs = sipp(sw, "register_auth", "-s", "1000", "-au", "1000",
                        "-ap", "Pkg-secret-77", keys={"expires": 300})
        assert rc == 0 and received(msgs, 200), msgs
        rc, msgs = sipp(sw, "register_auth", "-s", "alice", "-au", "alice",
                        "-ap", made.group(1), keys={"expires": 300})
        assert rc == 0 and received(msgs, 200), msgs
        rc, msgs = sipp(sw, "register_auth", "-s", "1000", "-au", "1000",
                        "-ap", "Pkg-wrong-77", keys={"expires": 300})
        assert received(msgs, 404) and not received(msgs, 200), msgs

        # The logrotate rule moves the log away and the switch follows.
        if shutil.which("logrotate"):
            run("logrotate", "-f", "-s", str(tmp_path / "lr.state"),
                CONFFILE)
            assert os.path.exists(log + ".1")
            api_get(http_port, "/?rotated=1")
            end = time.time() + 10
            text = ""
            while time.time() < end and "?rotated=1" not in text:
                time.sleep(0.05)
                with open(log) as f:
                    text = f.read()
            assert "log file reopened" in text
            assert "params ?rotated=1" in text
            assert os.stat(log).st_uid == uid

        os.kill(pid, signal.SIGTERM)
        assert wait_gone(pid)
        assert not os.path.exists(unit["PIDFile"])
        pid = None

        # Remove: the package's files go, the operator's data, the
        # logrotate rule (a configuration file) and the user stay.
        run("systemctl", "enable", "varnock.service")
        run("dpkg", "-r", "varnock")
        left = [f for f in files if os.path.lexists(f) and f != CONFFILE]
        assert left == []
        for d in ("/usr/lib/varnock", "/usr/share/varnock",
                  "/usr/share/doc/varnock"):
            assert not os.path.exists(d), d
        wants = "/etc/systemd/system/multi-user.target.wants/varnock.service"
        assert not os.path.lexists(wants)
        assert os.path.exists(CONFFILE)
        assert os.path.exists(os.path.join(HOME, "lua", "load_config.lua"))
        assert user_exists("varnock")

        # Purge: nothing of it stays.
        run("dpkg", "-P", "varnock")
        assert not installed()
        for p in (CONFFILE, HOME, rundir):
            assert not os.path.lexists(p), p
        assert not user_exists("varnock") and not group_exists("varnock")
    finally:
        if pid is not None and not wait_gone(pid, 0):
            os.kill(pid, signal.SIGKILL)
            wait_gone(pid)
        if installed():
            run("dpkg", "-P", "varnock", check=False)
