#include "stream_source.h"

namespace corvida_serve {

namespace {

// Frames a source holds before it drops the oldest.
constexpr guint64 kSourceFrames = 2;

} // namespace

void prepareStreamSource(GstAppSrc* source, GstCaps* caps)
{
    gst_app_src_set_caps(source, caps);
    g_object_set(source, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "block", FALSE, nullptr);
    gst_app_src_set_max_buffers(source, kSourceFrames);
    gst_app_src_set_leaky_type(source, GST_APP_LEAKY_TYPE_DOWNSTREAM);
}

bool pushToStream(GstAppSrc* source, GstBuffer* buffer)
{
    // The source stamps a frame with the running time when it is pushed. A
    // pipeline on its way to PLAYING hands its elements the clock first and
    // their base time only later: a frame stamped in between carries the
    // clock's absolute time, which the stream's sinks then wait for, and the
    // stream sends nothing for good (seen when the server is starved while a
    // mount's pipeline starts). Before it plays, a live source sends nothing
    // anyway.
    GST_OBJECT_LOCK(source);
    const bool playing = GST_STATE(source) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(source);
    if (!playing) {
        return false;
    }
    gst_app_src_push_buffer(source, gst_buffer_ref(buffer));
    return true;
}

} // namespace corvida_serve
