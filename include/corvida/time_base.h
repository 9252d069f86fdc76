/* Frame times in host time (libCorvidaLib).
 *
 * A board that stamps its frames does so with its own clock, which the
 * library synchronises with the host at open and about once a second while
 * Corvida_captureImage runs. Between synchronisations the board clock
 * drifts (its crystal is some parts per million off), and a board may
 * either set its clock to the host time it is given or keep its own clock
 * running. Each camera keeps a model of its board clock, updated by every
 * synchronisation: the offset of the board clock from host time and its
 * drift. Corvida_frameHostTimeNs puts any frame on the host's real-time
 * clock with it, so frames of several boards can be compared. */
#ifndef CORVIDA_TIME_BASE_H
#define CORVIDA_TIME_BASE_H

#include <stdint.h>

#include "corvida/corvida.h"
#include "corvida/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The board clock model of one camera. Size-prefixed: set size to
 * sizeof(CorvidaClockModel); fields are only ever appended. */
typedef struct CorvidaClockModel {
    uint32_t size;         /* in: bytes of the caller's record; out: bytes filled */
    uint32_t time_base;    /* CORVIDA_TIME_BASE_* of the camera's frames */
    uint32_t syncs;        /* clock synchronisations since open */
    uint32_t free_running; /* 1: the board keeps its own clock across
                            * synchronisations; 0: it takes the host time
                            * (or it is not known yet) */
    int64_t offset_ns;     /* board clock minus host time at the last
                            * synchronisation (positive: ahead), saturated */
    double drift_ppm;      /* board clock rate against the host clock, parts
                            * per million (positive: runs fast), from a line
                            * through the last 32 readings. 0 for a board
                            * that takes the host time at every
                            * synchronisation: over one-second intervals its
                            * drift cannot be told from the varying delay of
                            * the request, and it moves a frame's time by at
                            * most drift * 1 s */
    double offset_ms;      /* offset_ns in milliseconds, exact where offset_ns
                            * saturates (a free-running board clock that
                            * counts from 0 is about 426 years behind) */
} CorvidaClockModel;

/* Fills *model (at most model->size bytes). May run on any thread while
 * another thread captures. Result: 0, or USB_CAMERA_CONFIG_INVALID_ERROR for
 * a null record or a size below 8. */
CORVIDA_API int Corvida_getClockModel(void* handle, CorvidaClockModel* model);

/* Host real time (CLOCK_REALTIME, ns since 1970-01-01 UTC) of frame, a
 * queued frame of this camera (from Corvida_readImage or
 * Corvida_peekImage, not yet released):
 *   board clock time stamps: through the camera's clock model;
 *   host tick time stamps:   as they are (taken when the frame's first
 *                            bytes were decoded);
 *   no time stamp:           the host time the frame was queued.
 * May run on the thread that reads frames while another thread captures.
 * Result: 0, or USB_CAMERA_CONFIG_INVALID_ERROR for null arguments or a
 * frame that is not queued on this camera. */
CORVIDA_API int Corvida_frameHostTimeNs(void* handle, const CorvidaOutData* frame, int64_t* realtime_ns);

/* Points *frame at the queued frame at position (0 = the oldest, the one
 * Corvida_readImage returns) without releasing anything. Result: 0, or
 * USB_CAMERA_QUEUE_EMPTY_ERROR (and *frame NULL) when fewer frames are
 * queued. A consumer-side call, as Corvida_readImage. */
CORVIDA_API int Corvida_peekImage(void* handle, uint32_t position, CorvidaOutData** frame);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_TIME_BASE_H */
