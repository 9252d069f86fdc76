/* Recordings: a camera's frames in one file, with each frame's board time
 * stamp, host time, frame counter and size, every loss event with its
 * cause, and once the camera's description (configuration file text, board
 * identity, control values, SDK version). libcorvida_record; the layout is
 * documented in docs/recording.md.
 *
 * Writing: Corvida_recorderCreate starts a writer thread with a bounded
 * queue. Corvida_recorderAddFrame copies a frame into the queue and returns
 * at once; when the queue is full the frame is dropped and counted (a loss
 * event of cause CORVIDA_LOSS_RECORDER_QUEUE_FULL), so recording never
 * stalls capture. The writer appends whole records in large sequential
 * writes. A recording whose program dies keeps every record written before
 * (Corvida_recordingOpen reads it; Corvida_recordingRepair cuts a torn tail
 * and closes it). A full disk ends the recording: the file is cut back to
 * its last whole record, marked as ended by a full disk, and stays
 * readable; later frames are counted as CORVIDA_LOSS_NOT_WRITTEN.
 *
 * Reading: Corvida_recordingOpen checks the file and lists its frames, loss
 * events and description. Frame bytes are read in place from a read-only
 * memory mapping (Corvida_recordingFrameData) or copied
 * (Corvida_recordingReadFrame). A damaged or truncated file gives a status,
 * never a crash: the reader keeps what precedes the damage and says where it
 * began.
 *
 * Results are 0 or a status: CORVIDA_RECORD_* below,
 * USB_CAMERA_CONFIG_INVALID_ERROR for invalid arguments,
 * USB_CAMERA_OUT_OF_MEMORY_ERROR. Corvida_statusText (corvida/bringup.h)
 * has a sentence for each. A recorder may be used from several threads;
 * a recording may be read from several threads at once. */
#ifndef CORVIDA_RECORD_H
#define CORVIDA_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "corvida/corvida.h"
#include "corvida/export.h"
#include "corvida/pixel_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses of the recording functions. */
enum {
    CORVIDA_RECORD_IO_ERROR = 0xFFE1,      /* the file could not be created, read or written (see the message) */
    CORVIDA_RECORD_DISK_FULL = 0xFFE2,     /* no room left on the storage (or the file size limit): ended */
    CORVIDA_RECORD_FORMAT_ERROR = 0xFFE3,  /* not a recording, or its file header is damaged */
    CORVIDA_RECORD_VERSION_ERROR = 0xFFE4, /* written by a newer layout version this reader does not know */
    CORVIDA_RECORD_QUEUE_FULL = 0xFFE5,    /* the writer's queue was full: the frame was dropped and counted */
    CORVIDA_RECORD_RANGE_ERROR = 0xFFE6,   /* no frame, loss event or entry with that index or key */
    CORVIDA_RECORD_DAMAGED = 0xFFE7,       /* the file is readable up to a damaged or torn part */
    CORVIDA_RECORD_ENDED = 0xFFE8          /* the recorder stopped after an error; nothing more is written */
};

/* Causes of loss events. The first five are the camera library's drop
 * causes (CorvidaStats); counts are frames except where noted. */
enum {
    CORVIDA_LOSS_QUEUE_FULL = 1,          /* the camera's frame queue was full */
    CORVIDA_LOSS_SEQUENCE_GAP = 2,        /* frames missing by the stream's frame counter */
    CORVIDA_LOSS_WRONG_LENGTH = 3,        /* frames of a length the format does not allow */
    CORVIDA_LOSS_NO_START = 4,            /* JPEG frames without their start of image */
    CORVIDA_LOSS_DEVICE_ERROR = 5,        /* frames cut off by a device error */
    CORVIDA_LOSS_TRANSFER_TIMEOUT = 6,    /* bulk transfers that timed out (count: transfers) */
    CORVIDA_LOSS_TRANSFER_FAILED = 7,     /* bulk transfers that failed (count: transfers) */
    CORVIDA_LOSS_RECORDER_QUEUE_FULL = 8, /* frames the recorder dropped: its queue was full */
    CORVIDA_LOSS_NOT_WRITTEN = 9,         /* frames given after the recording ended (disk full, error) */
    CORVIDA_LOSS_OTHER = 10               /* frames dropped for a cause this version does not name */
};

/* A short name of a loss cause ("queue_full", "sequence_gap", ...), or NULL
 * for an unknown value. */
CORVIDA_API const char* Corvida_lossCauseName(uint32_t cause);

/* 1 when a loss event of cause counts frames (every cause but the transfer
 * causes, which count bulk transfers), else 0. */
CORVIDA_API int Corvida_lossCountsFrames(uint32_t cause);

/* How a recording ended (CorvidaRecordingSummary.end). */
enum {
    CORVIDA_RECORD_END_NONE = 0,      /* no end record: the writer did not finish (killed, power cut) */
    CORVIDA_RECORD_END_CLOSED = 1,    /* closed normally */
    CORVIDA_RECORD_END_DISK_FULL = 2, /* the storage was full */
    CORVIDA_RECORD_END_ERROR = 3,     /* a write error */
    CORVIDA_RECORD_END_REPAIRED = 4   /* closed afterwards by Corvida_recordingRepair */
};

/* ---- Writing ---- */

typedef struct CorvidaRecorder CorvidaRecorder;

/* Options of Corvida_recorderCreate; a null pointer or zeroed fields take
 * the defaults. */
typedef struct CorvidaRecorderOptions {
    uint32_t size;        /* sizeof(CorvidaRecorderOptions) */
    uint32_t flags;       /* CORVIDA_RECORDER_* */
    uint64_t queue_bytes; /* bytes of the writer's queue; 0 = 256 MiB (64 MiB on 32-bit systems) */
} CorvidaRecorderOptions;

/* Replace an existing file (else an existing file is an error). */
#define CORVIDA_RECORDER_OVERWRITE 1u

/* Progress of a recorder, filled by Corvida_recorderProgress and
 * Corvida_recorderClose. */
typedef struct CorvidaRecorderProgress {
    uint32_t size;             /* in: sizeof(CorvidaRecorderProgress) */
    int32_t status;            /* 0, or the error that ended the recording */
    uint64_t frames_queued;    /* frames accepted by Corvida_recorderAddFrame */
    uint64_t frames_written;   /* frames whose record is in the file */
    uint64_t bytes_written;    /* bytes of the file */
    uint64_t frames_dropped;   /* frames dropped by the recorder (queue full, after the end) */
    uint64_t frames_lost;      /* frames lost before the recorder, by the loss events recorded */
    uint64_t queue_bytes;      /* the queue's size */
    uint64_t queue_high_water; /* the most bytes the queue held at once */
    int32_t os_error;          /* errno of the error, 0 = none */
    uint32_t reserved;         /* 0 */
} CorvidaRecorderProgress;

/* Per-frame facts besides the image; see CorvidaRecordingFrame. */
typedef struct CorvidaRecordFrameInfo {
    int64_t host_time_ns; /* host real time (ns since 1970), 0 = now */
    uint32_t counter;     /* the stream's frame counter */
    uint8_t has_counter;  /* 1 when counter holds one */
    uint8_t wrong_length; /* 1: delivered by forced read with a wrong length */
    uint16_t reserved;    /* 0 */
} CorvidaRecordFrameInfo;

/* Creates the file at path and starts the writer. On failure *recorder is
 * NULL and message (when not NULL) holds why. */
CORVIDA_API int Corvida_recorderCreate(CorvidaRecorder** recorder, const char* path,
                                       const CorvidaRecorderOptions* options, char* message, size_t message_size);

/* Adds one description entry (a key of up to 255 bytes and a value of up to
 * 16 MiB, any bytes). Waits for room in the queue: description entries are
 * never dropped. */
CORVIDA_API int Corvida_recorderAddInfo(CorvidaRecorder* recorder, const char* key, const void* value,
                                        uint32_t value_size);

/* Describes a camera: its board identity, the configuration file's text
 * (config_path may be NULL, else the file is read), its controls and their
 * values, its camera parameters, time base and the SDK version; and takes
 * the camera's statistics as the start for loss events. The camera must
 * stay open while frames of it are added and until the recorder is closed. */
CORVIDA_API int Corvida_recorderDescribeCamera(CorvidaRecorder* recorder, void* camera, const char* config_path);

/* Sets the value recorded for a control (its last applied value) in the
 * description written by Corvida_recorderDescribeCamera; call it before. */
CORVIDA_API int Corvida_recorderSetControlValue(CorvidaRecorder* recorder, const char* name, int64_t value);

/* Queues a copy of frame. Result: 0; CORVIDA_RECORD_QUEUE_FULL when it was
 * dropped (counted); CORVIDA_RECORD_ENDED (or the error) after the
 * recording ended. info may be NULL (host time now, no counter). */
CORVIDA_API int Corvida_recorderAddFrame(CorvidaRecorder* recorder, const CorvidaOutData* frame,
                                         const CorvidaRecordFrameInfo* info);

/* Queues a frame of the described camera, a frame returned by
 * Corvida_readImage or Corvida_getSingleFrame and not yet released: takes
 * its frame counter and, first, records the losses the camera's statistics
 * counted since the previous frame. Its host time is the frame's on the
 * SDK's time base (Corvida_frameHostTimeNs: when it was taken), or the
 * moment it is queued when the camera cannot tell. Results as
 * Corvida_recorderAddFrame. */
CORVIDA_API int Corvida_recorderAddCameraFrame(CorvidaRecorder* recorder, const CorvidaOutData* frame);
/* The same with the frame's host time given (0 = as
 * Corvida_recorderAddCameraFrame), for frames of a camera group, whose
 * sets carry each frame's host time. */
CORVIDA_API int Corvida_recorderAddCameraFrameAt(CorvidaRecorder* recorder, const CorvidaOutData* frame,
                                                 int64_t host_time_ns);

/* Records the oldest queued frame of the described camera without a copy
 * on the calling thread: the frame is taken out of the queue
 * (Corvida_takeFrame), its bytes are copied into the file's record by the
 * writer thread, and the frame goes back to the camera after that (or at
 * once when it is not queued). Call it where Corvida_del may be called, in
 * place of Corvida_recorderAddCameraFrame and Corvida_del. When no frame
 * can be lent (16 out already), the frame is copied and released as by
 * those two. Results as Corvida_recorderAddCameraFrame, and
 * USB_CAMERA_QUEUE_EMPTY_ERROR when no frame is queued,
 * USB_CAMERA_CONFIG_INVALID_ERROR when no camera is described. */
CORVIDA_API int Corvida_recorderTakeCameraFrame(CorvidaRecorder* recorder);
/* The same with the frame's host time given (0 = as
 * Corvida_recorderTakeCameraFrame), for the frames of a camera group's set
 * (each its camera's oldest queued frame), whose sets carry each frame's
 * host time. */
CORVIDA_API int Corvida_recorderTakeCameraFrameAt(CorvidaRecorder* recorder, int64_t host_time_ns);

/* Records the losses the described camera counted since the last frame;
 * Corvida_recorderClose does it too. */
CORVIDA_API int Corvida_recorderSyncLosses(CorvidaRecorder* recorder);

/* Most cameras of one frame set. */
#define CORVIDA_RECORD_SET_MAX 16
/* No frame of that camera in the set. */
#define CORVIDA_RECORD_NO_FRAME UINT64_MAX

/* One frame set of a camera group: which frame of each camera's recording
 * belongs to it. */
typedef struct CorvidaRecordingSet {
    uint64_t number;                               /* the set's number (from 0) */
    int64_t time_ns;                               /* host time of its earliest frame */
    int64_t skew_ns;                               /* latest minus earliest host time */
    uint32_t count;                                /* cameras, 1..CORVIDA_RECORD_SET_MAX */
    uint32_t reserved;                             /* 0 */
    uint64_t frames[CORVIDA_RECORD_SET_MAX];       /* by camera position: the frame's number
                                                    * (CorvidaRecordingFrame.number) in that
                                                    * camera's recording, or CORVIDA_RECORD_NO_FRAME */
    int64_t frame_host_ns[CORVIDA_RECORD_SET_MAX]; /* each frame's host time */
} CorvidaRecordingSet;

/* Records a frame set (the index of a group recording holds them). Waits
 * for room in the queue, as description entries do. */
CORVIDA_API int Corvida_recorderAddSet(CorvidaRecorder* recorder, const CorvidaRecordingSet* set);

/* The frame number the recorder gave the last frame it accepted
 * (Corvida_recorderAddFrame and Corvida_recorderAddCameraFrame returned 0),
 * CORVIDA_RECORD_NO_FRAME when none. */
CORVIDA_API uint64_t Corvida_recorderLastFrameNumber(CorvidaRecorder* recorder);

/* Records a loss event of count frames (or transfers) of cause. */
CORVIDA_API int Corvida_recorderAddLoss(CorvidaRecorder* recorder, uint32_t cause, uint64_t count);

/* Fills *progress (at most progress->size bytes). */
CORVIDA_API int Corvida_recorderProgress(CorvidaRecorder* recorder, CorvidaRecorderProgress* progress);

/* Writes what is queued and the end record, closes the file and frees the
 * recorder. progress (may be NULL) gets the final counts. Result: 0, or the
 * error that ended the recording (the file is readable either way). */
CORVIDA_API int Corvida_recorderClose(CorvidaRecorder* recorder, CorvidaRecorderProgress* progress);

/* ---- Reading ---- */

typedef struct CorvidaRecording CorvidaRecording;

/* One frame of a recording. */
typedef struct CorvidaRecordingFrame {
    uint64_t index;       /* 0.. in recording order, as the reader lists frames */
    uint64_t number;      /* the writer's frame number: a gap shows frames lost to damage */
    uint64_t file_offset; /* where its bytes start in the file (a multiple of 64) */
    uint32_t image_size;  /* bytes */
    uint32_t camera_type; /* CorvidaCfg.camera_type */
    uint64_t timestamp;   /* CorvidaOutData.timestamp: board time, host ticks or 0 */
    int64_t
        host_time_ns; /* host real time of the frame (ns since 1970): when it was taken, or when the recorder took it */
    uint32_t counter; /* the stream's frame counter when has_counter */
    uint16_t width;   /* CorvidaCfg fields of the frame */
    uint16_t height;  /* CorvidaCfg.height */
    uint8_t bytes_per_pixel; /* CorvidaCfg.bytes_per_pixel */
    uint8_t bits_per_pixel;  /* CorvidaCfg.bits_per_pixel */
    uint8_t format_mode;     /* CorvidaCfg.format_mode */
    uint8_t has_counter;     /* 1 when counter holds the frame counter */
    uint8_t wrong_length;    /* delivered by forced read with a wrong length */
    uint8_t reserved[7];     /* 0 */
} CorvidaRecordingFrame;

/* One loss event. */
typedef struct CorvidaRecordingLoss {
    uint32_t cause;        /* CORVIDA_LOSS_* */
    uint32_t reserved;     /* 0 */
    uint64_t count;        /* frames (transfers for the transfer causes) */
    uint64_t before_frame; /* index of the first frame recorded after it (= frames when none came) */
    int64_t host_time_ns;  /* when it was recorded */
} CorvidaRecordingLoss;

/* What a recording holds. */
typedef struct CorvidaRecordingSummary {
    uint32_t size;              /* in: sizeof(CorvidaRecordingSummary) */
    uint32_t version;           /* layout version of the file */
    uint64_t frames;            /* frames readable */
    uint64_t losses;            /* loss events */
    uint64_t frames_lost;       /* frames lost, all frame causes */
    uint64_t info_entries;      /* description entries */
    uint64_t file_size;         /* bytes of the file */
    uint64_t valid_bytes;       /* bytes up to the end of the last whole record */
    uint64_t damaged_bytes;     /* bytes that could not be read (torn tail, damaged records) */
    uint64_t image_bytes;       /* bytes of all frames */
    int64_t first_host_time_ns; /* host time of the first frame (ns since 1970) */
    int64_t last_host_time_ns;  /* host time of the last frame */
    uint32_t end;               /* CORVIDA_RECORD_END_* */
    uint32_t reserved;          /* 0 */
    uint64_t sets;              /* frame sets (the index of a group recording) */
} CorvidaRecordingSummary;

/* Opens and checks a recording. A file that is readable up to a damaged or
 * torn part opens too (the summary says how much is lost) unless strict is
 * 1, when that gives CORVIDA_RECORD_DAMAGED. On failure *recording is NULL
 * and message (when not NULL) says why. */
CORVIDA_API int Corvida_recordingOpen(CorvidaRecording** recording, const char* path, int strict, char* message,
                                      size_t message_size);
/* The same from bytes in memory, which must stay valid until the recording
 * is closed. */
CORVIDA_API int Corvida_recordingOpenMemory(CorvidaRecording** recording, const void* data, size_t size, int strict,
                                            char* message, size_t message_size);
CORVIDA_API void Corvida_recordingClose(CorvidaRecording* recording);

/* Fills *summary (at most summary->size bytes). */
CORVIDA_API int Corvida_recordingSummary(const CorvidaRecording* recording, CorvidaRecordingSummary* summary);
CORVIDA_API int Corvida_recordingFrame(const CorvidaRecording* recording, uint64_t index, CorvidaRecordingFrame* frame);
/* Points *data at the bytes of frame index, valid until the recording is
 * closed (a read-only mapping of the file: no copy).
 * USB_CAMERA_UNSUPPORTED_ERROR when the file could not be mapped whole (a
 * large file on a 32-bit system): use Corvida_recordingReadFrame. */
CORVIDA_API int Corvida_recordingFrameData(const CorvidaRecording* recording, uint64_t index, const uint8_t** data);
/* Copies the bytes of frame index into buffer (at least its image_size
 * bytes). */
CORVIDA_API int Corvida_recordingReadFrame(const CorvidaRecording* recording, uint64_t index, void* buffer,
                                           size_t buffer_size);
/* A frame as the camera library describes frames (data pointing into the
 * mapping, as Corvida_recordingFrameData). */
CORVIDA_API int Corvida_recordingOutData(const CorvidaRecording* recording, uint64_t index, CorvidaOutData* frame);
/* The pixel layout of frame index (corvida/pixel_layout.h): the camera's
 * as recorded ("camera.pixel_layout"), else the format mode's, as the MCAP
 * export shapes its images. Result: 0 when the frame's bytes are a whole
 * picture of it (JPEG frames: layout CORVIDA_LAYOUT_JPEG);
 * USB_CAMERA_PIXEL_LAYOUT_ERROR when they are not (a wrong length delivered
 * by forced read: *layout still describes the layout where there is one);
 * CORVIDA_RECORD_RANGE_ERROR for an index past the last frame. */
CORVIDA_API int Corvida_recordingFrameLayout(const CorvidaRecording* recording, uint64_t index,
                                             CorvidaPixelLayout* layout);
CORVIDA_API int Corvida_recordingLoss(const CorvidaRecording* recording, uint64_t index, CorvidaRecordingLoss* loss);
/* Frame set by position (0..sets-1). */
CORVIDA_API int Corvida_recordingSet(const CorvidaRecording* recording, uint64_t index, CorvidaRecordingSet* set);
/* Description entry by position (0..info_entries-1) or by key (the last
 * entry of that key). The value is not terminated; *value_size gives its
 * bytes. Pointers stay valid until the recording is closed. */
CORVIDA_API int Corvida_recordingInfoAt(const CorvidaRecording* recording, uint64_t index, const char** key,
                                        const uint8_t** value, uint32_t* value_size);
CORVIDA_API int Corvida_recordingInfo(const CorvidaRecording* recording, const char* key, const uint8_t** value,
                                      uint32_t* value_size);

/* ---- MCAP export ---- */

/* Options of Corvida_recordingExportMcap; a null pointer or zeroed fields
 * take the defaults. */
typedef struct CorvidaMcapOptions {
    uint32_t size;        /* sizeof(CorvidaMcapOptions) */
    uint32_t flags;       /* CORVIDA_MCAP_* */
    uint64_t chunk_bytes; /* messages per chunk, in bytes; 0 = 4 MiB */
    /* Called about every 16 MiB with the input bytes read and their total,
     * and once with both equal when all is read; a non-zero result stops
     * the export (CORVIDA_RECORD_ENDED, no output file). May be NULL. */
    int (*progress)(void* user, uint64_t done, uint64_t total);
    void* user;
} CorvidaMcapOptions;

/* Replace an existing output file (else an existing file is an error). */
#define CORVIDA_MCAP_OVERWRITE 1u

/* What an export wrote. Size-prefixed. */
typedef struct CorvidaMcapResult {
    uint32_t size;          /* in: sizeof(CorvidaMcapResult) */
    uint32_t cameras;       /* camera recordings exported */
    uint64_t images;        /* image messages */
    uint64_t losses;        /* loss event messages */
    uint64_t sets;          /* frame set messages */
    uint64_t messages;      /* all messages (with the camera info messages) */
    uint64_t chunks;        /* chunks */
    uint64_t bytes_read;    /* input bytes */
    uint64_t bytes_written; /* bytes of the MCAP file */
} CorvidaMcapResult;

/* Writes the recordings at paths[0..count-1] as one MCAP file at mcap_path
 * (docs/recording.md gives its channels). A path may be a folder written by
 * a group recording: its camera recordings (cameraN.cvr) and its index of
 * sets (sets.cvr). Each camera gets a channel of sensor_msgs/msg/Image
 * (CompressedImage for JPEG), one of CameraInfo and one of loss events; a
 * group's sets go on a channel of their own; the descriptions become
 * metadata records. Messages of several recordings are merged by host
 * time. One sequential pass over each recording, with memory that does
 * not grow with its size. On failure the output file is removed and
 * message says why. result may be NULL. */
CORVIDA_API int Corvida_recordingExportMcap(const char* const* paths, uint32_t count, const char* mcap_path,
                                            const CorvidaMcapOptions* options, CorvidaMcapResult* result, char* message,
                                            size_t message_size);

/* Makes a recording whose writer did not finish whole again: cuts it after
 * its last whole record and appends an end record (CORVIDA_RECORD_END_REPAIRED).
 * A recording that ended normally is left as it is. Damaged records inside
 * the file cannot be mended (readers skip them): a closed recording with
 * such damage is left as it is and the result is CORVIDA_RECORD_DAMAGED;
 * after a repair of a torn end, message names the damage that remains.
 * summary (may be NULL) describes the result. */
CORVIDA_API int Corvida_recordingRepair(const char* path, CorvidaRecordingSummary* summary, char* message,
                                        size_t message_size);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_RECORD_H */
