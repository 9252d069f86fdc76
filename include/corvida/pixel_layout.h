/* Pixel layouts: how the bytes of a raw frame make a picture.
 *
 * The frame size follows the format mode (corvida.h); the layout says what
 * those bytes are:
 *   grey          one sample per pixel, line after line
 *   bayer_*       one sample per pixel of a colour mosaic; the name gives
 *                 the colours of the first two pixels of the first line and
 *                 of the second line (bayer_rggb: R G / G B)
 *   yuyv, uyvy    packed 4:2:2, 8-bit: two pixels in four bytes, Y0 U Y1 V
 *                 or U Y0 V Y1; the width must be even
 *   pair_side_by_side  two images of width x height in one frame, each line
 *                 holding a line of the first image and then the same line
 *                 of the second
 *   pair_stacked  two images of width x height, the whole first image and
 *                 then the whole second
 * Samples are 8 bits, or 16 bits stored least significant byte first; which
 * one follows from the frame size: a layout of one image takes
 * frame bytes / (width x height) bytes per sample, a pair half that.
 *
 * Without a layout chosen (CORVIDA_LAYOUT_DEFAULT) the format mode decides:
 *   0, 4     grey
 *   1, 2     grey with 16-bit samples when bytes_per_pixel is 2; with
 *            bytes_per_pixel 1 the two bytes per pixel are 4:2:2: yuyv for
 *            mode 1, uyvy for mode 2
 *   5        pair_side_by_side
 *   6        pair_stacked
 *   3        JPEG (not a raw layout)
 * The configuration file can name the layout ("PIXEL_LAYOUT" in its camera
 * parameters) and an application can choose it (Corvida_setPixelLayout).
 *
 * The rule is Corvida_describeLayout of the camera library, beside its
 * frame-size rule Corvida_frameSize; the names and the default layout are
 * in this header for programs without the camera library (the image
 * library takes a description made by it). The camera keeps each camera's
 * choice. */
#ifndef CORVIDA_PIXEL_LAYOUT_H
#define CORVIDA_PIXEL_LAYOUT_H

#include <stdint.h>

#include "corvida/corvida.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Layout codes. */
enum {
    CORVIDA_LAYOUT_DEFAULT = 0, /* follow the format mode */
    CORVIDA_LAYOUT_GREY = 1,
    CORVIDA_LAYOUT_BAYER_RGGB = 2,
    CORVIDA_LAYOUT_BAYER_BGGR = 3,
    CORVIDA_LAYOUT_BAYER_GRBG = 4,
    CORVIDA_LAYOUT_BAYER_GBRG = 5,
    CORVIDA_LAYOUT_YUYV = 6,
    CORVIDA_LAYOUT_UYVY = 7,
    CORVIDA_LAYOUT_PAIR_SIDE_BY_SIDE = 8,
    CORVIDA_LAYOUT_PAIR_STACKED = 9,
    CORVIDA_LAYOUT_JPEG = 10, /* described only: JPEG frames */
    CORVIDA_LAYOUT_COUNT = 11 /* codes are below this */
};

/* One frame format as a picture, made by corvida_describe_layout. */
typedef struct CorvidaPixelLayout {
    uint32_t layout;       /* CORVIDA_LAYOUT_*, never DEFAULT */
    uint32_t sample_bytes; /* 1, or 2 (16-bit, least significant byte first); 0 for JPEG */
    uint32_t images;       /* 1, or 2 for the pairs */
    uint32_t width;        /* pixels of one image */
    uint32_t height;       /* lines of one image */
    uint32_t frame_width;  /* the whole frame as one picture: 2 x width side by side */
    uint32_t frame_height; /* 2 x height stacked */
    uint32_t row_bytes;    /* bytes of one line of the whole frame */
    uint64_t frame_bytes;  /* bytes of a whole frame (0 for JPEG: any length) */
} CorvidaPixelLayout;

/* The layout a format mode gets when none is chosen. */
static inline uint32_t corvida_default_layout(uint32_t format_mode, uint32_t bytes_per_pixel)
{
    switch (format_mode) {
    case 1:
        return bytes_per_pixel == 1 ? CORVIDA_LAYOUT_YUYV : CORVIDA_LAYOUT_GREY;
    case 2:
        return bytes_per_pixel == 1 ? CORVIDA_LAYOUT_UYVY : CORVIDA_LAYOUT_GREY;
    case 3:
        return CORVIDA_LAYOUT_JPEG;
    case 5:
        return CORVIDA_LAYOUT_PAIR_SIDE_BY_SIDE;
    case 6:
        return CORVIDA_LAYOUT_PAIR_STACKED;
    default:
        return CORVIDA_LAYOUT_GREY;
    }
}

/* Whether a layout code is one of the four Bayer mosaics. */
static inline int corvida_layout_is_bayer(uint32_t layout)
{
    return layout >= CORVIDA_LAYOUT_BAYER_RGGB && layout <= CORVIDA_LAYOUT_BAYER_GBRG;
}

/* The colour of mosaic position x, y of a Bayer layout: 0 red, 1 green,
 * 2 blue (-1 for a layout that is not a mosaic). */
static inline int corvida_bayer_colour(uint32_t layout, uint32_t x, uint32_t y)
{
    static const char orders[4][5] = {"RGGB", "BGGR", "GRBG", "GBRG"};
    if (!corvida_layout_is_bayer(layout))
        return -1;
    const char c = orders[layout - CORVIDA_LAYOUT_BAYER_RGGB][(y % 2) * 2 + x % 2];
    return c == 'R' ? 0 : c == 'G' ? 1 : 2;
}

/* Whether a layout's pictures are colour: the Bayer mosaics and 4:2:2. */
static inline int corvida_layout_is_colour(uint32_t layout)
{
    return corvida_layout_is_bayer(layout) || layout == CORVIDA_LAYOUT_YUYV || layout == CORVIDA_LAYOUT_UYVY;
}

/* Describes the frames of cfg (width, height, bytes_per_pixel, format_mode)
 * in layout (DEFAULT: the format mode's), by the frame sizes of
 * Corvida_frameSize. Result: 0; USB_CAMERA_PIXEL_LAYOUT_ERROR when the
 * layout does not fit the frame size (or a 4:2:2 width is odd, or the
 * format mode has no frames); USB_CAMERA_CONFIG_INVALID_ERROR for null
 * arguments, an unknown layout code or parameters Corvida_frameSize
 * refuses. *out is zeroed on failure. */
CORVIDA_API int Corvida_describeLayout(const CorvidaCfg* cfg, uint32_t layout, CorvidaPixelLayout* out);

/* The name of a layout code ("bayer_rggb", "default", "jpeg"), or NULL. */
static inline const char* corvida_layout_name(uint32_t layout)
{
    static const char* const names[CORVIDA_LAYOUT_COUNT] = {
        "default", "grey", "bayer_rggb",        "bayer_bggr",   "bayer_grbg", "bayer_gbrg",
        "yuyv",    "uyvy", "pair_side_by_side", "pair_stacked", "jpeg"};
    return layout < CORVIDA_LAYOUT_COUNT ? names[layout] : 0;
}

/* Whether two names are equal, letter case of a ignored (b is lower case). */
static inline int corvida_layout_name_equal_(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const char c = *a >= 'A' && *a <= 'Z' ? (char)(*a - 'A' + 'a') : *a;
        if (c != *b)
            return 0;
    }
    return *a == *b;
}

/* The layout code of a name, letter case ignored ("gray" and "yuy2" are
 * taken too); -1 for NULL or an unknown name. */
static inline int corvida_layout_from_name(const char* name)
{
    if (name == 0)
        return -1;
    for (uint32_t code = 0; code < CORVIDA_LAYOUT_COUNT; ++code) {
        if (corvida_layout_name_equal_(name, corvida_layout_name(code)))
            return (int)code;
    }
    if (corvida_layout_name_equal_(name, "gray"))
        return CORVIDA_LAYOUT_GREY;
    if (corvida_layout_name_equal_(name, "yuy2"))
        return CORVIDA_LAYOUT_YUYV;
    return -1;
}

/* Chooses the layout of the camera's frames (CORVIDA_LAYOUT_DEFAULT: the
 * format mode's); it stays across Corvida_setCamCfg. Result: 0;
 * USB_CAMERA_PIXEL_LAYOUT_ERROR when it does not fit the current
 * configuration (nothing changes); USB_CAMERA_CONFIG_INVALID_ERROR for an
 * unknown code. */
CORVIDA_API int Corvida_setPixelLayout(void* handle, uint32_t layout);

/* The layout of the camera's frames under its current configuration.
 * Result: 0; USB_CAMERA_PIXEL_LAYOUT_ERROR when the chosen layout no longer
 * fits it (after Corvida_setCamCfg); USB_CAMERA_CONFIG_INVALID_ERROR for a
 * null output. */
CORVIDA_API int Corvida_getPixelLayout(void* handle, CorvidaPixelLayout* layout);

/* The layout of one frame of this camera (by its own description, so a
 * frame flagged by the board or delivered by forced read is told apart).
 * Result: 0 when the frame's bytes are a whole picture of that layout;
 * USB_CAMERA_PIXEL_LAYOUT_ERROR when they are not (*layout then still
 * describes the camera's layout where there is one); JPEG frames give
 * CORVIDA_LAYOUT_JPEG. */
CORVIDA_API int Corvida_frameLayout(void* handle, const CorvidaOutData* frame, CorvidaPixelLayout* layout);

/* The camera's nominal frame rate as a fraction (frames per second =
 * numerator / denominator), from the configuration file ("FRAME_RATE") or
 * set by the application; 0/1 when unknown. Informational: the board's
 * pace is set by its own registers. Set: 0, or
 * USB_CAMERA_CONFIG_INVALID_ERROR for a zero denominator with a non-zero
 * numerator. */
CORVIDA_API int Corvida_setFrameRate(void* handle, uint32_t numerator, uint32_t denominator);
CORVIDA_API int Corvida_getFrameRate(void* handle, uint32_t* numerator, uint32_t* denominator);

/* Frames without a copy. Takes the oldest queued frame out of the queue:
 * its frame buffer is lent to the caller, and the queue's slot gets a spare
 * buffer in exchange, so the stream goes on while the caller holds the
 * frame for as long as it likes. *frame (cfg, timestamp, data) stays valid
 * until Corvida_returnFrame, also across Corvida_setCamCfg and
 * Corvida_close. Runs where Corvida_readImage and Corvida_del may run.
 * Spare buffers are allocated when more frames are out than ever before,
 * and kept for reuse. Result: 0; USB_CAMERA_QUEUE_EMPTY_ERROR when no frame
 * is queued; USB_CAMERA_FRAMES_LENT_ERROR when 16 frames are out already
 * (the frame stays queued: read and copy it, or give frames back first);
 * USB_CAMERA_OUT_OF_MEMORY_ERROR (the frame stays queued). */
CORVIDA_API int Corvida_takeFrame(void* handle, CorvidaOutData** frame);

/* Gives a frame of Corvida_takeFrame back; any thread, once per frame, also
 * after the camera was closed. NULL does nothing. */
CORVIDA_API void Corvida_returnFrame(CorvidaOutData* frame);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_PIXEL_LAYOUT_H */
