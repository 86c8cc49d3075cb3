"""A script run leaves nothing behind for the next: the preload's files,
C modules and coroutines stay whole whatever runs do, the C library's
locale and random generator are each run's own, and the standard
library's long-running functions stop at the time limit like Lua code."""
import os
import shutil
import subprocess
import threading

import pytest

# C module and open file in the preload; a coroutine with work to do
# and one that never yields.
PRELOAD = """
cjson = require "cjson"
pf = io.open("logs/preload.txt", "a")
pf:setvbuf("line")
co = coroutine.wrap(function()
  while true do
    local x = 0
    for i = 1, 200000 do x = x + i end
    coroutine.yield(x)
  end
end)
spin = coroutine.create(function() while true do end end)
"""

# Runs that open and close files of their own, write through the
# preload's file, or drop the preload's objects and collect them.
RUNS = {
    "/open": 'local f = io.open("logs/run.txt", "a") f:write("run\\n") '
             'f:close() return cjson.encode({open = true})',
    "/write": 'pf:write("line\\n") return cjson.encode({write = true})',
    "/drop": 'pf = nil cjson = nil collectgarbage() collectgarbage() '
             'return "{\\"drop\\":true}"',
    "/tmp": 'local c = require "cjson" local f = io.tmpfile() '
            'f:write("x") f:close() return c.encode({tmp = true})',
    "/co": "return tostring(co())",
    "/spin": 'coroutine.resume(spin) return "{}"',
}


def lines(path):
    with open(path) as f:
        return f.read().split("\n")[:-1]


def test_runs_never_finalise_the_preloads_objects(varnock):
    v = varnock(scripts=dict(RUNS, **{"/preload": PRELOAD}),
                config={"script_preload": "lua/preload.lua"})
    want = {"/open": '{"open":true}', "/write": '{"write":true}',
            "/drop": '{"drop":true}', "/tmp": '{"tmp":true}'}
    counts = dict.fromkeys(want, 0)
    order = ["/open", "/write", "/tmp", "/drop"]
    for i in range(2000):
        path = order[i % len(order)]
        assert v.http("GET", path) == (200, want[path]), (i, path)
        counts[path] += 1
    # Every line went to the file that was opened for it.
    assert lines(v.path("logs", "preload.txt")) == ["line"] * counts["/write"]
    assert lines(v.path("logs", "run.txt")) == ["run"] * counts["/open"]
    v.stop()
    v.check_sanitizers()


def test_preload_coroutines_keep_the_time_limit(varnock):
    v = varnock(scripts=dict(RUNS, **{"/preload": PRELOAD}),
                config={"script_preload": "lua/preload.lua",
                        "script_timeout": 2})
    # Each run resumes a coroutine made by the preload with some work to
    # do: it finishes well within the limit, every time.
    for _ in range(40):
        assert v.http("GET", "/co") == (200, str(sum(range(200001))))
    # One that never yields is stopped at the limit, and the next runs
    # find the preload as it was.
    assert v.http("GET", "/spin") == (200, '{"error":1}')
    assert v.wait_output("script time limit of 2000 ms exceeded")
    assert v.http("GET", "/co") == (200, str(sum(range(200001))))
    v.stop()
    v.check_sanitizers()


@pytest.fixture
def comma_locale(tmp_path):
    """A locale whose decimal separator is a comma, built into the test's
    own folder (LOCPATH), or a skip when the machine cannot build one."""
    if not shutil.which("localedef") or \
            not os.path.exists("/usr/share/i18n/locales/de_DE"):
        pytest.skip("no locale sources to build de_DE.UTF-8")
    out = tmp_path / "locales"
    out.mkdir()
    r = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                        str(out / "de_DE.UTF-8")],
                       capture_output=True, text=True)
    if not (out / "de_DE.UTF-8").exists():
        pytest.skip("localedef failed: " + r.stderr)
    return str(out)


SEEDED = ("math.randomseed(7) local t = {} for i = 1, %d do "
          "t[i] = math.random(1, 1000000000) end "
          "return '[' .. table.concat(t, ',') .. ']'")
UNSEEDED = ("local t = {} for i = 1, 4 do "
            "t[i] = math.random(1, 1000000000) end "
            "return '[' .. table.concat(t, ',') .. ']'")


def test_locale_and_random_state_are_each_runs_own(varnock, comma_locale):
    v = varnock(scripts={
        "/setloc": 'local ok = os.setlocale("de_DE.UTF-8") '
                   'return string.format("\\"%s %.2f\\"", ok, 0.25)',
        "/num": 'return string.format("{\\"x\\":%.2f,\\"loc\\":\\"%s\\"}", '
                '0.25, os.setlocale())',
        "/seed8": SEEDED % 8, "/seed4": SEEDED % 4, "/rand": UNSEEDED,
    }, config={"script_get_threads": 1}, env={"LOCPATH": comma_locale})
    # The run that asks for the locale has it...
    assert v.http("GET", "/setloc") == (200, '"de_DE.UTF-8 0,25"')
    # ...and none after it does (one script thread: the same thread).
    for _ in range(4):
        assert v.http("GET", "/num") == (200, '{"x":0.25,"loc":"C"}')

    # A seed makes a run's numbers repeatable within that run...
    eight = v.http("GET", "/seed8")[1].strip("[]").split(",")
    four = v.http("GET", "/seed4")[1].strip("[]").split(",")
    assert four == eight[:4]
    # ...but the next run does not go on with that sequence, and two
    # runs that seed nothing draw different numbers.
    first = v.http("GET", "/rand")[1].strip("[]").split(",")
    second = v.http("GET", "/rand")[1].strip("[]").split(",")
    assert first != eight[4:]
    assert first != second
    v.stop()
    v.check_sanitizers()


# Each finishes at once when done right, or runs for ever (for hours)
# inside one call of the standard library.
LONG = {
    "/find": 'string.find(("a"):rep(5000), ".-.-.-.-b")',
    "/match": '(("a"):rep(40)):match(("a*"):rep(30) .. "b")',
    "/gmatch": 'for _ in (("a"):rep(5000)):gmatch(".-.-.-.-b") do end',
    "/gsub": '(("a"):rep(5000)):gsub(".-.-.-.-b", "x")',
    "/plain": '(("a"):rep(1 << 23)):find(("a"):rep(1 << 22) .. "b", 1, '
              'true)',
    "/rep": 'string.rep("", 1 << 50)',
    "/move": 'table.move({}, 1, 1 << 50, 2)',
}
# Those that are simply slow inside the library are stopped at the
# limit; the others are quick once the library does not search
# quadratically or copy nothing 2^50 times.
STOPPED = {"/find", "/match", "/gmatch", "/gsub", "/move"}


def test_time_limit_stops_long_library_calls(varnock):
    scripts = {p: src + ' return "{}"' for p, src in LONG.items()}
    scripts["/fast"] = 'return "{\\"fast\\":1}"'
    v = varnock(scripts=scripts,
                config={"script_timeout": 1,
                        "script_get_threads": len(LONG)})
    got = {}

    def get(path):
        got[path] = v.http("GET", path, timeout=60)

    threads = [threading.Thread(target=get, args=(p,)) for p in LONG]
    for t in threads:
        t.start()
    # With every GET thread taken, the next GET waits its turn and is
    # answered once the others have been stopped.
    assert v.http("GET", "/fast", timeout=60) == (200, '{"fast":1}')
    for t in threads:
        t.join(60)
    for path in LONG:
        want = '{"error":1}' if path in STOPPED else "{}"
        assert got.get(path) == (200, want), path
    assert v.stderr().count("script time limit of 1000 ms exceeded") >= \
        len(STOPPED)
    v.stop()
    v.check_sanitizers()
