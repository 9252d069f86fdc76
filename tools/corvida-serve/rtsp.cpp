#include "rtsp.h"

#include <algorithm>

#include <gst/app/gstappsrc.h>
#include <gst/video/video-event.h>

#include "corvida/image_file.h"

namespace corvida_serve {

namespace {

// Every client of a mount is a user of this role once it authenticated.
constexpr const char* kRole = "viewer";
constexpr const char* kUser = "corvida";

// What a mount's source holds before it drops the oldest frame: half a
// second of frames (a client that stalls that long, on TCP, loses none),
// at most 16 MiB of them. A slow encoder or network never holds up the
// capture.
constexpr guint64 kSourceTime = GST_SECOND / 2;
constexpr guint64 kSourceBytes = 16u << 20;

struct MountContext {
    Board* board;
};

// Bayer boards: the mount's source sends RGB pictures, made from each
// frame by the image library's demosaic as the frame leaves the source
// (on the stream's thread, and only for frames the mount sends on).
struct ColourConversion {
    CorvidaCfg cfg;
    CorvidaPixelLayout layout;
    gsize stride; // bytes of an RGB line as GStreamer lays it out: padded to 4
    GstBufferPool* pool;
};

gsize rgbStride(const CorvidaPixelLayout& layout) { return GST_ROUND_UP_4(static_cast<gsize>(layout.frame_width) * 3); }

GstCaps* rgbCaps(const Board& board, gint rate_n, gint rate_d)
{
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT,
                               static_cast<gint>(board.layout().frame_width), "height", G_TYPE_INT,
                               static_cast<gint>(board.layout().frame_height), "framerate", GST_TYPE_FRACTION, rate_n,
                               rate_d, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

void freeConversion(gpointer data)
{
    ColourConversion* conversion = static_cast<ColourConversion*>(data);
    gst_buffer_pool_set_active(conversion->pool, FALSE);
    gst_object_unref(conversion->pool);
    delete conversion;
}

GstPadProbeReturn convertToColour(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    const ColourConversion* conversion = static_cast<const ColourConversion*>(data);
    GstBuffer* raw = GST_PAD_PROBE_INFO_BUFFER(info);
    GstBuffer* rgb = nullptr;
    if (gst_buffer_pool_acquire_buffer(conversion->pool, &rgb, nullptr) != GST_FLOW_OK) {
        return GST_PAD_PROBE_DROP;
    }
    GstMapInfo in = {}, out = {};
    bool ok = false;
    if (gst_buffer_map(raw, &in, GST_MAP_READ)) {
        if (gst_buffer_map(rgb, &out, GST_MAP_WRITE)) {
            CorvidaOutData frame = {};
            frame.cfg = conversion->cfg;
            frame.cfg.image_size = static_cast<uint32_t>(in.size);
            frame.data = in.data;
            ok = true;
            for (uint32_t y = 0; ok && y < conversion->layout.frame_height; ++y) {
                ok = Corvida_colourLine(&frame, &conversion->layout, y, out.data + y * conversion->stride) ==
                     USB_CAMERA_OK;
            }
            gst_buffer_unmap(rgb, &out);
        }
        gst_buffer_unmap(raw, &in);
    }
    if (!ok) {
        // A frame that is not a whole picture of the layout is not sent.
        gst_buffer_unref(rgb);
        return GST_PAD_PROBE_DROP;
    }
    gst_buffer_copy_into(rgb, raw, GST_BUFFER_COPY_METADATA, 0, static_cast<gsize>(-1));
    gst_buffer_unref(raw);
    GST_PAD_PROBE_INFO_DATA(info) = rgb;
    return GST_PAD_PROBE_OK;
}

bool addColourConversion(GstAppSrc* source, const Board& board)
{
    ColourConversion* conversion =
        new ColourConversion{board.cfg(), board.layout(), rgbStride(board.layout()), gst_buffer_pool_new()};
    GstStructure* config = gst_buffer_pool_get_config(conversion->pool);
    gst_buffer_pool_config_set_params(config, nullptr,
                                      static_cast<guint>(conversion->stride * conversion->layout.frame_height), 2, 0);
    if (!gst_buffer_pool_set_config(conversion->pool, config) || !gst_buffer_pool_set_active(conversion->pool, TRUE)) {
        freeConversion(conversion);
        return false;
    }
    GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(source), "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, convertToColour, conversion, freeConversion);
    gst_object_unref(pad);
    return true;
}

void onUnprepared(GstRTSPMedia*, gpointer data)
{
    GstAppSrc* source = GST_APP_SRC(data);
    Board* board = static_cast<Board*>(g_object_get_data(G_OBJECT(source), "corvida-board"));
    if (board != nullptr) {
        board->removeStreamSource(source);
    }
    g_object_unref(source);
}

void onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data)
{
    Board* board = static_cast<MountContext*>(data)->board;
    GstElement* element = gst_rtsp_media_get_element(media);
    GstElement* found = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src");
    if (found == nullptr) {
        gst_object_unref(element);
        return;
    }
    GstAppSrc* source = GST_APP_SRC(found);
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(element), "encoder");
    gst_object_unref(element);
    const bool prepared = prepareStreamSource(source, *board, encoder);
    if (encoder != nullptr) {
        gst_object_unref(encoder);
    }
    if (!prepared) {
        gst_object_unref(found);
        return;
    }
    g_object_set_data(G_OBJECT(source), "corvida-board", board);
    board->addStreamSource(source);
    // The reference taken by the lookup is given back when the media ends.
    g_signal_connect(media, "unprepared", G_CALLBACK(onUnprepared), source);
}

// Every encoder is set up so that every common decoder takes the stream
// cleanly: the parameter sets once per key frame, before it (the
// encoder's own; the payloader adds none, which would split a picture of
// several slices), a key frame each second and none in between, the bit
// rate as asked, no reordering and no frame of delay, constrained baseline
// 4:2:0. x264 encodes each picture as up to four slices on as many threads.
std::string launchLine(const Board& board, const RtspSettings& settings, const std::string& encoder)
{
    if (board.format().jpeg) {
        return "( appsrc name=src ! rtpjpegpay name=pay0 pt=26 )";
    }
    // The key interval is set with the rate (onMediaConfigure).
    const std::string encode = h264Encode(encoder, settings.bitrate_kbit);
    return "( appsrc name=src ! videoconvert ! video/x-raw,format=I420 ! " + encode +
           " name=encoder ! video/x-h264,profile=constrained-baseline ! h264parse ! rtph264pay name=pay0 pt=96 "
           "config-interval=0 )";
}

// A client that starts playing a mount that is already streaming would
// wait up to a second for the next key frame: the encoder makes one now.
// (JPEG mounts: every picture is one, and the request goes unanswered.)
void onPlayRequest(GstRTSPClient*, GstRTSPContext* context, gpointer)
{
    if (context->media == nullptr) {
        return;
    }
    GstElement* element = gst_rtsp_media_get_element(context->media);
    GstElement* payloader = gst_bin_get_by_name(GST_BIN(element), "pay0");
    gst_object_unref(element);
    if (payloader == nullptr) {
        return;
    }
    GstPad* pad = gst_element_get_static_pad(payloader, "sink");
    if (pad != nullptr) {
        // The encoder writes the parameter sets before every key frame
        // itself: none asked for besides.
        gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
        gst_object_unref(pad);
    }
    gst_object_unref(payloader);
}

void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer)
{
    g_signal_connect(client, "play-request", G_CALLBACK(onPlayRequest), nullptr);
}

gboolean removeClient(GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }

GstRTSPFilterResult countClient(GstRTSPServer*, GstRTSPClient*, gpointer data)
{
    ++*static_cast<unsigned*>(data);
    return GST_RTSP_FILTER_KEEP;
}

} // namespace

bool prepareStreamSource(GstAppSrc* source, Board& board, GstElement* encoder)
{
    if (board.streamsDrawn() && !addColourConversion(source, board)) {
        return false;
    }
    // The rate is announced once, as the stream is set up: the client
    // waits (as it waits for the first frame anyway) while the board's
    // first frames tell a rate its configuration does not name.
    gint rate_n = 0, rate_d = 1;
    board.frameRate(rate_n, rate_d, kRateWaitMs);
    if (encoder != nullptr) {
        // A key frame each second.
        const guint key_interval = static_cast<guint>(std::max<gint64>(1, (gint64{rate_n} + rate_d / 2) / rate_d));
        for (const char* property : {"key-int-max", "gop-size"}) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), property) != nullptr) {
                g_object_set(encoder, property, key_interval, nullptr);
                break;
            }
        }
    }
    GstCaps* caps = board.streamsDrawn() ? rgbCaps(board, rate_n, rate_d) : board.caps();
    gst_app_src_set_caps(source, caps);
    gst_caps_unref(caps);
    // The board stamps the frames (Board::publish).
    g_object_set(source, "is-live", TRUE, "do-timestamp", FALSE, "format", GST_FORMAT_TIME, "block", FALSE, nullptr);
    gst_app_src_set_max_buffers(source, 0);
    gst_app_src_set_max_bytes(source, kSourceBytes);
    gst_app_src_set_max_time(source, kSourceTime);
    gst_app_src_set_leaky_type(source, GST_APP_LEAKY_TYPE_DOWNSTREAM);
    return true;
}

std::string h264Encode(const std::string& encoder, unsigned bitrate_kbit)
{
    std::string encode;
    if (encoder == "openh264enc") {
        encode = "openh264enc rate-control=bitrate bitrate=" + std::to_string(bitrate_kbit * 1000u) +
                 " scene-change-detection=false slice-mode=n-slices num-slices=1 complexity=low";
    } else if (encoder == "x264enc") {
        encode = "x264enc tune=zerolatency speed-preset=ultrafast threads=4 option-string=scenecut=0 bitrate=" +
                 std::to_string(bitrate_kbit);
    } else {
        encode = encoder; // an encoder of the platform, with its default settings
    }
    return encode;
}

std::string defaultEncoder()
{
    for (const char* name : {"x264enc", "openh264enc", "v4l2h264enc"}) {
        GstElementFactory* factory = gst_element_factory_find(name);
        if (factory != nullptr) {
            gst_object_unref(factory);
            return name;
        }
    }
    return {};
}

RtspOutput::~RtspOutput() { stop(); }

std::string RtspOutput::mountPath(const Board& board) { return "/board" + std::to_string(board.id()); }

bool RtspOutput::encoderFor(const Board& board, std::string& error) const
{
    if (board.format().jpeg) {
        return true;
    }
    GstElementFactory* factory = encoder_.empty() ? nullptr : gst_element_factory_find(encoder_.c_str());
    if (factory == nullptr) {
        error = encoder_.empty() ? "no H.264 encoder is installed (gstreamer1.0-plugins-ugly has x264enc)"
                                 : "the H.264 encoder " + encoder_ + " is not installed";
        return false;
    }
    gst_object_unref(factory);
    return true;
}

bool RtspOutput::start(const RtspSettings& settings, const std::vector<std::unique_ptr<Board>>& boards,
                       std::string& error)
{
    settings_ = settings;
    encoder_ = settings.encoder.empty() ? defaultEncoder() : settings.encoder;
    for (const auto& board : boards) {
        if (!encoderFor(*board, error)) {
            return false;
        }
    }

    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server_, settings.address.c_str());
    gst_rtsp_server_set_service(server_, std::to_string(settings.port).c_str());
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server_);
    gst_rtsp_session_pool_set_max_sessions(pool, settings.max_sessions);
    g_object_unref(pool);
    // Each client's requests on a thread of their own: a client whose
    // stream is being set up (which waits for the board's next frame) holds
    // up no other.
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(server_);
    gst_rtsp_thread_pool_set_max_threads(threads, static_cast<gint>(settings.max_sessions));
    g_object_unref(threads);
    g_signal_connect(server_, "client-connected", G_CALLBACK(onClientConnected), nullptr);

    if (!settings.token.empty()) {
        // Basic authentication: rtsp://corvida:TOKEN@host:port/boardN.
        GstRTSPAuth* auth = gst_rtsp_auth_new();
        GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRole, nullptr);
        gchar* basic = gst_rtsp_auth_make_basic(kUser, settings.token.c_str());
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(server_, auth);
        g_object_unref(auth);
    }

    for (const auto& board : boards) {
        addMount(*board);
    }

    GError* gerror = nullptr;
    source_ = gst_rtsp_server_attach(server_, nullptr);
    if (source_ == 0) {
        error = "cannot listen for RTSP on " + settings.address + " port " + std::to_string(settings.port);
        g_clear_error(&gerror);
        g_clear_object(&server_);
        return false;
    }
    port_ = static_cast<unsigned>(gst_rtsp_server_get_bound_port(server_));
    return true;
}

void RtspOutput::addMount(Board& board)
{
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launchLine(board, settings_, encoder_).c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    gst_rtsp_media_factory_set_latency(factory, 0);
    if (!settings_.token.empty()) {
        gst_rtsp_media_factory_add_role(factory, kRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                        GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    MountContext* context = new MountContext{&board};
    g_signal_connect_data(
        factory, "media-configure", G_CALLBACK(onMediaConfigure), context,
        [](gpointer data, GClosure*) { delete static_cast<MountContext*>(data); }, GConnectFlags(0));
    gst_rtsp_mount_points_add_factory(mounts, mountPath(board).c_str(), factory);
    g_object_unref(mounts);
}

bool RtspOutput::addBoard(Board& board, std::string& error)
{
    if (server_ == nullptr || !encoderFor(board, error)) {
        return false;
    }
    addMount(board);
    return true;
}

unsigned RtspOutput::clients() const
{
    unsigned count = 0;
    if (server_ != nullptr) {
        GList* none = gst_rtsp_server_client_filter(server_, countClient, &count);
        g_list_free(none);
    }
    return count;
}

void RtspOutput::stop()
{
    if (server_ == nullptr) {
        return;
    }
    GList* none = gst_rtsp_server_client_filter(
        server_,
        [](GstRTSPServer* s, GstRTSPClient* c, gpointer d) { return (GstRTSPFilterResult)removeClient(s, c, d); },
        nullptr);
    g_list_free(none);
    if (source_ != 0) {
        g_source_remove(source_);
        source_ = 0;
    }
    g_clear_object(&server_);
}

} // namespace corvida_serve
