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

import atexit as _atexit
import os as _os

from ._errors import (BusyError, ConfigError, ControlError, DisconnectedError, Error, ImageError, NoBoardError,
                      RecordingError, StreamError, TimeoutError, UnsupportedError, UsbError)
from ._corvida import (I2C_MODE_8_8, I2C_MODE_8_16, I2C_MODE_16_8, I2C_MODE_16_16, I2C_MODE_16_32, LOG_DEBUG,
                       LOG_ERROR, LOG_INFO, LOG_QUIET, LOG_WARN, STATUS_CODES, Board, Camera, CameraInfo, Control, Frame,
                       FrameIterator, get_log_level, library_version, list_boards, set_log_level)
from . import _corvida

__all__ = [
    "open", "list_boards", "Camera", "CameraInfo", "Control", "Frame", "FrameIterator", "Board",
    "Error", "BusyError", "ConfigError", "ControlError", "DisconnectedError", "ImageError", "NoBoardError", "StreamError",
    "TimeoutError", "UnsupportedError", "UsbError", "RecordingError",
    "I2C_MODE_8_8", "I2C_MODE_8_16", "I2C_MODE_16_8", "I2C_MODE_16_16", "I2C_MODE_16_32",
    "library_version", "set_log_handler", "set_log_level", "get_log_level",
    "LOG_QUIET", "LOG_ERROR", "LOG_WARN", "LOG_INFO", "LOG_DEBUG", "STATUS_CODES",
]


def set_log_handler(handler):
    """Sends the library's messages to handler(level, message) instead of
    standard error (None: back to standard error). level is one of LOG_ERROR,
    LOG_WARN, LOG_INFO, LOG_DEBUG; the handler runs on the thread that caused
    the message, possibly while it captures, so it should be quick and call
    no camera. For
    Python's logging module:

        log = logging.getLogger("corvida")
        levels = {corvida.LOG_ERROR: logging.ERROR, corvida.LOG_WARN: logging.WARNING,
                  corvida.LOG_INFO: logging.INFO, corvida.LOG_DEBUG: logging.DEBUG}
        corvida.set_log_handler(lambda level, message: log.log(levels[level], message))
    """
    _corvida.set_log_handler(handler)
    if handler is not None:
        # Messages of cameras closed while the interpreter shuts down go to
        # standard error again.
        _atexit.unregister(_corvida.set_log_handler)
        _atexit.register(_corvida.set_log_handler, None)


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
