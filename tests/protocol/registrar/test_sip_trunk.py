"""Outbound registrations against a real registrar (Kamailio on loopback)."""
import json
import socket
import threading
import time
import uuid

import pytest

from harness import lua_quote
from phonekit import Kamailio, have_kamailio
from sipkit import Client

RECORD = 'local t = dofile("lua/testlib.lua"); t.record(%r)\n'
SCRIPTS = {
    "/sip_user/channel_notify": RECORD % "notify" + 'return "{}"',
    "/sip_user/outbound": RECORD % "outbound" + 'return "{}"',
}

# A registrar that wants digest credentials (password "trunkpw") and logs
# every REGISTER it gets and every one it accepts, with its Contact.
KAMAILIO_CFG = r'''#!KAMAILIO
debug=2
log_stderror=yes
children=1
auto_aliases=no
listen=udp:127.0.0.1:%(port)d
mpath="%(mpath)s"
server_header="Server: KamTest"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "xlog.so"
loadmodule "textops.so"
loadmodule "auth.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
modparam("usrloc", "db_mode", 0)
request_route {
	if (is_method("REGISTER")) {
		xlog("L_ALERT", "GOTREG $fu contact $ct\n");
		if (!pv_www_authenticate("$fd", "trunkpw", "0")) {
			www_challenge("$fd", "0");
			exit;
		}
		xlog("L_ALERT", "AUTHREG $fu contact $ct\n");
		save("location");
		exit;
	}
	sl_send_reply("404", "Not here");
}
'''


@pytest.fixture
def registrar(tmp_path):
    if not have_kamailio():
        pytest.skip("kamailio is not installed")
    r = Kamailio(str(tmp_path), KAMAILIO_CFG)
    yield r
    r.stop()


def add(v, reg, channel_id=5, password=None, register=1):
    cmd = {"script": 2, "channel_id": channel_id, "register": register,
           "registrar": "sip:trunkuser@127.0.0.1:%d" % reg.port,
           "from": "sip:trunkuser@127.0.0.1"}
    if password is not None:
        cmd["password"] = password
    return v.command("return " + lua_quote(json.dumps(cmd)))


def test_register_then_unregister(varnock, registrar):
    v = varnock(dict(SCRIPTS))
    assert v.wait_records("outbound") == [{}]
    assert add(v, registrar, password="trunkpw") == 0
    loc = "sip:trunkuser@127.0.0.1:%d" % registrar.port
    assert v.wait_records("notify") == [
        {"channel_id": 5, "location": loc, "expire": 60, "ua": "KamTest"}]
    assert registrar.wait_log("AUTHREG sip:trunkuser@127.0.0.1 contact "
                              "<sip:trunkuser@127.0.0.1:%d>;expires=60"
                              % v.sip_port)
    assert "channel register reply: 200 OK , channel id 5 location %s" % loc \
        in v.stderr()
    assert "registering outbound channel %s 5" % loc in v.stderr()

    assert v.command('return \'{"script":6,"channel_id":5}\'') == 0
    assert registrar.wait_log(";expires=0")
    assert v.wait_records("notify", 2)[1] == \
        {"channel_id": 5, "location": loc, "expire": 0}
    assert v.stop() == 0


def test_wrong_password_reports_and_keeps_the_channel(varnock, registrar):
    v = varnock(dict(SCRIPTS))
    assert add(v, registrar, password="wrong") == 0
    loc = "sip:trunkuser@127.0.0.1:%d" % registrar.port
    assert v.wait_records("notify") == [
        {"channel_id": 5, "location": loc, "expire": 0}]
    assert "channel register failed: 401 Unauthorized , channel id 5" in \
        v.stderr()
    assert "AUTHREG" not in registrar.log()
    # Still there: removing it reports it once more.
    assert v.command('return \'{"script":6,"channel_id":5}\'') == 0
    assert len(v.wait_records("notify", 2)) == 2
    assert v.stop() == 0


@pytest.mark.parametrize("config,ok", [
    ({"trunk_default_password": "trunkpw"}, True),
    ({}, False),  # no password at all: challenges are refused
])
def test_default_password(varnock, registrar, config, ok):
    v = varnock(dict(SCRIPTS), config=config)
    assert add(v, registrar) == 0
    (note,) = v.wait_records("notify")
    assert note["expire"] == (60 if ok else 0)
    assert ("AUTHREG" in registrar.log()) == ok
    assert v.stop() == 0


def test_registrar_url_without_user(varnock, registrar):
    """A registrar URL without a user part registers as the From's user;
    with no user in either, the trunk is refused and the log says why."""
    v = varnock(dict(SCRIPTS))
    loc = "sip:127.0.0.1:%d" % registrar.port
    cmd = {"script": 2, "channel_id": 5, "register": 1, "registrar": loc,
           "from": "sip:trunkuser@127.0.0.1", "password": "trunkpw"}
    assert v.command("return " + lua_quote(json.dumps(cmd))) == 0
    assert v.wait_records("notify") == [
        {"channel_id": 5, "location": loc, "expire": 60, "ua": "KamTest"}]
    assert registrar.wait_log("AUTHREG sip:trunkuser@127.0.0.1 contact "
                              "<sip:trunkuser@127.0.0.1:%d>;expires=60"
                              % v.sip_port)
    cmd.update(channel_id=6, **{"from": "sip:127.0.0.1"})
    assert v.command("return " + lua_quote(json.dumps(cmd))) == 0
    assert v.wait_records("notify", 2)[1] == \
        {"channel_id": 6, "location": loc, "expire": 0}
    assert ("channel 6: neither the registrar %s nor the from sip:127.0.0.1 "
            "names a user to register as" % loc) in v.stderr()
    assert registrar.log().count("GOTREG") == 2  # the first one's two
    assert v.stop() == 0


def test_peer_without_registration_sends_nothing(varnock, registrar):
    v = varnock(dict(SCRIPTS))
    assert add(v, registrar, register=0) == 0
    # A bad From removes the channel of that id and reports it.
    cmd = {"script": 2, "channel_id": 5, "register": 1,
           "registrar": "sip:trunkuser@127.0.0.1:%d" % registrar.port,
           "from": "<<not a uri"}
    assert v.command("return " + lua_quote(json.dumps(cmd))) == 0
    loc = "sip:trunkuser@127.0.0.1:%d" % registrar.port
    assert v.wait_records("notify") == [
        {"channel_id": 5, "location": loc, "expire": 0}]
    assert "channel register failed" in v.stderr()
    assert "GOTREG" not in registrar.log()
    assert v.stop() == 0


def test_invite_from_a_peer_needs_no_challenge(varnock):
    """A trunk's registrar may send INVITEs to the trunk's user unasked."""
    v = varnock(dict(SCRIPTS))
    peer = Client(v.sip_port)
    cmd = {"script": 2, "channel_id": 4, "register": 0,
           "registrar": "sip:trunkuser@127.0.0.1:%d" % peer.addr[1],
           "from": "sip:trunkuser@127.0.0.1"}
    assert v.command("return " + lua_quote(json.dumps(cmd))) == 0
    ruri = "sip:trunkuser@127.0.0.1:%d" % v.sip_port
    # Taken at once: with no incoming script here the call engine drops
    # it, and the INVITE ends with the SIP library's final response.
    code, _, _ = peer.request("INVITE", "caller", ruri=ruri)
    assert code == 486
    # Another user, or another address, is challenged like anyone.
    code, _, _ = peer.request("INVITE", "caller",
                              ruri="sip:other@127.0.0.1:%d" % v.sip_port)
    assert code == 407
    stranger = Client(v.sip_port)
    assert stranger.request("INVITE", "caller", ruri=ruri)[0] == 407
    peer.close()
    stranger.close()
    assert v.stop() == 0


def test_shutdown_with_a_registered_trunk(varnock, registrar):
    v = varnock(dict(SCRIPTS))
    assert add(v, registrar, password="trunkpw") == 0
    assert v.wait_records("notify")[0]["expire"] == 60
    t0 = time.time()
    assert v.stop() == 0
    assert time.time() - t0 < 10
    # The un-REGISTER goes out (its challenge is not answered while the
    # switch stops), and no report is made for the dropped channel.
    assert "GOTREG sip:trunkuser@127.0.0.1 contact <sip:trunkuser@127.0.0.1:" \
        "%d>;expires=0" % v.sip_port in registrar.log()
    time.sleep(0.2)
    assert len(v.records("notify")) == 1


class ChallengingRegistrar:
    """A UDP registrar that answers every REGISTER with 401 and a fresh
    nonce, so that no answer to a challenge ever satisfies it."""

    def __init__(self, realm):
        self.realm = realm
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self._stop = False
        self._thr = threading.Thread(target=self._run, daemon=True)
        self._thr.start()

    def _run(self):
        while not self._stop:
            try:
                data, src = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                break
            text = data.decode(errors="replace")
            if not text.startswith("REGISTER "):
                continue
            self.requests.append(text)
            head = text.split("\r\n\r\n", 1)[0].split("\r\n")[1:]
            keep = [h for h in head if h.split(":", 1)[0].strip().lower()
                    in ("via", "from", "to", "call-id", "cseq")]
            keep = [h + ";tag=r1" if h.lower().startswith("to:") else h
                    for h in keep]
            reply = ("SIP/2.0 401 Unauthorized\r\n%s\r\n"
                     'WWW-Authenticate: Digest realm="%s", nonce="%s", '
                     "algorithm=MD5\r\nContent-Length: 0\r\n\r\n") % (
                "\r\n".join(keep), self.realm, uuid.uuid4().hex)
            self.sock.sendto(reply.encode(), src)

    def stop(self):
        self._stop = True
        self._thr.join(timeout=2)
        self.sock.close()


def test_registrar_that_always_challenges(varnock):
    """One challenge is answered per attempt; the second fails the
    attempt, and the next one waits for the retry interval."""
    reg = ChallengingRegistrar("edge.example")
    try:
        v = varnock(dict(SCRIPTS))
        assert v.command("return " + lua_quote(json.dumps({
            "script": 2, "channel_id": 5, "register": 1,
            "registrar": "sip:trunkuser@127.0.0.1:%d" % reg.port,
            "from": "sip:trunkuser@127.0.0.1", "password": "wrong"}))) == 0
        loc = "sip:trunkuser@127.0.0.1:%d" % reg.port
        assert v.wait_records("notify") == [
            {"channel_id": 5, "location": loc, "expire": 0}]
        time.sleep(3)
        assert len(reg.requests) == 2, len(reg.requests)
        assert "Authorization:" not in reg.requests[0]
        assert 'realm="edge.example"' in reg.requests[1]
        err = v.stderr()
        # The realm its password answered is the trunk's from now on.
        assert err.count("channel 5: registrar realm edge.example") == 1
        assert "channel 5: registrar challenged the credentials again " \
            "(realm edge.example), attempt failed" in err
        assert "channel register failed: 401 Unauthorized , channel id 5" \
            in err
        assert v.stop() == 0
    finally:
        reg.stop()
