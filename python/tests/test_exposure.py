"""The exposure loop from Python: camera.auto_exposure drives the
configuration's Exposure and Gain controls while frames are read.

Bus: one board whose scene is a fifth as bright as the target at the
default exposure and gain (serial AE-A).
"""

import numpy as np
import pytest

import corvida
from conftest import config


def test_auto_exposure_reaches_the_target_then_locks_and_stops():
    with corvida.open(config("vga-raw8.cfg")) as camera:
        assert camera.auto_exposure is False
        camera.auto_exposure = 0.4
        assert camera.auto_exposure == pytest.approx(0.4)
        for frame in camera.frames(40):
            pass
        # Rows below the top: the level as the loop measures it.
        level = np.asarray(frame.array, dtype=np.float64).mean() / 255
        state = camera.exposure_state
        assert state["mode"] == "continuous" and state["converged"], state
        assert level == pytest.approx(0.4, rel=0.1)
        assert state["level"] == pytest.approx(0.4, rel=0.03)
        assert state["changes"] >= 1 and state["limits"] == []
        assert camera.statistics().exposure_mode == "continuous"
        camera.auto_exposure = "locked"
        assert camera.auto_exposure == "locked"
        exposure = state["exposure"]
        camera.read_frame()
        assert camera.exposure_state["exposure"] == exposure
        camera.auto_exposure = False
        assert camera.auto_exposure is False
        with pytest.raises(ValueError):
            camera.auto_exposure = 1.5
        with pytest.raises(ValueError):
            camera.auto_exposure = "sometimes"


def test_a_configuration_without_exposure_control_is_named(tmp_path):
    with open(config("vga-raw8.cfg")) as source:
        text = source.read()
    path = tmp_path / "no-controls.cfg"
    path.write_text(text[:text.index("[control parameter]")])
    with corvida.open(str(path)) as camera:
        with pytest.raises(corvida.ControlError) as raised:
            camera.auto_exposure = True
        assert "CORVIDA_EXPOSURE_NO_CONTROL" in str(raised.value) or raised.value.status == 0xFFF3


def test_a_group_runs_the_loop_from_a_leader():
    with corvida.open_group(config("vga-raw8.cfg"), serials=["AE-A"]) as group:
        group.set_auto_exposure(0.4, leader=0)
        for _ in group.sets(count=30):
            pass
        with pytest.raises(corvida.Error):
            group.set_auto_exposure(0.4, leader=3)
        group.set_auto_exposure(False)
