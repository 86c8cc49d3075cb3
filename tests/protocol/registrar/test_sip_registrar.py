"""Registrar and digest authentication, driven by sipp and a raw client."""
import os
import re
import socket
import time

import pytest

from harness import FAKETIME, TOP, moved_clock, free_port
from sipkit import Client, challenge, digest, header, received, sipp

RECORD = 'local t = dofile("lua/testlib.lua"); t.record(%r)\n'

VALIDATE = RECORD % "validate" + r'''
local users = {
  alice = {"secret1", 7, "h7"},
  bob = {"pw2", 8},
  noid = {"pw3"},
}
local user = jsonstr:match('"user":"([^"]*)"')
if user == "broken" then return "not json" end
local u = users[user]
if not u then return "{}" end
if not u[2] then return '{"password":"' .. u[1] .. '"}' end
local host = u[3] and (',"host":"' .. u[3] .. '"') or ""
return '{"password":"' .. u[1] .. '","id":' .. u[2] .. host .. '}'
'''

SCRIPTS = {
    "/sip_user/validate": VALIDATE,
    "/sip_user/channel_notify": RECORD % "notify" + 'return "{}"',
    "/sip_user/fail2ban": RECORD % "fail2ban" + 'return "{}"',
    "/sip_user/sms": RECORD % "sms" + 'return "{}"',
    "/sip_user/outbound": RECORD % "outbound" + 'return "{}"',
}


@pytest.fixture
def switch(varnock):
    def make(config=None):
        return varnock(dict(SCRIPTS), config=config)
    return make


def test_register_challenge_then_ok(switch):
    v = switch()
    port = free_port(both=True)
    t0 = int(time.time())
    rc, msgs = sipp(v, "register_auth", "-s", "alice", "-au", "alice",
                    "-ap", "secret1", local_port=port,
                    keys={"expires": 3600})
    assert rc == 0, msgs
    (chal,) = received(msgs, 407)
    assert chal.startswith("SIP/2.0 407 Proxy Authorization Required")
    h = header(chal, "Proxy-Authenticate")
    m = re.fullmatch(r'Digest realm="Quorrin", qop="auth", '
                     r'nonce="([0-9a-f]{32})([0-9a-f]+)", opaque="", '
                     r'algorithm=MD5', h)
    assert m, h
    assert abs(int(m.group(2), 16) - t0) <= 2
    assert not m.group(2).startswith("0")

    (ok,) = received(msgs, 200)
    assert ok.startswith("SIP/2.0 200 Ok")
    assert header(ok, "Expires") == "300"
    assert header(ok, "Allow") == "INVITE, ACK, CANCEL, OPTIONS, BYE"
    assert header(ok, "Contact") == \
        "<sip:127.0.0.1:%d>;expires=300" % v.sip_port

    assert v.wait_records("validate") == [{
        "user": "alice", "realm": "Quorrin", "domain": "127.0.0.1",
        "srcip": "127.0.0.1"}]
    assert v.wait_records("notify") == [{
        "channel_id": 7, "location": "sip:alice@127.0.0.1:%d" % port,
        "expire": 300, "ua": "sipp-test"}]
    assert "channel is registered url sip:alice@127.0.0.1:%d duration 300 " \
        "user agent sipp-test id 7" % port in v.stderr()
    assert v.records("fail2ban") == []


def test_wrong_password_refused_and_reported(switch):
    v = switch()
    rc, msgs = sipp(v, "register_auth", "-s", "alice", "-au", "alice",
                    "-ap", "wrong", keys={"expires": 60})
    assert rc == 0, msgs
    (nf,) = received(msgs, 404)
    assert nf.startswith("SIP/2.0 404 Not Found")
    assert v.wait_records("fail2ban") == [{
        "user": "alice", "realm": "Quorrin", "domain": "127.0.0.1",
        "srcip": "127.0.0.1"}]
    assert 'auth failed: user "alice" from 127.0.0.1:' in v.stderr()
    time.sleep(0.3)
    assert v.records("notify") == []


def fail2ban_regex():
    """The failregex of the example fail2ban filter in docs/service.md,
    as Python's re: fail2ban's <HOST> stands for an address."""
    doc = os.path.join(TOP, "docs", "service.md")
    with open(doc) as f:
        (rx,) = re.findall(r"^\s*failregex = (.*)$", f.read(), re.M)
    return re.compile(rx.replace("<HOST>", r"(?P<host>[0-9a-fA-F.:]+)"))


STAMPED = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)")


# user name as sent, password, reason logged
REFUSED = [
    ("alice", "Wr0ngPa55", "wrong password"),
    ("nobody", "N0bodyPa55", "unknown user"),
    # A name that tries to forge another source into the line.
    ('x\\" from 10.9.9.9:1 (wrong password) \\"', "F0rgedPa55",
     "unknown user"),
]


@pytest.mark.parametrize("user,password,why", REFUSED)
def test_failed_authentication_logged_for_a_ban_filter(switch, user,
                                                      password, why):
    """A refusal logs the user and the source address and port, never the
    password or the response, in one line the documented fail2ban filter
    matches; the wire shows the same 404 for every refusal."""
    v = switch()
    c = Client(v.sip_port)
    _, _, text = c.request("REGISTER", "alice")
    realm, nonce = challenge(text)
    auth = digest("REGISTER", "sip:127.0.0.1:%d" % v.sip_port, user, realm,
                  password, nonce)
    code, line, _ = c.request("REGISTER", "alice", auth)
    assert line == "SIP/2.0 404 Not Found"
    assert v.wait_records("fail2ban")
    c.close()
    assert v.stop() == 0
    log = v.log()
    rx = fail2ban_regex()
    hits = []
    for l in log.splitlines():
        m = STAMPED.fullmatch(l)
        assert m, l
        hit = rx.search(m.group(1))
        if hit:
            hits.append((hit, m.group(1)))
    assert len(hits) == 1, log[-3000:]
    hit, text = hits[0]
    assert hit.group("host") == "127.0.0.1"
    assert text.endswith("from 127.0.0.1:%d (%s)" % (c.addr[1], why))
    # The name is there as sent, its quotes and backslashes escaped.
    quoted = user.replace("\\", "\\\\").replace('"', '\\"')
    assert text.startswith('channel: auth failed: user "%s" from ' % quoted)
    resp = re.search(r'response="([0-9a-f]+)"', auth).group(1)
    for secret in (password, resp, "Proxy-Authorization", "cnonce"):
        assert secret not in log


def test_expires_zero_removes_the_channel(switch):
    v = switch()
    port = free_port(both=True)
    for expires in (120, 0):
        rc, msgs = sipp(v, "register_auth", "-s", "bob", "-au", "bob",
                        "-ap", "pw2", local_port=port,
                        keys={"expires": expires})
        assert rc == 0, msgs
    (ok,) = received(msgs, 200)
    assert header(ok, "Expires") == "0"
    loc = "sip:bob@127.0.0.1:%d" % port
    notes = v.wait_records("notify", 3)
    assert notes[0] == \
        {"channel_id": 8, "location": loc, "expire": 120, "ua": "sipp-test"}
    # Refreshed with lifetime 0, then gone at once; each report runs its
    # own script, so these two may land in either order.
    assert sorted(notes[1:], key=len) == [
        {"channel_id": 8, "location": loc, "expire": 0},
        {"channel_id": 8, "location": loc, "expire": 0, "ua": "sipp-test"},
    ]
    # An info line may reach stderr up to 50 ms after the reports its
    # pass handed to the script threads have run.
    assert v.wait_output("channel is destoryed localtion %s" % loc, 5)


def test_refresh_keeps_one_channel_and_the_limit_refuses_new_ones(switch):
    v = switch({"max_channels": 1})
    port = free_port(both=True)
    # Two registrations from the same user, address, port and transport:
    # the second refreshes the channel, so the limit of one is not hit.
    rc, msgs = sipp(v, "register_auth", "-s", "alice", "-au", "alice",
                    "-ap", "secret1", calls=2, local_port=port,
                    keys={"expires": 100})
    assert rc == 0, msgs
    assert len(received(msgs, 200)) == 2
    # Another port is another channel: refused, the first one untouched.
    rc, msgs = sipp(v, "register_auth", "-s", "alice", "-au", "alice",
                    "-ap", "secret1", keys={"expires": 100})
    assert rc == 0, msgs
    (busy,) = received(msgs, 503)
    assert busy.startswith("SIP/2.0 503 Service Unavailable")
    assert "channel limit 1 reached" in v.stderr()
    notes = v.wait_records("notify", 2)
    time.sleep(0.3)
    notes = v.records("notify")
    assert [n["location"] for n in notes] == \
        ["sip:alice@127.0.0.1:%d" % port] * 2
    assert all(n["expire"] == 100 for n in notes)


def test_options_needs_no_credentials(switch):
    v = switch()
    rc, msgs = sipp(v, "options")
    assert rc == 0, msgs
    (ok,) = received(msgs, 200)
    assert ok.startswith("SIP/2.0 200 OK")
    assert v.records("validate") == []


def test_message_is_authenticated_and_reported(switch):
    v = switch()
    body = 'say "hi" \\ now'
    rc, msgs = sipp(v, "message_auth", "-s", "alice", "-au", "alice",
                    "-ap", "secret1", "-auth_uri",
                    "carol@127.0.0.1:%d" % v.sip_port,
                    keys={"to": "carol", "body": body})
    assert rc == 0, msgs
    (sms,) = v.wait_records("sms")
    assert sms["from"] == "alice" and sms["to"] == "carol"
    assert sms["channel_id"] == "7"
    assert sms["body"].rstrip("\r\n") == body
    # The sender now has a channel for 300 seconds.
    (note,) = v.wait_records("notify")
    assert note["expire"] == 300 and note["channel_id"] == 7


def test_nonce_checks(switch):
    """Realm spelling, forged, foreign and truncated nonces, bad headers."""
    v = switch()
    c = Client(v.sip_port)
    uri = "sip:127.0.0.1:%d" % v.sip_port
    code, line, text = c.request("REGISTER", "alice")
    assert line == "SIP/2.0 407 Proxy Authorization Required"
    realm, nonce = challenge(text)
    assert v.records("validate") == []

    forged = ("0" if nonce[0] != "0" else "1") + nonce[1:]
    refused = {
        "forged": digest("REGISTER", uri, "alice", realm, "secret1", forged),
        "32 digits": digest("REGISTER", uri, "alice", realm, "secret1",
                            nonce[:32]),
        "other realm": digest("REGISTER", uri, "alice", "Elsewhere",
                              "secret1", nonce),
        "no digest": "Proxy-Authorization: Digest garbage\r\n",
    }
    for what, auth in refused.items():
        code, line, text = c.request("REGISTER", "alice", auth)
        assert code == 407, what
    err = v.stderr()
    assert "nonce not matching ." in err
    assert "realm not matched ." in err
    assert "authorization digest decode error Digest garbage" in err

    # The nonce is bound to the address it was given to: the same
    # credentials from 127.0.0.2 are challenged again.
    other = Client(v.sip_port, bind="127.0.0.2")
    code, _, _ = other.request(
        "REGISTER", "alice",
        digest("REGISTER", uri, "alice", realm, "secret1", nonce))
    assert code == 407
    other.close()
    assert v.records("validate") == []

    # The realm in other letter case is accepted, and the client's
    # spelling is what the script sees; credentials may be used twice.
    for _ in range(2):
        code, line, _ = c.request(
            "REGISTER", "alice",
            digest("REGISTER", uri, "alice", "quorrin", "secret1", nonce)
            + "Expires: 30\r\n")
        assert line == "SIP/2.0 200 Ok"
    recs = v.wait_records("validate", 2)
    assert [r["realm"] for r in recs] == ["quorrin", "quorrin"]
    c.close()


@pytest.mark.parametrize("user,password", [
    ("noid", "pw3"),        # answer without "id"
    ("broken", "x"),        # answer that is not JSON
    ("nobody", "x"),        # no "password"
])
def test_refused_users(switch, user, password):
    v = switch()
    c = Client(v.sip_port)
    uri = "sip:127.0.0.1:%d" % v.sip_port
    _, _, text = c.request("REGISTER", user)
    realm, nonce = challenge(text)
    code, line, _ = c.request(
        "REGISTER", user, digest("REGISTER", uri, user, realm, password,
                                 nonce, qop=False))
    assert line == "SIP/2.0 404 Not Found"
    (f,) = v.wait_records("fail2ban")
    assert f["user"] == user and f["srcip"] == "127.0.0.1"
    c.close()


def test_invite_is_challenged_then_refused_cleanly(switch):
    """An authenticated INVITE reaches the call engine; with no incoming
    script to take it the call is dropped, and the INVITE ends with the
    SIP library's final response."""
    v = switch()
    c = Client(v.sip_port)
    ruri = "sip:carol@127.0.0.1:%d" % v.sip_port
    code, line, text = c.request("INVITE", "alice", ruri=ruri)
    assert code == 407
    realm, nonce = challenge(text)
    code, line, _ = c.request(
        "INVITE", "alice",
        digest("INVITE", ruri, "alice", realm, "secret1", nonce),
        ruri=ruri)
    assert code == 486
    c.close()


def test_invite_challenge_is_stateless(switch):
    """A 407 to an INVITE is not resent while no ACK comes: each copy of
    the INVITE gets one challenge, and nothing else. No 100 Trying comes
    before it, which would tell the caller to stop resending the INVITE
    and so leave it waiting for ever should the 407 be lost."""
    v = switch()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    invite = ("INVITE sip:carol@127.0.0.1:%d SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKspoof1\r\n"
              "From: <sip:alice@127.0.0.1>;tag=s1\r\n"
              "To: <sip:carol@127.0.0.1>\r\nCall-ID: spoof1\r\n"
              "CSeq: 1 INVITE\r\nMax-Forwards: 70\r\n"
              "Content-Length: 0\r\n\r\n" % (v.sip_port, port)).encode()

    def codes_within(secs):
        out, end = [], time.time() + secs
        while time.time() < end:
            s.settimeout(max(0.01, end - time.time()))
            try:
                out.append(int(s.recv(65535).split()[1]))
            except socket.timeout:
                break
        return out

    s.sendto(invite, ("127.0.0.1", v.sip_port))
    assert codes_within(2.2) == [407]
    s.sendto(invite, ("127.0.0.1", v.sip_port))  # a retransmission
    assert codes_within(1.2) == [407]
    s.close()
    assert v.records("validate") == []
    assert v.stop() == 0


def test_digest_uri_and_algorithm_must_fit(switch):
    """A response for another URI, or of another algorithm than MD5, is
    refused like a wrong password, before any script runs."""
    v = switch()
    c = Client(v.sip_port)
    uri = "sip:127.0.0.1:%d" % v.sip_port
    _, _, text = c.request("REGISTER", "alice")
    realm, nonce = challenge(text)

    def auth(duri=uri, algorithm=None, method="REGISTER"):
        h = digest(method, duri, "alice", realm, "secret1", nonce)
        if algorithm is not None:
            h = h.replace("algorithm=MD5", algorithm)
        return h

    refused = [
        auth(duri="sip:127.0.0.1:9"),
        auth(duri="sip:bob@127.0.0.1:%d" % v.sip_port),
        auth(algorithm="algorithm=SHA-512-256"),
        auth(algorithm="algorithm=FOO"),
        auth(algorithm="algorithm=MD5-sess"),
    ]
    for h in refused:
        code, line, _ = c.request("REGISTER", "alice", h)
        assert line == "SIP/2.0 404 Not Found", h
    # An INVITE whose digest names another callee.
    ruri = "sip:carol@127.0.0.1:%d" % v.sip_port
    inv = Client(v.sip_port)
    code, _, _ = inv.request("INVITE", "alice", auth(
        duri="sip:dave@127.0.0.1:%d" % v.sip_port, method="INVITE"),
        ruri=ruri)
    assert code == 404
    inv.close()
    f = v.wait_records("fail2ban", len(refused) + 1)
    assert len(f) == len(refused) + 1
    assert all(r["user"] == "alice" for r in f)
    assert v.records("validate") == []
    err = v.stderr()
    assert err.count("(uri other than the Request-URI)") == 3
    assert err.count("(algorithm other than MD5)") == 3

    # No algorithm means MD5, and its name has no letter case.
    for alg in ("", "algorithm=md5", 'algorithm="Md5"'):
        code, line, _ = c.request("REGISTER", "alice", auth(algorithm=alg)
                                  .replace(", ,", ","))
        assert line == "SIP/2.0 200 Ok", alg
    c.close()
    assert v.stop() == 0




@pytest.mark.skipif(not os.path.exists(FAKETIME),
                    reason="libfaketime is not installed")
def test_expired_and_future_nonces_are_challenged_again(varnock, tmp_path):
    """The switch's clock is moved (libfaketime) after the nonce was made."""
    clock, env = moved_clock(tmp_path)
    v = varnock(dict(SCRIPTS), env=env)
    c = Client(v.sip_port)
    uri = "sip:127.0.0.1:%d" % v.sip_port
    _, _, text = c.request("REGISTER", "alice")
    realm, nonce = challenge(text)
    auth = digest("REGISTER", uri, "alice", realm, "secret1", nonce)
    for offset in ("+3610", "-60"):
        clock.write_text(offset + "\n")
        code, _, text = c.request("REGISTER", "alice", auth)
        assert code == 407, offset
        assert challenge(text)[1] != nonce
    assert v.stderr().count("nonce not matching .") == 2
    clock.write_text("+0\n")
    code, line, _ = c.request("REGISTER", "alice", auth)
    assert line == "SIP/2.0 200 Ok"
    c.close()
    assert v.stop() == 0


def test_outside_text_is_escaped_and_garbage_survived(switch):
    v = switch()
    c = Client(v.sip_port)
    uri = "sip:127.0.0.1:%d" % v.sip_port
    _, _, text = c.request("REGISTER", "alice")
    realm, nonce = challenge(text)
    # A user name with a backslash and a control character reaches the
    # script as valid JSON.
    code, _, _ = c.request("REGISTER", "alice", digest(
        "REGISTER", uri, "a\\b\x01c", realm, "x", nonce))
    assert code == 404
    (rec,) = v.wait_records("validate")
    assert rec["user"] == "a\\b\x01c"
    # In the log, control bytes of outside text are written as \xNN.
    code, _, _ = c.request("REGISTER", "alice", digest(
        "REGISTER", uri, "alice", realm, "secret1", nonce)
        + "User-Agent: evil\x1b[31m\x7f\r\n")
    assert code == 200
    code, _, _ = c.request(
        "REGISTER", "alice", "Proxy-Authorization: Digest \x01junk\r\n")
    assert code == 407
    err = v.stderr()
    assert "authorization digest decode error Digest \\x01junk" in err
    assert "user agent evil\\x1b[31m\\x7f id 7" in err
    assert "\x01" not in err and "\x1b[31m" not in err

    s = c.sock
    for junk in (b"\x00\xff garbage\r\n\r\n",
                 b"REGISTER sip:x SIP/2.0\r\n\r\n",
                 b"REGISTER sip:x SIP/2.0\r\nVia: nonsense\r\n"
                 b"Proxy-Authorization: Digest username=\"u\", realm=\""
                 b"Quorrin\", nonce=\"" + b"z" * 40 + b"\", uri=\"sip:x\", "
                 b"response=\"short\"\r\nContent-Length: 0\r\n\r\n",
                 b"MESSAGE sip:x SIP/2.0\r\nContent-Length: 99999\r\n\r\nhi"):
        s.sendto(junk, ("127.0.0.1", v.sip_port))
    assert c.request("OPTIONS", "alice")[0] == 200
    c.close()
    assert v.stop() == 0


def test_shutdown_answers_requests_waiting_for_the_script(varnock):
    slow = ('local t = os.clock() while os.clock() - t < 1.5 do end\n'
            'return \'{"password":"pw","id":1}\'')
    v = varnock({"/sip_user/validate": slow})
    c = Client(v.sip_port)
    uri = "sip:127.0.0.1:%d" % v.sip_port
    _, _, text = c.request("REGISTER", "alice")
    realm, nonce = challenge(text)
    c.cseq += 1
    auth = digest("REGISTER", uri, "alice", realm, "pw", nonce)
    # Send, stop the switch while the script runs, then read the answer.
    msg = ("REGISTER %s SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;branch=z9hG4bKsd1"
           "\r\nFrom: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>"
           "\r\nCall-ID: sd1\r\nCSeq: 1 REGISTER\r\n%sContent-Length: 0\r\n"
           "\r\n") % (uri, c.addr[0], c.addr[1], auth)
    c.sock.sendto(msg.encode(), ("127.0.0.1", v.sip_port))
    time.sleep(0.3)
    v.proc.send_signal(2)
    code, line, _ = c.recv()
    assert line == "SIP/2.0 503 Service Unavailable"
    assert v.stop() == 0
    c.close()
