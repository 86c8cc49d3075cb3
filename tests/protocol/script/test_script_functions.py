"""The functions scripts get: store, HTTP client, FastAGI, calls, WebSocket."""
import base64
import http.server
import os
import socket
import threading
import time

import pytest

import callkit


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    seen = []

    def log_message(self, *a):
        pass

    def _send(self, code, body=b"", ctype="text/plain", length=True):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        Handler.seen.append(("GET", self.path, self.headers.get(
            "Authorization"), self.headers.get("User-Agent")))
        if self.path == "/ok":
            self._send(200, b"hello %s")
        elif self.path == "/empty":
            self._send(200, b"")
        elif self.path == "/redirect":
            self._redirect("/ok")
        elif self.path.startswith("/chain/"):
            # n redirects, then the page.
            n = int(self.path[len("/chain/"):])
            if n > 0:
                self._redirect("/chain/%d" % (n - 1))
            else:
                self._send(200, b"end")
        elif self.path == "/loop":
            # Redirects to itself; ends after 100 requests, so that a
            # client without a cap ends too.
            if sum(1 for s in Handler.seen if s[1] == "/loop") < 100:
                self._redirect("/loop")
            else:
                self._send(200, b"out")
        elif self.path == "/page":
            self._send(200, b"x" * 1234, "text/html")
        elif self.path == "/nolen":
            self._send(200, b"abc", "text/plain", length=False)
        elif self.path == "/slow":
            time.sleep(4)
            self._send(200, b"late")
        else:
            self._send(404, b"not here")

    do_HEAD = do_GET

    def _redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(n)
        Handler.seen.append(("POST", self.path,
                             self.headers.get("Authorization"), body))
        if self.path == "/echo":
            self._send(200, b"got " + body)
        else:
            self._send(404, b"not here")


@pytest.fixture(scope="module")
def web():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield "http://127.0.0.1:%d" % srv.server_address[1]
    srv.shutdown()
    srv.server_close()


def call(v, lua):
    """Run Lua code in a GET script; it returns a text."""
    v.write_script("/probe", lua)
    status, text = v.http("GET", "/probe", timeout=30)
    assert status == 200
    return text


def show(expr):
    return ('local r, b = %s\nreturn tostring(r) .. "|" .. tostring(b)'
            % expr)


def test_store_commands(varnock):
    v = varnock()
    assert call(v, show('redis_cmd_set("SET", "foo", "bar")')) == "0|nil"
    assert call(v, show('redis_cmd_get("GET", "foo")')) == "bar|nil"
    assert call(v, show('redis_cmd_set("bogus", "foo", "x")')) == "22|nil"
    assert call(v, show('redis_cmd_get("GET", "nope")')) == "nil|nil"
    assert call(v, show('redis_cmd_get("GET")')) == "nil|nil"
    # Lists from both ends, and an expiry seen without any pruning tick: a
    # GET script holds up the loop that prunes.
    lua = '''
redis_cmd_set("LPUSH", "l", "first")
redis_cmd_set("RPUSH", "l", "second")
local a = redis_cmd_get("LPOP", "l")
local b = redis_cmd_get("RPOP", "l")
local c = redis_cmd_get("POP", "l")
redis_cmd_set("SET", "k", "v")
redis_cmd_set("EXPIRE", "k", "1")
local before = redis_cmd_get("GET", "k")
local t0 = os.time() + 0.0
local c0 = os.clock()
while os.clock() - c0 < 1.05 do end
local after = redis_cmd_get("GET", "k")
return table.concat({a, b, tostring(c), before, tostring(after)}, ",")
'''
    assert call(v, lua) == "first,second,nil,v,nil"
    # The store is shared between script runs and threads.
    v.write_script("/cmd", 'redis_cmd_set("SET", "shared", jsonstr)\n'
                   'return "{}"')
    assert v.http("POST", "/cmd", "from a script thread")[0] == 200
    assert call(v, show('redis_cmd_get("GET", "shared")')) == \
        "from a script thread|nil"
    assert v.stop() == 0


def test_http_functions(varnock, web, tmp_path):
    v = varnock(config={"http_default_user": "ops",
                        "http_default_password": "s3cret",
                        "http_timeout": 2})
    Handler.seen.clear()
    cases = [
        (show('curl_get("%s/ok")' % web), "0|hello %s"),
        (show('curl_get("%s/empty")' % web), "0|"),
        (show('curl_get("%s/redirect")' % web), "0|hello %s"),
        (show('curl_get("%s/missing")' % web), "1|nil"),
        (show('curl_post("%s/missing", "x")' % web), "404|nil"),
        (show('curl_post("%s/echo", "a=1%%")' % web), "0|got a=1%"),
        (show('curl_get("http://127.0.0.1:9/")'), "1|nil"),
        (show('curl_post("http://127.0.0.1:9/", "x")'), "1|nil"),
        (show('curl_get_head("%s/page")' % web),
         '0|{"Content-Type":"text/html","Content-Length":1234}'),
        (show('curl_get_head("%s/nolen")' % web),
         '0|{"Content-Type":"text/plain","Content-Length":-1}'),
        (show('curl_get_head("%s/missing")' % web),
         '0|{"Content-Type":"text/plain","Content-Length":8}'),
        (show('curl_get_head("http://127.0.0.1:9/")'), "1|"),
        (show('curl_get("%s/ok", "extra")' % web), "nil|nil"),
    ]
    for lua, expect in cases:
        assert call(v, lua) == expect, lua
    assert "curl get failed with err 1 url %s/missing" % web in v.stderr()
    assert "curl post failed with err 404 url %s/missing data x" % web in \
        v.stderr()
    # GET requests carry the agent's name; the 2-argument call sent nothing.
    gets = [s for s in Handler.seen if s[0] == "GET"]
    assert all(s[3] == "libcurl-agent/1.0" for s in gets)
    assert len([s for s in gets if s[1] == "/ok"]) == 2

    # Credentials: the script's own, else the configured default ones.
    Handler.seen.clear()
    call(v, show('curl_post("%s/echo", "b", "alice", "pw")' % web))
    call(v, show('curl_post("%s/echo", "b", "alice")' % web))
    auth = [s[2] for s in Handler.seen if s[0] == "POST"]
    basic = lambda u, p: "Basic " + base64.b64encode(
        ("%s:%s" % (u, p)).encode()).decode()
    assert auth == [basic("alice", "pw"), basic("ops", "s3cret")]
    assert "s3cret" not in v.stderr() + v.log()

    # A request that never completes gives up after http_timeout.
    t0 = time.time()
    assert call(v, show('curl_get("%s/slow")' % web)) == "1|nil"
    assert time.time() - t0 < 3.9

    # Downloads.
    out = v.path("records", "page.html")
    assert call(v, show('curl_download_file("%s/ok", "%s")' % (web, out))) \
        == "0|nil"
    with open(out) as f:
        assert f.read() == "hello %s"
    assert call(v, show('curl_download_file("%s/missing", "%s")'
                        % (web, out))) == "1|nil"
    with open(out) as f:
        assert f.read() == "not here"
    missing = v.path("no", "such", "dir", "f")
    assert call(v, show('curl_download_file("%s/ok", "%s")'
                        % (web, missing))) == "-1|nil"
    assert not os.path.exists(v.path("no"))
    assert v.stop() == 0


def test_limits_from_the_configuration(varnock, web, tmp_path):
    v = varnock(config={"http_body_max": 8, "http_download_max": 4,
                        "store_key_max": 3, "store_value_max": 5,
                        "curl_max_redirects": 2})
    out = v.path("records", "f")
    Handler.seen.clear()
    cases = [
        (show('curl_get("%s/chain/2")' % web), "0|end"),
        (show('curl_get("%s/chain/3")' % web), "1|nil"),
        (show('curl_get("%s/loop")' % web), "1|nil"),
        (show('curl_get("%s/ok")' % web), "0|hello %s"),  # 8 bytes
        (show('curl_get("%s/page")' % web), "1|nil"),
        (show('curl_post("%s/echo", "abcdefgh")' % web), "200|nil"),
        (show('curl_download_file("%s/ok", "%s")' % (web, out)), "1|nil"),
        (show('redis_cmd_set("SET", "abcd", "v")'), "12|nil"),
        (show('redis_cmd_set("RPUSH", "abc", "vvvvvv")'), "12|nil"),
        (show('redis_cmd_set("SET", "abc", "vvvvv")'), "0|nil"),
        # Byte strings: "a\0b" is not "a", and NUL bytes come back.
        ('redis_cmd_set("SET", "a\\0b", "x\\0y")\n'
         'local a = redis_cmd_get("GET", "a")\n'
         'local b = redis_cmd_get("GET", "a\\0b")\n'
         'return tostring(a) .. "|" .. tostring(b == "x\\0y")',
         "nil|true"),
    ]
    for lua, expect in cases:
        assert call(v, lua) == expect, lua
    assert os.path.getsize(out) <= 4
    # The loop was left after the request and its two redirects.
    assert [s[1] for s in Handler.seen].count("/loop") == 3
    assert v.stop() == 0


def test_store_size_is_bounded(varnock):
    # 512 SETs of 1 MiB (store_value_max) into a store of 8 MiB: 7 fit
    # (each counts its key and value and their bookkeeping), the rest get
    # 28 (ENOSPC) and are not stored.
    v = varnock(config={"store_size_max": 8 << 20})
    call(v, show('redis_cmd_set("SET", "warm", "up")'))
    before = callkit.rss_kb(v.proc.pid)
    lua = '''
local mib = string.rep("x", 1048576)
local got = {}
for i = 1, 512 do
  local r = redis_cmd_set("SET", "big" .. i, mib)
  got[r] = (got[r] or 0) + 1
end
return tostring(got[0]) .. "|" .. tostring(got[28])
'''
    assert call(v, lua) == "7|505"
    # The switch holds the bound, not the half gigabyte asked for.
    assert callkit.rss_kb(v.proc.pid) - before < 48 * 1024
    # It keeps answering, and a freed value makes room for another.
    check = '''
local mib = string.rep("y", 1048576)
local a = redis_cmd_set("SET", "big8", mib)
redis_cmd_get("DEL", "big1")
local b = redis_cmd_set("SET", "big8", mib)
return a .. "|" .. b .. "|" .. redis_cmd_get("GET", "big8"):sub(1, 3)
'''
    assert call(v, check) == "28|0|yyy"
    # The refusals are logged, but not each one.
    lines = v.stderr().count("store full")
    assert 1 <= lines < 10
    assert v.stop() == 0


def fastagi_server(behaviour):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    got = []

    def serve():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            data = b""
            c.settimeout(5)
            try:
                while not data.endswith(b"\n\n"):
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            got.append(data)
            if behaviour == "answer":
                c.sendall(b"200 result=1 (100%)\n")
            elif behaviour == "long":
                c.sendall(b"y" * 5000)
            elif behaviour == "silent":
                time.sleep(4)
            c.close()

    threading.Thread(target=serve, daemon=True).start()
    return srv, got


def test_fastagi(varnock):
    v = varnock(config={"fastagi_timeout": 1})
    request = "agi_network: yes\\nagi_request: agi://x/y\\n\\n"
    srv, got = fastagi_server("answer")
    port = srv.getsockname()[1]
    assert call(v, show('fastagi_exec("127.0.0.1", %d, "%s")'
                        % (port, request))) == "0|200 result=1 (100%)\n"
    assert got == [b"agi_network: yes\nagi_request: agi://x/y\n\n"]
    srv.close()

    srv, got = fastagi_server("close")
    r = call(v, show('fastagi_exec("127.0.0.1", %d, "%s")'
                     % (srv.getsockname()[1], request)))
    assert r == "1|nil"
    srv.close()

    srv, got = fastagi_server("long")
    r = call(v, show('fastagi_exec("127.0.0.1", %d, "%s")'
                     % (srv.getsockname()[1], request)))
    assert r.startswith("0|y") and len(r) <= 2 + 2048
    srv.close()

    srv, got = fastagi_server("silent")
    t0 = time.time()
    r = call(v, show('fastagi_exec("127.0.0.1", %d, "%s")'
                     % (srv.getsockname()[1], request)))
    assert int(r.split("|")[0]) < 0 and r.endswith("|nil")
    assert time.time() - t0 < 3.5
    srv.close()

    r = call(v, show('fastagi_exec("127.0.0.1", 9, "%s")' % request))
    assert int(r.split("|")[0]) < 0
    assert "Fastagi call failed with err" in v.stderr()
    assert v.stop() == 0


def test_calls_and_websocket_without_peers(varnock):
    v = varnock()
    assert call(v, 'return get_calls()') == "[]"
    assert call(v, show('websocket_send("nobody", "100% %s")')) == "-1|nil"
    assert "websocket send failed with err -1 client id nobody" in v.stderr()
    assert v.stop() == 0
