"""Control API edges: large answers and uploads, request targets, Host
names and the numbers of command answers, driven through the real binary."""
import json
import os
import socket
import threading
import time

import pytest

RECORD = 'local t = dofile("lua/testlib.lua"); t.record(%r)\n'


def rec(name):
    return RECORD % name


def exchange(port, head, body=b"", pause=0.0, timeout=20.0):
    """Send a raw request (the body from a thread of its own, so that a
    server that answers early is heard) and read the reply to its close:
    (status, headers dict, body bytes); status 0 when none came."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if pause:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)

    def send():
        try:
            s.sendall(head + body)
        except OSError:
            pass

    sender = threading.Thread(target=send)
    sender.start()
    if pause:
        time.sleep(pause)
    data = b""
    try:
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    sender.join(timeout)
    s.close()
    head_end = data.find(b"\r\n\r\n")
    if not data.startswith(b"HTTP/1.1 ") or head_end < 0:
        return 0, {}, data
    lines = data[:head_end].decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), headers, data[head_end + 4:]


def request(port, method, target, body=b"", host=None, extra=""):
    host = "127.0.0.1:%d" % port if host is None else host
    head = "%s %s HTTP/1.1\r\n" % (method, target)
    if host is not False:
        head += "Host: %s\r\n" % host
    if method != "GET" or body:
        head += "Content-Length: %d\r\n" % len(body)
    head += extra + "\r\n"
    return exchange(port, head.encode(), body)


def test_large_get_answers_arrive_whole(varnock):
    v = varnock({"/big": 'return string.rep("x", tonumber(querystr))'})
    for size in (1 << 20, 4 << 20, 8 << 20):
        head = ("GET /big?%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                % (size, v.http_port)).encode()
        # A reader that starts late: the reply waits in the send queue.
        status, headers, body = exchange(v.http_port, head, pause=0.5)
        assert status == 200, size
        assert int(headers["content-length"]) == size
        assert len(body) == size and body == b"x" * size
    assert v.stop() == 0


def test_oversized_bodies_get_413(varnock):
    v = varnock({"/cmd": rec("cmd") + 'return "{}"'})
    port = v.http_port
    for size in (300000, 700000, 3 << 20):
        head = ("POST /cmd HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                "Content-Length: %d\r\n\r\n" % (port, size)).encode()
        assert exchange(port, head, b"x" * size)[0] == 413, size
    # A length that would wrap to a small one in 32 bits, and no length.
    for clen, status in (("4294967297", 413), ("99999999999999999999", 413),
                         ("-1", 400), ("12abc", 400)):
        head = ("POST /cmd HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                "Content-Length: %s\r\n\r\n{}" % (port, clen)).encode()
        assert exchange(port, head)[0] == status, clen
    head = ("POST /cmd HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"
            % port).encode()
    assert exchange(port, head)[0] == 411
    assert v.records("cmd") == []
    assert request(port, "POST", "/cmd", b"{}")[2] == b'{"status":0}'
    assert v.records("cmd") == [{}]
    assert v.stop() == 0


def test_request_targets_stay_in_lua(varnock):
    long_dirs = "/" + "d" * 200 + "/" + "e" * 200 + "/"
    long_path = long_dirs + "f" * (508 - len(long_dirs))
    v = varnock({"/ok": rec("ok") + 'return "{}"',
                 "/secret": rec("secret") + 'return "{}"'})
    # Files next to lua/ and a file under it that is no script.
    with open(v.path("lua_x.lua"), "w") as f:
        f.write(rec("outside") + 'return "{}"')
    os.makedirs(v.path("lua.bak"))
    with open(v.path("lua.bak", "old.lua"), "w") as f:
        f.write(rec("outside") + 'return "{}"')
    os.makedirs(v.path("lua" + os.path.dirname(long_path)))
    with open(v.path("lua" + long_path), "w") as f:
        f.write(rec("outside") + 'return "{}"')
    for target, status in (("_x", 400), (".bak/old", 400), ("*", 400),
                           ("http://127.0.0.1/ok", 400),
                           ("/a/../secret", 404), ("/..", 404),
                           ("//secret", 404), ("/./secret", 404),
                           (long_path, 414), ("/" + "a" * 505, 414)):
        for method in ("GET", "POST"):
            got = request(v.http_port, method, target, b"{}")[0]
            assert got == status, (method, target[:40])
    assert v.records("outside") == [] and v.records("secret") == []
    assert request(v.http_port, "GET", "/ok?q")[2] == b"{}"
    assert request(v.http_port, "GET", "/" + "a" * 503)[2] == b'{"error":1}'
    assert v.records("ok") == ["q"]
    assert v.stop() == 0


def test_static_files_of_www(varnock):
    v = varnock({"/page": rec("page") + 'return "{}"',
                 "/sub": rec("sub") + 'return "{}"',
                 "/out": rec("out") + 'return "{}"',
                 "/missing.html": rec("missing") + 'return "{}"',
                 "/index": rec("index") + 'return "{}"',
                 "/ws": rec("ws") + 'return "{}"'})
    www = v.path("www")
    os.makedirs(os.path.join(www, "sub"))
    files = {"phone.html": b"<html>p</html>", "a.js": b"x=1",
             "s.css": b"b{}", "i.png": b"\x89PNG\r\n", "i.svg": b"<svg/>",
             "d.json": b"{}", "t.wav": b"RIFF", "sub/raw": b"\x00\x01",
             "page": b"file, not script"}
    for name, data in files.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
    with open(v.path("secret.txt"), "w") as f:
        f.write("secret")
    os.symlink("../secret.txt", os.path.join(www, "out"))
    os.symlink(v.dir, os.path.join(www, "up"))
    os.symlink("phone.html", os.path.join(www, "alias.html"))
    port = v.http_port
    for name, ctype in (("phone.html", "text/html; charset=utf-8"),
                        ("a.js", "text/javascript; charset=utf-8"),
                        ("s.css", "text/css; charset=utf-8"),
                        ("i.png", "image/png"), ("i.svg", "image/svg+xml"),
                        ("d.json", "application/json"),
                        ("t.wav", "audio/wav"),
                        ("sub/raw", "application/octet-stream"),
                        ("page", "application/octet-stream")):
        status, hdrs, body = request(port, "GET", "/" + name + "?x=1")
        assert (status, hdrs["content-type"], body) == (
            200, ctype, files[name]), name
    status, _, body = request(port, "GET", "/alias.html")
    assert (status, body) == (200, files["phone.html"])
    # Directories, links out of www/, missing files and the root: scripts.
    for target in ("/sub", "/out", "/missing.html", "/", "/ws"):
        assert request(port, "GET", target)[2] == b"{}", target
    for target in ("/up/secret.txt", "/sub/../phone.html", "/www/a.js"):
        status, _, body = request(port, "GET", target)
        assert b"secret" not in body and body != files["a.js"], target
    # The checks before any file is read still hold; other methods run
    # scripts as before.
    assert request(port, "GET", "/phone.html", host="evil.example")[0] == 403
    assert request(port, "POST", "/page", b"{}")[2] == b'{"status":0}'
    for name in ("sub", "out", "missing", "index", "ws"):
        assert len(v.records(name)) == 1, name
    assert len(v.records("page")) == 1
    assert v.stop() == 0


def test_host_must_name_the_api(varnock):
    v = varnock({"/get": rec("get") + 'return "{}"',
                 "/cmd": rec("cmd") + 'return "{}"'},
                config={"http_allowed_hosts": ["Api.Example",
                                               "ops.example:8080"]})
    port = v.http_port
    for host, status in (("127.0.0.1:%d" % port, 200),
                         ("localhost:%d" % port, 200),
                         ("LOCALHOST:%d" % port, 200),
                         ("api.example", 200), ("api.example:%d" % port, 200),
                         ("ops.example:8080", 200),
                         ("ops.example", 403), ("ops.example:%d" % port, 403),
                         ("evil.example:%d" % port, 403),
                         ("127.0.0.1", 403), ("127.0.0.1:1", 403),
                         ("localhost", 403), ("", 400), (False, 400)):
        for method in ("GET", "POST"):
            target = "/get" if method == "GET" else "/cmd"
            got = request(port, method, target, b"{}", host)[0]
            assert got == status, (method, host)
    # HTTP/1.0 has no Host to check: no browser sends such a request.
    head = b"GET /get HTTP/1.0\r\n\r\n"
    assert exchange(port, head)[0] == 200
    assert len(v.records("get")) == 7 and len(v.records("cmd")) == 6
    assert v.stop() == 0


@pytest.mark.parametrize("answer,status", [
    ({"script": 6, "channel_id": 1e30}, 34),
    ({"script": 6, "channel_id": 4294967296}, 34),
    ({"script": 6, "channel_id": "7"}, 22),
    ({"script": 6, "channel_id": 1.5}, 22),
    ({"script": 2, "channel_id": -1e20, "from": "a"}, 34),
    ({"script": 1, "to": "x", "call_id": "c", "timeout": 1e19}, 34),
    ({"script": 1, "to": "x", "call_id": "c", "channel_id": "1"}, 22),
    ({"script": 1e30}, 0),                       # no command
])
def test_command_numbers_out_of_range(varnock, answer, status):
    v = varnock({"/cmd": "return jsonstr"})
    assert v.http("POST", "/cmd", json.dumps(answer)) == \
        (200, '{"status":%d}' % status)
    assert "Removed channel" not in v.stderr()
    assert "sent call to" not in v.stderr()
    assert v.stop() == 0


def test_worker_delay_beyond_range_is_clamped(varnock):
    v = varnock({"/cmd": "return jsonstr",
                 "/worker/run": rec("run") + 'return "{}"'})
    assert v.http("POST", "/cmd", '{"script":4,"name":"w","delay":1e19}') \
        == (200, '{"status":0}')
    time.sleep(1.5)
    assert v.records("run") == []       # an hour, not at once
    assert v.stop() == 0


def test_worker_destroyed_once_when_runs_overlap(varnock):
    slow = ('local t0 = os.clock() while os.clock() - t0 < 1.5 do end\n'
            'return "{}"')
    v = varnock({"/cmd": "return jsonstr",
                 "/worker/run": rec("run") + slow,
                 "/worker/destroy": rec("destroy") + 'return "{}"'})
    create = '{"script":4,"name":"w","delay":1}'
    assert v.http("POST", "/cmd", create)[0] == 200
    v.wait_records("run", 1, timeout=5)
    # Started again while the first run is still going.
    assert v.http("POST", "/cmd", create)[0] == 200
    assert len(v.wait_records("run", 2, timeout=5)) == 2
    assert v.wait_output("worker name w destroyed", timeout=10)
    time.sleep(2.5)
    assert v.records("destroy") == [{"name": "w"}]
    assert v.stop() == 0
