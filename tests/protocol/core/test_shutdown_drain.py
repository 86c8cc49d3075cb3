"""A stopping switch drains: new calls and probes are answered 503 with
Retry-After, which a dispatcher in front fails over on, while the calls it
has go on (media and actions) until they end or the drain time-out ends
them; a second signal ends the drain at once."""
import json
import os
import signal
import time

import pytest

from callkit import (RtpPeer, Sipp, call_config, call_scripts, cdrs,
                     make_prompt, wait_until)
from sipkit import Client, header

OK200 = '{"call_id":"c1","code":200,"reason":"OK"}'
PLAY = '{"action_id":1,"file":"prompts/one"}'


def stop_asked(v, sig=signal.SIGTERM):
    v.proc.send_signal(sig)
    assert wait_until(lambda: "terminating on signal" in v.log(), 5)


def assert_refused(v, retry_after):
    """An out-of-dialog OPTIONS probe and a new INVITE both get 503."""
    c = Client(v.sip_port)
    try:
        for method in ("OPTIONS", "INVITE"):
            code, line, text = c.request(method, "100")
            assert code == 503, line
            assert header(text, "Retry-After") == retry_after, text
    finally:
        c.close()


def test_running_call_finishes_while_new_ones_are_refused(varnock):
    conf, rtp = call_config()
    conf["shutdown_drain"] = None  # the switch's default
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": [PLAY] * 8},
                             extra={"/calls": "return get_calls()"}),
                config=conf, start=False)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "one", seconds=1)
    v.start()
    peer = RtpPeer()
    caller = Sipp(v, "uac_auth_answer.xml", pause_ms=4000,
                  keys={"rtpport": peer.port})
    assert len(peer.wait_packets(10)) >= 10
    stop_asked(v)
    t_stop = time.monotonic()
    actions_at_stop = len(v.records("action"))
    assert_refused(v, "30")
    assert ("stopping: refusing new calls, waiting up to 30 s for the calls "
            "to end (1 up)" in v.log())
    # The control API and its scripts go on serving.
    status, text = v.http("GET", "/calls")
    assert status == 200 and json.loads(text)[0]["call_id"] == "c1", text
    # The call goes on: its prompts keep coming and each finished play
    # asks for the next action; the caller's BYE ends it, and then the
    # switch exits.
    assert caller.wait(timeout=20) == 0, caller.messages()
    assert sum(1 for p in peer.packets if p[0] > t_stop + 0.5) >= 50
    assert len(v.records("action")) >= actions_at_stop + 2
    assert v.wait_exit(timeout=20) == 0
    v.check_sanitizers()
    assert [r["status"] for r in v.records("status")] == [2, 3]
    [r] = cdrs(v)
    assert (r["cause"], r["hangup_side"]) == ("bye", "remote"), r


@pytest.mark.parametrize("end", ["drain_timeout", "second_signal"])
def test_drain_ends_calls_that_do_not_end(varnock, end):
    conf, rtp = call_config()
    conf["shutdown_drain"] = 2 if end == "drain_timeout" else None
    v = varnock(call_scripts(incoming={"100": OK200}), config=conf)
    caller = Sipp(v, "uac_auth_wait_bye.xml")
    assert v.wait_output("session established", 10)
    stop_asked(v)
    t_stop = time.monotonic()
    assert_refused(v, "2" if end == "drain_timeout" else "30")
    if end == "second_signal":
        v.proc.send_signal(signal.SIGINT)
    # The switch hangs up the call it still has, and exits.
    assert caller.wait(timeout=20) == 0, caller.messages()
    assert v.wait_exit(timeout=20) == 0
    v.check_sanitizers()
    if end == "drain_timeout":
        assert time.monotonic() - t_stop > 1.5
        assert "drain time-out (2 s) reached" in v.log()
    else:
        assert "stop asked again: ending the drain" in v.log()
    [r] = cdrs(v)
    assert (r["cause"], r["hangup_side"]) == ("shutdown", "local"), r
