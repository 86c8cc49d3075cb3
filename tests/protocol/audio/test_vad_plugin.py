"""The program loads its detector plug-in at start, or falls back."""
import shutil

from harness import BIN


def test_plugin_engine_is_used(varnock):
    v = varnock()
    assert v.wait_output("VAD initialized with engine MURMEX")
    assert v.stop() == 0


def test_light_engine_without_plugin(varnock, tmp_path):
    # A copy of the program with no plug-in beside it and none on the path.
    lone = tmp_path / "bin"
    lone.mkdir()
    shutil.copy(BIN, lone / "varnock")
    v = varnock(start=False)
    v.env["LD_LIBRARY_PATH"] = ""
    v.bin = str(lone / "varnock")
    v.start()
    assert v.wait_output("falling back to silkmer")
    assert v.wait_output("VAD initialized with engine SILKMER")
    assert v.stop() == 0
