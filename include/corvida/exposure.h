/* Automatic exposure and gain (libCorvidaLib).
 *
 * The loop runs inside the calls that capture (Corvida_waitFrame,
 * Corvida_captureImage, Corvida_getSingleFrame) on the caller's thread: no
 * thread of its own. Each frame that completes is measured (the mean, or a
 * percentile, of its raw samples over a region, at its bit depth and pixel
 * layout); after the capture call has decoded it, the loop sets the
 * camera's exposure and gain controls toward the target level: exposure
 * first, gain once exposure is at its maximum (darker: gain down to its
 * floor first, then exposure), within the controls' MIN_VALUE..MAX_VALUE
 * and in whole STEPs. After a change it skips the frames the change cannot
 * show yet (the delay), and waits a few frames more while the level shows
 * no sign of it (frames on their way to the host), so it never acts twice
 * on one change and does not hunt.
 *
 * Controls: the control called "Exposure" and the one called "Gain" (by
 * FUNC_NAME or CTRL_NAME ignoring letter case, as Corvida_setCtrlByName
 * finds them), or those the configuration file names with AE_EXPOSURE and
 * AE_GAIN; AE_DELAY gives the delay in frames. Gain is optional; without an
 * exposure control the loop does not start (CORVIDA_EXPOSURE_NO_CONTROL).
 * Both are assumed to act linearly (twice the value, twice the level); a
 * control that does not costs iterations, not stability. The loop starts
 * from the values it set last, else from the controls' DEF values; the
 * gain's floor (its lowest value in use) is its DEF (its unity gain), or
 * the floor given in the settings.
 *
 * Controls are set on the thread that captures. While the loop runs
 * (continuous or one-shot) set these two controls only through the loop's
 * calls; the other calls here may run on any thread. */
#ifndef CORVIDA_EXPOSURE_H
#define CORVIDA_EXPOSURE_H

#include <stddef.h>
#include <stdint.h>

#include "corvida/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the loop (rows of corvida/status.h). */
enum {
    CORVIDA_EXPOSURE_NO_CONTROL = 0xFFF3,  /* no exposure control to drive */
    CORVIDA_EXPOSURE_UNMEASURABLE = 0xFFF4 /* JPEG frames: nothing to measure */
};

/* Modes of the loop. */
#define CORVIDA_AE_OFF 0        /* not running; the controls keep their values */
#define CORVIDA_AE_CONTINUOUS 1 /* follows the scene frame after frame */
#define CORVIDA_AE_LOCKED 2     /* holds the values it reached; measures on */
#define CORVIDA_AE_ONE_SHOT 3   /* runs until converged (or at a limit), then locks */

/* Metering (CorvidaExposureSettings.metering). */
#define CORVIDA_AE_METER_MEAN 0       /* the mean level of the region */
#define CORVIDA_AE_METER_PERCENTILE 1 /* the level below which `percentile` % of its pixels lie */

/* Settings of the loop. Fill with Corvida_getExposureSettings (the
 * camera's, or the defaults for a null handle), change, pass to
 * Corvida_setExposureSettings. New fields are only ever appended: keep
 * size as filled. */
typedef struct CorvidaExposureSettings {
    uint32_t size;     /* bytes of the record */
    uint32_t metering; /* CORVIDA_AE_METER_* (default mean) */
    double target;     /* level to reach, a fraction of full scale, 0.01..0.99 (default 0.4) */
    double percentile; /* 0..100 for the percentile meter (default 50) */
    /* Region measured, as fractions of the picture (default all of it). */
    double roi_x;      /* left edge, 0..1 (default 0) */
    double roi_y;      /* top edge, 0..1 (default 0) */
    double roi_width;  /* width, above 0 (default 1) */
    double roi_height; /* height, above 0 (default 1) */
    /* Frames until a control change shows: the change is seen in the
     * delay-th frame after it (1 = the next; default 2, or AE_DELAY). */
    uint32_t delay_frames;
    /* Bits of a sample (full scale 2^bits - 1); 0: the configuration's
     * bits_per_pixel (BIT_WIDTH), else 8 per byte of a sample. */
    uint32_t bits;
    /* Anti-flicker: exposure in whole multiples of this many exposure units
     * (one period of the mains light: 1/100 s or 1/120 s in the control's
     * units) once exposure reaches one; the gain makes up the rest. 0: off. */
    double flicker_step;
    /* Gain floor in the gain control's units; below 0: its DEF value. */
    double gain_floor;
    /* Converged within target x (1 +- tolerance) (default 0.02). */
    double tolerance;
    /* Once converged the loop acts again only beyond target x
     * (1 +- reenter) (default 0.06). */
    double reenter;
} CorvidaExposureSettings;

/* Flags of CorvidaExposureState.flags. */
#define CORVIDA_AE_CONVERGED 0x01       /* the level is within tolerance of the target */
#define CORVIDA_AE_EXPOSURE_AT_MAX 0x02 /* brighter wanted, exposure at its maximum */
#define CORVIDA_AE_EXPOSURE_AT_MIN 0x04 /* darker wanted, exposure at its minimum */
#define CORVIDA_AE_GAIN_AT_MAX 0x08     /* brighter wanted, gain at its maximum (or no gain control) */
#define CORVIDA_AE_GAIN_AT_MIN 0x10     /* darker wanted, gain at its floor (or no gain control) */
#define CORVIDA_AE_HAS_GAIN 0x20        /* the camera has a gain control the loop drives */

/* What the loop does now. */
typedef struct CorvidaExposureState {
    uint32_t size;             /* in: bytes of the caller's record; out: bytes filled */
    uint32_t mode;             /* CORVIDA_AE_* mode */
    uint32_t flags;            /* CORVIDA_AE_CONVERGED ... */
    int32_t status;            /* 0, or why the loop cannot run or its last control write failed */
    int64_t exposure;          /* the exposure control's value the loop set (or started from) */
    int64_t gain;              /* the gain control's value (0 without one) */
    double level;              /* the last frame's measured level, 0..1 (-1: none measured yet) */
    double target;             /* the target level */
    uint64_t frames;           /* frames measured since the loop was started */
    uint64_t changes;          /* control changes made */
    uint64_t converged_frame;  /* frames measured when it last converged (0: not yet) */
    char exposure_control[64]; /* FUNC_NAME of the exposure control it drives ("" none) */
    char gain_control[64];     /* FUNC_NAME of the gain control it drives ("" none) */
    /* CPU time the loop spent measuring and deciding since it started, in
     * nanoseconds (its control writes not counted). */
    uint64_t cpu_ns;
} CorvidaExposureState;

/* Starts, stops, locks or unlocks the loop (CORVIDA_AE_*). Starting finds
 * the controls; continuous or one-shot from off or locked starts measuring
 * afresh from the values the controls have. Result: 0;
 * CORVIDA_EXPOSURE_NO_CONTROL when the camera has no exposure control (the
 * mode stays off); CORVIDA_EXPOSURE_UNMEASURABLE for JPEG frames;
 * USB_CAMERA_CONFIG_INVALID_ERROR for an unknown mode or a null handle. */
CORVIDA_API int Corvida_setAutoExposure(void* handle, uint32_t mode);
/* The same with a target level (0.01..0.99; 0 keeps the current one). */
CORVIDA_API int Corvida_setAutoExposureTarget(void* handle, uint32_t mode, double target);
/* The camera's settings (null handle: the defaults). Result: 0, or
 * USB_CAMERA_CONFIG_INVALID_ERROR for a null record. */
CORVIDA_API int Corvida_getExposureSettings(void* handle, CorvidaExposureSettings* settings);
/* Changes the settings; a running loop goes on from where it is. Result:
 * 0, or USB_CAMERA_CONFIG_INVALID_ERROR for a null handle or record or a
 * value out of range (nothing changes). */
CORVIDA_API int Corvida_setExposureSettings(void* handle, const CorvidaExposureSettings* settings);
/* Names the controls the loop drives (FUNC_NAME or CTRL_NAME; null or ""
 * for the defaults "Exposure" and "Gain"); takes effect at the next start.
 * Result: 0, or USB_CAMERA_CONFIG_INVALID_ERROR for a null handle. */
CORVIDA_API int Corvida_setExposureControls(void* handle, const char* exposure, const char* gain);
/* Fills *state (at most state->size bytes). Result: 0, or
 * USB_CAMERA_CONFIG_INVALID_ERROR for a null handle or record or a size
 * below 16. */
CORVIDA_API int Corvida_getExposureState(void* handle, CorvidaExposureState* state);
/* The name of a mode ("off", "continuous", "locked", "one-shot"), or null. */
CORVIDA_API const char* Corvida_exposureModeName(uint32_t mode);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CORVIDA_EXPOSURE_H */
