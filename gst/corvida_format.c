/*
 * Turns a camera description into GStreamer caps, control text into name and value pairs, and
 * capture times into buffer time stamps. corvida_frame_caps reads the record that
 * corvida_frame_format fills, so the latter must have returned TRUE first. corvida_buffer_time
 * moves a time back by the frame's age, and corvida_grid_time snaps a time to a frame rate. No
 * state is kept here: the previous time and the grid belong to the caller, who passes them in
 * again for the next frame.
 */
#include "corvida_format.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

gboolean corvida_frame_format(const CorvidaCfg* cfg, guint32 layout, CorvidaFrameFormat* format, const gchar** why)
{
    /* The JPEG branch returns early and relies on this: its name stays NULL and its sample, row
       and stride sizes stay 0. */
    memset(format, 0, sizeof *format);
    if (cfg->bytes_per_pixel != 1 && cfg->bytes_per_pixel != 2) {
        *why = "only one or two bytes per pixel can be carried";
        return FALSE;
    }
    /* The library's rule: the length of every raw frame, and its frame
     * buffer, which no JPEG frame outgrows. */
    guint64 buffer_bytes = 0;
    if (Corvida_frameSize(cfg, NULL, &buffer_bytes) == USB_CAMERA_CONFIG_INVALID_ERROR) {
        *why = "the image size is missing or out of range (SIZE = width, height, each 1 to 65535, and a frame "
               "of at most 4 GiB)";
        return FALSE;
    }
    CorvidaPixelLayout d;
    int status = Corvida_describeLayout(cfg, layout, &d);
    if (status == USB_CAMERA_CONFIG_INVALID_ERROR) {
        *why = "the pixel layout is unknown";
        return FALSE;
    }
    if (status != USB_CAMERA_OK) {
        *why = cfg->format_mode == CORVIDA_FORMAT_FLAGGED || cfg->format_mode > CORVIDA_FORMAT_DOUBLE_B
                   ? "the frame format is neither raw (0, 1, 2, 4, 5, 6) nor JPEG (3)"
                   : "the pixel layout does not fit the frame format (its size, or an odd width for 4:2:2)";
        return FALSE;
    }
    format->width = d.frame_width;
    format->height = d.frame_height;
    if (d.layout == CORVIDA_LAYOUT_JPEG) {
        format->jpeg = TRUE;
        format->max_size = (gsize)buffer_bytes;
        return TRUE;
    }
    /* Each image may be within the limit while the pair is not: two images 40000 wide, side by
       side, make 80000. */
    if (d.frame_width > 65535 || d.frame_height > 65535) {
        *why = "a pair of images is wider or higher than 65535 pixels";
        return FALSE;
    }
    const gboolean wide = d.sample_bytes == 2;
    switch (d.layout) {
    case CORVIDA_LAYOUT_BAYER_RGGB:
        format->name = wide ? "rggb16le" : "rggb";
        break;
    case CORVIDA_LAYOUT_BAYER_BGGR:
        format->name = wide ? "bggr16le" : "bggr";
        break;
    case CORVIDA_LAYOUT_BAYER_GRBG:
        format->name = wide ? "grbg16le" : "grbg";
        break;
    case CORVIDA_LAYOUT_BAYER_GBRG:
        format->name = wide ? "gbrg16le" : "gbrg";
        break;
    case CORVIDA_LAYOUT_YUYV:
        format->name = "YUY2";
        break;
    case CORVIDA_LAYOUT_UYVY:
        format->name = "UYVY";
        break;
    default: /* grey and the pairs */
        format->name = wide ? "GRAY16_LE" : "GRAY8";
        break;
    }
    format->bayer = corvida_layout_is_bayer(d.layout);
    format->sample_bytes = d.sample_bytes;
    format->row_bytes = d.row_bytes;
    /* Bayer lines are padded to a multiple of 4, so a 642-byte row takes 644 bytes in a buffer.
       max_size below counts the unpadded frame, so a padded buffer can need more than that. */
    format->bayer_stride = GST_ROUND_UP_4(d.row_bytes);
    format->max_size = (gsize)d.frame_bytes;
    return TRUE;
}

GstCaps* corvida_frame_caps(const CorvidaFrameFormat* format, gint fps_n, gint fps_d)
{
    if (format->jpeg)
        return gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, (gint)format->width, "height", G_TYPE_INT,
                                   (gint)format->height, "framerate", GST_TYPE_FRACTION, fps_n, fps_d, NULL);
    return gst_caps_new_simple(format->bayer ? "video/x-bayer" : "video/x-raw", "format", G_TYPE_STRING, format->name,
                               "width", G_TYPE_INT, (gint)format->width, "height", G_TYPE_INT, (gint)format->height,
                               "framerate", GST_TYPE_FRACTION, fps_n, fps_d, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1,
                               1, NULL);
}

/* A source counts only if both its numbers are positive. Camera values above G_MAXINT would not
   survive the cast to gint, so they fall through to the measured rate. Even on FALSE the outputs
   are set, to 0/1, which is usable as a variable rate in caps. */
gboolean corvida_choose_rate(gint property_n, gint property_d, guint32 camera_n, guint32 camera_d, gint measured_n,
                             gint measured_d, gint* fps_n, gint* fps_d)
{
    if (property_n > 0 && property_d > 0) {
        *fps_n = property_n;
        *fps_d = property_d;
    } else if (camera_n > 0 && camera_d > 0 && camera_n <= G_MAXINT && camera_d <= G_MAXINT) {
        *fps_n = (gint)camera_n;
        *fps_d = (gint)camera_d;
    } else if (measured_n > 0 && measured_d > 0) {
        *fps_n = measured_n;
        *fps_d = measured_d;
    } else {
        *fps_n = 0;
        *fps_d = 1;
        return FALSE;
    }
    return TRUE;
}

static void clear_setting(gpointer data) { g_free(((CorvidaControlSetting*)data)->name); }

GArray* corvida_parse_controls(const gchar* text, gchar** error)
{
    *error = NULL;
    GArray* settings = g_array_new(FALSE, TRUE, sizeof(CorvidaControlSetting));
    g_array_set_clear_func(settings, clear_setting);
    if (text == NULL)
        return settings;

    gchar** parts = g_strsplit_set(text, ",;", -1);
    for (gchar** part = parts; *part != NULL; ++part) {
        gchar* item = g_strstrip(*part);
        /* Empty pieces are skipped, so a trailing comma or a doubled separator is no error. */
        if (*item == '\0')
            continue;
        /* The first '=' splits the item: "a=b=3" gives the value "b=3", which is then rejected as
           a number. */
        gchar* equals = strchr(item, '=');
        if (equals == NULL) {
            *error = g_strdup_printf("\"%s\" is not NAME=VALUE", item);
            break;
        }
        *equals = '\0';
        gchar* name = g_strstrip(item);
        gchar* value_text = g_strstrip(equals + 1);
        if (*name == '\0') {
            *error = g_strdup_printf("\"=%s\" names no control", value_text);
            break;
        }
        char* end = NULL;
        errno = 0;
        long long value = strtoll(value_text, &end, 0);
        /* strtoll stops at the terminator for an empty value too, so that needs its own test.
           errno catches values outside the range of long long. Base 0 also reads a leading 0 as
           octal: "010" is 8. */
        if (*value_text == '\0' || *end != '\0' || errno != 0) {
            *error = g_strdup_printf("the value of \"%s\" is not a whole number: \"%s\"", name, value_text);
            break;
        }
        /* The name is copied because it points into parts, which is freed below. */
        CorvidaControlSetting setting = {g_strdup(name), (gint64)value};
        g_array_append_val(settings, setting);
    }
    g_strfreev(parts);
    if (*error != NULL) {
        /* One bad item discards the whole list; the clear function frees the names gathered so
           far. */
        g_array_unref(settings);
        return NULL;
    }
    return settings;
}

GstClockTime corvida_buffer_time(GstClockTime running_now, gint64 age_ns, GstClockTime previous)
{
    GstClockTime time = running_now;
    /* An age beyond the running time gives 0, as the unsigned subtraction would otherwise wrap. */
    if (age_ns > 0)
        time = (guint64)age_ns < running_now ? running_now - (guint64)age_ns : 0;
    /* Strictly increasing: a board clock re-synchronised with the host's,
     * or frames stamped partly by each clock, may go back a little. */
    if (GST_CLOCK_TIME_IS_VALID(previous) && time <= previous)
        time = previous + 1;
    return time;
}

/* At 30/1 with origin 0, a frame at 40 ms is 1.2 periods in and gets tick 1, 33333333 ns. One at
   45 ms also rounds to tick 1, which is taken, so it gets tick 2, 66666667 ns. */
GstClockTime corvida_grid_time(CorvidaFrameGrid* grid, GstClockTime time, gint fps_n, gint fps_d)
{
    if (fps_n <= 0 || fps_d <= 0 || !GST_CLOCK_TIME_IS_VALID(time))
        return time;
    const guint64 period_num = GST_SECOND * (guint64)fps_d; /* a period is period_num / fps_n ns */
    if (GST_CLOCK_TIME_IS_VALID(grid->origin)) {
        guint64 tick =
            time > grid->origin ? gst_util_uint64_scale_round(time - grid->origin, (guint64)fps_n, period_num) : 0;
        if (tick <= grid->tick)
            tick = grid->tick + 1;
        /* Computed from the origin rather than by adding periods, so rounding errors do not build
           up. */
        const GstClockTime snapped = grid->origin + gst_util_uint64_scale_round(tick, period_num, (guint64)fps_n);
        const GstClockTime ahead = gst_util_uint64_scale_round(8, period_num, (guint64)fps_n);
        if (snapped <= time + ahead) {
            grid->tick = tick;
            grid->last = snapped;
            return snapped;
        }
        /* Snapped times can lie ahead of the real ones, so a restart at the plain time could step
           back behind the previous frame. */
        if (time <= grid->last)
            time = grid->last + 1;
    }
    grid->origin = time;
    grid->tick = 0;
    grid->last = time;
    return time;
}
