"""A real softphone (baresip) registers with the switch and refreshes."""
import shutil
import subprocess

import pytest

from harness import free_port_run

RECORD = 'local t = dofile("lua/testlib.lua"); t.record(%r)\n'
SCRIPTS = {
    "/sip_user/validate": RECORD % "validate" +
    'return \'{"password":"secret1","id":7}\'',
    "/sip_user/channel_notify": RECORD % "notify" + 'return "{}"',
}
CONFIG = """poll_method epoll
sip_listen 127.0.0.1:%d
sip_transports udp,tcp
module_path /usr/lib/baresip/modules
module g711.so
module_app account.so
audio_player none
audio_source none
audio_alert none
"""


@pytest.mark.parametrize("transport,param", [("udp", ""),
                                             ("tcp", ";transport=tcp")])
def test_baresip_registers_and_refreshes(varnock, tmp_path, transport,
                                         param):
    if not shutil.which("baresip"):
        pytest.skip("baresip is not installed")
    v = varnock(dict(SCRIPTS))
    conf = tmp_path / "baresip"
    conf.mkdir()
    # baresip puts its TLS listener on the port after its SIP port.
    (conf / "config").write_text(CONFIG % free_port_run(2))
    # regint 5: the phone asks for 5 s and refreshes before they run out.
    (conf / "accounts").write_text(
        "<sip:alice@127.0.0.1:%d;transport=%s>;auth_pass=secret1;regint=5\n"
        % (v.sip_port, transport))
    log = open(tmp_path / "baresip.log", "wb")
    p = subprocess.Popen(["baresip", "-f", str(conf)], stdout=log,
                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        notes = v.wait_records("notify", 3, timeout=20)
    finally:
        p.terminate()
        p.wait(timeout=10)
        log.close()
    assert len(notes) >= 3, notes
    loc = notes[0]["location"]
    assert loc.startswith("sip:alice@127.0.0.1:") and loc.endswith(param)
    assert all(n == {"channel_id": 7, "location": loc, "expire": 5,
                     "ua": "baresip v1.0.0 (x86_64/linux)"}
               for n in notes[:3]), (notes, v.stderr()[-3000:], open(tmp_path / "baresip.log").read())
    out = (tmp_path / "baresip.log").read_text(errors="replace")
    assert "200 Ok (Varnock v1.0.0 (x86_64/linux)) [1 binding]" in out
    # On exit the phone un-registers (expires=0 in its Contact).
    # Each report runs its own script, so the two may land in either order.
    notes = v.wait_records("notify", len(notes) + 2)
    gone = [n for n in notes if n["expire"] == 0]
    assert sorted(gone, key=len) == [
        {"channel_id": 7, "location": loc, "expire": 0},
        {"channel_id": 7, "location": loc, "expire": 0,
         "ua": "baresip v1.0.0 (x86_64/linux)"}]
    assert v.stop() == 0
