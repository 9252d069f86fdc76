/* The frame rate a client announces for a camera's stream (libCorvidaLib).
 *
 * One rule for every client (the GStreamer element, the server, your own
 * program), so that caps, RTSP timing and file durations agree from the
 * first frame on:
 *   1. the configured rate (FRAME_RATE of the configuration file, or
 *      Corvida_setFrameRate) when there is one, exactly as given;
 *   2. else the rate measured on the board's own frame times and frame
 *      counters of the stream's first frames (CORVIDA_RATE_SAMPLES of
 *      them), snapped to a standard rate when within
 *      CORVIDA_RATE_TOLERANCE_PERMILLE of one: a few frames cannot tell 30
 *      from 29.97, so 1000/1001 rates are only ever configured.
 * Measure before announcing anything: a client that announces a variable
 * rate (0/1) first and changes it later breaks encoders and muxers. */
#ifndef CORVIDA_FRAME_RATE_H
#define CORVIDA_FRAME_RATE_H

#include <stdint.h>

#include "corvida/corvida.h"
#include "corvida/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frames to measure a rate on: eight frame intervals. */
#define CORVIDA_RATE_SAMPLES 9
/* How far (in thousandths) a measured rate may be from a standard rate to
 * be taken as it. The standard rates are 1, 2, 3, 4, 5, 6, 7.5, 8, 10, 12,
 * 12.5, 15, 20, 24, 25, 30, 40, 48, 50, 60, 72, 75, 90, 100, 120, 144, 150,
 * 180, 200, 240, 250 and 300 frames per second. Otherwise the measured rate
 * is given in whole frames per second when within 5 thousandths of one,
 * else in hundredths. */
#define CORVIDA_RATE_TOLERANCE_PERMILLE 15

/* One frame of a measurement. */
typedef struct CorvidaRateSample {
    int64_t time_ns;      /* host real time of the frame (Corvida_frameHostTimeNs) */
    uint32_t counter;     /* the stream's 16-bit frame counter, when has_counter */
    uint32_t has_counter; /* 1: counter is the board's; 0: the stream carries none */
} CorvidaRateSample;

/* Fills *sample from frame, a queued frame of this camera (from
 * Corvida_readImage, Corvida_waitFrame or Corvida_peekImage, not yet
 * released). May run on the thread that reads frames while another thread
 * captures. Result: 0, or USB_CAMERA_CONFIG_INVALID_ERROR for null
 * arguments or a frame that is not queued on this camera. */
CORVIDA_API int Corvida_rateSample(void* handle, const CorvidaOutData* frame, CorvidaRateSample* sample);

/* The rate to announce (rule above): configured_num / configured_den when
 * configured_num and configured_den are above 0, else measured on count
 * samples in arrival order. Frame intervals come from the counters when
 * every sample has one (frames the board or host lost in between count as
 * intervals), else from the spacing of the times; the rate is the slope of a
 * line through the samples (the first 256 are used). Pure: no camera needed.
 * Result: 0 with *numerator / *denominator set; USB_CAMERA_NO_FRAME_YET
 * (and 0/1) when neither is there: fewer than three samples, or times that
 * show no rate (not increasing, or above 1000 frames per second);
 * USB_CAMERA_CONFIG_INVALID_ERROR for null outputs, or null samples with a
 * count. */
CORVIDA_API int Corvida_chooseFrameRate(uint32_t configured_num, uint32_t configured_den,
                                        const CorvidaRateSample* samples, uint32_t count, uint32_t* numerator,
                                        uint32_t* denominator);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_FRAME_RATE_H */
