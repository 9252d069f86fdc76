/* Pieces of the corvidasrc element that need no board: caps from a camera
 * description, the "controls" property text, and buffer time stamps. */
#ifndef GST_CORVIDA_FORMAT_H
#define GST_CORVIDA_FORMAT_H

#include <gst/gst.h>

#include "corvida/corvida.h"

G_BEGIN_DECLS

/* What GStreamer sees of one camera's frames. */
typedef struct CorvidaFrameFormat {
    gboolean jpeg;      /* image/jpeg, variable length */
    guint width;        /* pixels */
    guint height;       /* lines */
    guint sample_bytes; /* raw: 1 (GRAY8) or 2 (GRAY16_LE); JPEG: 0 */
    gsize row_bytes;    /* raw: bytes of one line as the board sends it */
    gsize max_size;     /* bytes of the largest frame */
} CorvidaFrameFormat;

/* Fills format from a camera description. FALSE, with *why set to a static
 * sentence, when GStreamer has no format for such frames. */
gboolean corvida_frame_format(const CorvidaCfg* cfg, CorvidaFrameFormat* format, const gchar** why);

/* Fixed caps for format at fps_n/fps_d (0/1: variable rate). */
GstCaps* corvida_frame_caps(const CorvidaFrameFormat* format, gint fps_n, gint fps_d);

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

G_END_DECLS

#endif /* GST_CORVIDA_FORMAT_H */
