/* corvidasrc: brings a camera board up from a configuration file and pushes
 * its frames, one copy each, into buffers from a pool.
 *
 * Threads: start, stop and the frame loop (create) run on GStreamer's
 * streaming side; unlock runs on the thread that flushes or changes state
 * and stops the board's stream, which wakes a capture that is waiting. The
 * stream lock keeps that stop and the (re)start in create apart. While the
 * stream runs, a capture thread of the element's own drives it (the
 * library's frame call without a frame), so that frames are taken in and
 * stamped when they arrive, also while a synchronised sink holds the
 * streaming thread; create reads them from the library's queue. */
#include "gstcorvidasrc.h"

#include <string.h>
#include <time.h>

#include <gst/video/video.h>

#include "corvida/boards.h"
#include "corvida/bringup.h"
#include "corvida/corvida.h"
#include "corvida/frame_rate.h"
#include "corvida/log.h"
#include "corvida/time_base.h"
#include "corvida_format.h"

GST_DEBUG_CATEGORY_STATIC(corvida_src_debug);
#define GST_CAT_DEFAULT corvida_src_debug

enum {
    PROP_0,
    PROP_CONFIG,
    PROP_BOARD,
    PROP_SERIAL,
    PROP_CONTROLS,
    PROP_POOL_BUFFERS,
    PROP_TIMESTAMP_SOURCE,
    PROP_FRAMERATE,
    PROP_RECONNECT,
    PROP_STATS,
    PROP_AUTO_EXPOSURE,
    PROP_EXPOSURE_TARGET,
};

#define DEFAULT_BOARD 0
#define DEFAULT_POOL_BUFFERS 4
#define DEFAULT_TIMESTAMP_SOURCE GST_CORVIDA_TIMESTAMP_CAPTURE
/* Latency reported while the frame rate is unknown: one frame at 30 fps. */
#define UNKNOWN_RATE_LATENCY (GST_SECOND / 30)
/* Measuring the rate: the longest wait for CORVIDA_RATE_SAMPLES frames. */
#define MEASURE_LIMIT_NS (3 * (gint64)GST_SECOND)
/* A board time stamp further than this from the host's clock is taken as
 * unsynchronised, and the pipeline clock is used for that frame. */
#define BOARD_TIME_LIMIT_NS (10 * (gint64)GST_SECOND)

struct _GstCorvidaSrc {
    GstPushSrc parent;

    /* Properties, under the object lock. */
    gchar* config_path;
    guint board;
    gchar* serial;
    gchar* controls;
    guint pool_buffers;
    GstCorvidaTimestampSource timestamp_source;
    gint fps_n, fps_d; /* "framerate"; 0/1: the configuration's or measured */
    gboolean reconnect;
    gboolean auto_exposure; /* "auto-exposure": the library's exposure loop runs */
    gdouble exposure_target;

    /* The open camera, from start to stop (NULL while a board is awaited). */
    void* camera;
    gchar* open_path;      /* "config" at start (NULL: the search path's file) */
    gchar* open_serial;    /* the board to open: "serial", or once opened its own */
    guint open_board;      /* "board" at start */
    GArray* open_controls; /* "controls" at start, set at every (re)open */
    gboolean negotiated;   /* caps set for the open camera's frames */
    gchar* board_name;     /* for messages: serial number and index */
    CorvidaFrameFormat format;
    GstVideoInfo video_info;
    GstCaps* caps;
    GstClockTime frame_duration;                          /* GST_CLOCK_TIME_NONE: unknown rate */
    gboolean prepared;                                    /* the frame format is known (under the object lock) */
    GstClockTime latency;                                 /* reported: capture to push (under the object lock) */
    gboolean measure_rate;                                /* no rate given: measure it before the first buffer */
    GQueue held;                                          /* buffers taken while measuring, pushed first */
    CorvidaRateSample rate_samples[CORVIDA_RATE_SAMPLES]; /* their frame times and counters */
    guint rate_count;
    gboolean own_pool; /* the element's own pool: frames may be lent instead of copied */

    /* Stream state: streaming and flushing under stream_lock. */
    GMutex stream_lock;
    gboolean streaming;
    gboolean flushing;
    gboolean paused;  /* not PLAYING: the stream stays stopped */
    gboolean opening; /* the streaming thread brings the board up; opened tells when it is done */
    GCond opened;

    /* The capture thread while streaming; frame_lock and frame_came tell
     * create that a frame ended on the stream or why the stream ended
     * (capture_cause, USB_CAMERA_OK while it runs). */
    GThread* capture_thread;
    GMutex frame_lock;
    GCond frame_came;
    GCond frame_taken; /* create released a frame */
    int capture_cause;

    /* Capture loop (streaming thread only). */
    GstClockTime last_time;
    gboolean discont;
    gboolean warned_silent;
    guint64 frame_offset;

    guint64 dropped_seen; /* the library's frames_dropped at the last buffer */

    /* Statistics: buffers pushed and frames the element could not use
     * under the object lock; the camera's own counts from camera_lock,
     * which keeps the camera open while they are read, and their last
     * values once it is closed. */
    guint64 buffers_pushed;
    guint64 frames_unusable;
    GMutex camera_lock;
    CorvidaStats last_stats;
};

G_DEFINE_TYPE(GstCorvidaSrc, gst_corvida_src, GST_TYPE_PUSH_SRC)

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { GRAY8, GRAY16_LE, YUY2, UYVY }, width = (int) [ 1, 65535 ], "
                    "height = (int) [ 1, 65535 ], framerate = (fraction) [ 0/1, MAX ]; "
                    "video/x-bayer, format = (string) { rggb, bggr, grbg, gbrg, rggb16le, bggr16le, grbg16le, "
                    "gbrg16le }, width = (int) [ 1, 65535 ], height = (int) [ 1, 65535 ], "
                    "framerate = (fraction) [ 0/1, MAX ]; "
                    "image/jpeg, width = (int) [ 1, 65535 ], height = (int) [ 1, 65535 ], "
                    "framerate = (fraction) [ 0/1, MAX ]"));

GType gst_corvida_timestamp_source_get_type(void)
{
    static GType type = 0;
    static const GEnumValue values[] = {
        {GST_CORVIDA_TIMESTAMP_CAPTURE,
         "The frame's capture time (the board's frame time where the board stamps frames), mapped to running time",
         "capture"},
        {GST_CORVIDA_TIMESTAMP_PIPELINE, "The pipeline clock when the frame is taken", "pipeline"},
        {GST_CORVIDA_TIMESTAMP_BOARD, "The board's capture time, mapped to running time", "board"},
        {0, NULL, NULL},
    };
    if (g_once_init_enter(&type)) {
        GType t = g_enum_register_static("GstCorvidaTimestampSource", values);
        g_once_init_leave(&type, t);
    }
    return type;
}

/* An element error with a code chosen at run time; takes both texts. */
#define POST_RESOURCE_ERROR(self, code, text, debug)                                                                   \
    gst_element_message_full(GST_ELEMENT(self), GST_MESSAGE_ERROR, GST_RESOURCE_ERROR, (code), (text), (debug),        \
                             __FILE__, GST_FUNCTION, __LINE__)

/* ---- Properties ---- */

/* Starts or stops the camera's exposure loop (when a camera is open). At
 * start a camera without an exposure control is an error; later changes
 * only warn. */
static gboolean apply_auto_exposure(GstCorvidaSrc* self, gboolean on, gdouble target, gboolean at_start)
{
    g_mutex_lock(&self->camera_lock);
    int status = USB_CAMERA_OK;
    if (self->camera != NULL && (on || !at_start))
        status = Corvida_setAutoExposureTarget(self->camera, on ? CORVIDA_AE_CONTINUOUS : CORVIDA_AE_OFF, target);
    g_mutex_unlock(&self->camera_lock);
    if (status == USB_CAMERA_OK)
        return TRUE;
    if (at_start)
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("\"auto-exposure\": %s", Corvida_statusText(status)),
                          ("%s", Corvida_statusName(status)));
    else
        GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS, ("\"auto-exposure\": %s", Corvida_statusText(status)),
                            ("%s", Corvida_statusName(status)));
    return FALSE;
}

static void gst_corvida_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    GstCorvidaSrc* self = GST_CORVIDA_SRC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_CONFIG:
        g_free(self->config_path);
        self->config_path = g_value_dup_string(value);
        break;
    case PROP_BOARD:
        self->board = g_value_get_uint(value);
        break;
    case PROP_SERIAL:
        g_free(self->serial);
        self->serial = g_value_dup_string(value);
        break;
    case PROP_CONTROLS:
        g_free(self->controls);
        self->controls = g_value_dup_string(value);
        break;
    case PROP_POOL_BUFFERS:
        self->pool_buffers = g_value_get_uint(value);
        break;
    case PROP_TIMESTAMP_SOURCE:
        self->timestamp_source = g_value_get_enum(value);
        break;
    case PROP_FRAMERATE:
        self->fps_n = gst_value_get_fraction_numerator(value);
        self->fps_d = gst_value_get_fraction_denominator(value);
        break;
    case PROP_RECONNECT:
        self->reconnect = g_value_get_boolean(value);
        break;
    case PROP_AUTO_EXPOSURE:
    case PROP_EXPOSURE_TARGET:
        if (id == PROP_AUTO_EXPOSURE)
            self->auto_exposure = g_value_get_boolean(value);
        else
            self->exposure_target = g_value_get_double(value);
        {
            /* A running camera follows at once. */
            const gboolean on = self->auto_exposure;
            const gdouble target = self->exposure_target;
            GST_OBJECT_UNLOCK(self);
            apply_auto_exposure(self, on, target, FALSE);
            return;
        }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

/* The camera's statistics now, or the last ones of a closed camera. */
static CorvidaStats camera_stats(GstCorvidaSrc* self)
{
    g_mutex_lock(&self->camera_lock);
    if (self->camera != NULL) {
        CorvidaStats stats;
        memset(&stats, 0, sizeof stats);
        stats.size = sizeof stats;
        if (Corvida_getStats(self->camera, &stats) == USB_CAMERA_OK)
            self->last_stats = stats;
    }
    CorvidaStats stats = self->last_stats;
    g_mutex_unlock(&self->camera_lock);
    return stats;
}

/* Called without the object lock (the camera's counts take their own). */
static GstStructure* stats_structure(GstCorvidaSrc* self)
{
    CorvidaStats c = camera_stats(self);
    GST_OBJECT_LOCK(self);
    guint64 pushed = self->buffers_pushed;
    guint64 unusable = self->frames_unusable;
    GST_OBJECT_UNLOCK(self);
    return gst_structure_new(
        "corvida-stats", "buffers-pushed", G_TYPE_UINT64, pushed, "frames-delivered", G_TYPE_UINT64, c.frames_delivered,
        "frames-dropped", G_TYPE_UINT64, c.frames_dropped + unusable, "dropped-queue-full", G_TYPE_UINT64,
        c.dropped_queue_full, "dropped-sequence-gap", G_TYPE_UINT64, c.dropped_sequence_gap, "dropped-wrong-length",
        G_TYPE_UINT64, c.dropped_wrong_length, "dropped-no-start", G_TYPE_UINT64, c.dropped_no_start, "dropped-cut",
        G_TYPE_UINT64, c.dropped_cut, "frames-unusable", G_TYPE_UINT64, unusable, "transfers-completed", G_TYPE_UINT64,
        c.transfers_completed, "transfers-timed-out", G_TYPE_UINT64, c.transfers_timed_out, "transfers-failed",
        G_TYPE_UINT64, c.transfers_failed, "bytes-received", G_TYPE_UINT64, c.bytes_received, "last-device-error",
        G_TYPE_INT, (gint)c.last_device_error, "frames-per-second", G_TYPE_DOUBLE, c.frames_per_second,
        "bytes-per-second", G_TYPE_DOUBLE, c.bytes_per_second, "exposure-mode", G_TYPE_STRING,
        Corvida_exposureModeName(c.exposure_mode) != NULL ? Corvida_exposureModeName(c.exposure_mode) : "off",
        "exposure-converged", G_TYPE_BOOLEAN, (c.exposure_flags & CORVIDA_AE_CONVERGED) != 0, "exposure-flags",
        G_TYPE_UINT, c.exposure_flags, "exposure", G_TYPE_INT64, (gint64)c.exposure_value, "gain", G_TYPE_INT64,
        (gint64)c.gain_value, "exposure-level", G_TYPE_DOUBLE, c.exposure_level, NULL);
}

static void gst_corvida_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    GstCorvidaSrc* self = GST_CORVIDA_SRC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case PROP_CONFIG:
        g_value_set_string(value, self->config_path);
        break;
    case PROP_BOARD:
        g_value_set_uint(value, self->board);
        break;
    case PROP_SERIAL:
        g_value_set_string(value, self->serial);
        break;
    case PROP_CONTROLS:
        g_value_set_string(value, self->controls);
        break;
    case PROP_POOL_BUFFERS:
        g_value_set_uint(value, self->pool_buffers);
        break;
    case PROP_TIMESTAMP_SOURCE:
        g_value_set_enum(value, self->timestamp_source);
        break;
    case PROP_FRAMERATE:
        gst_value_set_fraction(value, self->fps_n, self->fps_d);
        break;
    case PROP_RECONNECT:
        g_value_set_boolean(value, self->reconnect);
        break;
    case PROP_AUTO_EXPOSURE:
        g_value_set_boolean(value, self->auto_exposure);
        break;
    case PROP_EXPOSURE_TARGET:
        g_value_set_double(value, self->exposure_target);
        break;
    case PROP_STATS:
        GST_OBJECT_UNLOCK(self);
        g_value_take_boxed(value, stats_structure(self));
        return;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

/* ---- Bringing the camera up ---- */

/* "VB00000000000001 (index 0)" with the serial number as the SDK writes it
 * (as `corvida list` shows it), or "index 0" when it cannot be read. */
static gchar* describe_board(const CorvidaBoardInfo* info, guint index)
{
    if (info->serial[0] != '\0')
        return g_strdup_printf("%s (index %u)", info->serial, index);
    return g_strdup_printf("index %u", index);
}

static GstResourceError bringup_error_kind(int status)
{
    switch (status) {
    case CORVIDA_BRINGUP_FILE_ERROR:
        return GST_RESOURCE_ERROR_OPEN_READ;
    case CORVIDA_BRINGUP_NO_BOARD:
        return GST_RESOURCE_ERROR_NOT_FOUND;
    case CORVIDA_BRINGUP_SYNTAX_ERROR:
    case CORVIDA_BRINGUP_ITEM_ERROR:
    case CORVIDA_BRINGUP_GEOMETRY_ERROR:
        return GST_RESOURCE_ERROR_SETTINGS;
    default:
        return GST_RESOURCE_ERROR_OPEN_READ_WRITE;
    }
}

/* A failure that waiting for the board can mend: it is not there (yet),
 * or another program holds it. */
static gboolean flushing_now(GstCorvidaSrc* self);

/* Brings the camera up (path NULL: the board's file from the search path),
 * waiting for the board as wait says (NULL: one attempt). A failure is
 * posted as an element error unless quiet_missing is set and the board is
 * only missing, or a stop ended the wait or the bring-up; *status (may be
 * NULL) receives the result. */
static gboolean open_camera(GstCorvidaSrc* self, const gchar* path, const gchar* serial, guint board,
                            gboolean quiet_missing, const CorvidaBoardWait* wait, int* result)
{
    CorvidaBringupError error;
    memset(&error, 0, sizeof error);
    void* camera = NULL;
    int status = wait != NULL ? Corvida_openConfigFileWaiting(&camera, path, board, serial, 0, wait, &error)
                              : Corvida_openConfigFileEx(&camera, path, board, serial, 0, &error);
    if (result != NULL)
        *result = status;
    g_mutex_lock(&self->camera_lock);
    self->camera = status == USB_CAMERA_OK ? camera : NULL;
    g_mutex_unlock(&self->camera_lock);
    if (status == CORVIDA_BRINGUP_INTERRUPTED && flushing_now(self)) {
        GST_DEBUG_OBJECT(self, "bring-up stopped: %s", error.message);
        return FALSE;
    }
    if (status != USB_CAMERA_OK && quiet_missing && corvida_board_not_ready(status)) {
        GST_DEBUG_OBJECT(self, "board not there yet: %s", error.message);
        return FALSE;
    }
    if (status == CORVIDA_BRINGUP_INTERRUPTED && wait != NULL && wait->stop != NULL && wait->stop(wait->user))
        return FALSE; /* flushing: nothing to report */
    if (status != USB_CAMERA_OK) {
        /* The library's message names the file (and line) itself. */
        POST_RESOURCE_ERROR(self, bringup_error_kind(status),
                            error.message[0] != '\0'
                                ? g_strdup_printf("Could not bring the camera up: %s", error.message)
                                : g_strdup_printf("Could not bring the camera up from %s: %s",
                                                  path != NULL ? path : "its own file", Corvida_statusText(status)),
                            g_strdup_printf("status 0x%04X", status));
        return FALSE;
    }
    if (error.failed_controls > 0)
        GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS,
                            ("%u control script(s) of %s failed to load", error.failed_controls,
                             path != NULL ? path : "the configuration file"),
                            (NULL));
    return TRUE;
}

static gboolean set_control(GstCorvidaSrc* self, const CorvidaControlSetting* setting)
{
    int64_t applied = 0;
    int status = Corvida_setCtrlByName(self->camera, setting->name, setting->value, &applied);
    if (status == CORVIDA_SCRIPT_INTERRUPTED && flushing_now(self))
        return FALSE; /* stopped meanwhile: no error */
    if (status != USB_CAMERA_OK) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("Could not set control \"%s\" to %" G_GINT64_FORMAT " on board %s: %s", setting->name,
                           setting->value, self->board_name, Corvida_statusText(status)),
                          ("status 0x%04X", status));
        return FALSE;
    }
    if (applied != setting->value)
        GST_WARNING_OBJECT(self, "control \"%s\": %" G_GINT64_FORMAT " clamped to %" G_GINT64_FORMAT, setting->name,
                           setting->value, (gint64)applied);
    return TRUE;
}

static void close_camera(GstCorvidaSrc* self)
{
    camera_stats(self); /* keeps the final counts */
    g_mutex_lock(&self->camera_lock);
    if (self->camera != NULL) {
        Corvida_close(self->camera);
        self->camera = NULL;
    }
    g_mutex_unlock(&self->camera_lock);
    g_clear_pointer(&self->board_name, g_free);
    GST_OBJECT_LOCK(self);
    gst_caps_replace(&self->caps, NULL);
    self->prepared = FALSE;
    GST_OBJECT_UNLOCK(self);
}

/* Fixes the caps at fps_n/fps_d (0/1: variable) and the buffer duration;
 * announce FALSE: only the video info, the caps wait for a measured rate. */
static void set_rate(GstCorvidaSrc* self, gint fps_n, gint fps_d, gboolean announce)
{
    GstCaps* caps = corvida_frame_caps(&self->format, fps_n, fps_d);
    self->frame_duration = fps_n > 0 ? gst_util_uint64_scale_int(GST_SECOND, fps_d, fps_n) : GST_CLOCK_TIME_NONE;
    if (!self->format.jpeg && !self->format.bayer)
        gst_video_info_from_caps(&self->video_info, caps);
    if (!announce) {
        gst_caps_unref(caps);
        return;
    }
    GST_OBJECT_LOCK(self);
    gst_caps_take(&self->caps, caps);
    self->latency = GST_CLOCK_TIME_IS_VALID(self->frame_duration) ? self->frame_duration : UNKNOWN_RATE_LATENCY;
    GST_OBJECT_UNLOCK(self);
}

/* After an open: the frame format, the controls and the rate. */
static gboolean prepare_camera(GstCorvidaSrc* self)
{
    const gchar* path = self->open_path != NULL ? self->open_path : "the board's configuration file";
    /* The serial number in hex is the form every board is found by: the
     * same board is opened again by it after an unplug. */
    CorvidaBoardInfo info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    Corvida_getBoardInfo(self->camera, &info);
    g_clear_pointer(&self->board_name, g_free);
    self->board_name = describe_board(&info, self->open_board);
    if (self->open_serial == NULL && info.serial_hex[0] != '\0')
        self->open_serial = g_strdup(info.serial_hex);

    CorvidaCfg cfg;
    memset(&cfg, 0, sizeof cfg);
    int status = Corvida_getSensorCfg(self->camera, &cfg);
    CorvidaPixelLayout layout;
    memset(&layout, 0, sizeof layout);
    if (status == USB_CAMERA_OK)
        status = Corvida_getPixelLayout(self->camera, &layout);
    const gchar* why =
        status == USB_CAMERA_PIXEL_LAYOUT_ERROR ? Corvida_statusText(status) : "the camera reports no configuration";
    if (status != USB_CAMERA_OK || !corvida_frame_format(&cfg, layout.layout, &self->format, &why)) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("The frames of %s cannot be expressed as GStreamer caps: %s", path, why),
                          ("width %u, height %u, %u bytes per pixel, %u bits, format_mode %u", cfg.width, cfg.height,
                           cfg.bytes_per_pixel, cfg.bits_per_pixel, cfg.format_mode));
        return FALSE;
    }
    for (guint i = 0; i < self->open_controls->len; ++i) {
        if (!set_control(self, &g_array_index(self->open_controls, CorvidaControlSetting, i)))
            return FALSE;
    }
    GST_OBJECT_LOCK(self);
    const gboolean auto_exposure = self->auto_exposure;
    const gdouble exposure_target = self->exposure_target;
    GST_OBJECT_UNLOCK(self);
    if (auto_exposure && !apply_auto_exposure(self, TRUE, exposure_target, TRUE))
        return FALSE;

    /* The rate: the property's, else the configuration's; without either
     * the first frames are measured (the SDK's rule) before any caps. */
    guint32 camera_n = 0, camera_d = 1;
    Corvida_getFrameRate(self->camera, &camera_n, &camera_d);
    GST_OBJECT_LOCK(self);
    gint property_n = self->fps_n, property_d = self->fps_d;
    GST_OBJECT_UNLOCK(self);
    gint fps_n = 0, fps_d = 1;
    self->measure_rate = !corvida_choose_rate(property_n, property_d, camera_n, camera_d, 0, 1, &fps_n, &fps_d);
    set_rate(self, fps_n, fps_d, !self->measure_rate);
    GST_OBJECT_LOCK(self);
    self->prepared = TRUE;
    GST_OBJECT_UNLOCK(self);
    GST_INFO_OBJECT(self, "board %s, caps %" GST_PTR_FORMAT "%s", self->board_name, self->caps,
                    self->measure_rate ? " (rate to be measured)" : "");
    return TRUE;
}

static gboolean flushing_now(GstCorvidaSrc* self)
{
    g_mutex_lock(&self->stream_lock);
    const gboolean flushing = self->flushing;
    g_mutex_unlock(&self->stream_lock);
    return flushing;
}

static gboolean paused_now(GstCorvidaSrc* self)
{
    g_mutex_lock(&self->stream_lock);
    const gboolean paused = self->paused;
    g_mutex_unlock(&self->stream_lock);
    return paused;
}

static int stop_waiting(void* user) { return flushing_now(user); }

/* A bring-up runs on the streaming thread between these two, so that an
 * unlock (a stop, Ctrl-C in gst-launch) can interrupt it. FALSE: flushing,
 * do not start. */
static gboolean begin_opening(GstCorvidaSrc* self)
{
    g_mutex_lock(&self->stream_lock);
    const gboolean go = !self->flushing;
    self->opening = go;
    g_mutex_unlock(&self->stream_lock);
    return go;
}

static void end_opening(GstCorvidaSrc* self)
{
    g_mutex_lock(&self->stream_lock);
    self->opening = FALSE;
    g_cond_broadcast(&self->opened);
    g_mutex_unlock(&self->stream_lock);
}

/* Waits for the board (by its serial number once known) and brings it up
 * again (the SDK's waiting open: after each arrival, and twice a second).
 * FALSE on flushing (*flushing set) or when it fails for another reason than
 * being missing (the error is posted). */
static gboolean wait_and_open(GstCorvidaSrc* self, gboolean* flushing)
{
    const CorvidaBoardWait wait = {-1, Corvida_interruptMark(), stop_waiting, self};
    if (!begin_opening(self)) {
        *flushing = TRUE;
        return FALSE;
    }
    int status = 0;
    const gboolean opened =
        open_camera(self, self->open_path, self->open_serial, self->open_board, FALSE, &wait, &status);
    const gboolean ok = opened && prepare_camera(self);
    end_opening(self);
    *flushing = !ok && flushing_now(self);
    return ok;
}

/* Brings the board up once; FALSE on flushing (*flushing set) or a
 * failure (the error is posted). */
static gboolean bring_up(GstCorvidaSrc* self, gboolean* flushing)
{
    *flushing = FALSE;
    if (!begin_opening(self)) {
        *flushing = TRUE;
        return FALSE;
    }
    gboolean ok = open_camera(self, self->open_path, self->open_serial, self->open_board, FALSE, NULL, NULL) &&
                  prepare_camera(self);
    end_opening(self);
    if (!ok && flushing_now(self))
        *flushing = TRUE;
    return ok;
}

static gboolean gst_corvida_src_start(GstBaseSrc* base)
{
    GstCorvidaSrc* self = GST_CORVIDA_SRC(base);
    GST_OBJECT_LOCK(self);
    g_free(self->open_path);
    self->open_path = self->config_path != NULL && self->config_path[0] != '\0' ? g_strdup(self->config_path) : NULL;
    g_free(self->open_serial);
    self->open_serial = self->serial != NULL && self->serial[0] != '\0' ? g_strdup(self->serial) : NULL;
    gchar* controls_text = g_strdup(self->controls);
    self->open_board = self->board;
    self->buffers_pushed = 0;
    self->frames_unusable = 0;
    GST_OBJECT_UNLOCK(self);
    g_mutex_lock(&self->camera_lock);
    memset(&self->last_stats, 0, sizeof self->last_stats);
    g_mutex_unlock(&self->camera_lock);

    gboolean ok = FALSE;
    gchar* controls_error = NULL;
    if (self->open_controls != NULL)
        g_array_unref(self->open_controls);
    self->open_controls = corvida_parse_controls(controls_text, &controls_error);
    if (self->open_controls == NULL) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Bad \"controls\" property: %s", controls_error),
                          ("expected NAME=VALUE, NAME=VALUE, ..."));
        goto done;
    }
    self->streaming = FALSE;
    self->flushing = FALSE;
    self->opening = FALSE;
    self->paused = TRUE;
    self->last_time = GST_CLOCK_TIME_NONE;
    self->discont = TRUE;
    self->warned_silent = FALSE;
    self->frame_offset = 0;
    self->dropped_seen = 0;
    self->negotiated = FALSE;
    GST_OBJECT_LOCK(self);
    self->latency = GST_CLOCK_TIME_NONE;
    GST_OBJECT_UNLOCK(self);
    /* The bring-up (its DELAY items may take minutes) runs on the streaming
     * thread, so that the state change returns at once and a stop or
     * Ctrl-C in gst-launch can interrupt it; its errors are element
     * errors from there. */
    ok = TRUE;

done:
    if (!ok)
        close_camera(self);
    g_free(controls_error);
    g_free(controls_text);
    return ok;
}

static void clear_held(GstCorvidaSrc* self)
{
    GstBuffer* buffer;
    while ((buffer = g_queue_pop_head(&self->held)) != NULL)
        gst_buffer_unref(buffer);
}

/* The capture thread: drives the stream until it ends, waking create at
 * every frame that ends on it. */
static gpointer capture_loop(gpointer data)
{
    GstCorvidaSrc* self = data;
    const gint64 interval_us = GST_CLOCK_TIME_IS_VALID(self->frame_duration)
                                   ? (gint64)(self->frame_duration / GST_USECOND)
                                   : (gint64)(UNKNOWN_RATE_LATENCY / GST_USECOND);
    for (;;) {
        /* A full queue: the pipeline is behind. It gets a frame time to
         * take a frame before more are taken in (a board that sends as fast
         * as it is read waits for it); after that the next frame is dropped
         * and counted, rather than lost unseen in the board's FIFO. */
        g_mutex_lock(&self->frame_lock);
        const gint64 until = g_get_monotonic_time() + interval_us;
        while (Corvida_availableImage(self->camera) >= CORVIDA_QUEUE_FRAMES &&
               g_cond_wait_until(&self->frame_taken, &self->frame_lock, until))
            ;
        g_mutex_unlock(&self->frame_lock);
        const int result = Corvida_waitFrame(self->camera, NULL, 200);
        if (result == USB_CAMERA_NO_FRAME_YET)
            continue;
        g_mutex_lock(&self->frame_lock);
        if (result != USB_CAMERA_OK)
            self->capture_cause = result;
        g_cond_broadcast(&self->frame_came);
        g_mutex_unlock(&self->frame_lock);
        if (result != USB_CAMERA_OK)
            return NULL;
    }
}

/* Under stream_lock, the stream begun. */
static void start_capture_thread(GstCorvidaSrc* self)
{
    self->capture_cause = USB_CAMERA_OK;
    self->capture_thread = g_thread_new("corvidasrc-capture", capture_loop, self);
}

/* Under stream_lock. The stop ends the capture thread's wait at once. */
static void stop_stream(GstCorvidaSrc* self)
{
    if (self->streaming) {
        Corvida_endCaptureImage(self->camera);
        self->streaming = FALSE;
    }
    if (self->capture_thread != NULL) {
        g_thread_join(self->capture_thread);
        self->capture_thread = NULL;
    }
}

/* Tells the capture thread that the queue has room again. */
static void frame_released(GstCorvidaSrc* self)
{
    g_mutex_lock(&self->frame_lock);
    g_cond_signal(&self->frame_taken);
    g_mutex_unlock(&self->frame_lock);
}

/* The library's frame call for the streaming thread while the capture
 * thread drives the stream: the oldest queued frame, or the cause there is
 * none (USB_CAMERA_NO_FRAME_YET after timeout_ms; the stream's end once
 * every frame before it was taken). */
static int wait_frame(GstCorvidaSrc* self, CorvidaOutData** frame, int timeout_ms)
{
    *frame = NULL;
    const gint64 until = g_get_monotonic_time() + (gint64)timeout_ms * G_TIME_SPAN_MILLISECOND;
    g_mutex_lock(&self->frame_lock);
    int result = USB_CAMERA_NO_FRAME_YET;
    for (;;) {
        if (Corvida_readImage(self->camera, frame) == USB_CAMERA_OK) {
            /* A JPEG frame queued without an image is counted as dropped
             * by the library already. */
            if ((*frame)->cfg.image_size == 0 && self->format.jpeg) {
                Corvida_del(self->camera);
                g_cond_signal(&self->frame_taken);
                *frame = NULL;
                continue;
            }
            result = USB_CAMERA_OK;
            break;
        }
        *frame = NULL;
        if (self->capture_cause != USB_CAMERA_OK) {
            result = self->capture_cause;
            break;
        }
        if (!g_cond_wait_until(&self->frame_came, &self->frame_lock, until))
            break;
    }
    g_mutex_unlock(&self->frame_lock);
    return result;
}

static gboolean gst_corvida_src_stop(GstBaseSrc* base)
{
    GstCorvidaSrc* self = GST_CORVIDA_SRC(base);
    g_mutex_lock(&self->stream_lock);
    stop_stream(self);
    g_mutex_unlock(&self->stream_lock);
    clear_held(self);
    close_camera(self);
    return TRUE;
}

static gboolean gst_corvida_src_unlock(GstBaseSrc* base)
{
    GstCorvidaSrc* self = GST_CORVIDA_SRC(base);
    g_mutex_lock(&self->stream_lock);
    self->flushing = TRUE;
    /* A bring-up on the streaming thread ends at the interrupt. The SDK's
     * interrupt reaches every bring-up and script of the process, as a
     * Ctrl-C would; it is repeated until this one has seen it (it may be
     * about to start). */
    while (self->opening) {
        Corvida_interruptScripts();
        g_cond_wait_until(&self->opened, &self->stream_lock, g_get_monotonic_time() + 20 * G_TIME_SPAN_MILLISECOND);
    }
    /* The stop ends the capture thread's wait (USB_CAMERA_STREAM_STOPPED_ERROR),
     * which wakes the streaming thread waiting for a frame. */
    stop_stream(self);
    g_mutex_unlock(&self->stream_lock);
    return TRUE;
}

static gboolean gst_corvida_src_unlock_stop(GstBaseSrc* base)
{
    GstCorvidaSrc* self = GST_CORVIDA_SRC(base);
    g_mutex_lock(&self->stream_lock);
    self->flushing = FALSE;
    g_mutex_unlock(&self->stream_lock);
    return TRUE;
}

/* ---- Caps, allocation, latency ---- */

static GstCaps* gst_corvida_src_get_caps(GstBaseSrc* base, GstCaps* filter)
{
    GstCorvidaSrc* self = GST_CORVIDA_SRC(base);
    GstCaps* caps = NULL;
    GST_OBJECT_LOCK(self);
    if (self->caps != NULL)
        caps = gst_caps_ref(self->caps);
    GST_OBJECT_UNLOCK(self);
    if (caps == NULL)
        caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
    if (filter != NULL) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

/* Configures pool for frames of caps; FALSE when it refuses. */
static gboolean configure_pool(GstCorvidaSrc* self, GstBufferPool* pool, GstQuery* query, GstCaps* caps, guint size,
                               guint min, guint max)
{
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, size, min, max);
    if (!self->format.jpeg && !self->format.bayer &&
        gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL) &&
        gst_buffer_pool_has_option(pool, GST_BUFFER_POOL_OPTION_VIDEO_META))
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    if (gst_buffer_pool_set_config(pool, config))
        return TRUE;
    /* The pool may accept what it changed the request to. */
    config = gst_buffer_pool_get_config(pool);
    return gst_buffer_pool_config_validate_params(config, caps, size, min, max) &&
           gst_buffer_pool_set_config(pool, config);
}

static gboolean gst_corvida_src_decide_allocation(GstBaseSrc* base, GstQuery* query)
{
    GstCorvidaSrc* self = GST_CORVIDA_SRC(base);
    GstCaps* caps = NULL;
    gst_query_parse_allocation(query, &caps, NULL);
    if (caps == NULL) /* a board still awaited, or a rate still measured: negotiated later */
        return self->camera == NULL || self->measure_rate;

    GstBufferPool* pool = NULL;
    guint size = 0, min = 0, max = 0;
    gboolean have_pool = gst_query_get_n_allocation_pools(query) > 0;
    self->own_pool = FALSE;
    if (have_pool)
        gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);

    guint need = self->format.jpeg    ? (guint)self->format.max_size
                 : self->format.bayer ? (guint)(self->format.bayer_stride * self->format.height)
                                      : (guint)GST_VIDEO_INFO_SIZE(&self->video_info);
    const gboolean plain = self->format.jpeg || self->format.bayer; /* no video meta, no video pool */
    GST_OBJECT_LOCK(self);
    guint want = self->pool_buffers;
    GST_OBJECT_UNLOCK(self);

    /* Downstream's pool when it has room for a frame and takes our
     * settings, else our own. */
    min = MAX(min, want);
    if (pool != NULL &&
        (size < need || (max != 0 && max < min) || !configure_pool(self, pool, query, caps, size, min, max)))
        g_clear_object(&pool);
    if (pool == NULL) {
        self->own_pool = TRUE;
        pool = plain ? gst_buffer_pool_new() : gst_video_buffer_pool_new();
        size = need;
        min = want;
        max = 0;
        if (!configure_pool(self, pool, query, caps, size, min, max)) {
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Could not configure a buffer pool"), (NULL));
            gst_object_unref(pool);
            return FALSE;
        }
    }
    if (have_pool)
        gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    else
        gst_query_add_allocation_pool(query, pool, size, min, max);
    gst_object_unref(pool);
    return TRUE;
}

static gboolean gst_corvida_src_query(GstBaseSrc* base, GstQuery* query)
{
    GstCorvidaSrc* self = GST_CORVIDA_SRC(base);
    if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
        GST_OBJECT_LOCK(self);
        const gboolean started = self->prepared;
        const GstClockTime latency = GST_CLOCK_TIME_IS_VALID(self->latency) ? self->latency : UNKNOWN_RATE_LATENCY;
        GST_OBJECT_UNLOCK(self);
        if (!started)
            return FALSE;
        gst_query_set_latency(query, TRUE, latency, GST_CLOCK_TIME_NONE);
        return TRUE;
    }
    return GST_BASE_SRC_CLASS(gst_corvida_src_parent_class)->query(base, query);
}

/* ---- Capture loop ---- */

static gint64 realtime_now_ns(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (gint64)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* Latency is raised when frames are older than it when they are taken:
 * to their age and this much more, in whole milliseconds. */
#define LATENCY_MARGIN_PERCENT 25

/* A frame's buffer time: its capture time (or the moment it is taken, for
 * "pipeline") as running time. The age of the frame when taken keeps the
 * latency the element reports above what the frames show. */
static GstClockTime frame_time(GstCorvidaSrc* self, const CorvidaOutData* frame)
{
    GstClock* clock = gst_element_get_clock(GST_ELEMENT(self));
    if (clock == NULL)
        return GST_CLOCK_TIME_NONE;
    GstClockTime now = gst_clock_get_time(clock);
    GstClockTime base_time = gst_element_get_base_time(GST_ELEMENT(self));
    gst_object_unref(clock);
    GstClockTime running = now > base_time ? now - base_time : 0;

    GST_OBJECT_LOCK(self);
    const GstCorvidaTimestampSource source = self->timestamp_source;
    GST_OBJECT_UNLOCK(self);
    gint64 age = 0;
    int64_t captured = 0;
    gboolean have = FALSE;
    if (source == GST_CORVIDA_TIMESTAMP_CAPTURE)
        have = Corvida_frameHostTimeNs(self->camera, frame, &captured) == USB_CAMERA_OK;
    else if (source == GST_CORVIDA_TIMESTAMP_BOARD && frame->timestamp != 0)
        have = Corvida_timestampToRealtimeNs(self->camera, frame->timestamp, &captured) == USB_CAMERA_OK;
    if (have) {
        age = realtime_now_ns() - captured;
        GST_LOG_OBJECT(self, "frame captured %" G_GINT64_FORMAT " ns ago", age);
        if (age < 0 || age > BOARD_TIME_LIMIT_NS)
            age = 0; /* a clock not synchronised (yet): the frame is taken now */
    }
    if (age > 0) {
        const GstClockTime wanted =
            ((GstClockTime)age * (100 + LATENCY_MARGIN_PERCENT) / 100 + GST_MSECOND - 1) / GST_MSECOND * GST_MSECOND;
        gboolean raised = FALSE;
        GST_OBJECT_LOCK(self);
        if (GST_CLOCK_TIME_IS_VALID(self->latency) && (GstClockTime)age > self->latency) {
            self->latency = wanted;
            raised = TRUE;
        }
        GST_OBJECT_UNLOCK(self);
        if (raised) {
            GST_INFO_OBJECT(self, "latency raised to %" GST_TIME_FORMAT, GST_TIME_ARGS(wanted));
            gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
        }
    }
    self->last_time = corvida_buffer_time(running, age, self->last_time);
    return self->last_time;
}

/* A frame lost before this buffer makes it a discontinuity. */
static void check_dropped(GstCorvidaSrc* self)
{
    CorvidaStats stats;
    memset(&stats, 0, sizeof stats);
    stats.size = sizeof stats;
    if (Corvida_getStats(self->camera, &stats) != USB_CAMERA_OK)
        return;
    if (stats.frames_dropped != self->dropped_seen)
        self->discont = TRUE;
    self->dropped_seen = stats.frames_dropped;
}

/* Copies the frame into a pooled buffer. FALSE with *ret OK when the frame
 * is unusable and was dropped. */
static gboolean fill_buffer(GstCorvidaSrc* self, const CorvidaOutData* frame, gboolean own, GstBuffer** out,
                            GstFlowReturn* ret)
{
    const gsize size = frame->cfg.image_size;
    *ret = GST_FLOW_OK;
    if (frame->data == NULL || size == 0 || size > self->format.max_size ||
        (!self->format.jpeg && size < self->format.max_size)) {
        GST_WARNING_OBJECT(self, "dropped a frame of %zu bytes (expected %s%zu)", (size_t)size,
                           self->format.jpeg ? "at most " : "", (size_t)self->format.max_size);
        return FALSE;
    }
    GstBuffer* buffer = NULL;
    if (own) {
        /* Frames held while the rate is measured: not from a pool, whose
         * buffers may be fewer than the frames held. */
        const gsize room = self->format.jpeg    ? self->format.max_size
                           : self->format.bayer ? self->format.bayer_stride * self->format.height
                                                : GST_VIDEO_INFO_SIZE(&self->video_info);
        buffer = gst_buffer_new_allocate(NULL, room, NULL);
    } else {
        GstBufferPool* pool = gst_base_src_get_buffer_pool(GST_BASE_SRC(self));
        if (pool == NULL) {
            GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("No buffer pool"), (NULL));
            *ret = GST_FLOW_ERROR;
            return FALSE;
        }
        *ret = gst_buffer_pool_acquire_buffer(pool, &buffer, NULL);
        gst_object_unref(pool);
        if (*ret != GST_FLOW_OK)
            return FALSE;
    }

    if (self->format.jpeg) {
        gst_buffer_fill(buffer, 0, frame->data, size);
        gst_buffer_set_size(buffer, size);
    } else if (self->format.bayer) {
        /* Lines padded to 4 bytes, as Bayer elements expect them. */
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
            gst_buffer_unref(buffer);
            GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Could not map a buffer"), (NULL));
            *ret = GST_FLOW_ERROR;
            return FALSE;
        }
        const gsize row = self->format.row_bytes, stride = self->format.bayer_stride;
        if (stride == row)
            memcpy(map.data, frame->data, row * self->format.height);
        else
            for (guint y = 0; y < self->format.height; ++y)
                memcpy(map.data + y * stride, frame->data + y * row, row);
        gst_buffer_unmap(buffer, &map);
        gst_buffer_set_size(buffer, stride * self->format.height);
    } else {
        GstVideoFrame vframe;
        if (!gst_video_frame_map(&vframe, &self->video_info, buffer, GST_MAP_WRITE)) {
            gst_buffer_unref(buffer);
            GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Could not map a buffer"), (NULL));
            *ret = GST_FLOW_ERROR;
            return FALSE;
        }
        guint8* dest = GST_VIDEO_FRAME_PLANE_DATA(&vframe, 0);
        const gsize stride = (gsize)GST_VIDEO_FRAME_PLANE_STRIDE(&vframe, 0);
        const gsize row = self->format.row_bytes;
        if (stride == row) {
            memcpy(dest, frame->data, row * self->format.height);
        } else {
            /* Lines padded to GStreamer's stride. */
            for (guint y = 0; y < self->format.height; ++y)
                memcpy(dest + y * stride, frame->data + y * row, row);
        }
        gst_video_frame_unmap(&vframe);
    }
    *out = buffer;
    return TRUE;
}

/* The time and discontinuity of a buffer just made from a frame. */
static void stamp_buffer(GstCorvidaSrc* self, GstBuffer* buffer, GstClockTime time)
{
    check_dropped(self);
    GST_BUFFER_PTS(buffer) = time;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    if (self->discont) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        self->discont = FALSE;
    }
}

/* Wraps the oldest queued frame, taken out of the library's queue, in a
 * buffer without copying it: when the element's own pool is used (a pool
 * offered downstream is filled instead, as its owner wants its memory),
 * the frame's lines are laid out as GStreamer expects them and the frame
 * is whole. The frame goes back to the library when the buffer is freed.
 * FALSE: copy it (also when 16 frames are out already). */
static gboolean lend_frame(GstCorvidaSrc* self, const CorvidaOutData* frame, GstBuffer** buffer)
{
    const gsize size = frame->cfg.image_size;
    if (!self->own_pool || frame->data == NULL || size == 0 || size > self->format.max_size)
        return FALSE;
    if (!self->format.jpeg) {
        const gsize stride =
            self->format.bayer ? self->format.bayer_stride : (gsize)GST_VIDEO_INFO_PLANE_STRIDE(&self->video_info, 0);
        if (size != self->format.max_size || stride != self->format.row_bytes)
            return FALSE;
    }
    CorvidaOutData* lent = NULL;
    if (Corvida_takeFrame(self->camera, &lent) != USB_CAMERA_OK)
        return FALSE;
    *buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, lent->data, size, 0, size, lent,
                                          (GDestroyNotify)Corvida_returnFrame);
    return TRUE;
}

/* A board that sends nothing for this long is warned about (once): as long
 * as a bulk transfer waits, so that a slow board or a long exposure is no
 * false alarm. */
enum { kSilentBoardMs = 5000 };

/* Waits up to timeout_ms for the next frame (the library's frame call) and
 * takes it into a buffer stamped with its time (own: a buffer of its own,
 * else one from the pool). TRUE when a frame was taken: *buffer is NULL
 * when it was unusable and dropped. FALSE with *cause the reason there is
 * none, or with *ret set on a flow error. */
static gboolean take_frame(GstCorvidaSrc* self, gboolean own, int timeout_ms, GstBuffer** buffer, GstFlowReturn* ret,
                           int* cause)
{
    CorvidaOutData* frame = NULL;
    *buffer = NULL;
    *ret = GST_FLOW_OK;
    *cause = wait_frame(self, &frame, timeout_ms);
    if (*cause != USB_CAMERA_OK)
        return FALSE;
    GstClockTime time = frame_time(self, frame);
    if (self->measure_rate && self->rate_count < CORVIDA_RATE_SAMPLES &&
        Corvida_rateSample(self->camera, frame, &self->rate_samples[self->rate_count]) == USB_CAMERA_OK)
        ++self->rate_count;
    if (!own && lend_frame(self, frame, buffer)) {
        frame_released(self);
        stamp_buffer(self, *buffer, time);
        return TRUE;
    }
    gboolean filled = fill_buffer(self, frame, own, buffer, ret);
    Corvida_del(self->camera);
    frame_released(self);
    if (*ret != GST_FLOW_OK)
        return FALSE;
    if (!filled) {
        GST_OBJECT_LOCK(self);
        ++self->frames_unusable;
        GST_OBJECT_UNLOCK(self);
        self->discont = TRUE;
        *buffer = NULL;
        return TRUE;
    }
    stamp_buffer(self, *buffer, time);
    return TRUE;
}

/* The last touches of a buffer about to be pushed. */
static void finish_buffer(GstCorvidaSrc* self, GstBuffer* buffer)
{
    GST_BUFFER_DURATION(buffer) = self->frame_duration;
    GST_BUFFER_OFFSET(buffer) = self->frame_offset;
    GST_BUFFER_OFFSET_END(buffer) = self->frame_offset + 1;
    ++self->frame_offset;
    self->warned_silent = FALSE;
    GST_OBJECT_LOCK(self);
    ++self->buffers_pushed;
    GST_OBJECT_UNLOCK(self);
}

/* Posts the error for a cause that ends the stream, as the library names it. */
static void post_stream_end(GstCorvidaSrc* self, int cause)
{
    char why[320];
    const char* name = Corvida_statusName(cause) != NULL ? Corvida_statusName(cause) : "unknown status";
    Corvida_streamEndText(self->camera, cause, why, sizeof why);
    if (cause == USB_CAMERA_FRAME_MISMATCH_ERROR) {
        CorvidaFrameMismatch mismatch;
        memset(&mismatch, 0, sizeof mismatch);
        Corvida_getFrameMismatch(self->camera, &mismatch);
        GST_OBJECT_LOCK(self);
        gchar* path = g_strdup(self->config_path);
        GST_OBJECT_UNLOCK(self);
        GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                          ("Camera board %s with the configuration %s: %s (%s)", self->board_name, path, why, name),
                          ("%u bytes arrive, %u expected; %u x %u, %u bytes per pixel, format_mode %u",
                           mismatch.received_size, mismatch.expected_size, mismatch.width, mismatch.height,
                           mismatch.bytes_per_pixel, mismatch.format_mode));
        g_free(path);
        return;
    }
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Camera board %s: %s", self->board_name, why), ("%s", name));
}

/* With "reconnect": the board went away. Waits for it (the same serial
 * number) to come back and brings it up again; the caps are negotiated
 * again when its frames differ, and the next buffer is a discontinuity. */
static GstFlowReturn resume_after_unplug(GstCorvidaSrc* self)
{
    GST_ELEMENT_WARNING(self, RESOURCE, READ,
                        ("Camera board %s was unplugged; waiting for it to come back", self->board_name),
                        ("the stream resumes when a board with the same serial number is plugged in"));
    GstCaps* before = NULL;
    GST_OBJECT_LOCK(self);
    if (self->caps != NULL)
        before = gst_caps_ref(self->caps);
    GST_OBJECT_UNLOCK(self);
    g_mutex_lock(&self->stream_lock);
    stop_stream(self);
    g_mutex_unlock(&self->stream_lock);
    clear_held(self);
    close_camera(self);
    gboolean flushing = FALSE;
    const gboolean ok = wait_and_open(self, &flushing);
    GstFlowReturn ret = flushing ? GST_FLOW_FLUSHING : ok ? GST_FLOW_OK : GST_FLOW_ERROR;
    if (ok) {
        GST_INFO_OBJECT(self, "board %s is back", self->board_name);
        /* The same board: the rate measured before still holds. */
        gint fps_n = 0, fps_d = 1;
        GstStructure* old = before != NULL && !gst_caps_is_empty(before) ? gst_caps_get_structure(before, 0) : NULL;
        if (self->measure_rate && old != NULL && gst_structure_get_fraction(old, "framerate", &fps_n, &fps_d) &&
            fps_n > 0) {
            self->measure_rate = FALSE;
            set_rate(self, fps_n, fps_d, TRUE);
        }
        GST_OBJECT_LOCK(self);
        const gboolean same = before != NULL && self->caps != NULL && gst_caps_is_equal(before, self->caps);
        GST_OBJECT_UNLOCK(self);
        self->negotiated = TRUE;
        if (!same && !gst_base_src_negotiate(GST_BASE_SRC(self)))
            ret = GST_FLOW_NOT_NEGOTIATED;
        self->discont = TRUE;
        self->last_time = GST_CLOCK_TIME_NONE;
    }
    if (before != NULL)
        gst_caps_unref(before);
    return ret;
}

/* Neither the property nor the configuration gave a rate: takes the
 * stream's first frames into buffers of their own, held back, and fixes the
 * caps at the rate their frame times and counters show (the SDK's rule)
 * before the first negotiation; the held buffers are pushed first. A stream
 * that shows no rate within MEASURE_LIMIT_NS (a board in trigger mode)
 * keeps a variable rate (0/1). */
static GstFlowReturn measure_stream_rate(GstCorvidaSrc* self)
{
    self->rate_count = 0;
    const gint64 deadline = g_get_monotonic_time() + MEASURE_LIMIT_NS / 1000;
    while (self->rate_count < CORVIDA_RATE_SAMPLES && g_get_monotonic_time() < deadline) {
        GstBuffer* buffer = NULL;
        GstFlowReturn ret = GST_FLOW_OK;
        int cause = USB_CAMERA_OK;
        const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
        if (take_frame(self, TRUE, left_ms > 0 ? (int)left_ms : 0, &buffer, &ret, &cause)) {
            if (buffer != NULL)
                g_queue_push_tail(&self->held, buffer);
            continue;
        }
        if (ret != GST_FLOW_OK)
            return ret;
        if (flushing_now(self)) {
            clear_held(self);
            return GST_FLOW_FLUSHING; /* measured again after the restart */
        }
        if (paused_now(self)) {
            clear_held(self);
            return GST_FLOW_CUSTOM_SUCCESS; /* measured again when playing */
        }
        if (cause != USB_CAMERA_NO_FRAME_YET)
            break; /* the stream ended: the frame loop reports it */
    }
    guint32 num = 0, den = 1;
    const int status = Corvida_chooseFrameRate(0, 0, self->rate_samples, self->rate_count, &num, &den);
    const guint measured = self->rate_count;
    self->rate_count = 0;
    self->measure_rate = FALSE;
    if (status != USB_CAMERA_OK || num > G_MAXINT || den > G_MAXINT) {
        GST_ELEMENT_WARNING(self, STREAM, FORMAT,
                            ("The frame rate of board %s could not be measured (%u frames); the caps say variable "
                             "(0/1): set FRAME_RATE in the configuration or the \"framerate\" property",
                             self->board_name, measured),
                            (NULL));
        set_rate(self, 0, 1, TRUE);
    } else {
        set_rate(self, (gint)num, (gint)den, TRUE);
        GST_INFO_OBJECT(self, "measured %u/%u frames per second over %u frames", num, den, measured);
    }
    return gst_base_src_negotiate(GST_BASE_SRC(self)) ? GST_FLOW_OK : GST_FLOW_NOT_NEGOTIATED;
}

/* Caps wait for a board that is not there yet ("reconnect"). */
static gboolean gst_corvida_src_negotiate(GstBaseSrc* base)
{
    GstCorvidaSrc* self = GST_CORVIDA_SRC(base);
    /* Caps also wait for a rate still to be measured (in create). */
    if (self->camera == NULL || self->measure_rate)
        return TRUE;
    return GST_BASE_SRC_CLASS(gst_corvida_src_parent_class)->negotiate(base);
}

/* The last of num-buffers is out: the stream stops, so that frames the
 * pipeline will never ask for are neither taken in and counted as dropped
 * nor left to overflow the board's FIFO until the pipeline stops. Buffers
 * out keep their frames (copies or lent frames). */
static void end_after_last_buffer(GstCorvidaSrc* self)
{
    if (GST_BASE_SRC(self)->num_buffers_left != 0)
        return;
    g_mutex_lock(&self->stream_lock);
    stop_stream(self);
    g_mutex_unlock(&self->stream_lock);
}

static GstFlowReturn gst_corvida_src_create(GstPushSrc* push, GstBuffer** out)
{
    GstCorvidaSrc* self = GST_CORVIDA_SRC(push);

again:
    if (self->camera == NULL) {
        /* The bring-up; with "reconnect" a board that is not there is
         * awaited. */
        gboolean flushing = FALSE;
        GST_OBJECT_LOCK(self);
        const gboolean reconnect = self->reconnect;
        GST_OBJECT_UNLOCK(self);
        if (!(reconnect ? wait_and_open(self, &flushing) : bring_up(self, &flushing)))
            return flushing ? GST_FLOW_FLUSHING : GST_FLOW_ERROR;
        if (!gst_base_src_negotiate(GST_BASE_SRC(self)))
            return GST_FLOW_NOT_NEGOTIATED;
        self->negotiated = TRUE;
    }
    g_mutex_lock(&self->stream_lock);
    if (self->flushing) {
        g_mutex_unlock(&self->stream_lock);
        return GST_FLOW_FLUSHING;
    }
    if (!self->streaming && self->paused) {
        /* Stopped for a pause: streams again when playing. */
        g_mutex_unlock(&self->stream_lock);
        const GstFlowReturn ret = gst_base_src_wait_playing(GST_BASE_SRC(self));
        if (ret != GST_FLOW_OK)
            return ret;
        goto again;
    }
    if (!self->streaming) {
        /* Frames left from before a pause are stale. */
        Corvida_flush(self->camera);
        clear_held(self);
        int status = Corvida_beginCaptureImage(self->camera);
        if (status != USB_CAMERA_OK) {
            Corvida_endCaptureImage(self->camera);
            g_mutex_unlock(&self->stream_lock);
            GST_ELEMENT_ERROR(
                self, RESOURCE, READ,
                ("Could not start the stream of board %s: %s", self->board_name, Corvida_statusText(status)),
                ("status 0x%04X", status));
            return GST_FLOW_ERROR;
        }
        self->streaming = TRUE;
        self->discont = TRUE;
        start_capture_thread(self);
    }
    g_mutex_unlock(&self->stream_lock);
    if (self->measure_rate) {
        const GstFlowReturn measured = measure_stream_rate(self);
        if (measured == GST_FLOW_CUSTOM_SUCCESS)
            goto again;
        if (measured != GST_FLOW_OK)
            return measured;
    }

    for (;;) {
        GstBuffer* held = g_queue_pop_head(&self->held);
        if (held != NULL) {
            finish_buffer(self, held);
            end_after_last_buffer(self);
            *out = held;
            return GST_FLOW_OK;
        }
        /* The library's frame call: a frame, or the cause that there is
         * none. An unlock stops the stream, which ends the wait at once. */
        GstBuffer* buffer = NULL;
        GstFlowReturn ret = GST_FLOW_OK;
        int cause = USB_CAMERA_OK;
        if (take_frame(self, FALSE, kSilentBoardMs, &buffer, &ret, &cause)) {
            if (buffer == NULL)
                continue; /* unusable, dropped */
            finish_buffer(self, buffer);
            end_after_last_buffer(self);
            *out = buffer;
            return GST_FLOW_OK;
        }
        if (ret != GST_FLOW_OK)
            return ret;
        g_mutex_lock(&self->stream_lock);
        gboolean flushing = self->flushing;
        const gboolean paused = self->paused && !self->streaming;
        g_mutex_unlock(&self->stream_lock);
        if (flushing)
            return GST_FLOW_FLUSHING;
        if (paused)
            goto again;
        if (cause == USB_CAMERA_NO_FRAME_YET) {
            if (!self->warned_silent)
                GST_ELEMENT_WARNING(self, RESOURCE, READ, ("Camera board %s sends no image data", self->board_name),
                                    ("no frame for %d ms", kSilentBoardMs));
            self->warned_silent = TRUE;
            self->discont = TRUE;
            continue;
        }
        /* Its request must not overlap the stop of an unlock. */
        g_mutex_lock(&self->stream_lock);
        flushing = self->flushing;
        GST_OBJECT_LOCK(self);
        const gboolean resume = !flushing && self->reconnect && cause == USB_CAMERA_UNPLUGGED_ERROR;
        GST_OBJECT_UNLOCK(self);
        if (!flushing && !resume)
            post_stream_end(self, cause);
        g_mutex_unlock(&self->stream_lock);
        if (resume) {
            const GstFlowReturn resumed = resume_after_unplug(self);
            if (resumed != GST_FLOW_OK)
                return resumed;
            goto again;
        }
        return flushing ? GST_FLOW_FLUSHING : GST_FLOW_ERROR;
    }
}

/* The stream runs only while PLAYING: a pause stops it (the element's
 * wait for a frame then ends), and create starts it again. */
static GstStateChangeReturn gst_corvida_src_change_state(GstElement* element, GstStateChange transition)
{
    GstCorvidaSrc* self = GST_CORVIDA_SRC(element);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
        g_mutex_lock(&self->stream_lock);
        self->paused = FALSE;
        g_mutex_unlock(&self->stream_lock);
    }
    const GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_corvida_src_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) {
        g_mutex_lock(&self->stream_lock);
        self->paused = TRUE;
        if (self->camera != NULL)
            stop_stream(self);
        g_mutex_unlock(&self->stream_lock);
    }
    return ret;
}

/* ---- Type ---- */

static void gst_corvida_src_finalize(GObject* object)
{
    GstCorvidaSrc* self = GST_CORVIDA_SRC(object);
    close_camera(self);
    g_free(self->open_path);
    g_free(self->open_serial);
    if (self->open_controls != NULL)
        g_array_unref(self->open_controls);
    g_free(self->config_path);
    g_free(self->serial);
    g_free(self->controls);
    g_mutex_clear(&self->stream_lock);
    g_mutex_clear(&self->camera_lock);
    g_mutex_clear(&self->frame_lock);
    g_cond_clear(&self->frame_came);
    g_cond_clear(&self->frame_taken);
    g_cond_clear(&self->opened);
    G_OBJECT_CLASS(gst_corvida_src_parent_class)->finalize(object);
}

static void gst_corvida_src_class_init(GstCorvidaSrcClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass* base_class = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass* push_class = GST_PUSH_SRC_CLASS(klass);

    GST_DEBUG_CATEGORY_INIT(corvida_src_debug, "corvidasrc", 0, "Corvida camera board source");

    object_class->set_property = gst_corvida_src_set_property;
    object_class->get_property = gst_corvida_src_get_property;
    object_class->finalize = gst_corvida_src_finalize;

    const GParamFlags rw_ready = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY;
    g_object_class_install_property(
        object_class, PROP_CONFIG,
        g_param_spec_string("config", "Configuration file",
                            "Camera configuration file that brings the board and sensor up and describes the frames "
                            "(unset: the board's own file from the configuration search path, see "
                            "'corvida config --which')",
                            NULL, rw_ready));
    g_object_class_install_property(
        object_class, PROP_BOARD,
        g_param_spec_uint("board", "Board index",
                          "Index of the board among the connected camera boards (ignored when \"serial\" is set)", 0,
                          255, DEFAULT_BOARD, rw_ready));
    g_object_class_install_property(
        object_class, PROP_SERIAL,
        g_param_spec_string("serial", "Serial number",
                            "Serial number of the board to open (empty: choose by \"board\")", NULL, rw_ready));
    g_object_class_install_property(
        object_class, PROP_CONTROLS,
        g_param_spec_string("controls", "Controls",
                            "Controls of the configuration file to set at start, by name: "
                            "\"Name=value, Other name=value\" (',' or ';' between them; values decimal or 0x hex)",
                            NULL, rw_ready));
    g_object_class_install_property(
        object_class, PROP_POOL_BUFFERS,
        g_param_spec_uint("pool-buffers", "Pool buffers",
                          "Buffers the buffer pool holds at least; frames are copied into them once", 2, 64,
                          DEFAULT_POOL_BUFFERS, rw_ready));
    g_object_class_install_property(
        object_class, PROP_TIMESTAMP_SOURCE,
        g_param_spec_enum("timestamp-source", "Time stamp source",
                          "Where buffer time stamps come from: the pipeline clock when a frame is taken, or the "
                          "board's capture time mapped to running time (frames without one use the pipeline clock)",
                          GST_TYPE_CORVIDA_TIMESTAMP_SOURCE, DEFAULT_TIMESTAMP_SOURCE, rw_ready));
    g_object_class_install_property(
        object_class, PROP_FRAMERATE,
        gst_param_spec_fraction("framerate", "Frame rate",
                                "Frame rate of the caps and buffer durations (0/1: the configuration's FRAME_RATE, "
                                "else measured from the first frames, which are then not pushed)",
                                0, 1, G_MAXINT, 1, 0, 1, rw_ready));
    g_object_class_install_property(
        object_class, PROP_RECONNECT,
        g_param_spec_boolean("reconnect", "Reconnect",
                             "Wait for the board when it is not there at start, and when it is unplugged wait for "
                             "the same board (by serial number) to be plugged in again and go on streaming; the "
                             "first buffer after the gap is marked as a discontinuity",
                             FALSE, rw_ready));
    g_object_class_install_property(
        object_class, PROP_AUTO_EXPOSURE,
        g_param_spec_boolean("auto-exposure", "Automatic exposure",
                             "Run the camera library's exposure loop: the configuration's Exposure and Gain controls "
                             "(or those AE_EXPOSURE and AE_GAIN name) follow the picture toward \"exposure-target\"; "
                             "may change while playing. A configuration without an exposure control is an error "
                             "at start",
                             FALSE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
    g_object_class_install_property(
        object_class, PROP_EXPOSURE_TARGET,
        g_param_spec_double("exposure-target", "Exposure target",
                            "Level the exposure loop aims at, a fraction of full scale", 0.01, 0.99, 0.4,
                            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
    g_object_class_install_property(
        object_class, PROP_STATS,
        g_param_spec_boxed("stats", "Statistics",
                           "Stream statistics since start: buffers-pushed, the camera library's counts "
                           "(frames-delivered, frames-dropped with its causes, transfers, bytes, rates) and "
                           "frames-unusable (frames the element could not use, also in frames-dropped), and the "
                           "exposure loop's exposure-mode, exposure-converged, exposure-flags, exposure, gain and "
                           "exposure-level",
                           GST_TYPE_STRUCTURE, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));

    gst_element_class_set_static_metadata(element_class, "Corvida camera board source", "Source/Video",
                                          "Frames from a Corvida USB camera board, brought up from its configuration "
                                          "file: grey, Bayer or 4:2:2 raw video, or JPEG",
                                          "Corvida SDK");
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_type_mark_as_plugin_api(GST_TYPE_CORVIDA_TIMESTAMP_SOURCE, 0);

    element_class->change_state = gst_corvida_src_change_state;
    base_class->start = gst_corvida_src_start;
    base_class->stop = gst_corvida_src_stop;
    base_class->unlock = gst_corvida_src_unlock;
    base_class->unlock_stop = gst_corvida_src_unlock_stop;
    base_class->get_caps = gst_corvida_src_get_caps;
    base_class->negotiate = gst_corvida_src_negotiate;
    base_class->decide_allocation = gst_corvida_src_decide_allocation;
    base_class->query = gst_corvida_src_query;
    push_class->create = gst_corvida_src_create;
}

static void gst_corvida_src_init(GstCorvidaSrc* self)
{
    self->board = DEFAULT_BOARD;
    self->pool_buffers = DEFAULT_POOL_BUFFERS;
    self->timestamp_source = DEFAULT_TIMESTAMP_SOURCE;
    self->exposure_target = 0.4;
    self->fps_n = 0;
    self->fps_d = 1;
    self->frame_duration = GST_CLOCK_TIME_NONE;
    self->last_time = GST_CLOCK_TIME_NONE;
    self->latency = GST_CLOCK_TIME_NONE;
    g_mutex_init(&self->stream_lock);
    g_mutex_init(&self->camera_lock);
    g_mutex_init(&self->frame_lock);
    g_cond_init(&self->frame_came);
    g_cond_init(&self->frame_taken);
    g_cond_init(&self->opened);
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}
