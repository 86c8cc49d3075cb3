"""TLS certificates: the listeners' named certificate and key (read again on
SIGHUP), and trunks' certificates verified for the trunk's host."""
import json
import os
import signal
import socket
import ssl
import subprocess
import threading

import pytest

from harness import free_port, lua_quote

RECORD = 'local t = dofile("lua/testlib.lua"); t.record(%r)\n'
SCRIPTS = {
    "/sip_user/channel_notify": RECORD % "notify" + 'return "{}"',
    "/sip_user/outbound": RECORD % "outbound" + 'return "{}"',
}


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Pki:
    """A test CA and the certificates it signs, in the test's folder."""

    def __init__(self, folder):
        self.dir = str(folder)
        self.ca = self.path("ca.crt")
        self._key("ca")
        openssl("req", "-x509", "-new", "-key", "ca.key", "-out", "ca.crt",
                "-subj", "/CN=Varnock Test CA", "-days", "2", cwd=self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def _key(self, name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-out", name + ".key",
                cwd=self.dir)

    def issue(self, name, san, ca="ca", is_ca=False):
        """name.crt (signed by ca) and name.key for the subjectAltName san
        or, with is_ca, an intermediate CA."""
        self._key(name)
        with open(self.path(name + ".ext"), "w") as f:
            f.write("basicConstraints=critical,CA:TRUE\n" if is_ca else
                    "subjectAltName=%s\n" % san)
        openssl("req", "-new", "-key", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + name, cwd=self.dir)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt",
                "-CAkey", ca + ".key", "-CAcreateserial", "-days", "2",
                "-extfile", name + ".ext", "-out", name + ".crt",
                cwd=self.dir)
        return self.path(name + ".crt"), self.path(name + ".key")

    def self_signed(self, name, san):
        self._key(name)
        openssl("req", "-x509", "-new", "-key", name + ".key", "-out",
                name + ".crt", "-subj", "/CN=" + name, "-days", "2",
                "-addext", "subjectAltName=" + san, cwd=self.dir)
        return self.path(name + ".crt"), self.path(name + ".key")


@pytest.fixture
def pki(tmp_path):
    return Pki(tmp_path)


def der(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def presented(port):
    """The certificate the switch's TLS listener presents (DER)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        with ctx.wrap_socket(s) as t:
            return t.getpeercert(binary_form=True)


def test_listener_presents_the_named_certificate_and_reloads_it(
        varnock, pki):
    crt, key = pki.issue("switch", "DNS:switch.test")
    live_crt, live_key = pki.path("live.crt"), pki.path("live.key")
    os.link(crt, live_crt)
    os.link(key, live_key)
    v = varnock(config={"tls_cert": live_crt, "tls_key": live_key})
    assert presented(v.tls_port) == der(crt)
    # A client that trusts the CA accepts it for the switch's name.
    ctx = ssl.create_default_context(cafile=pki.ca)
    with socket.create_connection(("127.0.0.1", v.tls_port), timeout=5) as s:
        with ctx.wrap_socket(s, server_hostname="switch.test") as t:
            assert t.version()

    # Renewed files and SIGHUP: new connections get the new certificate.
    crt2, key2 = pki.issue("switch2", "DNS:switch.test")
    second = der(crt2)
    os.replace(crt2, live_crt)
    os.replace(key2, live_key)
    v.proc.send_signal(signal.SIGHUP)
    assert v.wait_output("tls certificate reloaded: /CN=switch2")
    assert presented(v.tls_port) == second

    # A renewal whose key is not the certificate's keeps the one in use.
    crt3, _ = pki.issue("switch3", "DNS:switch.test")
    os.replace(crt3, live_crt)
    v.proc.send_signal(signal.SIGHUP)
    assert v.wait_output("tls certificate not reloaded")
    assert "does not match the certificate" in v.stderr()
    assert presented(v.tls_port) == second
    assert v.stop() == 0


def test_one_file_with_chain_and_key(varnock, pki):
    """tls_cert alone names a file holding the certificate, the chain after
    it and the key; a client that trusts only the root verifies it."""
    pki.issue("inter", None, is_ca=True)
    crt, key = pki.issue("leaf", "DNS:switch.test", ca="inter")
    bundle = pki.path("bundle.pem")
    with open(bundle, "w") as out:
        for part in (crt, pki.path("inter.crt"), key):
            with open(part) as f:
                out.write(f.read())
    v = varnock(config={"tls_cert": bundle})
    ctx = ssl.create_default_context(cafile=pki.ca)
    with socket.create_connection(("127.0.0.1", v.tls_port), timeout=5) as s:
        with ctx.wrap_socket(s, server_hostname="switch.test") as t:
            assert t.getpeercert(binary_form=True) == der(crt)
    assert v.stop() == 0


@pytest.mark.parametrize("case,line", [
    ("missing", "cannot be read"),
    ("mismatch", "does not match the certificate"),
    ("garbage", "no PEM certificate"),
    ("key_alone", "without tls_cert"),
    ("encrypted", "no unencrypted PEM private key"),
    ("no_ca", "tls_ca_file"),
])
def test_a_broken_tls_setting_stops_the_start(varnock, pki, case, line):
    crt, key = pki.issue("switch", "DNS:switch.test")
    _, other_key = pki.issue("other", "DNS:other.test")
    garbage = pki.path("garbage.pem")
    with open(garbage, "w") as f:
        f.write("not a certificate\n")
    locked = pki.path("locked.key")
    openssl("pkey", "-in", key, "-aes256", "-passout", "pass:secret",
            "-out", locked, cwd=pki.dir)
    config = {
        "encrypted": {"tls_cert": crt, "tls_key": locked},
        "missing": {"tls_cert": pki.path("absent.crt")},
        "mismatch": {"tls_cert": crt, "tls_key": other_key},
        "garbage": {"tls_cert": garbage, "tls_key": key},
        "key_alone": {"tls_key": key},
        "no_ca": {"tls_cert": crt, "tls_key": key,
                  "tls_ca_file": pki.path("absent-ca.crt")},
    }[case]
    v = varnock(config=config, start=False)
    v.start(wait=False)
    assert v.wait_exit() != 0
    err = v.stderr()
    assert line in err
    # The key's contents appear in no log line.
    used = {"mismatch": other_key, "encrypted": locked}.get(case, key)
    with open(used) as f:
        body = [ln for ln in f.read().splitlines() if "-----" not in ln]
    assert body and not any(ln in err + v.log() for ln in body)


class TlsRegistrar:
    """A SIP registrar over TLS on loopback: answers every REGISTER 200 and
    logs what it saw to a file in the test's folder."""

    def __init__(self, folder, crt, key):
        self.port = free_port()
        self.logfile = os.path.join(str(folder), "registrar.log")
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(crt, key)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(8)
        self.registered = threading.Event()
        self.invited = threading.Event()
        self.handshake_failed = threading.Event()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _log(self, text):
        with open(self.logfile, "a") as f:
            f.write(text + "\n")

    def _run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,),
                             daemon=True).start()

    def _serve(self, conn):
        try:
            t = self.ctx.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self._log("handshake failed: %s" % e)
            self.handshake_failed.set()
            conn.close()
            return
        buf = b""
        with t:
            while not self.stopping:
                try:
                    data = t.recv(65536)
                except (ssl.SSLError, OSError):
                    return
                if not data:
                    return
                buf += data
                while b"\r\n\r\n" in buf:
                    head, buf = buf.split(b"\r\n\r\n", 1)
                    self._answer(t, head.decode())

    def _answer(self, t, head):
        lines = head.split("\r\n")
        method = lines[0].split(" ")[0]
        if method not in ("REGISTER", "INVITE"):
            return
        self._log(head)
        keep = [ln for ln in lines[1:] if ln.split(":")[0].lower() in
                ("via", "from", "call-id", "cseq", "contact")]
        to = [ln for ln in lines[1:] if ln.lower().startswith("to:")]
        if method == "INVITE":
            # The body is not read: the call is refused at once.
            resp = ["SIP/2.0 486 Busy Here", *keep, to[0] + ";tag=tlsinv",
                    "Content-Length: 0"]
            t.sendall(("\r\n".join(resp) + "\r\n\r\n").encode())
            self.invited.set()
            return
        resp = ["SIP/2.0 200 OK", *keep, to[0] + ";tag=tlsreg",
                "Expires: 60", "Server: TlsTest", "Content-Length: 0"]
        t.sendall(("\r\n".join(resp) + "\r\n\r\n").encode())
        self.registered.set()

    def stop(self):
        self.stopping = True
        self.sock.close()


@pytest.mark.parametrize("cert,tls_verify,ok,line", [
    # The trunk's name (its address here) is in the certificate.
    ("good", None, True, "verifying certificate for 127.0.0.1"),
    # A certificate for another name is refused ...
    ("other_name", None, False,
     "tls certificate of 127.0.0.1 refused: IP address mismatch"),
    # ... and so is one from a CA the switch does not trust.
    ("untrusted", None, False,
     "tls certificate of 127.0.0.1 refused: self-signed certificate"),
    # A lab's trunk opts out.
    ("other_name", False, True, "certificate not verified, the trunk opts"),
])
def test_trunk_certificate_is_verified_for_its_host(
        varnock, pki, tmp_path, cert, tls_verify, ok, line):
    crt, key = {
        "good": lambda: pki.issue("trunk", "IP:127.0.0.1"),
        "other_name": lambda: pki.issue(
            "elsewhere", "DNS:elsewhere.test,IP:127.0.0.2"),
        "untrusted": lambda: pki.self_signed("rogue", "IP:127.0.0.1"),
    }[cert]()
    reg = TlsRegistrar(tmp_path, crt, key)
    try:
        v = varnock(dict(SCRIPTS), config={"tls_ca_file": pki.ca})
        assert v.wait_records("outbound") == [{}]
        loc = "sip:trunkuser@127.0.0.1:%d;transport=tls" % reg.port
        cmd = {"script": 2, "channel_id": 5, "register": 1,
               "registrar": loc, "from": "sip:trunkuser@127.0.0.1"}
        if tls_verify is not None:
            cmd["tls_verify"] = tls_verify
        assert v.command("return " + lua_quote(json.dumps(cmd))) == 0
        (note,) = v.wait_records("notify", timeout=40)
        assert note["channel_id"] == 5
        assert note["expire"] == (60 if ok else 0)
        assert reg.registered.is_set() == ok
        if not ok:
            assert reg.handshake_failed.is_set()
        assert line in v.stderr()
        assert v.stop() == 0
    finally:
        reg.stop()


@pytest.mark.parametrize("cert,ok", [("good", True), ("other_name", False)])
def test_call_to_a_trunk_verifies_its_certificate(varnock, pki, tmp_path,
                                                  cert, ok):
    crt, key = (pki.issue("trunk", "IP:127.0.0.1") if cert == "good" else
                pki.issue("elsewhere", "DNS:elsewhere.test,IP:127.0.0.2"))
    reg = TlsRegistrar(tmp_path, crt, key)
    try:
        v = varnock(dict(SCRIPTS), config={"tls_ca_file": pki.ca})
        loc = "sip:trunkuser@127.0.0.1:%d;transport=tls" % reg.port
        add = {"script": 2, "channel_id": 6, "register": 0,
               "registrar": loc, "from": "sip:trunkuser@127.0.0.1"}
        assert v.command("return " + lua_quote(json.dumps(add))) == 0
        call = {"script": 1, "to": "100", "call_id": "tls-call-1",
                "from": "sip:caller@127.0.0.1", "channel_id": 6}
        assert v.command("return " + lua_quote(json.dumps(call))) == 0
        if ok:
            assert reg.invited.wait(20)
        else:
            assert v.wait_output("tls certificate of 127.0.0.1 refused: "
                                 "IP address mismatch", timeout=20)
            assert reg.handshake_failed.wait(5)
            assert not reg.invited.is_set()
        assert v.stop() == 0
    finally:
        reg.stop()
