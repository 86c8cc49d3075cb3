"""Requests the switch must refuse or repair before any handler sees them,
and what a flood of stray or odd messages leaves in the log."""
import socket
import time
import uuid

import pytest

from harness import free_port
from sipkit import parse_response

SCRIPTS = {
    "/sip_user/validate": 'return \'{"password":"pw","id":3}\'',
}


def request(port, method="OPTIONS", via=None, extra="", body="",
            clen=None, ruri=None, headers=None, tcp_port=0):
    """The text of one request from a client at 127.0.0.1:tcp_port."""
    tag = uuid.uuid4().hex[:8]
    via = via if via is not None else (
        "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK%s;rport\r\n"
        % (tcp_port or 5999, uuid.uuid4().hex))
    if headers is None:
        headers = ("From: <sip:alice@127.0.0.1>;tag=%s\r\n"
                   "To: <sip:100@127.0.0.1>\r\n"
                   "Call-ID: %s\r\n"
                   "CSeq: 1 %s\r\n" % (tag, uuid.uuid4().hex, method))
    ruri = ruri or "sip:100@127.0.0.1:%d" % port
    clen = str(len(body.encode())) if clen is None else clen
    return ("%s %s SIP/2.0\r\n%s%sMax-Forwards: 70\r\n%s"
            "Content-Length: %s\r\n\r\n%s" % (
                method, ruri, via, headers, extra, clen, body)).encode()


def udp_exchange(port, data, wait=2.0, local=0):
    """Send one datagram; every answer that comes within wait seconds."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", local))
    s.settimeout(0.3)
    s.sendto(data, ("127.0.0.1", port))
    out, end = [], time.time() + wait
    while time.time() < end:
        try:
            out.append(parse_response(s.recvfrom(65535)[0]))
            if out[-1][0] >= 200:
                wait = min(wait, 0.5)
                end = min(end, time.time() + 0.5)
        except socket.timeout:
            pass
    s.close()
    return out


def tcp_exchange(port, data, wait=3.0):
    """Send bytes on a new TCP connection; (everything read, closed?)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(0.3)
    s.sendall(data)
    got, closed, end = b"", False, time.time() + wait
    while time.time() < end:
        try:
            chunk = s.recv(65535)
        except socket.timeout:
            continue
        except ConnectionResetError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        got += chunk
    s.close()
    return got.decode(errors="replace"), closed


@pytest.mark.parametrize("clen", ["4294967296", "18446744073709551616",
                                  "-1", "0x10"])
def test_content_length_that_is_no_length(varnock, clen):
    v = varnock(dict(SCRIPTS))
    # The announced body is itself a request: read with the length's low
    # bits (0) it would be answered as a second message.
    inner = request(v.sip_port, "OPTIONS").decode()
    text, closed = tcp_exchange(
        v.sip_port, request(v.sip_port, "OPTIONS", body=inner, clen=clen))
    codes = [int(l.split()[1]) for l in text.split("\r\n")
             if l.startswith("SIP/2.0 ")]
    assert codes == [400], text
    assert closed, "the connection stays open"
    answers = udp_exchange(v.sip_port, request(v.sip_port, clen=clen))
    assert [a[0] for a in answers] == [400], answers
    # The switch goes on serving.
    assert udp_exchange(v.sip_port, request(v.sip_port))[-1][0] == 200


def test_refused_requests_get_their_rfc_answers(varnock):
    v = varnock(dict(SCRIPTS))
    p = v.sip_port
    me = free_port(socket.SOCK_DGRAM)
    branchless = "Via: SIP/2.0/UDP 127.0.0.1:%d\r\n" % me
    tag = uuid.uuid4().hex[:8]
    no_callid = ("From: <sip:a@127.0.0.1>;tag=%s\r\nTo: <sip:b@127.0.0.1>"
                 "\r\nCSeq: 1 OPTIONS\r\n" % tag)
    wrong_cseq = no_callid + "Call-ID: x%s\r\n" % tag
    wrong_cseq = wrong_cseq.replace("1 OPTIONS", "1 INVITE")
    cases = [
        ("unknown Require", request(p, "OPTIONS", extra="Require: foo, "
                                    "bar\r\n"), 420),
        ("unknown Require on INVITE",
         request(p, "INVITE", extra="Require: 100rel\r\n"), 420),
        ("tel URI", request(p, "OPTIONS", ruri="tel:+15551234"), 416),
        ("no Call-ID", request(p, "OPTIONS", headers=no_callid), 400),
        ("CSeq of another method", request(p, "OPTIONS",
                                           headers=wrong_cseq), 400),
        ("RFC 2543 Via without branch",
         request(p, "OPTIONS", via=branchless), 200),
        ("RFC 2543 REGISTER is challenged",
         request(p, "REGISTER", via=branchless,
                 ruri="sip:127.0.0.1:%d" % p), 407),
    ]
    for what, data, code in cases:
        # Without rport the answer goes to the Via's own port.
        answers = udp_exchange(p, data, local=me)
        finals = [a for a in answers if a[0] >= 200]
        assert [a[0] for a in finals] == [code], (what, answers)
        if code == 420:
            unsupported = [l for l in finals[0][2].split("\r\n")
                           if l.lower().startswith("unsupported:")]
            assert unsupported, (what, finals[0][2])
            assert ("foo" in unsupported[0] or "100rel" in unsupported[0])
    # A branchless request's answer carries a Via the client can match.
    ans = udp_exchange(p, request(
        p, "OPTIONS", via=branchless), local=me)
    assert branchless.strip() in ans[-1][2]


def test_floods_are_summarised_and_outside_text_escaped(varnock):
    v = varnock(dict(SCRIPTS))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    stray = ("SIP/2.0 200 OK\r\n"
             "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKnothing\r\n"
             "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>;tag=2"
             "\r\nCall-ID: stray\r\nCSeq: 1 OPTIONS\r\n"
             "Content-Length: 0\r\n\r\n" % v.sip_port).encode()
    # A method nobody serves, with escape bytes in its Request-URI.
    evil = request(v.sip_port, "FOO",
                   ruri="sip:\x1b[2Jevil\x07@127.0.0.1:%d" % v.sip_port)
    for _ in range(20):
        s.sendto(evil, ("127.0.0.1", v.sip_port))
        time.sleep(0.005)
    for i in range(2000):
        s.sendto(stray, ("127.0.0.1", v.sip_port))
        if i % 100 == 0:
            time.sleep(0.01)  # within the switch's receive buffer
    s.close()
    time.sleep(1.0)
    assert udp_exchange(v.sip_port, request(v.sip_port))[-1][0] == 200
    err = v.stderr()
    lines = [l for l in err.splitlines() if "stray response" in l]
    assert 1 <= len(lines) <= 5, len(lines)
    foo = [l for l in err.splitlines() if "unhandled request" in l]
    assert 1 <= len(foo) <= 5, foo
    assert "\x1b" not in err and "\x07" not in err
    assert "\\x1b[2Jevil\\x07" in foo[0]
    # The count of what was held back is told once the window is over.
    assert v.wait_output("stray responses were not logged", timeout=15)


def finals(text):
    return [int(l.split()[1]) for l in text.split("\r\n")
            if l.startswith("SIP/2.0 ")]


@pytest.mark.parametrize("first,second,codes,closed", [
    # Read with the first, the body is a request of its own; with the
    # last, the next request is swallowed. Neither may frame the stream.
    ("0", "{n}", [400], True),
    ("{n}", "0", [400], True),
    # Leading zeros write the same length.
    ("{n}", "0{n}", [200], False),
    # The same length twice frames the stream one way only.
    ("{n}", "{n}", [200], False),
])
def test_two_content_lengths_over_tcp(varnock, first, second, codes, closed):
    v = varnock(dict(SCRIPTS))
    inner = request(v.sip_port, "OPTIONS").decode()
    n = len(inner.encode())
    head = request(v.sip_port, "OPTIONS",
                   extra="Content-Length: %s\r\n" % first.format(n=n),
                   body=inner, clen=second.format(n=n))
    text, was_closed = tcp_exchange(v.sip_port, head, wait=2.0)
    assert finals(text) == codes, text
    assert was_closed == closed, text
    if codes == [400]:
        answers = udp_exchange(v.sip_port, request(
            v.sip_port, extra="Content-Length: 0\r\n", clen="1", body="x"))
        assert [a[0] for a in answers] == [400], answers


@pytest.mark.parametrize("cuts", [[], [60], [60, 200], [300]])
def test_branchless_via_over_tcp_in_pieces(varnock, cuts):
    v = varnock(dict(SCRIPTS))
    data = request(v.sip_port, "OPTIONS",
                   via="Via: SIP/2.0/TCP 127.0.0.1:5999\r\n")
    s = socket.create_connection(("127.0.0.1", v.sip_port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(5)
    last = 0
    for cut in cuts + [len(data)]:
        s.sendall(data[last:cut])
        last = cut
        time.sleep(0.2)  # each piece a read of its own
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65535)
        assert chunk, "closed without an answer: %r" % got
        got += chunk
    assert finals(got.decode()) == [200], got
    # And the connection serves the next request.
    s.sendall(request(v.sip_port, "OPTIONS", via="Via: SIP/2.0/TCP "
                      "127.0.0.1:5999;branch=z9hG4bKnext\r\n"))
    got = b""
    while got.count(b"\r\n\r\n") < 1:
        chunk = s.recv(65535)
        assert chunk, "closed"
        got += chunk
    assert finals(got.decode()) == [200], got
    s.close()


def test_udp_message_over_the_datagram_limit(varnock):
    v = varnock(dict(SCRIPTS))
    me = free_port(socket.SOCK_DGRAM)
    # libre reads the socket's first datagram, the switch's own reader
    # every later one.
    for n in range(2):
        big = request(v.sip_port, "OPTIONS", body="x" * 9216,
                      via="Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKbig%d"
                      "\r\n" % (me, n))
        assert len(big) > 9216
        answers = udp_exchange(v.sip_port, big, local=me)
        assert [a[0] for a in answers] == [513], answers
    # Headers that do not fit: nothing to answer, but a line in the log.
    huge = request(v.sip_port, "OPTIONS", extra="X-Pad: %s\r\n" % ("y" *
                                                                  9216))
    assert udp_exchange(v.sip_port, huge, wait=1.0) == []
    assert v.wait_output("over the limit of 8192 bytes")
    assert udp_exchange(v.sip_port, request(v.sip_port))[-1][0] == 200


def test_unknown_method_is_told_what_is_allowed(varnock):
    v = varnock(dict(SCRIPTS))
    answers = udp_exchange(v.sip_port, request(v.sip_port, "PUBLISH"))
    assert [a[0] for a in answers] == [501], answers
    allow = [l for l in answers[0][2].split("\r\n")
             if l.lower().startswith("allow:")]
    assert allow, answers[0][2]
    methods = {m.strip() for m in allow[0].split(":", 1)[1].split(",")}
    assert {"INVITE", "ACK", "CANCEL", "BYE", "OPTIONS", "REGISTER"} <= \
        methods, allow
    assert "PUBLISH" not in methods
