"""The play action: prompts reach the caller as paced RTP, against sipp
for the signalling and a Python RTP peer for the media."""
import os
import socket
import time

import pytest

import callkit

from callkit import (RtpPeer, Sipp, call_config, call_scripts, make_prompt,
                     off_grid, run_sipp, traced_at, wait_until)


OK200 = '{"call_id":"c1","code":200,"reason":"OK"}'


def io_uring_allowed():
    try:
        with open("/proc/sys/kernel/io_uring_disabled") as f:
            return f.read().strip() == "0"
    except OSError:
        return False


def play(file, loop=None):
    a = '{"action_id":1,"file":"%s"' % file
    if loop is not None:
        a += ',"loop":%d' % loop
    return a + "}"


@pytest.mark.parametrize("codec,ext,size", [
    ("0", "ulaw", 8000), ("8", "alaw", 8000),
    # Not a whole number of packets: the last 40 bytes are never sent.
    ("0", "ulaw", 1000), ("0", "ulaw", 3300)])
def test_loop_three_of_one_second(varnock, codec, ext, size):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": [play("prompts/one", 3)]}),
                config=conf)
    os.makedirs(v.path("prompts"))
    base = make_prompt(v.path("prompts"), "one", text=None, seconds=1)
    with open(base + "." + ext, "rb") as f:
        audio = f.read()
    assert len(audio) == 8000
    audio = audio[:size]
    with open(base + "." + ext, "wb") as f:
        f.write(audio)
    sent = audio[:size - size % 160]
    n = 3 * (size // 160)
    peer = RtpPeer()
    try:
        rc, s = run_sipp(v, "uac_auth_answer.xml", pause_ms=4500,
                         keys={"rtpport": peer.port, "codec": codec})
        assert rc == 0, s.messages()
        pk = peer.packets
    finally:
        peer.close()
    assert len(pk) == n
    assert all(p[2] == int(codec) and len(p[6]) == 160 for p in pk)
    assert not any(p[5] for p in pk)  # no marker bit
    assert b"".join(p[6] for p in pk) == sent * 3
    for a, b in zip(pk, pk[1:]):
        assert (b[3] - a[3]) & 0xffff == 1
        assert (b[4] - a[4]) & 0xffffffff == 160
    # Paced by the clock: n - 1 intervals of 20 ms, no drift. (A stall of
    # the machine is caught up on, so a few packets may be off.)
    assert off_grid(pk) <= max(5, n // 10), [p[0] - pk[0][0] for p in pk]
    # Exactly one more action request, after the play ended.
    acts = v.records("action")
    assert len(acts) == 2, acts
    assert v.stop() == 0


def test_missing_file_asks_next_action_at_once(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": [play("prompts/none"),
                                          '{"action_id":10}']}),
                config=conf)
    peer = RtpPeer()
    try:
        rc, s = run_sipp(v, "uac_auth_answer.xml", pause_ms=3000,
                         keys={"rtpport": peer.port})
    finally:
        peer.close()
    # The hang-up came right after the missing file; the caller's BYE
    # then meets no call.
    assert "file pointer is null prompts/none.ulaw" in v.stderr()
    assert len(v.records("action")) == 2
    assert peer.packets == []
    assert v.stop() == 0


def test_hangup_during_play_stops_it(varnock):
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": [play("prompts/one", 20)]}),
                config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "one", seconds=1)
    peer = RtpPeer()
    try:
        rc, s = run_sipp(v, "uac_auth_answer.xml", pause_ms=1000,
                         keys={"rtpport": peer.port})
        assert rc == 0, s.messages()
        # The call timer releases the call within a second of the BYE.
        time.sleep(1.5)
        n = len(peer.packets)
        time.sleep(1)
        assert len(peer.packets) == n
    finally:
        peer.close()
    # Until then nothing more goes to the caller who has hung up: the
    # switch answers the BYE as it closes the session.
    bye = traced_at(s.messages(), "received",
                    r"^SIP/2.0 200 .*^CSeq:\s*\d+ BYE")
    assert bye is not None, s.messages()
    late = [round(p[0] - bye, 3) for p in peer.packets if p[0] > bye + 0.2]
    assert late == [], late
    assert 35 <= n <= 60, n
    assert len(v.records("action")) == 1
    st = v.records("status")
    assert [r["status"] for r in st] == [2, 3]
    assert v.stop() == 0


# Each caller's user name becomes its call id, so that calls from several
# sipp processes can be told apart and follow their own plans.
INCOMING_BY_CALLER = r'''
local t = dofile("lua/testlib.lua"); t.record("incoming")
local f = string.match(jsonstr, '"from":"([^"]*)"')
return "{\"call_id\":\"" .. f .. "\",\"code\":200,\"reason\":\"OK\"}"
'''


@pytest.mark.parametrize("sends", ["batched", "sendto"])
def test_calls_playing_at_once_keep_their_own_streams(varnock, sends):
    """Plays share a few pacing threads: each call still gets exactly its
    own prompt at its own 20 ms pace, and a caller hanging up during its
    play stops its stream only. The same with the packets of a turn sent
    in one batch and, where batches are not available, one by one."""
    conf, rtp = call_config(rtp_ports=4)
    env = {"VARNOCK_NO_IO_URING": "1"} if sends == "sendto" else {}
    v = varnock(call_scripts(plan={"*": [play("prompts/one", 2)],
                                   "d": [play("prompts/one", 5)]},
                             extra={"/call/incoming": INCOMING_BY_CALLER}),
                config=conf, env=env)
    os.makedirs(v.path("prompts"))
    base = make_prompt(v.path("prompts"), "one", seconds=1)
    with open(base + ".ulaw", "rb") as f:
        audio = f.read()
    peers = {n: RtpPeer() for n in "abcd"}
    calls = [Sipp(v, "uac_auth_answer.xml",
                  pause_ms=1000 if n == "d" else 3500,
                  keys={"rtpport": peers[n].port, "from": n})
             for n in "abcd"]
    try:
        for s in calls:
            assert s.wait() == 0, s.messages()
        # d's call timer releases it within a second of its BYE.
        time.sleep(1.5)
        n_d = len(peers["d"].packets)
        time.sleep(0.5)
        assert len(peers["d"].packets) == n_d
    finally:
        for p in peers.values():
            p.close()
    for n in "abc":
        pk = peers[n].packets
        assert len(pk) == 100, (n, len(pk))
        assert len({p[1] for p in pk}) == 1  # one source: its own call
        assert b"".join(p[6] for p in pk) == audio * 2, n
        for a, b in zip(pk, pk[1:]):
            assert (b[3] - a[3]) & 0xffff == 1
            assert (b[4] - a[4]) & 0xffffffff == 160
        gaps = sorted(b[0] - a[0] for a, b in zip(pk, pk[1:]))
        assert 0.018 < gaps[len(gaps) // 2] < 0.022, (n, gaps)
        assert off_grid(pk) <= 10, (n, [p[0] - pk[0][0] for p in pk])
        # The end of its own play, and nothing else, asked again.
        assert len(v.records("action_" + n)) == 2, n
    # d played only until its release, then asked for nothing.
    assert 30 <= n_d < 250, n_d
    assert len(v.records("action_d")) == 1
    sources = {peers[n].packets[0][1] for n in "abcd"}
    assert len(sources) == 4
    if sends == "sendto":
        assert v.stderr().count("batched sends unavailable") == 1
    elif io_uring_allowed():
        assert "batched sends through io_uring" in v.stderr()
    assert v.stop() == 0


@pytest.mark.parametrize("case", ["rewritten", "large"])
def test_prompt_bytes_as_the_file_has_them(varnock, case):
    """Each pass of a play reads the file as it is then: a prompt
    rewritten in place (same size) during the first pass is heard new in
    the second. A file too large to be kept in memory plays as well."""
    conf, rtp = call_config()
    loops = 2 if case == "rewritten" else 1
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": [play("prompts/one", loops)]}),
                config=conf)
    os.makedirs(v.path("prompts"))
    base = make_prompt(v.path("prompts"), "one", seconds=1)
    with open(base + ".ulaw", "rb") as f:
        first = f.read()
    if case == "large":
        # Over 1 MiB: 2.2 minutes; the caller hears its first second.
        first = bytes(range(256)) * 4200
        with open(base + ".ulaw", "wb") as f:
            f.write(first)
    second = bytes(x ^ 0x55 for x in first)
    peer = RtpPeer()
    s = Sipp(v, "uac_auth_answer.xml",
             pause_ms=2500 if case == "rewritten" else 1000,
             keys={"rtpport": peer.port})
    try:
        if case == "rewritten":
            # Half-way through the first pass.
            deadline = time.monotonic() + 10
            while len(peer.packets) < 25 and time.monotonic() < deadline:
                time.sleep(0.01)
            assert len(peer.packets) < 40, len(peer.packets)
            with open(base + ".ulaw", "r+b") as f:
                f.write(second)
        assert s.wait() == 0, s.messages()
        time.sleep(0.3)
        pk = peer.packets
    finally:
        peer.close()
    got = b"".join(p[6] for p in pk)
    if case == "rewritten":
        assert len(pk) == 100, len(pk)
        assert got == first + second
    else:
        assert 40 <= len(pk) <= 75, len(pk)
        assert got == first[:len(got)]
    for a, b in zip(pk, pk[1:]):
        assert (b[3] - a[3]) & 0xffff == 1
        assert (b[4] - a[4]) & 0xffffffff == 160
    assert v.stop() == 0


def pacing_threads(pid):
    tids = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == "varnock-pacer":
                    tids.append(int(tid))
        except OSError:
            pass
    return tids


def kernel_at_least(major, minor):
    try:
        got = [int(x) for x in os.uname().release.split("-")[0].split(".")[:2]]
    except ValueError:
        return False
    return got >= [major, minor]


def sched_slice_ns(pid, tid):
    """The thread's time slice from /proc (kernels with the scheduler's
    debug file), or None."""
    try:
        with open("/proc/%d/task/%d/sched" % (pid, tid)) as f:
            for line in f:
                if line.startswith("se.slice"):
                    return int(line.split(":")[1])
    except (OSError, ValueError):
        pass
    return None


@pytest.mark.parametrize("cpus", ["one", "all"])
def test_pacing_threads_follow_the_cpus_the_switch_may_use(varnock, cpus):
    """One pacing thread per CPU the switch may run on, at most four: a
    switch held to one CPU gets one, which then never hands the wheel to
    another thread on the same CPU. Each runs with a higher priority than
    the rest where the switch may raise it, and with a short time slice,
    so that a woken one need not wait for the end of another task's."""
    conf, rtp = call_config()
    v = varnock(call_scripts(incoming={"100": OK200},
                             plan={"c1": [play("prompts/one", 2)]}),
                config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "one", seconds=1)
    allowed = sorted(os.sched_getaffinity(0))
    if cpus == "one":
        # The pacing threads are started by the main thread at the first
        # play, and take its CPUs.
        os.sched_setaffinity(v.proc.pid, {allowed[0]})
    want = 1 if cpus == "one" else min(len(allowed), 4)
    peer = RtpPeer()
    try:
        s = Sipp(v, "uac_auth_answer.xml", pause_ms=1500,
                 keys={"rtpport": peer.port})
        assert peer.wait_packets(1, 5), "no prompt packets"
        tids = pacing_threads(v.proc.pid)
        assert len(tids) == want
        for tid in tids:
            if os.geteuid() == 0:
                assert os.getpriority(os.PRIO_PROCESS, tid) == -10
            got = sched_slice_ns(v.proc.pid, tid)
            if got is not None and kernel_at_least(6, 12):
                assert got == 100000, got
        assert s.wait() == 0, s.messages()
    finally:
        peer.close()
    assert v.stop() == 0


def rtp_counts(v):
    """The switch's (received, dropped_stranger) RTP packet counters."""
    got = {}
    for line in v.http("GET", "/metrics")[1].splitlines():
        if line.startswith("varnock_rtp_packets_total{"):
            kind = line.split('kind="', 1)[1].split('"', 1)[0]
            got[kind] = float(line.split()[-1])
    return got.get("received", 0), got.get("dropped_stranger", 0)


def test_prompt_leaves_from_the_call_port_which_still_gets_all_input(varnock):
    """The pacing threads send a prompt from the call's own RTP port, and
    every datagram that reaches that port during the play is still read
    by the call, whichever source it comes from (one latched, the rest
    counted as strangers). When the call ends its port is free again: the
    next call, given the same single port, plays from it as well."""
    conf, rtp = call_config()
    v = varnock(call_scripts(plan={"*": [play("prompts/one", 5)]},
                             extra={"/call/incoming": INCOMING_BY_CALLER}),
                config=conf)
    os.makedirs(v.path("prompts"))
    make_prompt(v.path("prompts"), "one", seconds=1)
    others = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
              for _ in range(24)]
    try:
        for call in (1, 2):
            peer = RtpPeer()
            try:
                s = Sipp(v, "uac_auth_answer.xml", pause_ms=1500,
                         keys={"rtpport": peer.port, "from": "c%d" % call})
                assert peer.wait_packets(5, 5), "no prompt packets"
                if call == 1:
                    before = sum(rtp_counts(v))
                    for i in range(20):
                        peer.send(("127.0.0.1", rtp), 0, i, i * 160,
                                  b"\xff" * 160)
                    for i, o in enumerate(others):
                        o.sendto(callkit.rtp_packet(0, i, i * 160,
                                                    b"\xff" * 160),
                                 ("127.0.0.1", rtp))
                    assert wait_until(
                        lambda: sum(rtp_counts(v)) - before == 44, 3), \
                        (sum(rtp_counts(v)) - before)
                assert s.wait() == 0, s.messages()
            finally:
                peer.close()
            assert {p[1] for p in peer.packets} == {("127.0.0.1", rtp)}, call
            assert 50 <= len(peer.packets) <= 110, len(peer.packets)
            # The call timer releases the call within a second of the BYE.
            assert wait_until(
                lambda: v.log().count("call is destroyed") == call, 5)
    finally:
        for o in others:
            o.close()
    assert v.stop() == 0
