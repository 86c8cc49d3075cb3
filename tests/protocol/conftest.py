"""What every protocol test gets: the switch factory (varnock), and sipp
and RTP peers stopped after the test. This folder holds the kit the tests
share (harness, callkit, sipkit, uackit, phonekit, agentkit, scenarios/);
the tests sit in a subfolder per subsystem."""
import pytest

import callkit
from harness import Varnock


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


@pytest.fixture
def varnock(request):
    """Factory: varnock(scripts=..., config=...) -> started Varnock.

    When the test fails, the end of each switch's log is printed, so that
    a failure in CI shows what the switch saw."""
    made = []

    def make(scripts=None, config=None, start=True, **kw):
        v = Varnock(scripts=scripts, config=config, **kw)
        made.append(v)
        if start:
            v.start()
        return v

    yield make
    rep = getattr(request.node, "rep_call", None)
    for v in made:
        if rep is not None and rep.failed:
            tail = "\n".join(v.log().splitlines()[-60:])
            capman = request.config.pluginmanager.getplugin(
                "capturemanager")
            with capman.global_and_fixture_disabled():
                print("\n---- end of the switch's log for %s ----\n%s"
                      % (request.node.nodeid, tail))
        v.cleanup()


@pytest.fixture(autouse=True)
def _stop_peers():
    """Every sipp and RTP peer the test started through callkit (uackit's
    callers among them) is stopped after it, also when it failed."""
    yield
    callkit.stop_all()
