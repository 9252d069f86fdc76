// corvida rec export --video: a recording as a Matroska video through
// GStreamer. Frames go into an appsrc with their recorded host times as
// presentation times; raw frames are converted and encoded as Motion JPEG
// (jpegenc), JPEG frames are muxed as they are. For viewing and sharing:
// the recording itself keeps the full sample depth.
#include "rec_video.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstdio>
#include <string>

#include "common.h"
#include "corvida_format.h"

namespace corvida_tool {

namespace {

// The camera description a recorded frame was taken with.
CorvidaCfg frameCfg(const CorvidaRecordingFrame& f)
{
    CorvidaCfg cfg{};
    cfg.width = f.width;
    cfg.height = f.height;
    cfg.bytes_per_pixel = f.bytes_per_pixel;
    cfg.bits_per_pixel = f.bits_per_pixel;
    cfg.format_mode = f.format_mode;
    return cfg;
}

} // namespace

int exportVideo(CorvidaRecording* rec, uint64_t first, uint64_t end, const std::string& path)
{
    CorvidaRecordingFrame f0;
    if (first >= end || Corvida_recordingFrame(rec, first, &f0) != USB_CAMERA_OK) {
        printError("the recording has no frames to export");
        return kExitStatus;
    }
    // Caps and frame size by the SDK's rules for the format mode's layout
    // (the recording keeps no layout of its own).
    const CorvidaCfg cfg = frameCfg(f0);
    CorvidaFrameFormat format;
    const gchar* why = nullptr;
    uint64_t frame_bytes = 0;
    if (Corvida_frameSize(&cfg, &frame_bytes, nullptr) != USB_CAMERA_OK ||
        !corvida_frame_format(&cfg, CORVIDA_LAYOUT_DEFAULT, &format, &why)) {
        printError("these frames cannot go into a video: %s", why != nullptr ? why : "no frame format");
        return kExitStatus;
    }
    gst_init(nullptr, nullptr);
    const bool jpeg = format.jpeg;
    GError* error = nullptr;
    // The file name is set as a property, never parsed as pipeline text.
    GstElement* pipeline = gst_parse_launch(
        jpeg ? "appsrc name=src format=time ! matroskamux ! filesink name=sink"
             : "appsrc name=src format=time ! videoconvert ! jpegenc ! matroskamux ! filesink name=sink",
        &error);
    if (!pipeline) {
        printError("cannot make the GStreamer pipeline: %s (needs gstreamer1.0-plugins-good)",
                   error ? error->message : "unknown error");
        g_clear_error(&error);
        return kExitStatus;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_object_set(sink, "location", path.c_str(), nullptr);
    GstCaps* caps = corvida_frame_caps(&format, 0, 1);
    gst_app_src_set_caps(GST_APP_SRC(src), caps);
    gst_caps_unref(caps);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    uint64_t written = 0, skipped = 0;
    int64_t last_pts = -1;
    for (uint64_t i = first; i < end; ++i) {
        CorvidaRecordingFrame f;
        Corvida_recordingFrame(rec, i, &f);
        // Frames of another geometry than the first (or without bytes)
        // cannot go into the same video stream.
        if (f.image_size == 0 || f.width != f0.width || f.height != f0.height ||
            f.bytes_per_pixel != f0.bytes_per_pixel || f.format_mode != f0.format_mode ||
            (!jpeg && f.image_size != frame_bytes)) {
            ++skipped;
            continue;
        }
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, f.image_size, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        int status = Corvida_recordingReadFrame(rec, i, map.data, map.size);
        gst_buffer_unmap(buffer, &map);
        if (status != USB_CAMERA_OK) {
            gst_buffer_unref(buffer);
            ++skipped;
            continue;
        }
        // Presentation times from the recorded host times, never going back.
        int64_t pts = f.host_time_ns - f0.host_time_ns;
        last_pts = pts > last_pts ? pts : last_pts + 1;
        GST_BUFFER_PTS(buffer) = GstClockTime(last_pts);
        if (gst_app_src_push_buffer(GST_APP_SRC(src), buffer) != GST_FLOW_OK)
            break;
        ++written;
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    int code = kExitOk;
    if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* failure = nullptr;
        gst_message_parse_error(message, &failure, nullptr);
        printError("writing the video '%s' failed: %s", printable(path).c_str(),
                   failure ? failure->message : "GStreamer error");
        g_clear_error(&failure);
        code = kExitFile;
    }
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    if (code == kExitOk) {
        std::printf("exported %llu frame%s to the video %s%s\n", static_cast<unsigned long long>(written),
                    written == 1 ? "" : "s", printable(path).c_str(),
                    skipped ? (" (" + std::to_string(skipped) + " of another size or without bytes skipped)").c_str()
                            : "");
    }
    return code;
}

} // namespace corvida_tool
