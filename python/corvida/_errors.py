"""Exceptions raised by the corvida package."""

import builtins


class Error(Exception):
    """A camera operation failed.

    status: the library's status code (an int), or None when the failure
    has none (a time-out); name and text: its name and what it means;
    operation: what was being done.
    """

    def __init__(self, message, status=None, name=None, text=None, operation=None):
        super().__init__(message)
        self.status = status
        self.name = name
        self.text = text
        self.operation = operation


class ConfigError(Error):
    """A configuration file could not be read or applied.

    line, key and section name the item at fault (0, "" and 0 when the
    failure is not about one item).
    """

    line = 0
    key = ""
    section = 0


class NoBoardError(Error):
    """No camera board at that index or with that serial number."""


class BusyError(Error):
    """Another program or camera handle holds the board."""


class ControlError(Error):
    """No control of that name, or its script failed."""


class UsbError(Error):
    """A USB or I2C request to the board failed."""


class UnsupportedError(Error):
    """The board or its firmware does not support the operation."""


class StreamError(Error):
    """The stream stopped or could not be started."""


class DisconnectedError(StreamError):
    """The board went away (unplugged) while it was in use."""


class ImageError(Error):
    """A frame could not be saved as an image file."""


class TimeoutError(Error, builtins.TimeoutError):
    """No frame arrived in time."""


for _cls in (Error, ConfigError, NoBoardError, BusyError, ControlError, UsbError, UnsupportedError, StreamError,
             DisconnectedError, ImageError, TimeoutError):
    _cls.__module__ = "corvida"

_CONFIG = {0xFF81, 0xFF82, 0xFF83, 0xFF86, 0xFFC2}
_USB = {0xFF01, 0xFF03, 0xFF05, 0xFF06, 0xFF0B, 0xFF0C, 0xFF0D}
_STREAM = {0xFF20, 0xFF22, 0xFF24, 0xFF25, 0xFF26, 0xFF30, 0xFF31}


def _class_for(status):
    if status in _CONFIG:
        return ConfigError
    if status == 0xFF84:
        return NoBoardError
    if status == 0xFFC1:
        return BusyError
    if status in (0xFF85, 0xFF87):
        return ControlError
    if status == 0xFF71:
        return UnsupportedError
    if status in _USB:
        return UsbError
    if status in _STREAM:
        return StreamError
    if 0xFF91 <= status <= 0xFF94:
        return ImageError
    return Error


def _from_failure(message, status, name, text, operation, failure, line, key, section):
    """Builds the exception for a failure reported by the extension."""
    if failure == "timeout":
        cls = TimeoutError
    elif failure == "disconnected":
        cls = DisconnectedError
    else:
        cls = _class_for(status)
    error = cls(message, status or None, name, text, operation)
    if isinstance(error, ConfigError):
        error.line, error.key, error.section = line, key, section
    return error
