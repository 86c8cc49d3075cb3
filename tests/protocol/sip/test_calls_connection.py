"""Phones on TCP or TLS are reached over the connection they opened: a
phone behind NAT, or one that only dials out over TLS, accepts none. The
phone here is a client that never listens; its Contact names a closed port.
"""
import asyncio
import json
import os
import re
import socket
import ssl
import time
import uuid

import pytest
import websockets

from callkit import call_config, call_scripts, make_prompt
from harness import free_port
from sipkit import StreamPhone, header

@pytest.mark.parametrize("tls", [True, False], ids=["tls", "tcp"])
def test_bye_of_inbound_call_uses_the_phones_connection(varnock, tls):
    conf, rtp = call_config()
    v = varnock(call_scripts(
        incoming={"100": '{"call_id":"c1","code":200,"reason":"OK"}'},
        plan={"c1": ['{"action_id":10}']}), config=conf)
    phone = StreamPhone(v, tls)
    try:
        code, ok = phone.authorized(
            "INVITE", "100", "<sip:100@127.0.0.1>",
            ["Content-Type: application/sdp"], phone.sdp())
        assert code == 200, ok
        assert phone.dead != phone.addr[1]
        target = re.search(r"<([^>]*)>", header(ok, "Contact")).group(1)
        phone.request("ACK", target, 2, header(ok, "To"))
        # The switch hangs up: the BYE comes back on this connection,
        # still addressed to the phone's Contact.
        bye = phone.expect("BYE")
        assert bye.startswith("BYE sip:alice@127.0.0.1:%d;transport=%s "
                              % (phone.dead, phone.tp.lower())), bye
        phone.answer(bye, 200, "OK")
    finally:
        phone.close()
    assert v.stop() == 0


def test_requests_follow_the_contact_once_the_connection_closed(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(
        incoming={"100": '{"call_id":"c1","code":200,"reason":"OK"}'},
        plan={"c1": ['{"action_id":1,"file":"prompts/short"}',
                     '{"action_id":10}']}), config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "short", seconds=1)
    phone = StreamPhone(v, False)
    # This phone does listen at its Contact.
    listener = socket.socket()
    listener.bind(("127.0.0.1", phone.dead))
    listener.listen(1)
    listener.settimeout(10)
    try:
        code, ok = phone.authorized(
            "INVITE", "100", "<sip:100@127.0.0.1>",
            ["Content-Type: application/sdp"], phone.sdp())
        assert code == 200, ok
        target = re.search(r"<([^>]*)>", header(ok, "Contact")).group(1)
        phone.request("ACK", target, 2, header(ok, "To"))
        phone.sock.close()
        conn, _ = listener.accept()
        phone.sock, phone.buf = conn, b""
        phone.sock.settimeout(10)
        bye = phone.expect("BYE")
        phone.answer(bye, 200, "OK")
    finally:
        phone.close()
        listener.close()
    assert "requests of its dialog go to the remote target" in v.stderr()
    assert v.stop() == 0


@pytest.mark.parametrize("tls", [True, False], ids=["tls", "tcp"])
def test_outbound_call_to_phone_uses_its_connection(varnock, tls):
    conf, rtp = call_config()
    v = varnock(call_scripts(plan={"o1": [
        '{"action_id":1,"file":"prompts/short"}', '{"action_id":10}']}),
        config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "short", seconds=0.2)
    phone = StreamPhone(v, tls)
    try:
        phone.register()
        # The registration's connection carries the INVITE...
        inv = phone.called(v)
        assert inv.startswith("INVITE sip:200@127.0.0.1:%d;transport=%s "
                              % (phone.addr[1], phone.tp.lower())), inv
        phone.answer(inv, 200, "OK", ["Contact: " + phone.contact,
                                      "Content-Type: application/sdp"],
                     phone.sdp())
        # ...and the requests of the dialog, sent to the answer's Contact.
        target = "sip:alice@127.0.0.1:%d;transport=%s" % (
            phone.dead, phone.tp.lower())
        ack = phone.expect("ACK")
        assert ack.startswith("ACK %s " % target), ack
        bye = phone.expect("BYE")
        assert bye.startswith("BYE %s " % target), bye
        phone.answer(bye, 200, "OK")
    finally:
        phone.close()
    assert v.stop() == 0


# Lets in the agent's clients that present the token t1.
AUTHORIZE = ('''if jsonstr:match('"token":"([^"]*)"') == "t1" then '''
             '''return '{"allow":true}' end return '{"allow":false}' ''')


def test_user_agent_dialogs_leave_the_route_table_alone(varnock):
    """The WebSocket user agent's stack runs on the control API thread and
    asks the same dialog-route function for every request of its dialogs,
    while a phone's TCP call keeps an entry in the main thread's table.
    The agent gets libre's own routes and never reaches the table (a debug
    build stops at once if it does): it registers, calls, hangs up."""
    conf, rtp = call_config(rtp_ports=2)
    v = varnock(call_scripts(
        incoming={"100": '{"call_id":"c1","code":200,"reason":"OK"}',
                  "200": '{"call_id":"c2","code":200,"reason":"OK"}'},
        plan={"*": ['{"action_id":1,"file":"prompts/long"}',
                    '{"action_id":10}'],
              }, extra={"/websocket/authorize": AUTHORIZE}), config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "long", seconds=30)
    phone = StreamPhone(v, False)
    registrar = "127.0.0.1:%d" % v.sip_port

    async def event(ws):
        while True:
            ev = json.loads(await asyncio.wait_for(ws.recv(), 15))
            if ev.get("status") != "PROGRESS":
                return ev

    async def agent():
        url = "ws://127.0.0.1:%d/ws?;client_id=a1;channel=1;token=t1" % \
            v.http_port
        async with websockets.connect(url) as c:
            await c.send(json.dumps({
                "action": "REGISTER", "reg_url": "sip:" + registrar,
                "user": "webuser", "pass": "secret", "channel_id": "x"}))
            ev = await event(c)
            assert ev["event"] == "REGISTER" and ev["status"] == "SUCCESS"
            await c.send(json.dumps({"action": "CALL", "dest": "200"}))
            ev = await event(c)
            assert ev == {"event": "CALL", "status": "ESTABLISHED"}, ev
            await c.send(json.dumps({"action": "HANGUP"}))
            # The BYE reaches the switch, which ends call c2.
            end = time.time() + 10
            while "session closed by the far end call id c2" not in \
                    v.stderr():
                assert time.time() < end, v.stderr()[-3000:]
                await asyncio.sleep(0.1)

    try:
        code, ok = phone.authorized(
            "INVITE", "100", "<sip:100@127.0.0.1>",
            ["Content-Type: application/sdp"], phone.sdp())
        assert code == 200, ok
        target = re.search(r"<([^>]*)>", header(ok, "Contact")).group(1)
        phone.request("ACK", target, 2, header(ok, "To"))
        asyncio.run(asyncio.wait_for(agent(), 60))
        # The phone's own dialog still has its connection.
        phone.request("BYE", target, 3, header(ok, "To"))
        code, text = phone.final()
        assert code == 200, text
    finally:
        phone.close()
    assert v.stop() == 0


def test_another_libre_build_gets_libre_own_behaviour(varnock):
    """Built or run against a libre other than the one its replacements of
    libre functions and its copies of libre's records were checked with,
    the switch says so at start-up and leaves those paths to libre: here
    the test makes the check see another version. Timers, SIP and HTTP
    decoding, the control API and calls go on as libre has them; a dialog's
    requests go to the remote target (the phone's Contact, which listens)
    instead of down the connection the phone opened."""
    conf, rtp = call_config()
    v = varnock(call_scripts(
        incoming={"100": '{"call_id":"c1","code":200,"reason":"OK"}'},
        plan={"c1": ['{"action_id":1,"file":"prompts/short"}',
                     '{"action_id":10}']}), config=conf,
        env={"VARNOCK_TEST_LIBRE_VERSION": "9.9.9"})
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "short", seconds=1)
    err = v.stderr()
    assert "libre 9.9.9 is not the 1.1.0" in err, err[-3000:]
    assert "libre's own" in err
    phone = StreamPhone(v, False)
    listener = socket.socket()
    listener.bind(("127.0.0.1", phone.dead))
    listener.listen(1)
    listener.settimeout(10)
    try:
        code, ok = phone.authorized(
            "INVITE", "100", "<sip:100@127.0.0.1>",
            ["Content-Type: application/sdp"], phone.sdp())
        assert code == 200, ok
        target = re.search(r"<([^>]*)>", header(ok, "Contact")).group(1)
        phone.request("ACK", target, 2, header(ok, "To"))
        # After the one-second prompt, the switch's BYE arrives on a
        # connection of its own to the Contact, not on the phone's.
        conn, _ = listener.accept()
        contact = StreamPhone.__new__(StreamPhone)
        contact.sock, contact.buf, contact.tag = conn, b"", phone.tag
        conn.settimeout(10)
        bye = contact.expect("BYE")
        assert bye.startswith("BYE sip:alice@127.0.0.1:%d;transport=tcp "
                              % phone.dead), bye
        contact.answer(bye, 200, "OK")
        conn.close()
    finally:
        phone.close()
        listener.close()
    assert v.http("GET", "/calls")[0] == 200
    assert v.stop() == 0
