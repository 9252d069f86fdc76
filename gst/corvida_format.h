/* Pieces of the corvidasrc element that need no board: caps from a camera
 * description, the "controls" property text, and buffer time stamps. */
#ifndef GST_CORVIDA_FORMAT_H
#define GST_CORVIDA_FORMAT_H

#include <gst/gst.h>

#include "corvida/corvida.h"
#include "corvida/pixel_layout.h"

G_BEGIN_DECLS

/* What GStreamer sees of one camera's frames. */
typedef struct CorvidaFrameFormat {
    gboolean jpeg;      /* image/jpeg, variable length */
    gboolean bayer;     /* video/x-bayer: lines padded to 4 bytes, no video info */
    const gchar* name;  /* raw: the caps' format ("GRAY8", "YUY2", "rggb", ...) */
    guint sample_bytes; /* raw: 1, or 2 (16-bit samples); JPEG: 0 */
    guint width;        /* pixels of the caps (a pair side by side: both images) */
    guint height;       /* lines of the caps (a pair stacked: both images) */
    gsize row_bytes;    /* raw: bytes of one line as the board sends it */
    gsize bayer_stride; /* Bayer: bytes of one line in a buffer */
    gsize max_size;     /* bytes of the largest frame as the board sends it */
} CorvidaFrameFormat;

/* Fills format from a camera description and its pixel layout
 * (CORVIDA_LAYOUT_*, DEFAULT: the format mode's). A pair of images is one
 * picture of both, side by side or one above the other as the board sends
 * them. FALSE, with *why set to a static sentence, when GStreamer has no
 * format for such frames. */
gboolean corvida_frame_format(const CorvidaCfg* cfg, guint32 layout, CorvidaFrameFormat* format, const gchar** why);

/* Fixed caps for format at fps_n/fps_d (0/1: variable rate). */
GstCaps* corvida_frame_caps(const CorvidaFrameFormat* format, gint fps_n, gint fps_d);

/* The frame rate the element announces: the property's when set (not
 * 0/1), else the camera's nominal one (not 0/1), else measured_n /
 * measured_d; FALSE when none is known. */
gboolean corvida_choose_rate(gint property_n, gint property_d, guint32 camera_n, guint32 camera_d, gint measured_n,
                             gint measured_d, gint* fps_n, gint* fps_d);

/* One "name=value" of the controls property. */
typedef struct CorvidaControlSetting {
    gchar* name;
    gint64 value;
} CorvidaControlSetting;

/* Parses "Name=value, Other name=value" (',' or ';' between settings,
 * blanks around names and values ignored, values decimal or 0x hex, may be
 * negative). Returns an array of CorvidaControlSetting that frees its names
 * itself, empty for NULL or blank text; NULL with *error set (free with
 * g_free) when the text is malformed. */
GArray* corvida_parse_controls(const gchar* text, gchar** error);

/* Buffer time from a frame's capture time. running_now is the pipeline's
 * running time when the frame was taken; age_ns how long before that the
 * board finished the frame (negative or unknown: 0). The result is after
 * previous (GST_CLOCK_TIME_NONE: no previous buffer), by 1 ns at least, and
 * never negative. */
GstClockTime corvida_buffer_time(GstClockTime running_now, gint64 age_ns, GstClockTime previous);

/* Frame times on the grid of a frame rate, for streams that carry the
 * rate: each time moves to the nearest tick after the previous frame's,
 * so frames stamped as their bytes arrive keep an even pace (a lost frame
 * leaves its tick empty, a burst of frames takes the next ticks). Where the
 * grid runs more than eight frame periods ahead of the times (the board is
 * faster than the rate), it starts again at the time, or 1 ns after the
 * previous frame's. Start with origin GST_CLOCK_TIME_NONE. A rate of 0/1
 * leaves times as they are. */
typedef struct CorvidaFrameGrid {
    GstClockTime origin; /* the time of tick 0; NONE: no frame yet */
    guint64 tick;        /* the previous frame's tick */
    GstClockTime last;   /* the previous frame's time */
} CorvidaFrameGrid;

GstClockTime corvida_grid_time(CorvidaFrameGrid* grid, GstClockTime time, gint fps_n, gint fps_d);

G_END_DECLS

#endif /* GST_CORVIDA_FORMAT_H */
