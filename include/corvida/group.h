/* Camera groups (libcorvida_group): several boards used as one.
 *
 *   const char* configs[] = {"stereo.cfg"};
 *   const char* serials[] = {"LEFT", "RIGHT"};
 *   CorvidaGroupSetup setup = {sizeof setup};
 *   setup.select = CORVIDA_GROUP_SELECT_SERIALS;
 *   setup.serials = serials;
 *   setup.count = 2;
 *   setup.configs = configs;
 *   setup.config_count = 1;
 *   CorvidaGroup* group = NULL;
 *   CorvidaGroupError error;
 *   if (Corvida_groupOpen(&group, &setup, &error) != 0) {
 *       fprintf(stderr, "%s\n", error.message);
 *       return 1;
 *   }
 *   Corvida_groupStart(group, &error);
 *   for (int i = 0; i < 100; ++i) {
 *       CorvidaFrameSet set;
 *       if (Corvida_groupNextSet(group, &set, 2000, &error) != 0)
 *           break;                      // error.message names the camera
 *       ... set.frames[0], set.frames[1], set.skew_ns ...
 *       Corvida_groupReleaseSet(group);
 *   }
 *   Corvida_groupClose(group);
 *
 * Opening. Every board is opened and brought up from its configuration
 * file (as Corvida_openConfigFileEx does) on a thread of its own, so that
 * opening N boards takes about as long as opening one. One configuration
 * file serves every board, or each board has its own.
 *
 * Time base. Every frame of a group gets a host time: nanoseconds of the
 * host's real-time clock (CLOCK_REALTIME, comparable across processes and,
 * with a synchronised network clock, across hosts), computed from its
 * board's time stamp with that camera's clock model (corvida/time_base.h):
 * offset and drift, updated by every clock synchronisation, about once a
 * second. Corvida_groupGetCameraStats reports each camera's offset and
 * drift.
 *
 * Frame sets. Corvida_groupNextSet returns one frame of each camera whose
 * host times lie within the group's tolerance (by default half the frame
 * period measured on the streams), with the set's skew (latest minus
 * earliest). A frame that can have no partner in time (every other camera
 * is already past it) is released and counted as unmatched for its camera;
 * frames the cameras drop are counted by cause in each camera's
 * CorvidaStats. Boards that run free keep their phase only as well as
 * their crystals agree: two boards 100 ppm apart slip a whole 30 fps frame
 * period in about 5.5 minutes, and while the frames of three or more boards
 * spread further than the tolerance no sets form. Trigger mode, or a
 * hardware trigger line, keeps them in step.
 *
 * Trigger mode. Corvida_groupSetTriggerMode switches every camera to it;
 * Corvida_groupTrigger fires the software trigger of every camera at once
 * (one thread per camera sends its requests) and reports the spread
 * between the first and the last. Sets then match by trigger number, not
 * by a time tolerance. The frames of the n-th trigger
 * come back as the n-th set.
 *
 * Threads. Between Corvida_groupStart and Corvida_groupStop the group runs
 * one capture thread per camera (Corvida_captureImage in a loop). All other
 * group calls are made by the application, from one thread at a time (any
 * thread). While the group runs, the application must not call
 * Corvida_captureImage, Corvida_readImage, Corvida_del, Corvida_flush,
 * Corvida_beginCaptureImage, Corvida_endCaptureImage or the single-frame
 * calls on a member camera; calls that only send control requests
 * (controls, registers, user data, Corvida_getStats) may be made from the
 * thread that makes the group calls.
 *
 * A camera whose stream stops while the group runs ends the set call, once
 * the frames it had queued are used up, with the cause Corvida_waitFrame
 * gave for it (USB_CAMERA_UNPLUGGED_ERROR, USB_CAMERA_ENDPOINT_STALL_ERROR,
 * USB_CAMERA_DEVICE_ERROR, USB_CAMERA_FRAME_MISMATCH_ERROR,
 * USB_CAMERA_STREAM_STOPPED_ERROR); error.camera and error.message name the
 * camera ("camera 1 (serial RIGHT) was unplugged"). A camera that goes
 * silent ends it with CORVIDA_GROUP_TIMEOUT, naming the camera without a
 * frame. */
#ifndef CORVIDA_GROUP_H
#define CORVIDA_GROUP_H

#include <stdint.h>

#include "corvida/bringup.h"
#include "corvida/corvida.h"
#include "corvida/export.h"
#include "corvida/time_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most cameras in one group. */
#define CORVIDA_GROUP_MAX_CAMERAS 16

/* Status codes of the group calls, beside the USB_CAMERA_* and
 * CORVIDA_BRINGUP_* codes; Corvida_statusText has a sentence for each. */
enum {
    CORVIDA_GROUP_TIMEOUT = 0xFFD2,     /* no complete set within the time-out */
    CORVIDA_GROUP_NO_BOARDS = 0xFFD3,   /* the selection found no board that the configuration fits */
    CORVIDA_GROUP_SETUP_ERROR = 0xFFD4, /* the CorvidaGroupSetup is malformed */
    CORVIDA_GROUP_STATE_ERROR = 0xFFD5, /* the call does not fit the group's state (not started, ...) */
    CORVIDA_GROUP_START_ERROR = 0xFFD6  /* a camera's stream did not start */
};

/* CorvidaGroupSetup.select */
#define CORVIDA_GROUP_SELECT_INDEXES 0 /* boards by index, as Corvida_open counts them */
#define CORVIDA_GROUP_SELECT_SERIALS 1 /* boards by serial number (Corvida_openConfigFileBySerial) */
#define CORVIDA_GROUP_SELECT_ALL 2     /* every attached board the configuration fits */

/* What to open. Size-prefixed: set size to sizeof(CorvidaGroupSetup) and
 * zero what is not used; fields are only ever appended. */
typedef struct CorvidaGroupSetup {
    uint32_t size;              /* bytes of the caller's record */
    uint32_t select;            /* CORVIDA_GROUP_SELECT_* */
    uint32_t count;             /* entries of indexes or serials, 1..CORVIDA_GROUP_MAX_CAMERAS */
    const uint32_t* indexes;    /* SELECT_INDEXES: board indexes */
    const char* const* serials; /* SELECT_SERIALS: serial numbers */
    const char* const* configs; /* configuration files: one for every board, or one per board */
    uint32_t config_count;      /* 1, or the number of boards (not with SELECT_ALL) */
    uint32_t bringup_flags;     /* CORVIDA_BRINGUP_* flags of the bring-up */
    int64_t tolerance_ns;       /* largest skew of a set; 0 = half the measured frame period */
} CorvidaGroupSetup;

/* Why a group call failed. Every call that takes one fills it completely
 * (zeroes, camera -1 and an empty message on success). */
typedef struct CorvidaGroupError {
    int status;        /* CORVIDA_GROUP_*, CORVIDA_BRINGUP_* or USB_CAMERA_* code, 0 = none */
    int camera;        /* position of the camera in the group it concerns, -1 = none */
    int usb_error;     /* libusb code behind it (negative), 0 = none */
    char message[640]; /* one line for users, naming the camera and the cause */
} CorvidaGroupError;

/* A group of cameras, opened by Corvida_groupOpen. */
typedef struct CorvidaGroup CorvidaGroup;

/* Opens and brings up the boards of setup in parallel. On success *group
 * holds every camera, in the order of setup (SELECT_ALL: by board index);
 * on failure *group is NULL and nothing stays open. With SELECT_ALL a board
 * that cannot be brought up (busy, or the configuration does not fit it)
 * is left out; CORVIDA_GROUP_NO_BOARDS when none is left. error may be
 * NULL. */
CORVIDA_API int Corvida_groupOpen(CorvidaGroup** group, const CorvidaGroupSetup* setup, CorvidaGroupError* error);

/* Stops the group if it runs, closes every camera and frees the group.
 * NULL does nothing. Frames of a set still held become invalid. */
CORVIDA_API void Corvida_groupClose(CorvidaGroup* group);

/* Cameras in the group. */
CORVIDA_API uint32_t Corvida_groupSize(const CorvidaGroup* group);

/* The camera handle at position (owned by the group; never Corvida_close
 * it), or NULL beyond the size. */
CORVIDA_API void* Corvida_groupCamera(const CorvidaGroup* group, uint32_t position);

/* "camera 1 (board 2, serial RIGHT)": how messages name the camera at
 * position; "" beyond the size. */
CORVIDA_API const char* Corvida_groupCameraName(const CorvidaGroup* group, uint32_t position);

/* Starts every camera's stream (on its capture thread, all at about the
 * same moment) and the capture threads. On a failure nothing runs. */
CORVIDA_API int Corvida_groupStart(CorvidaGroup* group, CorvidaGroupError* error);

/* Stops every stream and joins the capture threads. Frames still queued
 * stay counted as they are; a set still held is released. Always 0. */
CORVIDA_API int Corvida_groupStop(CorvidaGroup* group);

/* Trigger mode on (1) or continuous mode (0) for every camera, while the
 * group is stopped. Result: 0, CORVIDA_GROUP_STATE_ERROR while it runs, or
 * the first camera's failure (USB_CAMERA_UNSUPPORTED_ERROR: a board without
 * the mode), naming it. */
CORVIDA_API int Corvida_groupSetTriggerMode(CorvidaGroup* group, int on, CorvidaGroupError* error);

/* The exposure loop (corvida/exposure.h) for the group: mode CORVIDA_AE_*
 * and target (0 keeps each camera's). With leader CORVIDA_GROUP_EACH_OWN
 * every camera runs its own loop; with a camera position, that camera
 * runs the loop and the others take its exposure and gain values (the
 * controls of the same FUNC_NAME) on their own capture threads after each
 * change, so the cameras see the scene alike. May be called while the
 * group runs. Result: 0; CORVIDA_GROUP_SETUP_ERROR for a leader that is no
 * camera position; or the first camera's failure (as
 * CORVIDA_EXPOSURE_NO_CONTROL), naming it: then no camera runs a loop. */
#define CORVIDA_GROUP_EACH_OWN (-1)
CORVIDA_API int Corvida_groupSetAutoExposure(CorvidaGroup* group, uint32_t mode, double target, int32_t leader,
                                             CorvidaGroupError* error);

/* Fires the software trigger of every camera together, each from its own
 * thread, and returns when all are sent. *spread_ns (may be NULL) receives
 * the host time from the first camera's trigger sent to the last one's.
 * Result: 0, CORVIDA_GROUP_STATE_ERROR when the group is not running in
 * trigger mode, or the failure of the first camera (in group order) whose
 * trigger failed, naming it (the others were triggered: that trigger's set
 * cannot be complete). */
CORVIDA_API int Corvida_groupTrigger(CorvidaGroup* group, int64_t* spread_ns, CorvidaGroupError* error);

/* One frame set. Its frames stay valid until Corvida_groupReleaseSet, the
 * next Corvida_groupNextSet (which releases it first), Corvida_groupStop
 * or Corvida_groupClose. Each is the oldest queued frame of its camera
 * (Corvida_groupCamera), so it may be taken on loan instead
 * (Corvida_takeFrame on that camera, or Corvida_recorderTakeCameraFrameAt):
 * use the lent frame from then on; releasing the set leaves that camera's
 * queue alone. */
typedef struct CorvidaFrameSet {
    uint64_t number;                                   /* sets returned since the group was opened, from 0 */
    uint64_t trigger;                                  /* trigger mode: the trigger it answers, from 0; else 0 */
    uint32_t count;                                    /* cameras, = Corvida_groupSize */
    uint32_t reserved;                                 /* 0 */
    int64_t time_ns;                                   /* host time of the earliest frame */
    int64_t skew_ns;                                   /* latest minus earliest host time */
    CorvidaOutData* frames[CORVIDA_GROUP_MAX_CAMERAS]; /* by camera position */
    int64_t host_ns[CORVIDA_GROUP_MAX_CAMERAS];        /* each frame's host time */
} CorvidaFrameSet;

/* Waits up to timeout_ms (negative: without a limit) for the next set.
 * Result: 0 with *set filled; CORVIDA_GROUP_TIMEOUT; CORVIDA_GROUP_STATE_ERROR
 * when the group is not running; or the cause a camera's stream stopped
 * with, naming the camera (see above). */
CORVIDA_API int Corvida_groupNextSet(CorvidaGroup* group, CorvidaFrameSet* set, int timeout_ms,
                                     CorvidaGroupError* error);

/* Releases the frames of the set held, if any. Always 0. */
CORVIDA_API int Corvida_groupReleaseSet(CorvidaGroup* group);

/* What the group has done, overall. Size-prefixed. */
typedef struct CorvidaGroupStats {
    uint32_t size;                  /* in: bytes of the caller's record; out: bytes filled */
    uint32_t cameras;               /* Corvida_groupSize */
    uint64_t sets;                  /* sets returned */
    int64_t tolerance_ns;           /* in force now; 0 while not yet measured, and in trigger mode */
    int64_t max_skew_ns;            /* largest skew of a returned set */
    int64_t last_trigger_spread_ns; /* of the last Corvida_groupTrigger, 0 = none */
    uint64_t triggers;              /* group triggers fired */
} CorvidaGroupStats;

/* One camera of a group. Size-prefixed. Frames the camera dropped, by
 * cause, are in its own statistics: Corvida_getStats on
 * Corvida_groupCamera. */
typedef struct CorvidaGroupCameraStats {
    uint32_t size;             /* in: bytes of the caller's record; out: bytes filled */
    uint32_t stopped;          /* 1 when its stream stopped while the group ran */
    uint64_t frames_matched;   /* frames returned in sets */
    uint64_t frames_unmatched; /* frames released without a partner in time */
    int64_t frame_period_ns;   /* measured on the stream, 0 = not yet */
    int64_t clock_offset_ns;   /* board clock minus host time (CorvidaClockModel) */
    double clock_drift_ppm;    /* board clock drift (CorvidaClockModel) */
    double clock_offset_ms;    /* clock_offset_ns in ms, never saturated (CorvidaClockModel) */
} CorvidaGroupCameraStats;

/* Fill *stats (at most stats->size bytes). Result: 0, or
 * USB_CAMERA_CONFIG_INVALID_ERROR for a null record, a size below 8 or a
 * position beyond the size. */
CORVIDA_API int Corvida_groupGetStats(CorvidaGroup* group, CorvidaGroupStats* stats);
CORVIDA_API int Corvida_groupGetCameraStats(CorvidaGroup* group, uint32_t position, CorvidaGroupCameraStats* stats);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_GROUP_H */
