"""Corvida camera boards from Python.

    import corvida
    with corvida.open("configs/vga-raw8.cfg") as camera:
        for frame in camera.frames(count=5):
            print(frame.width, frame.height, frame.array.mean())

list_boards() lists the boards; watch_boards() yields their arrivals and
removals; open() brings one up from a configuration file (or the board's
own file on the search path) and returns a Camera; open_group() brings
several up at once and returns a Group, whose sets() yields tuples of
frames taken together. Frames are copies the caller owns: raw frames as
NumPy arrays, JPEG frames as bytes. Failures raise corvida.Error (or one of
its subclasses) with the library's status code and its text.
"""

import atexit as _atexit
import os as _os

from ._errors import (BusyError, ConfigError, ControlError, DeviceError, DisconnectedError, EndpointStallError, Error,
                      FrameMismatchError, ImageError, NoBoardError, RecordingError, StreamError, StreamStoppedError,
                      TimeoutError, UnsupportedError, UsbError)
try:
    from ._corvida import (I2C_MODE_8_8, I2C_MODE_8_16, I2C_MODE_16_8, I2C_MODE_16_16, I2C_MODE_16_32, LOG_DEBUG,
                           LOG_ERROR, LOG_INFO, LOG_QUIET, LOG_WARN, STATUS_CODES, Board, Camera, CameraInfo, Control,
                           Frame, FrameIterator, Group, RecordedFrame, Recording, export_mcap, get_log_level,
                           library_version, list_boards, set_log_level, BoardEvent, BoardWatch, watch_boards)
    from . import _corvida
except ModuleNotFoundError as _missing:
    if _missing.name != __name__ + "._corvida":
        raise
    # The package's Python files are there, its extension is not.
    raise ImportError("corvida: the extension module corvida._corvida is not built; build it with "
                      "'cmake --build build --target corvida_python' (it needs pybind11-dev, python3-dev and "
                      "python3-numpy when CMake is run)") from None

_ANY_BOARD = 0xFFFFFFFF  # the first free board that has a configuration file

__all__ = [
    "open", "open_group", "list_boards", "doctor", "watch_boards", "BoardEvent", "BoardWatch", "Camera", "Group",
    "CameraInfo", "Control", "Frame", "FrameIterator", "Board",
    "Recording", "RecordedFrame", "export_mcap",
    "Error", "BusyError", "ConfigError", "ControlError", "DisconnectedError", "ImageError", "NoBoardError", "StreamError",
    "TimeoutError", "UnsupportedError", "UsbError", "RecordingError",
    "FrameMismatchError", "EndpointStallError", "DeviceError", "StreamStoppedError",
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


def doctor(configs=None, record_dir=None):
    """Checks whether this host can stream its boards as configured (the
    check of 'corvida doctor'): access, link speed, bandwidth per USB bus,
    the transfer buffers against the kernel's usbfs limit, the configuration
    each board gets and, with record_dir, the recording folder. configs: a
    path or a list of paths (None: the search path's file for each board).
    Returns a dict: "verdict" ("ok", "warning" or "fail"), "exit_status"
    (0, 1, 2), "findings" (dicts with "verdict", "area", "subject", "text",
    "fix"), "boards" and "controllers"."""
    import json as _json
    if configs is None:
        configs = []
    elif isinstance(configs, (str, bytes, _os.PathLike)):
        configs = [configs]
    files = [_os.fspath(c) for c in configs]
    return _json.loads(_corvida._doctor_json(files, _os.fspath(record_dir) if record_dir else ""))


def open(config=None, board=None, serial=None):
    """Opens a camera board and configures it from a configuration file.

    config: path of the configuration file (str or os.PathLike); None: the
    board's own file from the configuration search path (SERIAL.cfg, then
    VVVV-PPPP.cfg in CORVIDA_CONFIG_PATH, ~/.config/corvida, /etc/corvida,
    the installed samples; see docs/hotplug.md).
    board: index of the board as list_boards() reports it (default 0; with
    config None: the first free board that has a file).
    serial: serial number of the board instead of an index.
    Returns a Camera; use it as a context manager or call close(). A board
    another program or camera holds raises BusyError.
    """
    path = None if config is None else _path(config)
    if board is not None and serial is not None:
        raise ValueError("give board or serial, not both")
    if serial is not None:
        if not isinstance(serial, str):
            raise TypeError("serial must be a str, not %s" % type(serial).__name__)
        if not serial or "\0" in serial:
            raise ValueError("serial must be a non-empty string without NUL characters")
        return _corvida._open(path, 0, serial)
    if board is None:
        board = 0 if path is not None else _ANY_BOARD
    if isinstance(board, bool) or not isinstance(board, int):
        raise TypeError("board must be an int, not %s" % type(board).__name__)
    if board < 0 or board > 0xFFFFFFFE and board != _ANY_BOARD:
        raise ValueError("board must be an index from 0")
    return _corvida._open(path, board, None)


def _path(config):
    if isinstance(config, bytes):
        config = _os.fsdecode(config)
    try:
        path = _os.fspath(config)
    except TypeError:
        raise TypeError("config must be a path (str or os.PathLike), not %s" % type(config).__name__) from None
    if "\0" in path:
        raise ValueError("config path must not contain NUL characters")
    return path


def open_group(config, boards=None, serials=None, tolerance=None):
    """Opens several camera boards at once, each configured from a file, as
    one Group.

    config: one configuration file for every board, or a list with one per
        board (in the order of boards or serials).
    boards: board indexes as list_boards() reports them, e.g. [0, 2].
    serials: serial numbers instead of indexes, e.g. ["LEFT", "RIGHT"].
    Neither: every attached board the configuration fits.
    tolerance: largest skew of a frame set in seconds (default: half the
        frame period measured on the streams).

        with corvida.open_group("stereo.cfg", serials=["LEFT", "RIGHT"]) as group:
            for left, right in group.sets(count=100):
                print(right.time_ns - left.time_ns)
    """
    configs = [config] if isinstance(config, (str, bytes, _os.PathLike)) else list(config)
    if not configs:
        raise ValueError("give a configuration file")
    configs = [_path(c) for c in configs]
    if boards is not None and serials is not None:
        raise ValueError("give boards or serials, not both")
    if boards is not None:
        boards = list(boards)
        for board in boards:
            if isinstance(board, bool) or not isinstance(board, int):
                raise TypeError("boards must be ints, not %s" % type(board).__name__)
            if board < 0 or board > 0xFF:
                raise ValueError("a board index lies from 0 to 255")
    if serials is not None:
        serials = list(serials)
        for serial in serials:
            if not isinstance(serial, str):
                raise TypeError("serials must be str, not %s" % type(serial).__name__)
            if not serial or "\0" in serial:
                raise ValueError("a serial must be a non-empty string without NUL characters")
    return Group(configs, boards, serials, tolerance)


def _group_sets(self, count=None, timeout=5.0):
    """Yields frame sets, each a tuple of frames (one per camera, in group
    order) whose time_ns lie within the tolerance, until count sets (None:
    without end). Starts the group if it is not running and stops it again
    when the loop ends. Raises corvida.TimeoutError when no set comes within
    timeout seconds, corvida.DisconnectedError naming a camera that stopped.
    """
    started = not self.running
    if started:
        self.start()
    try:
        number = 0
        while count is None or number < count:
            yield self.next_set(timeout)
            number += 1
    finally:
        if started and not self.closed:
            self.stop()


def _group_enter(self):
    return self


def _group_exit(self, *exc):
    self.close()


Group.sets = _group_sets
Group.__enter__ = _group_enter
Group.__exit__ = _group_exit
