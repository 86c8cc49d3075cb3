"""Protocol-test harness: runs the real varnock binary in a scratch directory.

A test gives the Lua scripts it needs (path -> source); the harness writes
them under lua/, creates logs/, records/ and media/, picks free loopback
ports, starts the program, waits until the control API listens, and stops it
with SIGINT at the end, checking the exit status and the sanitizer output.

Scripts can call rec("name") (from lua/testlib.lua, loaded by
`local t = dofile("lua/testlib.lua")`) to append the request they were given
to records/name.jsonl, so a test sees every request the switch sent.
"""
import fcntl
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

# The top of the source tree (this file is in tests/protocol).
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("VARNOCK_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "varnock")
BUILD_DIR = os.environ.get("VARNOCK_BUILD_DIR") or os.path.dirname(BIN)

TESTLIB = r'''
local t = {}
-- Append the request this script was given to records/<name>.jsonl.
function t.record(name, text)
  local f = assert(io.open("records/" .. name .. ".jsonl", "a"))
  f:write((text or jsonstr or querystr or "") .. "\n")
  f:close()
end
return t
'''


# libfaketime's library: a wall clock that a test moves, the monotonic one
# left alone.
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def _links_jemalloc(path):
    try:
        with open(path, "rb") as f:
            return b"libjemalloc.so" in f.read()
    except OSError:
        return False


def moved_clock(tmp_path):
    """A wall clock the test moves by writing "+N" seconds to its file:
    (the file, the switch's environment). libfaketime cannot start a
    program linked with jemalloc (the release builds): jemalloc reads the
    clock while libfaketime is still looking up the real clock functions,
    and the process hangs. Such a build skips the test; the sanitizer
    build, which keeps its own allocator, runs it."""
    if _links_jemalloc(BIN):
        import pytest
        pytest.skip("libfaketime cannot start a build linked with jemalloc")
    clock = tmp_path / "clock"
    clock.write_text("+0\n")
    env = {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": str(clock),
           "FAKETIME_NO_CACHE": "1", "DONT_FAKE_MONOTONIC": "1",
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
           ":verify_asan_link_order=0"}
    return clock, env


_CLAIMS_DIR = os.path.join(tempfile.gettempdir(), "varnock-test-ports")
_claims = {}  # port -> open file holding its lock, for the process's life


def claim_port(port):
    """Claim port for this process against tests running beside it: an
    exclusive lock on a file named after the port, held until the process
    ends (the kernel drops it then, so no claim outlives its test). False
    when another process, or this one, has it."""
    if port in _claims:
        return False
    os.makedirs(_CLAIMS_DIR, exist_ok=True)
    f = open(os.path.join(_CLAIMS_DIR, str(port)), "a")
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        return False
    _claims[port] = f
    return True


def free_port(kind=socket.SOCK_STREAM, both=False):
    """A loopback port free for TCP (and for UDP too with both=True).

    Ports come from below the kernel's ephemeral range, so that the
    client sockets of tests running beside this one (which get ephemeral
    ports) cannot take a port between its choice and its use."""
    rng = random.Random()
    for _ in range(500):
        port = rng.randrange(20000, 32700)
        kinds = (socket.SOCK_STREAM, socket.SOCK_DGRAM) if both else (kind,)
        try:
            for k in kinds:
                t = socket.socket(socket.AF_INET, k)
                try:
                    t.bind(("127.0.0.1", port))
                finally:
                    t.close()
        except OSError:
            continue
        if claim_port(port):
            return port
    raise RuntimeError("no free port")


def free_port_run(count, low=None, high=None):
    """A loopback port p with p .. p+count-1 all free for TCP and UDP (a
    peer such as baresip puts its TLS listener on the next port); from
    low .. high-1 when given, else wherever free_port finds one."""
    for _ in range(200):
        p = (random.randrange(low, high - count) if low is not None
             else free_port(both=True))
        socks = []
        try:
            for q in range(p, p + count):
                for k in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                    t = socket.socket(socket.AF_INET, k)
                    socks.append(t)
                    t.bind(("127.0.0.1", q))
            # free_port has claimed p itself already.
            fresh = p if low is None else None
            if all(q == fresh or claim_port(q) for q in range(p, p + count)):
                return p
        except OSError:
            continue
        finally:
            for t in socks:
                t.close()
    raise RuntimeError("no free port run")


def lua_quote(text):
    return "[==[" + text + "]==]"


class Varnock:
    def __init__(self, scripts=None, config=None, workdir=None, env=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="varnock-test-")
        self.http_port = free_port()
        self.sip_port = free_port(both=True)
        self.tls_port = free_port()
        self.env = dict(os.environ)
        # The plug-in and the detector library are found next to the binary.
        self.env["LD_LIBRARY_PATH"] = BUILD_DIR + ":" + self.env.get(
            "LD_LIBRARY_PATH", "")
        if env:
            self.env.update(env)
        self.proc = None
        self.bin = BIN
        self.config = {
            "http_listen": "127.0.0.1:%d" % self.http_port,
            "udp_listen": "127.0.0.1:%d" % self.sip_port,
            "tcp_listen": "127.0.0.1:%d" % self.sip_port,
            "tls_listen": "127.0.0.1:%d" % self.tls_port,
            "stun_server": "stun:127.0.0.1:9",
            # A stop ends the calls at once rather than letting them
            # finish; a key given as None is left to the switch's default.
            "shutdown_drain": 0,
        }
        if config:
            self.config.update(config)
        self.config = {k: val for k, val in self.config.items()
                       if val is not None}
        for d in ("lua", "logs", "records", "media"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        self.write_script("/testlib", TESTLIB)
        self._own_config = scripts is None or "/load_config" not in scripts
        if self._own_config:
            self.write_script(
                "/load_config",
                "return " + lua_quote(json.dumps(self.config)))
        for path, src in (scripts or {}).items():
            self.write_script(path, src)

    # files -----------------------------------------------------------
    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write_script(self, path, src):
        fn = self.path("lua" + path + ".lua")
        os.makedirs(os.path.dirname(fn), exist_ok=True)
        with open(fn, "w") as f:
            f.write(src)

    def records(self, name):
        try:
            with open(self.path("records", name + ".jsonl")) as f:
                lines = f.read().split("\n")[:-1]
            return [json.loads(l) if l.strip().startswith(("{", "["))
                    else l for l in lines]
        except FileNotFoundError:
            return []

    def wait_records(self, name, count=1, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            r = self.records(name)
            if len(r) >= count:
                return r
            time.sleep(0.05)
        return self.records(name)

    def stderr(self):
        try:
            with open(self.path("stderr.txt"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stdout(self):
        try:
            with open(self.path("stdout.txt"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log(self):
        try:
            with open(self.path("logs", "varnock.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_output(self, text, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.stderr() or text in self.stdout():
                return True
            time.sleep(0.05)
        return False

    # process ---------------------------------------------------------
    def start(self, args=(), wait=True, timeout=20.0):
        """Start the switch and, with wait, wait until its API listens.

        Tests running side by side pick their ports independently, so
        another switch may take one between its choice and its use; when
        the ports are the harness's own, such a start is retried on new
        ones."""
        for attempt in range(3):
            self._spawn(args)
            if not wait:
                return self
            retry = attempt < 2 and self._own_ports()
            try:
                self.wait_listening(timeout)
            except RuntimeError:
                if not (retry and "Address already in use" in
                        self.stderr() + self.log()):
                    raise
                self.kill()
                self._new_ports()
                continue
            if retry and self._listen_failed():
                self.kill()
                self._new_ports()
                continue
            return self
        return self

    def _spawn(self, args):
        self._out = open(self.path("stdout.txt"), "wb")
        self._err = open(self.path("stderr.txt"), "wb")
        self.proc = subprocess.Popen([self.bin, *args], cwd=self.dir, env=self.env,
                                     stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err)

    def _own_ports(self):
        return self._own_config and self.config.get("udp_listen") == \
            "127.0.0.1:%d" % self.sip_port

    def _listen_failed(self):
        """A listener's port was taken. The API's port answering proves
        nothing by itself (it may be another process's): wait for the
        switch's own word on it."""
        end = time.time() + 5
        while time.time() < end and self.proc.poll() is None:
            err = self.stderr()
            if "listening on api" in err or "control API cannot" in err:
                break
            time.sleep(0.02)
        err = self.stderr()
        return "control API cannot listen" in err or any(
            "sip listen on" in l and "failed" in l for l in err.splitlines())

    def _new_ports(self):
        """Other ports for the listeners the harness chose, and a new
        configuration script that names them."""
        old = {"http_listen": "127.0.0.1:%d" % self.http_port,
               "udp_listen": "127.0.0.1:%d" % self.sip_port,
               "tcp_listen": "127.0.0.1:%d" % self.sip_port,
               "tls_listen": "127.0.0.1:%d" % self.tls_port}
        self.http_port = free_port()
        self.sip_port = free_port(both=True)
        self.tls_port = free_port()
        new = {"http_listen": "127.0.0.1:%d" % self.http_port,
               "udp_listen": "127.0.0.1:%d" % self.sip_port,
               "tcp_listen": "127.0.0.1:%d" % self.sip_port,
               "tls_listen": "127.0.0.1:%d" % self.tls_port}
        for k, v in old.items():
            if self.config.get(k) == v:
                self.config[k] = new[k]
        self.write_script("/load_config",
                          "return " + lua_quote(json.dumps(self.config)))

    def wait_listening(self, timeout=20.0):
        """Wait until the control API accepts connections."""
        self.wait_listening_port(timeout, watch=True)

    def wait_listening_port(self, timeout=20.0, watch=False):
        """As wait_listening; watch=False for a daemon whose parent left."""
        end = time.time() + timeout
        while time.time() < end:
            if watch and self.proc.poll() is not None:
                raise RuntimeError("varnock exited with %d:\n%s" %
                                   (self.proc.returncode, self.stderr()))
            try:
                with socket.create_connection(("127.0.0.1", self.http_port),
                                              timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("varnock did not listen:\n" + self.stderr() +
                           self.log())

    def wait_exit(self, timeout=30.0):
        rc = self.proc.wait(timeout=timeout)
        self._out.close()
        self._err.close()
        return rc

    def stop(self, timeout=30.0, sig=signal.SIGINT):
        """Stop with a signal; returns the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.wait_exit(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        self.check_sanitizers()
        return rc

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def check_sanitizers(self):
        err = self.stderr()
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                       "runtime error:", "WARNING: ThreadSanitizer"):
            assert marker not in err, err[-6000:]

    def cleanup(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    # control API -----------------------------------------------------
    def http(self, method, path, body=None, headers=None, timeout=10.0):
        """(status, body text) of one request to the control API."""
        url = "http://127.0.0.1:%d%s" % (self.http_port, path)
        data = body.encode() if isinstance(body, str) else body
        if data is None and method not in ("GET", "HEAD"):
            data = b""
        req = urllib.request.Request(url, data=data, method=method,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read().decode(errors="replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")

    def command(self, answer_lua, body="{}", path="/cmd"):
        """Run a non-GET script that returns answer_lua; the reply status."""
        self.write_script(path, answer_lua)
        status, text = self.http("POST", path, body)
        assert status == 200, (status, text)
        return json.loads(text)["status"]
