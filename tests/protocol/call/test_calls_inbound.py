"""Inbound calls: authentication, the incoming script's answers, status
reports and the first steps of the action loop, against sipp callers."""
import re
import time

import pytest

from callkit import Sipp, call_config, call_scripts, run_sipp
from sipkit import blocks


OK200 = '{"call_id":"c1","code":200,"reason":"OK"}'


def statuses(v, call_id):
    return [r for r in v.records("status") if r.get("call_id") == call_id]


def test_answered_call_with_digest_auth(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": ['{"action_id":5}']}),
                config=conf)
    rc, s = run_sipp(v, "uac_auth_answer.xml", pause_ms=1500)
    assert rc == 0, s.messages()
    msgs = s.messages()
    # The 200 carries the answer: our RTP port, PCMU first.
    m = re.search(r"SIP/2.0 200 OK.*?m=audio (\d+) RTP/AVP ([0-9 ]+)", msgs,
                  re.S)
    assert m and int(m.group(1)) == rtp, msgs
    assert m.group(2).split()[0] == "0"
    inc = v.records("incoming")
    assert len(inc) == 1
    assert inc[0]["to"] == "100" and inc[0]["from"] == "alice"
    assert inc[0]["channel_id"] == "7"
    assert inc[0]["channel"].startswith("sip:alice@127.0.0.1:")
    v.wait_records("status", 2, timeout=5)
    st = statuses(v, "c1")
    assert [r["status"] for r in st] == [2, 3], st
    # The far end's BYE is a request: no status code.
    assert st[1]["direction"] == 0 and st[1]["disconnect_code"] == 0
    assert st[1]["establish_time"] >= st[1]["connect_time"] > 0
    # Unsupported code 5: logged and asked again.
    acts = v.records("action")
    assert len(acts) >= 2 and acts[0] == {"call_id": "c1", "modify": False}
    assert "action 5 for call id c1 not supported" in v.stderr()
    assert v.stop() == 0


def final_line(msgs):
    """The last final response to the INVITE that sipp received."""
    finals = re.findall(r"received \[\d+\] bytes :\s*\n\s*(SIP/2.0 [3-6]\d\d [^\r\n]*)",
                        msgs)
    return finals[-1].strip() if finals else None


@pytest.mark.parametrize("answer,plan,final,report", [
    # 183 gives early media and the first action at once; the hang-up of
    # an unanswered call rejects it with 403.
    ('{"call_id":"c1","code":183,"reason":"Session Progress"}',
     ['{"action_id":10}'], "SIP/2.0 403 Forbidden", True),
    ('{"call_id":"c1","code":486,"reason":"Not Today"}', [],
     "SIP/2.0 486 Not Today", True),
    # No reason, or code 0: the switch sends nothing of its own; the
    # library ends the INVITE with its own final response.
    ('{"call_id":"c1","code":200}', [], "SIP/2.0 486 Busy Here", True),
    ('{"call_id":"c1","code":0,"reason":"OK"}', [], "SIP/2.0 486 Busy Here",
     True),
    ('not json', [], "SIP/2.0 486 Busy Here", False),
])
def test_incoming_answers(varnock, answer, plan, final, report):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": answer}, plan={"c1": plan}),
                config=conf)
    rc, s = run_sipp(v, "uac_auth_rejected.xml")
    msgs = s.messages()
    assert rc == 0, msgs
    assert final_line(msgs) == final
    if "183" in answer:
        m = re.search(r"SIP/2.0 183 Session Progress.*?\r?\n\r?\n(v=0.*?)"
                      r"m=audio (\d+) RTP/AVP 0", msgs, re.S)
        assert m and int(m.group(2)) == rtp, msgs
        assert len(v.wait_records("action", 1)) == 1
    v.wait_records("status", 1)
    time.sleep(0.5)  # and no other report follows
    st = v.records("status")
    # One DISCONNECTED report and nothing else, with the id when the
    # script named one.
    assert [r["status"] for r in st] == [3], st
    assert st[0]["call_id"] == ("c1" if report else "")
    assert st[0]["establish_time"] == 0
    if "183" not in answer:
        assert v.records("action") == []
    assert v.stop() == 0


def test_caller_cancels_while_script_runs(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": {"sleep": 2, "answer": OK200}}),
                config=conf)
    rc, s = run_sipp(v, "uac_auth_cancel.xml", pause_ms=300)
    assert rc == 0, s.messages()
    v.wait_records("status", 1)
    time.sleep(0.5)
    st = v.records("status")
    assert [(r["call_id"], r["status"]) for r in st] == [("c1", 3)], st
    assert v.records("action") == []
    assert v.stop() == 0


def test_invite_without_sdp_gets_offer(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200}), config=conf)
    rc, s = run_sipp(v, "uac_auth_nosdp.xml", keys={"codec": "8"},
                     pause_ms=1000)
    assert rc == 0, s.messages()
    # The ACK's answer chose PCMA.
    assert "SDP media format: PCMA/8000/1 (payload type: 8)" in v.stderr()
    st = v.wait_records("status", 2)
    assert [r["status"] for r in st] == [2, 3]
    assert v.stop() == 0


def test_trunk_invite_needs_no_challenge(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"trunkuser": OK200}), config=conf)
    from harness import free_port
    import socket
    port = free_port(socket.SOCK_DGRAM)
    status = v.command(
        'return [[{"script":2,"registrar":"sip:trunkuser@127.0.0.1:%d",'
        '"from":"sip:varnock@127.0.0.1","channel_id":9,"register":false,'
        '"password":"pw"}]]' % port)
    assert status == 0
    rc, s = run_sipp(v, "uac_trunk.xml", service="trunkuser", port=port,
                     auth=False, pause_ms=500)
    assert rc == 0, s.messages()
    assert "SIP/2.0 407" not in s.messages()
    assert v.records("validate") == []
    inc = v.records("incoming")
    assert inc[0]["channel_id"] == "9"
    assert inc[0]["channel"] == "sip:trunkuser@127.0.0.1:%d" % port
    assert [r["status"] for r in v.wait_records("status", 2)] == [2, 3]
    assert v.stop() == 0


def test_early_media_then_answer_action(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(
        incoming={"100": '{"call_id":"c1","code":183,"reason":"Early"}'},
        plan={"c1": ['{"action_id":6}']}), config=conf)
    rc, s = run_sipp(v, "uac_auth_answer.xml", pause_ms=500)
    assert rc == 0, s.messages()
    assert "SIP/2.0 183 Early" in s.messages()
    # The answer action answers and asks again at once.
    assert len(v.wait_records("action", 2)) == 2
    assert [r["status"] for r in v.wait_records("status", 2)] == [2, 3]
    assert v.stop() == 0


def test_leave_ends_running_gather(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": ['{"action_id":2}',
                                          '{"action_id":9}']}),
                config=conf)
    rc, s = run_sipp(v, "uac_auth_answer.xml", pause_ms=1500)
    assert rc == 0, s.messages()
    assert v.wait_records("post", 1) == [{"call_id": "c1", "error": True}]
    acts = v.wait_records("action", 3)
    assert [a["modify"] for a in acts] == [False, False, True]
    assert v.stop() == 0


def test_info_without_gather_and_refer(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200}), config=conf)
    rc, s = run_sipp(v, "uac_auth_info_refer.xml", pause_ms=300)
    assert rc == 0, s.messages()  # INFO 200, REFER 202, bad REFER 400
    assert v.records("post") == []
    assert v.stop() == 0
    assert "refer to bob" in v.stdout()
    assert "call refer not possible for  call id c1" in v.stderr()


def test_shutdown_while_incoming_script_runs(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": {"sleep": 2, "answer": OK200}}),
                config=conf)
    s = Sipp(v, "uac_auth_rejected.xml")
    assert v.wait_output("call accepting remote", 10)
    # The call is not listed yet; the stack waits for it all the same,
    # and the script's late answer no longer registers it.
    assert v.stop() == 0
    assert s.wait(timeout=10) == 0, s.messages()
    assert final_line(s.messages()) == "SIP/2.0 486 Busy Here"
    assert v.records("action") == []


def test_reports_escape_the_scripts_call_id(varnock):
    conf, rtp = call_config()
    answer = r'{"call_id":"q\"x\\y\u0001","code":200,"reason":"OK"}'
    v = varnock(call_scripts(incoming={"100": answer}), config=conf)
    rc, s = run_sipp(v, "uac_auth_answer.xml", pause_ms=500)
    assert rc == 0, s.messages()
    st = v.wait_records("status", 2)
    # Each report is valid JSON and carries the id exactly.
    assert [(r["call_id"], r["status"]) for r in st] == [
        ('q"x\\y\x01', 2), ('q"x\\y\x01', 3)]
    assert v.records("action")[0]["call_id"] == 'q"x\\y\x01'
    assert v.stop() == 0


# Credentials checked slowly: the caller's retransmissions and CANCEL
# arrive while the INVITE waits for the answer.
SLOW_VALIDATE = r'''
local t = dofile("lua/testlib.lua"); t.record("validate")
local t0 = os.clock()
while os.clock() - t0 < 1.5 do end
return "{\"password\":\"secret\",\"id\":7}"
'''


def invite_responses(msgs, code):
    """To headers of the responses with this code to the INVITE."""
    return [re.search(r"^To:(.*)$", b, re.M).group(1)
            for b in blocks(msgs, "received")
            if re.search(r"^SIP/2.0 %d " % code, b, re.M) and
            re.search(r"^CSeq:\s*\d+ INVITE", b, re.M | re.I)]


def test_retransmitted_invite_while_validate_runs(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             extra={"/sip_user/validate": SLOW_VALIDATE}),
                config=conf)
    # -nr: sipp would answer each 100 to its own copy with yet another.
    rc, s = run_sipp(v, "uac_auth_retrans.xml", pause_ms=300, args=("-nr",))
    msgs = s.messages()
    assert rc == 0, msgs
    sent = [re.search(r"branch=([^;\s]+)", b).group(1)
            for b in blocks(msgs, "sent") if re.search(r"^INVITE ", b, re.M)]
    assert len(sent) == 3 and sent[1] == sent[2], sent
    # The challenged INVITE got no 100 (it would stop the caller resending
    # it, should the 407 be lost); both copies of the authenticated one
    # did, and only one call came of them.
    trying = [re.search(r"^CSeq:\s*(\d+)", b, re.M | re.I).group(1)
              for b in blocks(msgs, "received")
              if re.search(r"^SIP/2.0 100 ", b, re.M)]
    assert trying == ["2", "2"], msgs
    assert len(set(invite_responses(msgs, 200))) == 1, msgs
    assert len(v.wait_records("status", 2)) == 2
    time.sleep(1.6)  # a second check, had one run, would be done now
    assert len(v.records("validate")) == 1
    assert len(v.records("incoming")) == 1
    assert v.stop() == 0


def test_cancel_while_validate_runs(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             extra={"/sip_user/validate": SLOW_VALIDATE}),
                config=conf)
    rc, s = run_sipp(v, "uac_auth_cancel_early.xml")
    msgs = s.messages()
    assert rc == 0, msgs  # 200 to the CANCEL, 487 to the INVITE
    assert len(invite_responses(msgs, 487)) == 1
    v.wait_records("validate")
    time.sleep(2)  # the check's late answer acts on nothing
    assert v.records("incoming") == []
    assert v.records("status") == []
    assert "channel is registered" not in v.stderr()
    assert v.stop() == 0
