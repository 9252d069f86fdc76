"""Corvida camera boards from Python.

    import corvida
    with corvida.open("configs/vga-raw8.cfg") as camera:
        for frame in camera.frames(count=5):
            print(frame.width, frame.height, frame.array.mean())

list_boards() lists the boards; open() brings one up from a configuration
file and returns a Camera. Frames are copies the caller owns: raw frames as
NumPy arrays, JPEG frames as bytes. Failures raise corvida.Error (or one of
its subclasses) with the library's status code and its text.
"""

import os as _os

from ._errors import (ConfigError, ControlError, DisconnectedError, Error, ImageError, NoBoardError, StreamError,
                      TimeoutError, UnsupportedError, UsbError)
from ._corvida import (I2C_MODE_8_8, I2C_MODE_8_16, I2C_MODE_16_8, I2C_MODE_16_16, I2C_MODE_16_32, Board,
                       Camera, CameraInfo, Control, Frame, FrameIterator, library_version, list_boards)
from . import _corvida

__all__ = [
    "open", "list_boards", "Camera", "CameraInfo", "Control", "Frame", "FrameIterator", "Board",
    "Error", "ConfigError", "ControlError", "DisconnectedError", "ImageError", "NoBoardError", "StreamError",
    "TimeoutError", "UnsupportedError", "UsbError",
    "I2C_MODE_8_8", "I2C_MODE_8_16", "I2C_MODE_16_8", "I2C_MODE_16_16", "I2C_MODE_16_32",
    "library_version",
]


def open(config, board=None, serial=None):
    """Opens a camera board and configures it from a configuration file.

    config: path of the configuration file (str or os.PathLike).
    board: index of the board as list_boards() reports it (default 0).
    serial: serial number of the board instead of an index.
    Returns a Camera; use it as a context manager or call close().
    """
    if isinstance(config, bytes):
        config = _os.fsdecode(config)
    try:
        path = _os.fspath(config)
    except TypeError:
        raise TypeError("config must be a path (str or os.PathLike), not %s" % type(config).__name__) from None
    if "\0" in path:
        raise ValueError("config path must not contain NUL characters")
    if board is not None and serial is not None:
        raise ValueError("give board or serial, not both")
    if serial is not None:
        if not isinstance(serial, str):
            raise TypeError("serial must be a str, not %s" % type(serial).__name__)
        if not serial or "\0" in serial:
            raise ValueError("serial must be a non-empty string without NUL characters")
        return _corvida._open(path, 0, serial)
    if board is None:
        board = 0
    if isinstance(board, bool) or not isinstance(board, int):
        raise TypeError("board must be an int, not %s" % type(board).__name__)
    if board < 0 or board > 0xFFFFFFFE:
        raise ValueError("board must be an index from 0")
    return _corvida._open(path, board, None)
