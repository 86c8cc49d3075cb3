"""The script preload: its globals are in every run, a run's changes to
them never reach the next, an edited preload is loaded again (a broken
edit leaves the one before), and a preload that fails stops the start."""
import time

from sipkit import received, sipp

PRELOAD = ("users = {} for i = 1, 10000 do users['u' .. i] = 'pw' .. i end "
           "function password(u) return users[u] end seen = 0")
# Reports what it finds, then changes all of it.
WHO = ("local r = string.format('{\"pw\":\"%s\",\"seen\":%d,\"left\":%s}', "
       "password('u42'), seen, tostring(left ~= nil)) "
       "users.u42 = 'changed' seen = seen + 1 left = 1 password = nil "
       "return r")


def poll_get(v, path, want, timeout=5.0):
    end = time.time() + timeout
    got = None
    while time.time() < end:
        got = v.http("GET", path)
        if got == (200, want):
            break
        time.sleep(0.05)
    return got


def test_preload_globals_in_every_run_and_reloaded(varnock):
    v = varnock(scripts={"/preload": PRELOAD, "/who": WHO},
                config={"script_preload": "lua/preload.lua"})
    first = '{"pw":"pw42","seen":0,"left":false}'
    for _ in range(6):
        assert v.http("GET", "/who") == (200, first)

    v.write_script("/preload", PRELOAD.replace("'pw' .. i", "'new' .. i"))
    assert poll_get(v, "/who", first.replace("pw42", "new42")) == \
        (200, first.replace("pw42", "new42"))

    v.write_script("/preload", "users = {} error('half an edit')")
    assert v.wait_output("half an edit")
    assert v.wait_output("runs keep the one loaded before")
    assert v.http("GET", "/who") == (200, first.replace("pw42", "new42"))
    v.stop()
    v.check_sanitizers()


# The README's example: users and a helper in the preload, a one-line
# validate script.
README_PRELOAD = """
users = {
  alice = {password = "secret1", id = 1},
  bob = {password = "secret2", id = 2},
}
function user_answer(name)
  local u = users[name]
  if not u then return "{}" end
  return string.format('{"password":"%s","id":%d}', u.password, u.id)
end
"""
README_VALIDATE = \
    'return user_answer(jsonstr:match(\'"user":"([^"]*)"\') or "")'


def test_preload_serves_the_validate_script(varnock):
    v = varnock(scripts={"/preload": README_PRELOAD,
                         "/sip_user/validate": README_VALIDATE},
                config={"script_preload": "lua/preload.lua"})
    for user, password, code in (("alice", "secret1", 200),
                                 ("bob", "secret2", 200),
                                 ("bob", "wrong", 404),
                                 ("eve", "secret1", 404)):
        rc, msgs = sipp(v, "register_auth", "-s", user, "-au", user,
                        "-ap", password, keys={"expires": 300})
        assert received(msgs, code), (user, code, msgs[-2000:])
    v.stop()
    v.check_sanitizers()


def test_failing_preload_stops_the_start(varnock):
    v = varnock(scripts={"/preload": "error('no users table')"},
                config={"script_preload": "lua/preload.lua"}, start=False)
    v.start(wait=False)
    assert v.wait_exit(timeout=20) != 0
    err = v.stderr()
    assert "script preload lua/preload.lua failed" in err
    assert "no users table" in err and "not starting" in err
    v.check_sanitizers()
