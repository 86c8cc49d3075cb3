"""The operator's guide (docs/guide.md) and its examples (docs/examples/):
every inline copy in the guide is its file, and every example runs against
the real switch as the guide tells: the worked IVR with a caller and a
callee, the command scripts, the configuration."""
import datetime
import glob
import json
import os
import re
import subprocess
import time

import uackit

from callkit import Sipp, call_config, wait_until
from harness import TOP

GUIDE = os.path.join(TOP, "docs", "guide.md")
EXAMPLES = os.path.join(TOP, "docs", "examples")


def example(*parts):
    with open(os.path.join(EXAMPLES, *parts)) as f:
        return f.read()


def sample(name):
    return json.loads(example("json", name))


def scripts_of(tree):
    """The Lua scripts of an example tree, by script path; each first
    records its request (records/<path with _>.jsonl) for the test."""
    out = {}
    root = os.path.join(EXAMPLES, tree, "lua")
    for fn in glob.glob(os.path.join(root, "**", "*.lua"), recursive=True):
        path = "/" + os.path.relpath(fn, root)[:-4]
        with open(fn) as f:
            src = f.read()
        out[path] = ('dofile("lua/testlib.lua").record("%s")\n' %
                     path.strip("/").replace("/", "_")) + src
    return out


def test_inline_copies_are_the_files():
    with open(GUIDE) as f:
        guide = f.read()
    blocks = re.findall(r"<!-- example: (\S+) -->\n```[a-z]*\n(.*?)```\n",
                        guide, re.S)
    shown = {}
    for name, text in blocks:
        assert text == example(name), name
        shown[name] = True
    files = [os.path.relpath(p, EXAMPLES) for p in glob.glob(
        os.path.join(EXAMPLES, "**", "*"), recursive=True)
        if os.path.isfile(p)]
    assert files and sorted(files) == sorted(shown)


def same_keys(got, want):
    assert sorted(got) == sorted(want), (got, want)
    for k in want:
        assert type(got[k]) == type(want[k]), (k, got, want)


def test_worked_example_ivr(varnock):
    conf, _ = call_config(rtp_ports=4)
    v = varnock(scripts_of("ivr"), config=conf)
    with open(v.path("users.txt"), "w") as f:
        f.write("alice secret 7\n")
    subprocess.run(["sh", os.path.join(EXAMPLES, "ivr", "make_prompts")],
                   cwd=v.dir, check=True, capture_output=True)
    # The callee at the far end of the trunk answers and hangs up 3 s on.
    uas = Sipp(v, "uas_answer.xml", uas=True, auth=False, pause_ms=3000)
    time.sleep(0.3)
    status, text = v.http("POST", "/api/trunk", json.dumps(
        {"registrar": "sip:uas@127.0.0.1:%d" % uas.port}))
    assert (status, json.loads(text)) == (200, {"status": 0})

    c = uackit.Caller(v, service="100")
    code, resp = c.invite(uackit.sdp(c.rtp.port))
    assert code == 200, resp
    dst = c.media_addr(resp)
    incoming = v.records("call_incoming")
    assert len(incoming) == 1
    same_keys(incoming[0], sample("incoming.json"))
    # The menu plays while the gather listens.
    assert len(c.rtp.wait_packets(40)) >= 40
    actions = v.records("call_action")
    same_keys(actions[0], sample("action.json"))
    cid = actions[0]["call_id"]
    assert cid.startswith("ivr-")

    uackit.key_event(c, dst, 10, 1, 8000)  # star: the menu again
    posts = v.wait_records("call_post", 1)
    assert posts == [{"call_id": cid, "digits": "10", "rec_path": "",
                      "call_destroy": 0}]
    same_keys(posts[0], sample("gather_report.json"))
    time.sleep(1.5)
    uackit.key_event(c, dst, 2, 10, 16000)  # 2: the operator
    dials = v.wait_records("call_dial", 1)
    assert dials == [{"to": "200", "call_id": cid, "from": "alice"}]
    same_keys(dials[0], sample("dial.json"))
    # While the two talk, GET /calls lists both.
    assert wait_until(lambda: sorted(
        x["call_id"] for x in json.loads(v.http("GET", "/calls")[1])) ==
        sorted([cid, "b-" + cid]), timeout=10)

    assert uas.wait() == 0, uas.messages()
    posts = v.wait_records("call_post", 3)
    assert [p.get("digits") for p in posts[:2]] == ["10", "2"]
    report = posts[2]
    same_keys(report, sample("dial_report.json"))
    assert report["dial_status"] == 1 and report["bridge_call_id"] == \
        "b-" + cid and report["duration"] >= 2
    # The report's answer ends the caller's call.
    assert c.wait_request("BYE") is not None
    statuses = [s for s in v.wait_records("call_status", 6)
                if s["call_id"] == cid]
    same_keys(statuses[0], sample("status.json"))
    assert [s["status"] for s in statuses][:1] == [2]

    day = datetime.datetime.utcnow().strftime("%Y-%m-%d")
    cdr_file = v.path("logs", "cdr_%s.jsonl" % day)
    assert wait_until(lambda: os.path.exists(cdr_file) and
                      len(open(cdr_file).readlines()) == 2)
    cdrs = {r["call_id"]: r for r in map(json.loads, open(cdr_file))}
    same_keys(cdrs[cid], sample("cdr.json"))
    assert (cdrs[cid]["cause"], cdrs[cid]["hangup_side"]) == ("bye",
                                                              "local")
    assert (cdrs["b-" + cid]["cause"], cdrs["b-" + cid]["hangup_side"]) \
        == ("bye", "remote")
    # The two legs name each other and the caller's dial that joined them.
    assert [(r["partner_call_id"], r["dial_call_id"]) for r in
            (cdrs[cid], cdrs["b-" + cid])] == [("b-" + cid, cid), (cid, cid)]
    assert cdrs[cid]["bridge_answer_time"] == \
        cdrs["b-" + cid]["bridge_answer_time"]
    assert v.stop() == 0


def test_command_scripts(varnock):
    v = varnock(scripts_of("ivr"))
    for path, src in scripts_of("commands").items():
        v.write_script(path, src)

    def post(path, body):
        status, text = v.http("POST", path, json.dumps(body))
        assert status == 200, text
        return json.loads(text)["status"]

    assert post("/api/leave", {"call_id": "nobody"}) == -1
    assert post("/api/trunk", {"registrar": "sip:uas@127.0.0.1:9"}) == 0
    assert post("/api/place", {"to": "a b", "call_id": "x", "from": "f"}) \
        == 22
    assert post("/api/untrunk", {"channel_id": 9}) == 0
    assert post("/api/place", {"to": "200", "call_id": "x", "from": "f"}) \
        == -1
    # The worker runs three times, a second apart, then ends.
    assert post("/api/worker", {"name": "tick", "delay": 1}) == 0
    assert v.wait_records("worker_destroy", 1, timeout=10) == [
        {"name": "tick"}]
    assert v.records("worker_run") == [{"name": "tick"}] * 3
    # Tracing: the next SIP message is written to the day's trace.
    assert post("/api/trace", {}) == 0
    day = datetime.datetime.utcnow().strftime("%Y-%m-%d")
    sip = uackit.Caller(v, service="100")
    sip._request("OPTIONS")
    assert sip.final(sip.cseq)[0] == 200
    trace = v.path("logs", "sip_log_%s.log" % day)
    assert wait_until(lambda: os.path.exists(trace) and
                      "OPTIONS" in open(trace).read())
    assert v.stop() == 0


def test_configuration_example(varnock):
    v = varnock(start=False)
    conf = json.loads(example("config", "config.json"))
    # The example's addresses are a deployment's; the test's on loopback.
    for k in ("http_listen", "udp_listen", "tcp_listen", "tls_listen"):
        conf[k] = v.config[k]
    conf["stun_server"] = v.config["stun_server"]
    conf["rtp_start"], conf["rtp_end"] = 0, 0
    conf.update(call_config()[0])
    with open(v.path("config.json"), "w") as f:
        json.dump(conf, f)
    v.write_script("/load_config", example("config", "lua", "load_config.lua"))
    v.start()
    status, text = v.http("GET", "/internal/metrics")
    assert status == 200 and "varnock_calls_started_total" in text
    assert v.stop() == 0
