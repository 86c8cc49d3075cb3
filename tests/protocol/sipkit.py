"""SIP peers for protocol tests: a sipp runner and a minimal UDP/TCP client.

The client builds requests by hand so that a test can send what a
well-behaved user agent never would (a realm in other letter case, a forged
or foreign nonce) and read every header of the answer.
"""
import hashlib
import os
import re
import socket
import ssl
import subprocess
import uuid

from harness import free_port

SCENARIOS = os.path.join(os.path.dirname(__file__), "scenarios")


def sipp(v, scenario, *args, transport="u1", calls=1, local_port=0,
         keys=None, timeout=20, rate=None, extra=()):
    """Run one sipp scenario against the switch; (returncode, messages)."""
    logdir = v.path("sipp")
    os.makedirs(logdir, exist_ok=True)
    msgfile = os.path.join(logdir, "%s_%s.log" % (scenario,
                                                 uuid.uuid4().hex[:8]))
    cmd = ["sipp", "127.0.0.1:%d" % v.sip_port, "-sf",
           os.path.join(SCENARIOS, scenario + ".xml"), "-i", "127.0.0.1",
           "-t", transport, "-m", str(calls), "-nostdin",
           "-timeout", "%ds" % timeout, "-timeout_error",
           "-trace_msg", "-message_file", msgfile,
           "-trace_err", "-error_file", msgfile + ".err"]
    # Always a port of our own: sipp's default 5060 may be another test's.
    cmd += ["-p", str(local_port or free_port(both=True))]
    if rate:
        cmd += ["-r", str(rate)]
    for k, val in (keys or {}).items():
        cmd += ["-key", k, str(val)]
    cmd += list(args) + list(extra)
    p = subprocess.run(cmd, cwd=logdir, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=timeout + 30)
    try:
        with open(msgfile, errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    return p.returncode, text


def blocks(messages, kind):
    """The messages in a sipp trace that sipp traced as "message <kind>"
    ("sent" or "received"), each with its time-stamp line."""
    return [b for b in re.split(r"\n(?=-{10,})", messages)
            if "message " + kind in b]


def received(messages, status):
    """The responses with this status code that sipp received."""
    out = []
    for block in blocks(messages, "received"):
        m = re.search(r"^SIP/2\.0 (\d+) .*?(?=\Z)", block, re.M | re.S)
        if m and int(m.group(1)) == status:
            out.append(m.group(0))
    return out


def header(msg, name):
    """First value of a header in a message text, or None."""
    m = re.search(r"^%s\s*:\s*(.*?)\s*$" % re.escape(name), msg,
                  re.M | re.I)
    return m.group(1) if m else None


def parse_response(data):
    text = data.decode(errors="replace")
    head = text.split("\r\n\r\n", 1)[0]
    lines = head.split("\r\n")
    code = int(lines[0].split()[1])
    return code, lines[0], text


class Client:
    """A tiny SIP user agent over UDP (or TCP) from a chosen address."""

    def __init__(self, server_port, bind="127.0.0.1", tcp=False,
                 server="127.0.0.1"):
        self.tcp = tcp
        self.server = (server, server_port)
        kind = socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM
        self.sock = socket.socket(socket.AF_INET, kind)
        self.sock.bind((bind, 0))
        self.sock.settimeout(5)
        if tcp:
            self.sock.connect(self.server)
        self.addr = self.sock.getsockname()
        self.cseq = 0
        self.call_id = uuid.uuid4().hex
        self.buf = b""

    def close(self):
        self.sock.close()

    def request(self, method, user, extra="", body="", ruri=None):
        """Send one request; returns (code, status line, text)."""
        self.cseq += 1
        ruri = ruri or "sip:%s:%d" % self.server
        tp = "TCP" if self.tcp else "UDP"
        msg = ("%s %s SIP/2.0\r\n"
               "Via: SIP/2.0/%s %s:%d;branch=z9hG4bK%s;rport\r\n"
               "From: <sip:%s@%s>;tag=%s\r\n"
               "To: <sip:%s@%s>\r\n"
               "Call-ID: %s\r\n"
               "CSeq: %d %s\r\n"
               "Contact: <sip:%s@%s:%d>\r\n"
               "Max-Forwards: 70\r\n"
               "%s"
               "Content-Length: %d\r\n\r\n%s") % (
            method, ruri, tp, self.addr[0], self.addr[1],
            uuid.uuid4().hex, user, self.server[0], self.call_id[:8],
            user, self.server[0], self.call_id, self.cseq, method, user,
            self.addr[0], self.addr[1], extra, len(body.encode()), body)
        data = msg.encode()
        if self.tcp:
            self.sock.sendall(data)
        else:
            self.sock.sendto(data, self.server)
        while True:
            code, line, text = self.recv()
            if code >= 200:
                return code, line, text

    def recv(self):
        if not self.tcp:
            data, _ = self.sock.recvfrom(65535)
            return parse_response(data)
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65535)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        head, rest = self.buf.split(b"\r\n\r\n", 1)
        m = re.search(rb"content-length\s*:\s*(\d+)", head, re.I)
        n = int(m.group(1)) if m else 0
        while len(rest) < n:
            rest += self.sock.recv(65535)
        self.buf = rest[n:]
        return parse_response(head + b"\r\n\r\n" + rest[:n])


def challenge(text):
    """(realm, nonce) of a 407's Proxy-Authenticate header."""
    h = header(text, "Proxy-Authenticate")
    realm = re.search(r'realm="([^"]*)"', h).group(1)
    nonce = re.search(r'nonce="([^"]*)"', h).group(1)
    return realm, nonce


def digest(method, uri, user, realm, password, nonce, qop=True):
    """The Proxy-Authorization header line for these values."""
    ha1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode())
    ha2 = hashlib.md5(("%s:%s" % (method, uri)).encode()).hexdigest()
    if qop:
        nc, cnonce = "00000001", uuid.uuid4().hex[:16]
        resp = hashlib.md5(("%s:%s:%s:%s:auth:%s" % (
            ha1.hexdigest(), nonce, nc, cnonce, ha2)).encode()).hexdigest()
        return ('Proxy-Authorization: Digest username="%s", realm="%s", '
                'nonce="%s", uri="%s", response="%s", algorithm=MD5, '
                'qop=auth, nc=%s, cnonce="%s"\r\n' % (
                    user, realm, nonce, uri, resp, nc, cnonce))
    resp = hashlib.md5(("%s:%s:%s" % (ha1.hexdigest(), nonce, ha2))
                       .encode()).hexdigest()
    return ('Proxy-Authorization: Digest username="%s", realm="%s", '
            'nonce="%s", uri="%s", response="%s", algorithm=MD5\r\n' % (
                user, realm, nonce, uri, resp))


SDP = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
       "t=0 0\r\nm=audio %d RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")


class StreamPhone:
    """A user agent on one TCP or TLS connection of its own making, that
    never listens: its Contact names a closed port."""

    def __init__(self, v, tls):
        port = v.tls_port if tls else v.sip_port
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            sock = ctx.wrap_socket(sock)
        self.sock = sock
        self.tp = "TLS" if tls else "TCP"
        self.addr = sock.getsockname()
        self.server = "127.0.0.1:%d;transport=%s" % (port, self.tp.lower())
        # Nothing listens there: a request sent to the Contact is lost.
        self.dead = free_port()
        self.contact = "<sip:alice@127.0.0.1:%d;transport=%s>" % (
            self.dead, self.tp.lower())
        # Where the switch sends its audio; read by nobody.
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.bind(("127.0.0.1", 0))
        self.call_id = uuid.uuid4().hex
        self.tag = uuid.uuid4().hex[:10]
        self.buf = b""

    def close(self):
        self.sock.close()
        self.rtp.close()

    def sdp(self):
        return SDP % self.rtp.getsockname()[1]

    def send(self, start, headers, body=""):
        text = "%s\r\n%sContent-Length: %d\r\n\r\n%s" % (
            start, "".join(h + "\r\n" for h in headers), len(body.encode()),
            body)
        self.sock.sendall(text.encode())

    def recv(self):
        """The next message on the connection, as text."""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65535)
            if not chunk:
                raise ConnectionError("closed by the switch")
            self.buf += chunk
        head, rest = self.buf.split(b"\r\n\r\n", 1)
        m = re.search(rb"content-length\s*:\s*(\d+)", head, re.I)
        n = int(m.group(1)) if m else 0
        while len(rest) < n:
            rest += self.sock.recv(65535)
        self.buf = rest[n:]
        return (head + b"\r\n\r\n" + rest[:n]).decode(errors="replace")

    def final(self):
        """The next final response, skipping provisional ones."""
        while True:
            text = self.recv()
            code = int(text.split(" ", 2)[1])
            if code >= 200:
                return code, text

    def request(self, method, ruri, cseq, to, extra=(), body="",
                branch=None):
        via = "Via: SIP/2.0/%s 127.0.0.1:%d;branch=%s;rport" % (
            self.tp, self.dead, branch or "z9hG4bK" + uuid.uuid4().hex)
        self.send("%s %s SIP/2.0" % (method, ruri), [
            via, "From: <sip:alice@127.0.0.1>;tag=" + self.tag,
            "To: " + to, "Call-ID: " + self.call_id,
            "CSeq: %d %s" % (cseq, method), "Contact: " + self.contact,
            "Max-Forwards: 70"] + list(extra), body)
        return via

    def authorized(self, method, user, to, extra=(), body=""):
        """Send a request, answer the switch's challenge; the final
        response to the authorised request."""
        ruri = "sip:%s@%s" % (user, self.server)
        branch = "z9hG4bK" + uuid.uuid4().hex
        self.request(method, ruri, 1, to, extra, body, branch=branch)
        code, text = self.final()
        assert code == 407, text
        if method == "INVITE":
            self.request("ACK", ruri, 1, header(text, "To"), branch=branch)
        realm, nonce = challenge(text)
        auth = digest(method, ruri, "alice", realm, "secret", nonce)
        self.request(method, ruri, 2, to, list(extra) + [auth.strip()],
                     body)
        return self.final()

    def register(self):
        """Register alice over this connection, for five minutes."""
        code, text = self.authorized("REGISTER", "alice",
                                     "<sip:alice@127.0.0.1>",
                                     ["Expires: 300"])
        assert code == 200, text

    def called(self, v):
        """Have the switch call alice (call "o1", from 300 to 200) with a
        command; the INVITE that arrives on this connection."""
        assert v.command(
            'return [[{"script":1,"to":"200","call_id":"o1",'
            '"channel_id":7,"from":"sip:300@127.0.0.1"}]]',
            path="/call") == 0
        return self.expect("INVITE")

    def answer(self, req, code, reason, extra=(), body=""):
        hdrs = [m.group(0) for m in re.finditer(
            r"^(Via|From|Call-ID|CSeq|Record-Route)\s*:.*$", req,
            re.M | re.I)]
        to = header(req, "To")
        if ";tag=" not in to:
            to += ";tag=" + self.tag
        self.send("SIP/2.0 %d %s" % (code, reason),
                  hdrs + ["To: " + to] + list(extra), body)

    def expect(self, method):
        """The next request on the connection, which must be method."""
        text = self.recv()
        assert text.startswith(method + " "), text
        return text
