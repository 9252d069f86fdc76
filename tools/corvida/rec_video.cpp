// corvida rec export --video: a recording as a WebM video through
// GStreamer. Frames go into an appsrc with their capture times (on the
// grid of the rate) as presentation times and the time to the next frame
// as their durations, at
// the recorded frame rate (the camera's, else measured by the SDK's rule),
// and are encoded as VP8 in 4:2:0, which browsers play: raw frames by their
// recorded pixel layout (a Bayer mosaic in colour, by the image library's
// demosaic), JPEG frames decoded first. For viewing and sharing: the
// recording itself keeps the full sample depth.
#include "rec_video.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "corvida/frame_rate.h"
#include "corvida/image_file.h"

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

// The recording's time base ("stream.time_base").
std::string timeBase(CorvidaRecording* rec)
{
    const uint8_t* value = nullptr;
    uint32_t size = 0;
    if (Corvida_recordingInfo(rec, "stream.time_base", &value, &size) != USB_CAMERA_OK)
        return "";
    return std::string(reinterpret_cast<const char*>(value), size);
}

// Frames lost before each recorded frame of first..end-1, as the
// recording counts them: (index of the frame after the loss, frames).
std::vector<std::pair<uint64_t, uint64_t>> frameLosses(CorvidaRecording* rec, uint64_t first, uint64_t end)
{
    std::vector<std::pair<uint64_t, uint64_t>> losses;
    CorvidaRecordingSummary summary{};
    summary.size = sizeof summary;
    Corvida_recordingSummary(rec, &summary);
    for (uint64_t i = 0; i < summary.losses; ++i) {
        CorvidaRecordingLoss loss{};
        if (Corvida_recordingLoss(rec, i, &loss) == USB_CAMERA_OK && Corvida_lossCountsFrames(loss.cause) &&
            loss.before_frame > first && loss.before_frame < end)
            losses.emplace_back(loss.before_frame, loss.count);
    }
    return losses;
}

// The recorded pixel layout ("camera.pixel_layout"), else the format
// mode's.
uint32_t recordedLayout(CorvidaRecording* rec)
{
    const uint8_t* value = nullptr;
    uint32_t size = 0;
    if (Corvida_recordingInfo(rec, "camera.pixel_layout", &value, &size) != USB_CAMERA_OK)
        return CORVIDA_LAYOUT_DEFAULT;
    const int code = corvida_layout_from_name(std::string(reinterpret_cast<const char*>(value), size).c_str());
    return code > 0 ? uint32_t(code) : uint32_t(CORVIDA_LAYOUT_DEFAULT);
}

bool isBayer(uint32_t layout)
{
    return layout == CORVIDA_LAYOUT_BAYER_RGGB || layout == CORVIDA_LAYOUT_BAYER_BGGR ||
           layout == CORVIDA_LAYOUT_BAYER_GRBG || layout == CORVIDA_LAYOUT_BAYER_GBRG;
}

// A frame's capture time in ns after that of origin: by their time stamps
// (100 ns units) when both have one, else by the recorded host times.
int64_t captureNs(const CorvidaRecordingFrame& f, const CorvidaRecordingFrame& origin, bool stamps)
{
    if (stamps && f.timestamp != 0 && origin.timestamp != 0) {
        const int64_t ticks = static_cast<int64_t>(f.timestamp - origin.timestamp);
        constexpr int64_t kLimit = INT64_MAX / 100;
        return ticks > kLimit ? INT64_MAX : ticks < -kLimit ? -INT64_MAX : ticks * 100;
    }
    return f.host_time_ns - origin.host_time_ns;
}

// The recorded rate ("camera.frame_rate", "NUM/DEN"), else measured on the
// first frames by the SDK's rule. 0/1 when neither tells.
void recordingRate(CorvidaRecording* rec, uint64_t first, uint64_t end, bool stamps, uint32_t& num, uint32_t& den)
{
    uint32_t configured_num = 0, configured_den = 1;
    const uint8_t* value = nullptr;
    uint32_t size = 0;
    if (Corvida_recordingInfo(rec, "camera.frame_rate", &value, &size) == USB_CAMERA_OK) {
        const std::string text(reinterpret_cast<const char*>(value), size);
        unsigned long n = 0, d = 0;
        if (std::sscanf(text.c_str(), "%lu/%lu", &n, &d) == 2 && n > 0 && d > 0 && n <= UINT32_MAX && d <= UINT32_MAX) {
            configured_num = static_cast<uint32_t>(n);
            configured_den = static_cast<uint32_t>(d);
        }
    }
    std::vector<CorvidaRateSample> samples;
    CorvidaRecordingFrame origin{};
    Corvida_recordingFrame(rec, first, &origin);
    for (uint64_t i = first; i < end && samples.size() < CORVIDA_RATE_SAMPLES; ++i) {
        CorvidaRecordingFrame f;
        if (Corvida_recordingFrame(rec, i, &f) != USB_CAMERA_OK)
            continue;
        CorvidaRateSample sample{};
        sample.time_ns = captureNs(f, origin, stamps);
        sample.counter = f.counter;
        sample.has_counter = f.has_counter;
        samples.push_back(sample);
    }
    Corvida_chooseFrameRate(configured_num, configured_den, samples.data(), static_cast<uint32_t>(samples.size()), &num,
                            &den);
}

} // namespace

int exportVideo(CorvidaRecording* rec, uint64_t first, uint64_t end, const std::string& path)
{
    CorvidaRecordingFrame f0;
    if (first >= end || Corvida_recordingFrame(rec, first, &f0) != USB_CAMERA_OK) {
        printError("the recording has no frames to export");
        return kExitStatus;
    }
    // Caps and frame size by the SDK's rules for the recorded layout. A
    // Bayer mosaic goes in as RGB lines drawn by the image library.
    const CorvidaCfg cfg = frameCfg(f0);
    const uint32_t layout = recordedLayout(rec);
    CorvidaPixelLayout described{};
    const bool colour = isBayer(layout) && Corvida_describeLayout(&cfg, layout, &described) == USB_CAMERA_OK;
    CorvidaFrameFormat format;
    const gchar* why = nullptr;
    uint64_t frame_bytes = 0;
    if (Corvida_frameSize(&cfg, &frame_bytes, nullptr) != USB_CAMERA_OK ||
        !corvida_frame_format(&cfg, layout, &format, &why)) {
        printError("these frames cannot go into a video: %s", why != nullptr ? why : "no frame format");
        return kExitStatus;
    }
    gst_init(nullptr, nullptr);
    const bool jpeg = format.jpeg;
    const std::string base = timeBase(rec);
    // Frames' own time stamps are their capture times on the board clock,
    // or host ticks when their bytes arrived.
    const bool stamps = base == "board_clock" || base == "host_ticks";
    uint32_t rate_num = 0, rate_den = 1;
    recordingRate(rec, first, end, stamps, rate_num, rate_den);
    if (rate_num > G_MAXINT || rate_den > G_MAXINT)
        rate_num = 0, rate_den = 1;
    const GstClockTime nominal = rate_num > 0 ? gst_util_uint64_scale(GST_SECOND, rate_den, rate_num) : GST_SECOND / 30;
    // VP8 at about a bit per ten pixels and frame: sharp enough to view.
    const double fps = rate_num > 0 ? double(rate_num) / rate_den : 30.0;
    const unsigned bitrate = unsigned(std::min(50e6, std::max(1e6, double(format.width) * format.height * fps / 10)));
    const std::string pipeline_text = std::string("appsrc name=src format=time ! ") +
                                      (jpeg ? "jpegparse ! jpegdec ! " : "") +
                                      "videoconvert ! video/x-raw,format=I420 ! vp8enc deadline=1 cpu-used=4 "
                                      "threads=4 end-usage=vbr target-bitrate=" +
                                      std::to_string(bitrate) + " ! webmmux ! filesink name=sink";
    GError* error = nullptr;
    // The file name is set as a property, never parsed as pipeline text.
    GstElement* pipeline = gst_parse_launch(pipeline_text.c_str(), &error);
    if (!pipeline) {
        printError("cannot make the GStreamer pipeline: %s (needs gstreamer1.0-plugins-good and -bad)",
                   error ? error->message : "unknown error");
        g_clear_error(&error);
        return kExitStatus;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_object_set(sink, "location", path.c_str(), nullptr);
    GstVideoInfo rgb;
    gst_video_info_init(&rgb);
    GstCaps* caps = nullptr;
    if (colour) {
        gst_video_info_set_format(&rgb, GST_VIDEO_FORMAT_RGB, described.frame_width, described.frame_height);
        rgb.fps_n = gint(rate_num);
        rgb.fps_d = gint(rate_den);
        caps = gst_video_info_to_caps(&rgb);
    } else {
        caps = corvida_frame_caps(&format, gint(rate_num), gint(rate_den));
    }
    gst_app_src_set_caps(GST_APP_SRC(src), caps);
    gst_caps_unref(caps);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    std::vector<uint8_t> mosaic;
    CorvidaFrameGrid grid = {GST_CLOCK_TIME_NONE, 0, 0};
    // Frames stamped on arrival: their times jitter with the host's load,
    // so at a known rate they are placed by count, a tick each, with the
    // ticks of the frames the recording counts as lost before them empty.
    const bool by_count = rate_num > 0 && base != "board_clock";
    const std::vector<std::pair<uint64_t, uint64_t>> losses =
        by_count ? frameLosses(rec, first, end) : std::vector<std::pair<uint64_t, uint64_t>>();
    size_t next_loss = 0;
    uint64_t lost = 0;
    uint64_t written = 0, skipped = 0;
    int64_t last_pts = -1;
    // Each buffer waits for the next one, whose time ends its duration.
    GstBuffer* pending = nullptr;
    bool flowing = true;
    auto push = [&](GstBuffer* buffer) {
        if (!flowing) {
            gst_buffer_unref(buffer);
        } else if (gst_app_src_push_buffer(GST_APP_SRC(src), buffer) != GST_FLOW_OK) {
            flowing = false; // the error is on the bus
        } else {
            ++written;
        }
    };
    for (uint64_t i = first; i < end && flowing; ++i) {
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
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, colour ? rgb.size : f.image_size, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        int status = USB_CAMERA_OK;
        if (colour) {
            // The mosaic is read once into a buffer kept for every frame.
            mosaic.resize(f.image_size);
            status = Corvida_recordingReadFrame(rec, i, mosaic.data(), mosaic.size());
            CorvidaOutData raw{};
            raw.cfg = cfg;
            raw.cfg.image_size = f.image_size;
            raw.data = mosaic.data();
            const size_t stride = size_t(GST_VIDEO_INFO_PLANE_STRIDE(&rgb, 0));
            for (uint32_t y = 0; status == USB_CAMERA_OK && y < described.frame_height; ++y)
                status = Corvida_colourLine(&raw, &described, y, map.data + y * stride);
        } else {
            status = Corvida_recordingReadFrame(rec, i, map.data, map.size);
        }
        gst_buffer_unmap(buffer, &map);
        if (status != USB_CAMERA_OK) {
            gst_buffer_unref(buffer);
            ++skipped;
            continue;
        }
        // Presentation times from the capture times, never going back, on
        // the grid of the rate: frames stamped as they arrived (host times)
        // keep an even pace, a lost frame leaves its tick empty.
        int64_t pts = captureNs(f, f0, stamps);
        last_pts = pts > last_pts ? pts : last_pts + 1;
        GST_BUFFER_PTS(buffer) = corvida_grid_time(&grid, GstClockTime(last_pts), gint(rate_num), gint(rate_den));
        if (by_count) {
            for (; next_loss < losses.size() && losses[next_loss].first <= i; ++next_loss)
                lost += losses[next_loss].second;
            GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(i - first + lost, GST_SECOND * rate_den, rate_num);
        }
        if (pending != nullptr) {
            GST_BUFFER_DURATION(pending) = GST_BUFFER_PTS(buffer) - GST_BUFFER_PTS(pending);
            push(pending);
        }
        pending = buffer;
    }
    if (pending != nullptr) {
        GST_BUFFER_DURATION(pending) = nominal;
        push(pending);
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
