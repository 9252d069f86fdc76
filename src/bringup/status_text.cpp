// Sentences for status codes, for messages to users.
#include "corvida/bringup.h"
#include "corvida/image_file.h"
#include "corvida/record.h"

// Maps a status code to one fixed English sentence and falls back to a general one, so the result
// is never null. The pointers lead to string literals: callers must not free or change them, and
// they need no copy while the library stays loaded. The sentences begin in lower case and have no
// full stop, so they can follow a prefix, as in the pixel layout message of
// Corvida_checkCameraExtras. Camera, bring-up, image and recording codes share one switch, so two
// codes with the same number would not compile.
extern "C" const char* Corvida_statusText(int status)
{
    switch (status) {
    case USB_CAMERA_OK:
        return "success";
    // The status does not tell these causes apart; for an open camera, lastUsbError gives the
    // libusb number.
    case USB_CAMERA_USB_ERROR:
        return "the camera board could not be reached over USB (not found, not open, or refused by the USB system)";
    case USB_CAMERA_CONTROL_TRANSFER_ERROR:
        return "the board did not accept a control request (it refused it, did not answer in time, or is gone)";
    case USB_CAMERA_OUT_OF_MEMORY_ERROR:
        return "out of memory";
    case USB_CAMERA_NO_DEVICE_LIST_ERROR:
        return "the list of USB devices could not be read";
    // The three I2C sentences differ by the number the board reported, and only the one for 10
    // adds a cause.
    case USB_CAMERA_I2C_STATUS_6_ERROR:
        return "the board reported I2C error status 6 for a register access";
    case USB_CAMERA_I2C_STATUS_7_ERROR:
        return "the board reported I2C error status 7 for a register access";
    case USB_CAMERA_I2C_STATUS_10_ERROR:
        return "the board reported I2C error status 10 for a register access (no device answered)";
    case USB_CAMERA_STREAM_STATE_ERROR:
        return "the image stream is not running (not started, stopped, or ended by a USB error)";
    case USB_CAMERA_JPEG_MARKER_ERROR:
        return "a JPEG frame did not begin with a JPEG start marker";
    case USB_CAMERA_DATA_LEN_ERROR:
        return "a frame arrived with another length than the camera parameters give";
    case USB_CAMERA_FRAME_SEQUENCE_ERROR:
        return "frames were lost between two frames (the frame counter skipped)";
    case USB_CAMERA_TRANSFER_FAILED_ERROR:
        return "no image data arrived in time (a bulk transfer timed out)";
    case USB_CAMERA_QUEUE_EMPTY_ERROR:
        return "no frame is ready";
    case USB_CAMERA_QUEUE_EMPTY_ON_DELETE_ERROR:
        return "there is no frame to release";
    // The limits are plain text, so a change of the accepted ranges has to be repeated here. For a
    // bad SIZE in a file users see the geometry sentence further down instead, because
    // Corvida_cfgFromConfig replaces this code.
    case USB_CAMERA_CONFIG_INVALID_ERROR:
        return "the camera parameters are out of range (width and height 1..65535, 1 or 2 bytes per pixel, "
               "transfer level 0..128)";
    case USB_CAMERA_USERDATA_RANGE_ERROR:
        return "the user-data range lies outside the board's 1024 bytes";
    case USB_CAMERA_USERDATA_SIZE_ERROR:
        return "more than 32 bytes of user data in one request";
    case USB_CAMERA_UNSUPPORTED_ERROR:
        return "the board's firmware does not support this operation";
    case CORVIDA_BRINGUP_FILE_ERROR:
        return "the configuration file is missing or cannot be read";
    case CORVIDA_BRINGUP_SYNTAX_ERROR:
        return "a line of the configuration file could not be read";
    // Also returned for a null configuration and for an unusable FRAME_RATE, so the message in the
    // error record tells more than this sentence.
    case CORVIDA_BRINGUP_ITEM_ERROR:
        return "an item of the configuration file has malformed or out-of-range values";
    case CORVIDA_BRINGUP_NO_BOARD:
        return "no camera board with that index or serial number";
    case CORVIDA_BRINGUP_NO_CONTROL:
        return "the camera has no control of that name";
    case CORVIDA_BRINGUP_GEOMETRY_ERROR:
        return "the configuration gives no valid camera geometry (SIZE = width, height, each 1..65535)";
    case CORVIDA_BRINGUP_SCRIPT_ERROR:
        return "the control's script failed";
    case CORVIDA_IMAGE_WRITE_ERROR:
        return "the image file could not be written";
    case CORVIDA_IMAGE_EMPTY_FRAME:
        return "the frame holds no image bytes";
    case CORVIDA_IMAGE_FORMAT_ERROR:
        return "unknown image format";
    case CORVIDA_IMAGE_ENCODE_ERROR:
        return "the PNG encoder failed";
    case CORVIDA_RECORD_IO_ERROR:
        return "the recording file could not be created, read or written";
    case CORVIDA_RECORD_DISK_FULL:
        return "the storage is full (or the file size limit was reached): the recording ended and stays readable";
    case CORVIDA_RECORD_FORMAT_ERROR:
        return "the file is not a recording, or its file header is damaged";
    case CORVIDA_RECORD_VERSION_ERROR:
        return "the recording was written by a newer version of the layout";
    case CORVIDA_RECORD_QUEUE_FULL:
        return "the recorder's queue was full: the frame was dropped and counted";
    case CORVIDA_RECORD_RANGE_ERROR:
        return "the recording has no frame, loss event or entry with that index or key";
    case CORVIDA_RECORD_DAMAGED:
        return "the recording is damaged or torn after some point (what precedes it is readable)";
    case CORVIDA_RECORD_ENDED:
        return "the recording has ended after an error; nothing more is written";
    // A new code lands here until it gets its own case. The number is not part of the text, so a
    // caller that wants it shown must print it.
    default:
        return "unknown status code";
    }
}
