/* Corvida camera access library (libCorvidaLib): public C interface.
 *
 * A camera is reached through an opaque handle returned by Corvida_open or
 * Corvida_autoopen. Every handle those two return, whether the open
 * succeeded or not, must be ended with exactly one Corvida_close.
 *
 * Results are 32-bit signed integers: USB_CAMERA_OK (0) or one of the
 * USB_CAMERA_* status codes below (0xFF01 and above, always positive). A few
 * calls return a count or a register value on success; their comments say so,
 * and CORVIDA_IS_STATUS tells the two apart.
 *
 * Threads: the camera calls create no threads (the one thread the library
 * starts is the hotplug watcher of Corvida_registerHotplug, corvida/boards.h).
 * Calls on one handle are
 * serialised by the caller, except that Corvida_readImage, Corvida_del,
 * Corvida_flush, Corvida_availableImage and Corvida_getFrameCounter may run
 * on one consumer thread while another thread runs Corvida_captureImage, and
 * Corvida_setCamCfg may run while another thread is inside
 * Corvida_captureImage. */
#ifndef CORVIDA_CORVIDA_H
#define CORVIDA_CORVIDA_H

#include <stddef.h>
#include <stdint.h>

#include "corvida/control.h"
#include "corvida/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version of these headers: major, minor and patch number. */
#define CORVIDA_VERSION_MAJOR 0
#define CORVIDA_VERSION_MINOR 1
#define CORVIDA_VERSION_PATCH 0

/* Default USB vendor ids of camera boards. */
#define CORVIDA_VENDOR_ID_A 0x52CB
#define CORVIDA_VENDOR_ID_B 0x04B4

/* Size of the serial number kept at user-data address 0x3F0. */
#define CORVIDA_SERIAL_NUMBER_SIZE 16

/* format_mode values. Only mode 3 changes how frames are cut; the others
 * select the expected frame size:
 *   0, 3, 4: width * height * bytes_per_pixel
 *   1, 2:    width * height * 2
 *   5, 6:    width * height * bytes_per_pixel * 2
 * Frames flagged by the board are delivered with format_mode 8. */
#define CORVIDA_FORMAT_RAW 0
#define CORVIDA_FORMAT_RAW16_A 1
#define CORVIDA_FORMAT_RAW16_B 2
#define CORVIDA_FORMAT_JPEG 3
#define CORVIDA_FORMAT_RAW_ALT 4
#define CORVIDA_FORMAT_DOUBLE_A 5
#define CORVIDA_FORMAT_DOUBLE_B 6
#define CORVIDA_FORMAT_FLAGGED 8

/* i2c_mode values: register address width / value width. */
#define CORVIDA_I2C_MODE_8_8 0
#define CORVIDA_I2C_MODE_8_16 1
#define CORVIDA_I2C_MODE_16_8 2
#define CORVIDA_I2C_MODE_16_16 3
#define CORVIDA_I2C_MODE_16_32 4
/* The I2C mode of its name as the tools and the server's API write it
 * ("8_8", "8_16", "16_8", "16_16", "16_32": register address bits, value
 * bits), or -1. */
static inline int corvida_i2c_mode_from_name(const char* name)
{
    static const char* const names[] = {"8_8", "8_16", "16_8", "16_16", "16_32"};
    for (int mode = 0; name != 0 && mode < 5; ++mode) {
        const char* a = name;
        const char* b = names[mode];
        while (*a != '\0' && *a == *b) {
            ++a;
            ++b;
        }
        if (*a == '\0' && *b == '\0')
            return mode;
    }
    return -1;
}
/* Corvida_writeRegister, Corvida_readRegister: the camera's configured
 * i2c_mode or i2c_address. */
#define CORVIDA_I2C_CONFIGURED (-1)

/* Camera configuration: input of open and Corvida_setCamCfg, output of
 * Corvida_getSensorCfg, and the description of every frame. */
typedef struct CorvidaCfg {
    uint32_t camera_type;    /* application-defined, copied into frames */
    uint16_t vendor_id;      /* open: 0 = either default vendor; written back */
    uint32_t width;          /* 1..65535 pixels */
    uint32_t height;         /* 1..65535 lines */
    uint8_t bytes_per_pixel; /* 1 or 2 */
    uint8_t bits_per_pixel;  /* informational */
    uint32_t i2c_address;    /* sensor I2C device address */
    uint32_t image_size;     /* frames: image bytes at data */
    uint8_t usb_type;        /* output: device type 1..4 */
    uint32_t i2c_mode;       /* CORVIDA_I2C_MODE_* */
    uint32_t format_mode;    /* CORVIDA_FORMAT_* */
    uint32_t transfer_level; /* bulk transfer size in 2048-byte units; 0 = 0x20000 bytes */
} CorvidaCfg;

/* One frame. Owned by the camera: valid until Corvida_del or Corvida_flush
 * releases it; Corvida_setCamCfg and Corvida_close invalidate data. */
typedef struct CorvidaOutData {
    CorvidaCfg cfg;     /* description, cfg.image_size = bytes at data */
    uint64_t timestamp; /* 100 ns units: device time, host ticks or 0 */
    uint8_t* data;      /* image bytes */
} CorvidaOutData;

/* One board found by Corvida_scan. */
typedef struct CorvidaIndexinfo {
    uint8_t usb_index;                                 /* index to pass to Corvida_open */
    uint8_t serial_number[CORVIDA_SERIAL_NUMBER_SIZE]; /* raw, not terminated */
} CorvidaIndexinfo;

/* Status codes. */
enum {
    USB_CAMERA_OK = 0,
    USB_CAMERA_USB_ERROR = 0xFF01,
    USB_CAMERA_CONTROL_TRANSFER_ERROR = 0xFF03,
    USB_CAMERA_OUT_OF_MEMORY_ERROR = 0xFF05,
    USB_CAMERA_NO_DEVICE_LIST_ERROR = 0xFF06,
    USB_CAMERA_I2C_STATUS_6_ERROR = 0xFF0B,
    USB_CAMERA_I2C_STATUS_7_ERROR = 0xFF0C,
    USB_CAMERA_I2C_STATUS_10_ERROR = 0xFF0D,
    USB_CAMERA_STREAM_STATE_ERROR = 0xFF20,
    USB_CAMERA_JPEG_MARKER_ERROR = 0xFF22,
    USB_CAMERA_DATA_LEN_ERROR = 0xFF24,
    USB_CAMERA_FRAME_SEQUENCE_ERROR = 0xFF25,
    USB_CAMERA_TRANSFER_FAILED_ERROR = 0xFF26,
    USB_CAMERA_QUEUE_EMPTY_ERROR = 0xFF30,
    USB_CAMERA_QUEUE_EMPTY_ON_DELETE_ERROR = 0xFF31,
    USB_CAMERA_CONFIG_INVALID_ERROR = 0xFF51,
    USB_CAMERA_USERDATA_RANGE_ERROR = 0xFF61,
    USB_CAMERA_USERDATA_SIZE_ERROR = 0xFF62,
    USB_CAMERA_REGISTER_RANGE_ERROR = 0xFF63, /* Corvida_writeRegister, Corvida_readRegister */
    USB_CAMERA_UNSUPPORTED_ERROR = 0xFF71,
    /* Why Corvida_waitFrame returned no frame (see there). */
    USB_CAMERA_NO_FRAME_YET = 0xFFA1,         /* none within the time-out; the stream runs */
    USB_CAMERA_FRAME_MISMATCH_ERROR = 0xFFA2, /* the board's frames do not fit the configuration */
    USB_CAMERA_UNPLUGGED_ERROR = 0xFFA3,      /* the board was unplugged */
    USB_CAMERA_ENDPOINT_STALL_ERROR = 0xFFA4, /* the stream endpoint stalled */
    USB_CAMERA_DEVICE_ERROR = 0xFFA5,         /* another USB error ended the stream */
    USB_CAMERA_STREAM_STOPPED_ERROR = 0xFFA6, /* the stream was stopped or never started */
    /* The pixel layout does not fit the frame format (corvida/pixel_layout.h). */
    USB_CAMERA_PIXEL_LAYOUT_ERROR = 0xFFF1,
    /* Corvida_takeFrame: 16 frames are lent out already. */
    USB_CAMERA_FRAMES_LENT_ERROR = 0xFFF2
};

/* True when a result is a status code other than USB_CAMERA_OK, false when
 * it is 0 or a count (of frames, boards, a register value): every status
 * code lies at 0xFF00 or above, every count below. */
#define CORVIDA_IS_STATUS(result) ((unsigned int)(result) >= 0xFF00u)

/* The name of a status code ("USB_CAMERA_DATA_LEN_ERROR",
 * "CORVIDA_BRINGUP_ITEM_ERROR"), or null for a value that is not a status
 * code. */
CORVIDA_API const char* Corvida_statusName(int status);
/* A sentence for every status code of the SDK (USB_CAMERA_*,
 * CORVIDA_BRINGUP_*, CORVIDA_IMAGE_*), "unknown status code" for other
 * values; never NULL. corvida/status.h has the table, also for programs
 * that do not link this library. */
CORVIDA_API const char* Corvida_statusText(int status);

/* Library version as "MAJOR.MINOR.PATCH". */
CORVIDA_API const char* Corvida_version(void);

/* The frame sizes of camera parameters, by the rule the library cuts and
 * checks frames with. *frame_bytes (may be NULL) receives the length every
 * frame of a raw format has: width x height x bytes_per_pixel for
 * format_mode 0 and 4, width x height x 2 for 1 and 2, twice
 * width x height x bytes_per_pixel for 5 and 6 (two images); 0 for JPEG
 * (mode 3), whose frames have any length up to the buffer. *buffer_bytes
 * (may be NULL) receives the size of each of the library's frame buffers:
 * the largest frame it can deliver (the image bytes rounded up to whole
 * 1024-byte USB packets; JPEG and unknown modes as mode 0). Result: 0;
 * USB_CAMERA_CONFIG_INVALID_ERROR (sizes 0) for a null cfg, a width or
 * height outside 1..65535, bytes_per_pixel not 1 or 2, or a frame larger
 * than a frame buffer can be (4 GiB); USB_CAMERA_UNSUPPORTED_ERROR
 * (frame_bytes 0, buffer_bytes set) for a format_mode that is no frame
 * format (7 and above: the library accepts no frame of it). */
CORVIDA_API int Corvida_frameSize(const CorvidaCfg* cfg, uint64_t* frame_bytes, uint64_t* buffer_bytes);

/* The transfer-ring rule: a running stream keeps 32 bulk transfers of
 * transfer_level x 2048 bytes (transfer_level 0: 128 KiB) in flight, and
 * the kernel pins their buffers against its usbfs memory limit
 * (usbfs_memory_mb, shared by every USB program). *ring_bytes receives the
 * ring's bytes and *transfer_bytes one transfer's (either may be NULL).
 * Result: 0, or USB_CAMERA_CONFIG_INVALID_ERROR (both 0) for a null cfg or
 * a transfer_level above 128. */
CORVIDA_API int Corvida_transferRingBytes(const CorvidaCfg* cfg, uint64_t* ring_bytes, uint32_t* transfer_bytes);

/* Lifetime. The open entries store the new camera object in *handle before
 * anything can fail; *handle is null only when the object could not be
 * allocated (the result is then USB_CAMERA_OUT_OF_MEMORY_ERROR). */
CORVIDA_API int Corvida_autoopen(void** handle, CorvidaCfg* cfg);
CORVIDA_API int Corvida_open(void** handle, CorvidaCfg* cfg, uint32_t index);
/* Ends a running stream, releases the board and destroys the object.
 * Always 0; a null handle does nothing. */
CORVIDA_API int Corvida_close(void* handle);
/* Lists the boards of both default vendor ids into list (one record per
 * board, no bound; list may be null to count). Result: the number of boards,
 * or USB_CAMERA_USB_ERROR. */
CORVIDA_API int Corvida_scan(CorvidaIndexinfo* list);

/* Streaming. */
CORVIDA_API int Corvida_beginCaptureImage(void* handle);
CORVIDA_API int Corvida_endCaptureImage(void* handle);
/* Handles USB events and decodes until a frame ends. Result: frames finished
 * (normally 1), 0 when the stream stopped while waiting, or a status. */
CORVIDA_API int Corvida_captureImage(void* handle);
/* Points *frame at the oldest queued frame, which stays queued until
 * Corvida_del; USB_CAMERA_QUEUE_EMPTY_ERROR when none is queued. */
CORVIDA_API int Corvida_readImage(void* handle, CorvidaOutData** frame);
/* Releases the oldest queued frame. */
CORVIDA_API int Corvida_del(void* handle);
/* Releases every queued frame at once; the frame being assembled stays. */
CORVIDA_API int Corvida_flush(void* handle);
/* Frames the queue holds: a frame that ends while this many wait is
 * dropped (CorvidaStats.dropped_queue_full). */
#define CORVIDA_QUEUE_FRAMES 5
/* Number of queued frames, 0..CORVIDA_QUEUE_FRAMES. */
CORVIDA_API int Corvida_availableImage(void* handle);
/* Waits for the next frame: the one way to read a stream from one thread.
 *
 * With a frame pointer: when a frame is queued, *frame points at the oldest
 * one at once; otherwise the call handles USB events and decodes (as
 * Corvida_captureImage does) until a frame is queued. The frame stays the
 * caller's until Corvida_del releases it, as with Corvida_readImage.
 * With frame NULL: the call returns once a frame has ended on the stream,
 * for a capture thread whose frames one other thread reads with
 * Corvida_readImage and Corvida_del.
 *
 * timeout_ms is wall-clock time: below 0 waits without limit, 0 takes only
 * what has already arrived. Frames lost one by one (wrong length, skipped
 * counter, bad JPEG markers, a transfer that timed out) are counted in the
 * statistics and the wait goes on. The result is USB_CAMERA_OK with a frame,
 * or the one cause that ends the wait without one:
 *   USB_CAMERA_NO_FRAME_YET          the time-out passed; the stream runs
 *                                    (a board that stops sending ends here)
 *   USB_CAMERA_FRAME_MISMATCH_ERROR  the board's frames do not fit the camera
 *                                    configuration: several frames in a row had
 *                                    a length it does not allow (not reported
 *                                    while force read is on);
 *                                    Corvida_getFrameMismatch has the sizes.
 *                                    Reported until the stream is started
 *                                    again or the configuration changes.
 *   USB_CAMERA_UNPLUGGED_ERROR       the board went away
 *   USB_CAMERA_ENDPOINT_STALL_ERROR  the stream endpoint stalled
 *   USB_CAMERA_DEVICE_ERROR          another USB error ended the stream;
 *                                    Corvida_getLastUsbError has the cause
 *   USB_CAMERA_STREAM_STOPPED_ERROR  the stream is not running: never started,
 *                                    or stopped by Corvida_endCaptureImage
 *                                    (also from another thread during the wait)
 * After the three device causes call Corvida_endCaptureImage; frames that
 * arrived before the error are delivered first, and the cause stays until
 * the stream is started again. A JPEG frame queued without
 * an image (no start or end of image; counted as dropped) is released by the
 * call, never returned. Without a frame pointer, frames already queued do
 * not count: the call waits for a new one to end on the stream (queued, or
 * dropped because five are queued).
 * *frame is set to NULL whenever the result is not USB_CAMERA_OK. */
CORVIDA_API int Corvida_waitFrame(void* handle, CorvidaOutData** frame, int timeout_ms);

/* For the thread that reads the frames while another thread runs the
 * capture loop (Corvida_waitFrame with frame NULL, or Corvida_captureImage):
 * waits, without handling USB events, until a frame is queued, and returns
 * the moment the capture loop queues it, without waiting for that loop's
 * call to return. USB_CAMERA_OK: *frame points at the oldest queued frame,
 * the caller's until Corvida_del. USB_CAMERA_NO_FRAME_YET: none within
 * timeout_ms (below 0: no limit, 0: only what is queued), or the stream was
 * stopped by Corvida_endCaptureImage during the wait; the capture thread's
 * call tells why a stream ended. A JPEG frame queued without an image is
 * released, never returned, as by Corvida_waitFrame.
 * *frame is set to NULL whenever the result is not USB_CAMERA_OK. */
CORVIDA_API int Corvida_waitQueuedFrame(void* handle, CorvidaOutData** frame, int timeout_ms);

/* The frames that did not fit the configuration, filled by
 * Corvida_getFrameMismatch. */
typedef struct CorvidaFrameMismatch {
    uint32_t received_size;   /* bytes of the last such frame as the board sent it */
    uint32_t expected_size;   /* bytes the configuration gives (JPEG: the most a frame may have) */
    uint32_t width;           /* the configuration's width, */
    uint32_t height;          /* height, */
    uint32_t bytes_per_pixel; /* bytes per pixel */
    uint32_t format_mode;     /* and format mode */
    uint32_t frames;          /* such frames in a row so far; 0 = no mismatch found */
    char text[200];           /* one line saying what arrives and what is expected */
} CorvidaFrameMismatch;

/* Fills *mismatch with what made Corvida_waitFrame report
 * USB_CAMERA_FRAME_MISMATCH_ERROR since the stream started (frames 0 and an
 * empty text when nothing was found). Result: 0, or
 * USB_CAMERA_CONFIG_INVALID_ERROR for a null record. */
CORVIDA_API int Corvida_getFrameMismatch(void* handle, CorvidaFrameMismatch* mismatch);

/* Why a stream ended, as one line for users: for a cause that
 * Corvida_waitFrame or Corvida_captureImage returned, the status's text
 * with what the camera knows of it (what arrives and what is expected for
 * USB_CAMERA_FRAME_MISMATCH_ERROR, the USB error behind
 * USB_CAMERA_DEVICE_ERROR). It starts in lower case, to follow a board's
 * name and a colon. Written into text (size bytes, always terminated when
 * size > 0; text may be NULL with size 0 to measure); handle may be NULL
 * (the status's text alone). Result: the length of the whole line. */
CORVIDA_API size_t Corvida_streamEndText(void* handle, int cause, char* text, size_t size);

/* Force read on or off: whether frames of the wrong length are delivered too. */
CORVIDA_API void Corvida_enableForceRead(void* handle);
CORVIDA_API void Corvida_disableForceRead(void* handle);

/* Time bases of frame time stamps (CorvidaStats.time_base). */
/* No time stamps: frames carry 0 (marker-stream boards whose firmware or
 * board logic is too old to stamp frames). */
#define CORVIDA_TIME_BASE_NONE 0
/* The board's clock, set from the host at open: 100 ns units since
 * 1601-01-01 UTC (marker-delimited streams). */
#define CORVIDA_TIME_BASE_BOARD_CLOCK 1
/* Host real-time clock when the frame's first bytes were decoded: 100 ns
 * units since 1970-01-01 UTC (header-delimited streams). */
#define CORVIDA_TIME_BASE_HOST_TICKS 2

/* Stream statistics of one camera, filled by Corvida_getStats. Counts run
 * from open (or the last Corvida_resetStats) across stream stops and
 * restarts. Every frame that ended on the stream is either delivered or
 * counted in frames_dropped. New fields are only ever appended: set size to
 * sizeof(CorvidaStats) before the call, and the library fills no more than
 * that. */
typedef struct CorvidaStats {
    /* In: bytes of the caller's record. Out: bytes the library filled. */
    uint32_t size;
    /* CORVIDA_TIME_BASE_* of the camera's frame time stamps. */
    uint32_t time_base;
    /* Frames queued for Corvida_readImage (including frames of the wrong
     * length delivered because of Corvida_enableForceRead). */
    uint64_t frames_delivered;
    /* Frames lost, all causes: the four below and dropped_cut. */
    uint64_t frames_dropped;
    /* Finished frames dropped because five frames were already queued. */
    uint64_t dropped_queue_full;
    /* Frames missing by the stream's frame counter. Marker-delimited
     * streams: each frame the board skipped counts, not each gap.
     * Header-delimited streams: by the presentation time where the packets
     * carry one (header flag bit 2), else a frame carrying the same
     * identifier as the frame that ended before it counts 1 (an odd number
     * went missing; an even number cannot be seen). A stream's first frame
     * after a start is not compared with the frames before it. */
    uint64_t dropped_sequence_gap;
    /* Frames dropped for a length the format does not allow, including
     * frames that outgrew the frame buffer or never saw their end, and JPEG
     * frames cut before their end of image. */
    uint64_t dropped_wrong_length;
    /* JPEG frames dropped because their start of image was missing. */
    uint64_t dropped_no_start;
    /* Bulk transfers that timed out (their partial data is dropped). */
    uint64_t transfers_timed_out;
    /* Bulk transfers that failed with a device error (error, stall,
     * overflow, board gone), and resubmissions the USB stack refused. */
    uint64_t transfers_failed;
    /* Bulk transfers that completed, with or without data. */
    uint64_t transfers_completed;
    /* Bytes received in completed transfers. */
    uint64_t bytes_received;
    /* The last device error, 0 = none: a libusb_transfer_status (positive)
     * of a failed transfer, or a libusb_error (negative) of a refused
     * resubmission. libusb_error_name() names both. */
    int32_t last_device_error;
    /* Always 0. */
    uint32_t reserved;
    /* Frames delivered per second over the last second of capture; during
     * the first second of capture (after a start, a reset or a pause of more
     * than two seconds) over the frames so far, from 0.1 s on. 0 when
     * capture has not run for two seconds. */
    double frames_per_second;
    /* Bytes received per second over the same second. */
    double bytes_per_second;
    /* Frames that lost bytes on the way: the frame in progress when a bulk
     * transfer timed out with data in it or a device error stopped the
     * stream, and frames whose end fell into the lost bytes (seen by the
     * frame counter, or by the presentation time of header streams). */
    uint64_t dropped_cut;
    /* The exposure loop (corvida/exposure.h): its CORVIDA_AE_* mode and
     * flags, the exposure and gain values it set, and the last frame's
     * measured level (0..1; -1 before the first). */
    uint32_t exposure_mode;
    uint32_t exposure_flags;
    int64_t exposure_value;
    int64_t gain_value;
    double exposure_level;
    /* Frames of a wrong length delivered because of Corvida_enableForceRead
     * (counted in frames_delivered too; Corvida_frameWrongLength marks each). */
    uint64_t forced_wrong_length;
} CorvidaStats;

/* Fills *stats (at most stats->size bytes, see CorvidaStats). May run on
 * any thread while another thread captures. Result: 0, or
 * USB_CAMERA_CONFIG_INVALID_ERROR for a null record or a size below 8. */
CORVIDA_API int Corvida_getStats(void* handle, CorvidaStats* stats);
/* Sets every count of the camera's statistics to 0 and restarts the rates.
 * May run on any thread while another thread captures. Always 0. */
CORVIDA_API int Corvida_resetStats(void* handle);
/* Where the lost frames of stats were lost, as one line for users ("no
 * frame lost" when none): on the board (frames its FIFO dropped because
 * the host did not take the stream fast enough: the link's bandwidth, a
 * shared host controller or a busy host; seen by the frame counter), in the
 * host's frame queue (the application did not read and release frames fast
 * enough), on the wire (transfers that timed out or failed cut frames), or
 * not fitting the configuration (wrong length, no JPEG start). Written into
 * text (size bytes, always terminated when size > 0; text may be NULL with
 * size 0 to measure). Result: the length of the whole line, or 0 for a
 * null stats. */
CORVIDA_API size_t Corvida_describeLosses(const CorvidaStats* stats, char* text, size_t size);
/* Converts a frame's time stamp to nanoseconds since 1970-01-01 UTC
 * (CLOCK_REALTIME) by the camera's time base. Result: 0;
 * USB_CAMERA_UNSUPPORTED_ERROR when the camera's frames carry no time stamp
 * (time base NONE) or timestamp is 0; USB_CAMERA_CONFIG_INVALID_ERROR for a
 * null output or a value that does not fit. */
CORVIDA_API int Corvida_timestampToRealtimeNs(void* handle, uint64_t timestamp, int64_t* realtime_ns);
/* Sets *counter to the 16-bit frame counter the stream carried for frame, a
 * frame of this camera returned by Corvida_readImage or
 * Corvida_getSingleFrame and not yet released by Corvida_del or
 * Corvida_flush. Result: 0; USB_CAMERA_UNSUPPORTED_ERROR when the stream
 * carries no frame counter (header-delimited streams, or a frame delivered
 * by forced read without its marker); USB_CAMERA_CONFIG_INVALID_ERROR for
 * null arguments or a frame that is not a queued frame of this camera. May
 * run on the thread that reads frames while another thread captures. */
CORVIDA_API int Corvida_getFrameCounter(void* handle, const CorvidaOutData* frame, uint32_t* counter);
/* Whether a queued frame has a length its format does not allow (delivered
 * by force read, cut to the frame buffer when it was longer): 1 or 0, or
 * USB_CAMERA_CONFIG_INVALID_ERROR when frame is not a queued frame of the
 * camera. Same threads as Corvida_getFrameCounter. */
CORVIDA_API int Corvida_frameWrongLength(void* handle, const CorvidaOutData* frame);

/* Sensor registers, addressed with the configured i2c_mode and i2c_address. */
CORVIDA_API int Corvida_writeSensorReg(void* handle, uint32_t reg, uint32_t value);
CORVIDA_API int Corvida_readSensorReg(void* handle, uint32_t reg, uint32_t* value);

/* Configuration. */
CORVIDA_API int Corvida_getSensorCfg(void* handle, CorvidaCfg* cfg);
CORVIDA_API int Corvida_setCamCfg(void* handle, CorvidaCfg* cfg);

/* Registers of any I2C device on the board, by address and value width. */
CORVIDA_API int Corvida_writeReg_8_8(void* handle, uint32_t i2c_address, uint32_t reg, uint32_t value);
CORVIDA_API int Corvida_readReg_8_8(void* handle, uint32_t i2c_address, uint32_t reg, uint32_t* value);
CORVIDA_API int Corvida_writeReg_8_16(void* handle, uint32_t i2c_address, uint32_t reg, uint32_t value);
CORVIDA_API int Corvida_readReg_8_16(void* handle, uint32_t i2c_address, uint32_t reg, uint32_t* value);
CORVIDA_API int Corvida_writeReg_16_8(void* handle, uint32_t i2c_address, uint32_t reg, uint32_t value);
CORVIDA_API int Corvida_readReg_16_8(void* handle, uint32_t i2c_address, uint32_t reg, uint32_t* value);
CORVIDA_API int Corvida_writeReg_16_16(void* handle, uint32_t i2c_address, uint32_t reg, uint32_t value);
CORVIDA_API int Corvida_readReg_16_16(void* handle, uint32_t i2c_address, uint32_t reg, uint32_t* value);
CORVIDA_API int Corvida_writeReg_16_32(void* handle, uint32_t i2c_address, uint32_t reg, uint32_t value);
CORVIDA_API int Corvida_readReg_16_32(void* handle, uint32_t i2c_address, uint32_t reg, uint32_t* value);

/* Register address and value widths in bits of an I2C mode
 * (CORVIDA_I2C_MODE_8_8 ... CORVIDA_I2C_MODE_16_32). Either pointer may be
 * NULL. Result: 0, or USB_CAMERA_REGISTER_RANGE_ERROR for another mode. */
CORVIDA_API int Corvida_registerWidths(uint32_t i2c_mode, uint32_t* address_bits, uint32_t* value_bits);
/* A register of an I2C device on the board, with the widths of i2c_mode:
 * the operation of that mode above, after checking that the I2C address
 * (0..0xFF), the register address and the value fit. Where the operations
 * above keep only the low bits, these refuse what does not fit with
 * USB_CAMERA_REGISTER_RANGE_ERROR and send nothing. i2c_mode or i2c_address
 * CORVIDA_I2C_CONFIGURED takes the camera's configured one (both: the
 * sensor's register, as Corvida_writeSensorReg). Result: that of the
 * operation (a read may return the board's I2C status byte), or the range
 * error; *value is 0 after a refused read. */
CORVIDA_API int Corvida_writeRegister(void* handle, int i2c_mode, int i2c_address, uint32_t reg, uint32_t value);
CORVIDA_API int Corvida_readRegister(void* handle, int i2c_mode, int i2c_address, uint32_t reg, uint32_t* value);

/* Board configuration: vendor requests carried as given. */
CORVIDA_API int Corvida_setboardConfig(void* handle, uint8_t request, uint16_t value, uint16_t index, uint32_t length,
                                       uint8_t* buffer);
CORVIDA_API int Corvida_getboardConfig(void* handle, uint8_t request, uint16_t value, uint16_t index, uint32_t length,
                                       uint8_t* buffer);

/* User data: 1024 bytes of board memory, at most 32 bytes per call. */
CORVIDA_API int Corvida_readUserData(void* handle, uint16_t address, uint8_t length, uint8_t* buffer);
CORVIDA_API int Corvida_writeUserData(void* handle, uint16_t address, uint8_t length, uint8_t* buffer);

/* Trigger and single-frame modes. In continuous mode (mode 0) the timeout
 * of Corvida_getSingleFrame is wall-clock time on the monotonic clock,
 * counted in clock() ticks (CLOCKS_PER_SEC, 1,000,000 per second on POSIX
 * systems); a timeout of 0 or less waits until a frame is queued or the
 * stream stops. In trigger mode (mode 1) it is the bulk transfer timeout in
 * milliseconds (0 = none). When a device error (a stalled endpoint, a board
 * that is gone) ends the wait, the result is USB_CAMERA_STREAM_STATE_ERROR;
 * Corvida_getStats and Corvida_getLastUsbError give the cause, and
 * Corvida_waitFrame(handle, NULL, 0) names it. In continuous mode, once the
 * frames were found not to fit the configuration (judged across single
 * frames, see Corvida_getFrameMismatch), the wait ends at once, as at its
 * time-out. */
CORVIDA_API int Corvida_getSingleFrame(void* handle, CorvidaOutData** frame, int timeout);
/* Triggers one frame in trigger mode. */
CORVIDA_API int Corvida_softTrigger(void* handle);
/* Corvida_softTrigger in two steps, for firing several boards together:
 * Corvida_armSoftTrigger checks the board has the trigger mode (once per
 * Corvida_setMode) and sets the trigger line low; Corvida_fireSoftTrigger
 * then pulses it. Each returns 0 or the status of the request that failed
 * (USB_CAMERA_UNPLUGGED_ERROR when it failed because the board is gone). */
CORVIDA_API int Corvida_armSoftTrigger(void* handle);
CORVIDA_API int Corvida_fireSoftTrigger(void* handle);
/* Continuous (0) or trigger (1) mode. */
CORVIDA_API int Corvida_setMode(void* handle, int mode);
/* Frame-ready register value (0 = none), or a status. */
CORVIDA_API int Corvida_isFrameReady(void* handle);
/* Board generation (1, 2, 3) and link speed class (2 = USB 2, 3 = USB 3). */
CORVIDA_API int Corvida_getUsbType(void* handle, uint8_t* usb_type, uint8_t* usb_speed);

/* Controls: the array is borrowed until the next registration or close. */
CORVIDA_API int Corvida_registerCtrls(void* handle, Control* controls, uint32_t count);
/* Runs the script of the registered control called name with value. */
CORVIDA_API int Corvida_setCtrl(void* handle, const char* name, int64_t value);
/* The controls registered with the camera (by Corvida_registerCtrls or a
 * bring-up from a file), with their limits and defaults; count 0 and
 * controls NULL when there are none. Result: 0, or USB_CAMERA_USB_ERROR for
 * a null handle. */
CORVIDA_API int Corvida_getControls(void* handle, const Control** controls, uint32_t* count);
/* The control called name among count controls: its FUNC_NAME exactly,
 * else its FUNC_NAME or CTRL_NAME ignoring letter case (the rule of
 * Corvida_setCtrlByName and the exposure loop); NULL when none is, or for
 * null arguments. */
CORVIDA_API const Control* Corvida_findControl(const Control* controls, uint32_t count, const char* name);

/* Something the camera keeps and releases for its owner: release(data)
 * runs once when Corvida_close destroys the camera, after its controls are
 * released (so data may hold the control array the camera borrowed). Lets
 * a library that opens cameras for its callers (the bring-up library) hand
 * them one handle that frees everything. One attachment per camera.
 * Result: 0; USB_CAMERA_USB_ERROR for a null handle;
 * USB_CAMERA_CONFIG_INVALID_ERROR for a null release or when the camera
 * already has an attachment (nothing changes). */
CORVIDA_API int Corvida_attachData(void* handle, void* data, void (*release)(void* data));
/* The data attached with this release function, else NULL (also for a
 * null handle): each owner finds only its own attachment. */
CORVIDA_API void* Corvida_attachedData(void* handle, void (*release)(void* data));

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Three entry points keep C++ linkage so that their symbols carry their
 * parameter types. C callers reach them through their C++ symbol names. */
#ifdef __cplusplus
/* Lists the devices of one vendor id by their place in the system's USB
 * device list, without opening them. */
CORVIDA_API int Corvida_scan_old(unsigned int* list, unsigned short vendor_id);
/* Single frame: starts the stream when needed and runs one capture. */
CORVIDA_API int Corvida_shot(void* handle);
/* A vendor request in either direction, carried as given; *transferred
 * receives the bytes moved. */
CORVIDA_API int Corvida_VRCMD(void* handle, unsigned char request, unsigned char direction, unsigned short value,
                              unsigned short index, unsigned int length, unsigned char* buffer,
                              unsigned int* transferred);
#elif defined(__GNUC__)
CORVIDA_API int Corvida_scan_old(unsigned int* list, unsigned short vendor_id) __asm__("_Z16Corvida_scan_oldPjt");
CORVIDA_API int Corvida_shot(void* handle) __asm__("_Z12Corvida_shotPv");
CORVIDA_API int Corvida_VRCMD(void* handle, unsigned char request, unsigned char direction, unsigned short value,
                              unsigned short index, unsigned int length, unsigned char* buffer,
                              unsigned int* transferred) __asm__("_Z13Corvida_VRCMDPvhhttjPhPj");
#endif

#include "corvida/controller.h"
#include "corvida/exposure.h"
#include "corvida/layout.h"

#endif /* CORVIDA_CORVIDA_H */
