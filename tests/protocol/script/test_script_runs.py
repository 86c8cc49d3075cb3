"""Script runs through the control API: GET scripts do not hold the API,
and the script threads are capped per kind of request."""
import threading

SLOW = ("local t = os.time() + 2 while os.time() < t do end "
        "return '{}'")
SPIN = "while true do end"


def threads_of(v):
    with open("/proc/%d/status" % v.proc.pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def in_background(fn, *args):
    out = {}

    def run():
        out["result"] = fn(*args)
        out["done"] = True

    t = threading.Thread(target=run)
    t.start()
    return t, out


def test_get_scripts_leave_the_api_free(varnock):
    v = varnock(scripts={"/slow": SLOW, "/spin": SPIN,
                         "/fast": "return '{\"fast\":1}'"},
                config={"script_timeout": 3})
    slow, slow_out = in_background(v.http, "GET", "/slow", None, None, 30)
    spin, spin_out = in_background(v.http, "GET", "/spin", None, None, 30)
    # Both are still running while another GET gets its answer.
    assert v.http("GET", "/fast") == (200, '{"fast":1}')
    assert "done" not in slow_out and "done" not in spin_out
    slow.join()
    spin.join()
    assert slow_out["result"] == (200, "{}")
    assert spin_out["result"] == (200, '{"error":1}')
    v.stop()
    v.check_sanitizers()


def test_script_threads_are_capped_per_kind(varnock):
    v = varnock(scripts={"/slow": SLOW, "/fast": "return '{\"f\":2}'"},
                config={"script_threads": 3, "script_get_threads": 2})
    assert v.http("GET", "/fast") == (200, '{"f":2}')
    base = threads_of(v)
    posts = [in_background(v.http, "POST", "/slow", "{}", None, 60)
             for _ in range(12)]
    most = 0
    for _ in range(20):
        most = max(most, threads_of(v))
        # The asynchronous queue is full; a GET still has its own share.
        assert v.http("GET", "/fast") == (200, '{"f":2}')
    for t, _ in posts:
        t.join()
    # A GET thread was started before; three more for the requests at
    # most, and no thread per request. A GET may start the second GET
    # thread (their cap is two) while the first is still finishing.
    assert most <= base + 4, (base, most)
    for _, out in posts:
        assert out["result"] == (200, '{"status":0}')
    v.stop()
    v.check_sanitizers()
