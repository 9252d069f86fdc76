// Frames handed to the source of an RTSP mount's pipeline, with their times.
#ifndef CORVIDA_SERVE_STREAM_SOURCE_H
#define CORVIDA_SERVE_STREAM_SOURCE_H

#include <cstdint>

#include <gst/app/gstappsrc.h>

#include "corvida_format.h"

namespace corvida_serve {

// The times of the frames pushed to one source.
struct StreamTiming {
    GstClockTime last = GST_CLOCK_TIME_NONE; // the previous frame's capture time
    CorvidaFrameGrid grid = {GST_CLOCK_TIME_NONE, 0, 0};
};

// Pushes a frame (a buffer of its own, sharing the bytes) into a mount's
// source once the source plays; false when the source does not take it
// (yet). Its time is when the board captured it (host_time_ns on
// CLOCK_REALTIME, 0: unknown, then now) on the source's running time, put
// on the grid of the board's rate fps_n / fps_d.
bool pushToStream(GstAppSrc* source, GstBuffer* buffer, int64_t host_time_ns, gint fps_n, gint fps_d,
                  StreamTiming& timing);

} // namespace corvida_serve

#endif // CORVIDA_SERVE_STREAM_SOURCE_H
