"""A board unplugged while it streams.

Bus: one default board that is unplugged part-way through its fifth frame.
"""

import pytest

import corvida
from conftest import assert_pattern, config


def test_unplug_mid_stream_raises_a_clear_error_and_close_still_works():
    camera = corvida.open(config("vga-raw8.cfg"))
    received = []
    with pytest.raises(corvida.DisconnectedError) as failure:
        for frame in camera.frames(timeout=10):
            received.append(frame)
    error = failure.value
    assert isinstance(error, corvida.StreamError) and error.name == "USB_CAMERA_UNPLUGGED_ERROR"
    assert "unplugged" in str(error)
    assert len(received) <= 5
    for frame in received:
        assert_pattern(frame.array)
    assert not camera.streaming
    stats = camera.statistics()
    assert stats.last_device_error != 0 and stats.frames_delivered >= len(received)
    with pytest.raises(corvida.UsbError):
        camera.read_sensor(0x70)
    camera.close()
    assert camera.closed
    camera.close()
