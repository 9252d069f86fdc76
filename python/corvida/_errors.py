"""Exceptions raised by the corvida package."""

import builtins


class Error(Exception):
    """A camera operation failed.

    status: the library's status code (an int), or None when the failure
    has none; name and text: its name and what it means;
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


class FrameMismatchError(StreamError):
    """The board's frames do not fit the camera configuration.

    received_size: bytes of the frames that arrive; expected_size: bytes the
    configuration gives (for JPEG the most a frame may have).
    """

    received_size = 0
    expected_size = 0


class EndpointStallError(StreamError):
    """The board's image endpoint stalled; the stream has stopped."""


class DeviceError(StreamError):
    """Another USB error ended the stream (the message names it)."""


class StreamStoppedError(StreamError):
    """The stream was stopped (from another thread, say) or never started."""


class ImageError(Error):
    """A frame could not be saved as an image file."""


class RecordingError(Error):
    """A recording could not be read or written (not a recording, damaged, unreadable)."""


class TimeoutError(Error, builtins.TimeoutError):
    """No frame arrived in time."""


for _cls in (Error, ConfigError, NoBoardError, BusyError, ControlError, UsbError, UnsupportedError, StreamError,
             DisconnectedError, FrameMismatchError, EndpointStallError, DeviceError, StreamStoppedError, ImageError,
             TimeoutError):
    _cls.__module__ = "corvida"

# Classes by status name (names, codes and texts come from the SDK's one
# status table through the extension).
_CLASS_BY_NAME = {
    "CORVIDA_BRINGUP_FILE_ERROR": ConfigError,
    "CORVIDA_BRINGUP_SYNTAX_ERROR": ConfigError,
    "CORVIDA_BRINGUP_ITEM_ERROR": ConfigError,
    "CORVIDA_BRINGUP_GEOMETRY_ERROR": ConfigError,
    "CORVIDA_BRINGUP_NO_BOARD": NoBoardError,
    "CORVIDA_BOARD_BUSY": BusyError,
    "CORVIDA_USBFS_MEMORY_LIMIT": StreamError,
    "CORVIDA_CONFIG_NOT_FOUND": ConfigError,
    "CORVIDA_BRINGUP_NO_CONTROL": ControlError,
    "CORVIDA_BRINGUP_SCRIPT_ERROR": ControlError,
    "CORVIDA_BRINGUP_INTERRUPTED": Error,
    "CORVIDA_SCRIPT_BUDGET_ERROR": ControlError,
    "CORVIDA_SCRIPT_INTERRUPTED": ControlError,
    "USB_CAMERA_UNSUPPORTED_ERROR": UnsupportedError,
    "USB_CAMERA_USB_ERROR": UsbError,
    "USB_CAMERA_CONTROL_TRANSFER_ERROR": UsbError,
    "USB_CAMERA_OUT_OF_MEMORY_ERROR": UsbError,
    "USB_CAMERA_NO_DEVICE_LIST_ERROR": UsbError,
    "USB_CAMERA_STREAM_STATE_ERROR": StreamError,
    "USB_CAMERA_JPEG_MARKER_ERROR": StreamError,
    "USB_CAMERA_DATA_LEN_ERROR": StreamError,
    "USB_CAMERA_FRAME_SEQUENCE_ERROR": StreamError,
    "USB_CAMERA_TRANSFER_FAILED_ERROR": StreamError,
    "USB_CAMERA_QUEUE_EMPTY_ERROR": StreamError,
    "USB_CAMERA_QUEUE_EMPTY_ON_DELETE_ERROR": StreamError,
    "USB_CAMERA_NO_FRAME_YET": TimeoutError,
    "USB_CAMERA_FRAME_MISMATCH_ERROR": FrameMismatchError,
    "USB_CAMERA_UNPLUGGED_ERROR": DisconnectedError,
    "USB_CAMERA_ENDPOINT_STALL_ERROR": EndpointStallError,
    "USB_CAMERA_DEVICE_ERROR": DeviceError,
    "USB_CAMERA_STREAM_STOPPED_ERROR": StreamStoppedError,
    "USB_CAMERA_CONFIG_INVALID_ERROR": Error,
    "USB_CAMERA_PIXEL_LAYOUT_ERROR": ConfigError,
    "USB_CAMERA_FRAMES_LENT_ERROR": StreamError,
    "USB_CAMERA_USERDATA_RANGE_ERROR": Error,
    "USB_CAMERA_USERDATA_SIZE_ERROR": Error,
    "USB_CAMERA_REGISTER_RANGE_ERROR": Error,
    "CORVIDA_EXPOSURE_NO_CONTROL": ControlError,
    "CORVIDA_EXPOSURE_UNMEASURABLE": UnsupportedError,
    "CORVIDA_GROUP_TIMEOUT": TimeoutError,
    "CORVIDA_GROUP_NO_BOARDS": NoBoardError,
    "CORVIDA_GROUP_STATE_ERROR": StreamError,
    "CORVIDA_GROUP_START_ERROR": StreamError,
}
_CLASS_BY_PREFIX = (("USB_CAMERA_I2C_STATUS_", UsbError), ("CORVIDA_IMAGE_", ImageError), ("CORVIDA_GROUP_", Error),
                    ("CORVIDA_RECORD_", RecordingError))


def _class_for(name):
    if name is None:
        return Error
    if name in _CLASS_BY_NAME:
        return _CLASS_BY_NAME[name]
    for prefix, cls in _CLASS_BY_PREFIX:
        if name.startswith(prefix):
            return cls
    return Error


_CONFIG_OS_ERRORS = {}


def _config_os_error_class(os_error):
    """A ConfigError that is also the OSError subclass Python gives the
    system's reason (FileNotFoundError for ENOENT, PermissionError, ...)."""
    base = type(OSError(os_error, ""))
    if base not in _CONFIG_OS_ERRORS:
        class ConfigFileError(ConfigError, base):
            """A configuration file could not be read; errno, strerror and
            filename as for OSError."""

            def __new__(cls, *args, **kwargs):
                return OSError.__new__(cls)

            def __init__(self, message, *rest):
                ConfigError.__init__(self, message, *rest)
                self.args = (message,)

            def __str__(self):
                return self.args[0]

        ConfigFileError.__name__ = ConfigFileError.__qualname__ = "Config" + base.__name__
        ConfigFileError.__module__ = "corvida"
        _CONFIG_OS_ERRORS[base] = ConfigFileError
    return _CONFIG_OS_ERRORS[base]


def _from_failure(message, status, name, text, operation, failure, line, key, section, os_error=0, filename=None):
    """Builds the exception for a failure reported by the extension."""
    if os_error:
        import os
        error = _config_os_error_class(os_error)(message, status or None, name, text, operation)
        error.errno, error.strerror, error.filename = os_error, os.strerror(os_error), filename
        return error
    if failure == "timeout":
        cls = TimeoutError
    elif failure == "disconnected":
        cls = DisconnectedError
    else:
        cls = _class_for(name)
    error = cls(message, status or None, name, text, operation)
    if isinstance(error, ConfigError):
        error.line, error.key, error.section = line, key, section
    return error
