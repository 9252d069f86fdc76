#include "corvida_format.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

gboolean corvida_frame_format(const CorvidaCfg* cfg, CorvidaFrameFormat* format, const gchar** why)
{
    memset(format, 0, sizeof *format);
    if (cfg->bytes_per_pixel != 1 && cfg->bytes_per_pixel != 2) {
        *why = "only one or two bytes per pixel can be carried";
        return FALSE;
    }
    /* The library's rule: the length of every raw frame, and its frame
     * buffer, which no JPEG frame outgrows. */
    guint64 frame_bytes = 0;
    guint64 buffer_bytes = 0;
    if (Corvida_frameSize(cfg, &frame_bytes, &buffer_bytes) == USB_CAMERA_CONFIG_INVALID_ERROR) {
        *why = "the image size is missing or out of range (SIZE = width, height, each 1 to 65535, and a frame "
               "of at most 4 GiB)";
        return FALSE;
    }
    format->width = cfg->width;
    format->height = cfg->height;
    switch (cfg->format_mode) {
    case CORVIDA_FORMAT_JPEG:
        format->jpeg = TRUE;
        format->max_size = (gsize)buffer_bytes;
        return TRUE;
    case CORVIDA_FORMAT_RAW:
    case CORVIDA_FORMAT_RAW_ALT:
        break;
    case CORVIDA_FORMAT_RAW16_A:
    case CORVIDA_FORMAT_RAW16_B:
        /* Always two bytes per pixel on the wire; only samples above 8 bits
         * are known to fill them as little-endian 16-bit values. */
        if (cfg->bytes_per_pixel != 2) {
            *why = "frame formats 1 and 2 with samples of 8 bits or less have no known pixel layout";
            return FALSE;
        }
        break;
    case CORVIDA_FORMAT_DOUBLE_A:
    case CORVIDA_FORMAT_DOUBLE_B:
        *why = "frame formats 5 and 6 (two images per frame) have no GStreamer format";
        return FALSE;
    default:
        *why = "the frame format is neither raw (0, 1, 2, 4) nor JPEG (3)";
        return FALSE;
    }
    format->sample_bytes = cfg->bytes_per_pixel;
    format->row_bytes = (gsize)cfg->width * cfg->bytes_per_pixel;
    format->max_size = (gsize)frame_bytes;
    return TRUE;
}

GstCaps* corvida_frame_caps(const CorvidaFrameFormat* format, gint fps_n, gint fps_d)
{
    if (format->jpeg)
        return gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, (gint)format->width, "height", G_TYPE_INT,
                                   (gint)format->height, "framerate", GST_TYPE_FRACTION, fps_n, fps_d, NULL);
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                               format->sample_bytes == 1 ? "GRAY8" : "GRAY16_LE", "width", G_TYPE_INT,
                               (gint)format->width, "height", G_TYPE_INT, (gint)format->height, "framerate",
                               GST_TYPE_FRACTION, fps_n, fps_d, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, NULL);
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
        if (*item == '\0')
            continue;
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
        if (*value_text == '\0' || *end != '\0' || errno != 0) {
            *error = g_strdup_printf("the value of \"%s\" is not a whole number: \"%s\"", name, value_text);
            break;
        }
        CorvidaControlSetting setting = {g_strdup(name), (gint64)value};
        g_array_append_val(settings, setting);
    }
    g_strfreev(parts);
    if (*error != NULL) {
        g_array_unref(settings);
        return NULL;
    }
    return settings;
}

GstClockTime corvida_buffer_time(GstClockTime running_now, gint64 age_ns, GstClockTime previous)
{
    GstClockTime time = running_now;
    if (age_ns > 0)
        time = (guint64)age_ns < running_now ? running_now - (guint64)age_ns : 0;
    /* Strictly increasing: a board clock re-synchronised with the host's,
     * or frames stamped partly by each clock, may go back a little. */
    if (GST_CLOCK_TIME_IS_VALID(previous) && time <= previous)
        time = previous + 1;
    return time;
}
