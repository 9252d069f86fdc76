/* Saving frames as image files (libcorvida_image).
 *
 * A small library of its own, so that libCorvidaLib keeps needing only
 * libusb and Lua: this one links libpng. It needs nothing of the camera
 * library but the CorvidaOutData record.
 *
 * What a frame becomes:
 *   - a JPEG frame (cfg.format_mode CORVIDA_FORMAT_JPEG) is written as
 *     received, whatever format is asked for (its bytes are the image);
 *   - a raw frame whose image_size is a whole number of lines of
 *     cfg.height lines, each a whole number of samples of
 *     cfg.bytes_per_pixel (1 or 2) bytes, is a grey picture: 8-bit samples,
 *     or 16-bit samples stored least significant byte first as the board
 *     sends them; PNG and PGM write it unscaled (16-bit PNG and PGM with
 *     maxval 65535, both most significant byte first as the formats
 *     require);
 *   - any other raw frame is written as its bytes (raw).
 * Corvida_imageFormatFor tells in advance which of these a frame gets, so
 * that a caller can choose the file name's extension.
 *
 * Corvida_saveFrame writes under a temporary name in the same folder and
 * renames it to path only when the file is complete, so that a reader never
 * sees a half-written image under the final name; on failure nothing is
 * left behind and an existing file at path is untouched.
 *
 * Results are 0 or a status: CORVIDA_IMAGE_* below,
 * USB_CAMERA_OUT_OF_MEMORY_ERROR. After CORVIDA_IMAGE_WRITE_ERROR, errno
 * tells why. corvida/status.h has a name and a sentence for each, without
 * the camera library.
 * The functions keep no state and may run on several threads at once. */
#ifndef CORVIDA_IMAGE_FILE_H
#define CORVIDA_IMAGE_FILE_H

#include <stdio.h>

#include "corvida/corvida.h"
#include "corvida/export.h"
#include "corvida/pixel_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Image formats. */
enum {
    CORVIDA_IMAGE_AUTO = 0, /* JPEG frames as JPEG, grey pictures as PNG, other frames raw */
    CORVIDA_IMAGE_PNG = 1,  /* grey PNG, 8 or 16 bits per sample */
    CORVIDA_IMAGE_PGM = 2,  /* binary PGM (P5), maxval 255 or 65535 */
    CORVIDA_IMAGE_JPEG = 3, /* the JPEG bytes as received */
    CORVIDA_IMAGE_RAW = 4,  /* the frame's bytes as received */
    /* An 8-bit RGB PNG for previews, by the frame's pixel layout (the
     * *Layout functions): Bayer frames demosaiced (bilinear), 4:2:2
     * converted (BT.601), grey frames and pairs grey; samples above 8 bits
     * scaled down by cfg.bits_per_pixel. Without a layout that describes
     * the frame's bytes it is CORVIDA_IMAGE_PNG. */
    CORVIDA_IMAGE_PNG_COLOUR = 5
};

/* Statuses of the image functions. */
enum {
    CORVIDA_IMAGE_WRITE_ERROR = 0xFF91,  /* the file or stream could not be created, written or renamed (see errno) */
    CORVIDA_IMAGE_EMPTY_FRAME = 0xFF92,  /* no frame, or a frame without image bytes: nothing is written */
    CORVIDA_IMAGE_FORMAT_ERROR = 0xFF93, /* not a CORVIDA_IMAGE_* format */
    CORVIDA_IMAGE_ENCODE_ERROR = 0xFF94  /* the PNG encoder failed */
};

/* The format frame gets when format is asked for (see above): one of
 * CORVIDA_IMAGE_PNG, _PGM, _JPEG, _RAW; CORVIDA_IMAGE_FORMAT_ERROR for an
 * unknown format, CORVIDA_IMAGE_EMPTY_FRAME for no frame or no bytes. A
 * JPEG format asked for a raw frame gives CORVIDA_IMAGE_RAW. */
CORVIDA_API int Corvida_imageFormatFor(const CorvidaOutData* frame, int format);

/* The usual file name extension of a format ("png", "pgm", "jpg", "raw"),
 * or NULL for CORVIDA_IMAGE_AUTO and unknown values. */
CORVIDA_API const char* Corvida_imageExtension(int format);

/* Writes frame to the file at path in format, under a temporary name
 * renamed to path when complete. */
CORVIDA_API int Corvida_saveFrame(const CorvidaOutData* frame, const char* path, int format);

/* The same three with the frame's pixel layout (Corvida_frameLayout of the
 * camera, or Corvida_describeLayout; NULL: none), which only
 * CORVIDA_IMAGE_PNG_COLOUR uses. Every other format writes the frame as
 * the functions without a layout do: a Bayer frame as its grey mosaic,
 * as the sensor saw it. */
CORVIDA_API int Corvida_imageFormatForLayout(const CorvidaOutData* frame, const CorvidaPixelLayout* layout, int format);
CORVIDA_API int Corvida_saveFrameLayout(const CorvidaOutData* frame, const CorvidaPixelLayout* layout, const char* path,
                                        int format);
CORVIDA_API int Corvida_writeFrameLayout(const CorvidaOutData* frame, const CorvidaPixelLayout* layout, FILE* stream,
                                         int format);

/* Line y of a raw frame as 8-bit RGB, drawn as CORVIDA_IMAGE_PNG_COLOUR
 * draws it, for previews and video streams: line receives
 * layout->frame_width x 3 bytes (red, green, blue). Result: 0;
 * CORVIDA_IMAGE_EMPTY_FRAME for no frame, no bytes or a y below the
 * picture; USB_CAMERA_PIXEL_LAYOUT_ERROR when the layout does not describe
 * the frame's bytes (or the frame is JPEG). */
CORVIDA_API int Corvida_colourLine(const CorvidaOutData* frame, const CorvidaPixelLayout* layout, uint32_t y,
                                   uint8_t* line);

/* One pixel of a raw frame at the board's full depth, filled by
 * Corvida_pixelValue. */
typedef struct CorvidaPixelValue {
    uint32_t channels;  /* values used: 1, or 3 for 4:2:2 (Y, U, V) */
    uint32_t values[3]; /* the samples as sent (16-bit ones unscaled) */
    char names[4];      /* the channels' letters: "" grey, "R", "G" or "B" for the
                         * colour of a Bayer site, "YUV" for 4:2:2 */
    uint32_t bits;      /* significant bits of a value: 8, or cfg.bits_per_pixel
                         * (16 when not given) for 16-bit samples */
    uint32_t image;     /* 0, or 1 for a pixel of the second image of a pair */
} CorvidaPixelValue;

/* The pixel at x, y of the whole frame as one picture (layout->frame_width
 * x frame_height, as Corvida_colourLine draws it). Result: 0;
 * CORVIDA_IMAGE_EMPTY_FRAME for no frame or no bytes;
 * USB_CAMERA_PIXEL_LAYOUT_ERROR when the layout does not describe the
 * frame's bytes (or the frame is JPEG); USB_CAMERA_CONFIG_INVALID_ERROR for
 * a null output or a position outside the picture. */
CORVIDA_API int Corvida_pixelValue(const CorvidaOutData* frame, const CorvidaPixelLayout* layout, uint32_t x,
                                   uint32_t y, CorvidaPixelValue* value);

/* Appends frame in format to an open stream (for example standard output,
 * to pipe frames to another program: raw frames back to back, or a PGM or
 * JPEG stream) and flushes it. */
CORVIDA_API int Corvida_writeFrame(const CorvidaOutData* frame, FILE* stream, int format);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_IMAGE_FILE_H */
