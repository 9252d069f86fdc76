#include "stream_source.h"

namespace corvida_serve {

namespace {

// A frame older than this by its host time was stamped by a clock that is
// off: it is timed as it is pushed instead.
constexpr gint64 kLongestFrameAgeNs = 2 * GST_SECOND;

} // namespace

bool pushToStream(GstAppSrc* source, GstBuffer* buffer, int64_t host_time_ns, gint fps_n, gint fps_d,
                  StreamTiming& timing)
{
    // A pipeline on its way to PLAYING hands its elements the clock first
    // and their base time only later: a frame timed in between would carry
    // the clock's absolute time, which the stream's sinks then wait for, and
    // the stream would send nothing for good. Before it plays, a live source
    // sends nothing anyway.
    GST_OBJECT_LOCK(source);
    const bool playing = GST_STATE(source) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(source);
    GstClock* clock = playing ? gst_element_get_clock(GST_ELEMENT(source)) : nullptr;
    if (clock == nullptr) {
        return false;
    }
    const GstClockTime now = gst_clock_get_time(clock);
    const GstClockTime base_time = gst_element_get_base_time(GST_ELEMENT(source));
    gst_object_unref(clock);
    const GstClockTime running = now > base_time ? now - base_time : 0;
    gint64 age = host_time_ns != 0 ? g_get_real_time() * 1000 - host_time_ns : 0;
    if (age < 0 || age > kLongestFrameAgeNs) {
        age = 0;
    }
    if (static_cast<GstClockTime>(age) > running) {
        return false; // captured before this stream started
    }
    // The capture time as the element takes it, then on the rate's grid:
    // the stream keeps the board's even pace whatever the delays on the way.
    timing.last = corvida_buffer_time(running, age, timing.last);
    GstBuffer* stamped = gst_buffer_copy(buffer);
    GST_BUFFER_PTS(stamped) = corvida_grid_time(&timing.grid, timing.last, fps_n, fps_d);
    GST_BUFFER_DTS(stamped) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(source, stamped);
    return true;
}

} // namespace corvida_serve
