"""A scriptable SIP caller over UDP for call tests that need SDP or timing
that a sipp scenario cannot give: any offer text, re-INVITEs with holds,
requests the switch sends within the dialog answered and kept."""
import hashlib
import re
import socket
import struct
import time
import uuid

from callkit import RtpPeer, _children


def sdp(port, fmts="0 101", addr="127.0.0.1", extra="", conn=None):
    """An offer for audio on port with these payload types."""
    conn = conn if conn is not None else "c=IN IP4 %s\r\n" % addr
    return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n%st=0 0\r\n"
            "m=audio %d RTP/AVP %s\r\n"
            "a=rtpmap:101 telephone-event/8000\r\n%s" % (
                conn, port, fmts, extra))


def header(text, name):
    m = re.search(r"^%s\s*:\s*(.*?)\s*$" % re.escape(name), text,
                  re.M | re.I)
    return m.group(1) if m else None


def key_event(c, dst, key, seq, ts):
    """One key as RFC 4733 events from caller c's RTP port to dst: two
    packets, then three end packets."""
    for end in (False, False, True, True, True):
        c.rtp.send(dst, 101, seq, ts,
                   struct.pack("!BBH", key, (0x80 if end else 0) | 10, 800))
        seq += 1
        time.sleep(0.02)


class Caller:
    """One caller (alice/secret) calling user service on the switch."""

    def __init__(self, v, service="100", user="alice", password="secret"):
        self.v, self.service = v, service
        self.user, self.password = user, password
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.dst = ("127.0.0.1", v.sip_port)
        self.rtp = RtpPeer()
        self.call_id = uuid.uuid4().hex
        self.tag = uuid.uuid4().hex[:8]
        self.to_tag = None
        self.cseq = 0
        self.requests = []  # requests from the switch: (method, text)
        self.responses = []  # every response received
        self.ruri = "sip:%s@127.0.0.1:%d" % (service, v.sip_port)
        self.auth = ""
        self.maxfwd = 70
        _children.append(self)

    def close(self):
        self.rtp.close()
        self.sock.close()

    # wire ---------------------------------------------------------------
    def _send(self, text):
        self.sock.sendto(text.encode(), self.dst)

    def _request(self, method, body="", extra="", cseq=None, branch=None,
                 ctype="application/sdp"):
        if cseq is None:
            self.cseq += 1
            cseq = self.cseq
        branch = branch or "z9hG4bK" + uuid.uuid4().hex
        to = "<sip:%s@127.0.0.1>" % self.service
        if self.to_tag:
            to += ";tag=" + self.to_tag
        text = ("%s %s SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=%s;rport\r\n"
                "From: <sip:%s@127.0.0.1>;tag=%s\r\nTo: %s\r\n"
                "Call-ID: %s\r\nCSeq: %d %s\r\n"
                "Contact: <sip:%s@127.0.0.1:%d>\r\nMax-Forwards: %d\r\n"
                "%s%s" % (method, self.ruri, self.port, branch, self.user,
                          self.tag, to, self.call_id, cseq, method,
                          self.user, self.port, self.maxfwd, self.auth,
                          extra))
        if body:
            text += "Content-Type: %s\r\n" % ctype
        text += "Content-Length: %d\r\n\r\n%s" % (len(body.encode()), body)
        self._send(text)
        return text, cseq, branch

    def recv(self, timeout=5.0):
        """The next message; requests are recorded and answered 200."""
        self.sock.settimeout(timeout)
        data, _ = self.sock.recvfrom(65535)
        text = data.decode(errors="replace")
        first = text.split("\r\n", 1)[0]
        if not first.startswith("SIP/2.0"):
            method = first.split()[0]
            self.requests.append((method, text))
            if method != "ACK":
                self._answer(text, 200, "OK")
            return None, text
        self.responses.append(text)
        return int(first.split()[1]), text

    def _answer(self, req, code, reason):
        hdrs = []
        for name in ("Via", "From", "To", "Call-ID", "CSeq"):
            for m in re.finditer(r"^%s\s*:.*$" % name, req, re.M | re.I):
                hdrs.append(m.group(0).rstrip("\r"))
        self._send("SIP/2.0 %d %s\r\n%s\r\nContent-Length: 0\r\n\r\n" % (
            code, reason, "\r\n".join(hdrs)))

    def final(self, cseq, timeout=10.0, stop_at=None):
        """The final response to our request cseq (requests answered), or
        the provisional one of code stop_at."""
        end = time.time() + timeout
        while time.time() < end:
            try:
                code, text = self.recv(max(0.05, end - time.time()))
            except socket.timeout:
                break
            if code and (code >= 200 or code == stop_at) and header(
                    text, "CSeq").startswith("%d " % cseq):
                return code, text
        raise TimeoutError("no final response to CSeq %d" % cseq)

    def _ack(self, cseq, branch=None):
        self._request("ACK", cseq=cseq, branch=branch)

    # calls --------------------------------------------------------------
    def invite(self, body, timeout=10.0, stop_at=None):
        """INVITE with body, answering the 407; (code, text) of the final
        response to the authenticated INVITE (ACKed), or of its provisional
        response stop_at (then the INVITE's CSeq is self.invite_cseq)."""
        text, cseq, branch = self._request("INVITE", body)
        code, resp = self.final(cseq, timeout)
        self._ack(cseq, branch)
        if code != 407:
            return code, resp
        self.auth = self._digest(resp, "INVITE")
        text, cseq, branch = self._request("INVITE", body)
        self.invite_cseq, self.invite_branch = cseq, branch
        code, resp = self.final(cseq, timeout, stop_at)
        if code < 200:
            return code, resp
        if code < 300:
            tag = re.search(r";tag=([^;>\s]+)", header(resp, "To"))
            self.to_tag = tag.group(1) if tag else None
            self._ack(cseq)
        else:
            self._ack(cseq, branch)
        return code, resp

    def reinvite(self, body, timeout=10.0):
        text, cseq, _ = self._request("INVITE", body)
        code, resp = self.final(cseq, timeout)
        self._ack(cseq)
        return code, resp

    def bye(self, timeout=10.0):
        text, cseq, _ = self._request("BYE")
        return self.final(cseq, timeout)

    def wait_request(self, method, timeout=10.0):
        """The switch's next request of this method (answered 200)."""
        end = time.time() + timeout
        for m, text in self.requests:
            if m == method:
                return text
        while time.time() < end:
            try:
                code, text = self.recv(max(0.05, end - time.time()))
            except socket.timeout:
                break
            if code is None and text.startswith(method + " "):
                return text
        return None

    def media_addr(self, resp):
        """(address, port) of the switch's SDP in a response."""
        ip = re.search(r"c=IN IP4 (\S+)", resp).group(1)
        port = int(re.search(r"m=audio (\d+)", resp).group(1))
        return ip, port

    def _digest(self, resp, method):
        h = header(resp, "Proxy-Authenticate")
        realm = re.search(r'realm="([^"]*)"', h).group(1)
        nonce = re.search(r'nonce="([^"]*)"', h).group(1)
        ha1 = hashlib.md5(("%s:%s:%s" % (self.user, realm, self.password))
                          .encode()).hexdigest()
        ha2 = hashlib.md5(("%s:%s" % (method, self.ruri)).encode())
        resp_ = hashlib.md5(("%s:%s:%s" % (ha1, nonce, ha2.hexdigest()))
                            .encode()).hexdigest()
        return ('Proxy-Authorization: Digest username="%s", realm="%s", '
                'nonce="%s", uri="%s", response="%s", algorithm=MD5\r\n' % (
                    self.user, realm, nonce, self.ruri, resp_))
