import pytest

from harness import Varnock


@pytest.fixture
def varnock():
    """Factory: varnock(scripts=..., config=...) -> started Varnock."""
    made = []

    def make(scripts=None, config=None, start=True, **kw):
        v = Varnock(scripts=scripts, config=config, **kw)
        made.append(v)
        if start:
            v.start()
        return v

    yield make
    for v in made:
        v.cleanup()
