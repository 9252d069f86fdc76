// Frames handed to the source of an RTSP mount's pipeline.
#ifndef CORVIDA_SERVE_STREAM_SOURCE_H
#define CORVIDA_SERVE_STREAM_SOURCE_H

#include <gst/app/gstappsrc.h>

namespace corvida_serve {

// Pushes a frame (a reference of its own) into a mount's source once the
// source plays; false when the source does not take it yet.
bool pushToStream(GstAppSrc* source, GstBuffer* buffer);

// Sets a stream's source up for frames of these caps: live, stamped when
// pushed, and dropping its oldest frame when the stream falls behind (a slow
// encoder or network never holds up the capture).
void prepareStreamSource(GstAppSrc* source, GstCaps* caps);

} // namespace corvida_serve

#endif // CORVIDA_SERVE_STREAM_SOURCE_H
