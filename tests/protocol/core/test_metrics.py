"""The Prometheus exposition of the control API, scraped by a real
Prometheus during a call."""
import json
import os
import shutil
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from callkit import playing_switch, wait_until
from harness import free_port
from uackit import Caller, sdp


def sample(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    return None


def test_exposition_path_type_and_host_check(varnock):
    v = playing_switch(varnock, config={"metrics_path": "/stats/prom"})
    url = "http://127.0.0.1:%d/stats/prom" % v.http_port
    with urllib.request.urlopen(url, timeout=5) as r:
        assert r.status == 200
        assert r.headers["Content-Type"] == "text/plain; version=0.0.4"
        body = r.read().decode()
    assert "# TYPE varnock_calls gauge" in body
    assert 'varnock_calls_ended_total{cause="bye"} 0' in body
    assert 'varnock_script_run_seconds_bucket{le="+Inf"}' in body
    assert sample(body, "varnock_script_runs_total") >= 1
    # Not at the default path any more, and a foreign Host is refused.
    assert "varnock_calls" not in v.http("GET", "/metrics")[1]
    assert v.http("GET", "/stats/prom",
                  headers={"Host": "evil.example"})[0] == 403


def test_scrapes_leave_the_log_alone(varnock):
    """Routine scrapes add no log line; other requests are still logged."""
    v = playing_switch(varnock)
    for _ in range(3):
        assert v.http("GET", "/metrics")[0] == 200
    v.http("GET", "/after_scrapes")
    assert wait_until(lambda: "/after_scrapes" in v.log(), 5)
    assert v.stop() == 0
    got = [l for l in v.log().splitlines() if "got api request" in l]
    assert len(got) == 1 and "/after_scrapes" in got[0], got


@pytest.mark.skipif(not shutil.which("prometheus"),
                    reason="prometheus is not installed")
def test_prometheus_scrapes_a_call(varnock, tmp_path):
    v = playing_switch(varnock)
    port = free_port()
    (tmp_path / "prometheus.yml").write_text(
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: varnock\n"
        "    static_configs:\n      - targets: ['127.0.0.1:%d']\n"
        % v.http_port)
    log = open(tmp_path / "prometheus.log", "w")
    prom = subprocess.Popen(
        ["prometheus", "--config.file=%s" % (tmp_path / "prometheus.yml"),
         "--storage.tsdb.path=%s" % (tmp_path / "data"),
         "--web.listen-address=127.0.0.1:%d" % port],
        stdout=log, stderr=subprocess.STDOUT)

    def query(q):
        url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (
            port, urllib.parse.quote(q))
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                res = json.load(r)["data"]["result"]
        except OSError:
            return None
        return float(res[0]["value"][1]) if res else None

    try:
        c = Caller(v)
        code, resp = c.invite(sdp(c.rtp.port))
        assert code == 200, resp
        assert c.rtp.wait_packets(5)
        est = 'varnock_calls{state="established",direction="inbound"}'
        assert wait_until(lambda: query(est) == 1, timeout=30), \
            open(tmp_path / "prometheus.log").read()[-2000:]
        assert wait_until(lambda: (query(
            'varnock_rtp_packets_total{kind="sent"}') or 0) > 0,
            timeout=10)
        assert query('varnock_actions_active{action="play"}') == 1
        assert query(
            'varnock_calls_started_total{direction="inbound"}') == 1
        assert c.bye()[0] == 200
        assert wait_until(lambda: query(est) == 0, timeout=10)
        assert wait_until(lambda: query(
            'varnock_calls_ended_total{cause="bye"}') == 1, timeout=10)
        assert query('up{job="varnock"}') == 1
    finally:
        prom.terminate()
        try:
            prom.wait(timeout=10)
        except subprocess.TimeoutExpired:
            prom.kill()
            prom.wait()
        log.close()
