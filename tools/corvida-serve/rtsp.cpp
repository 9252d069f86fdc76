#include "rtsp.h"

#include <gst/app/gstappsrc.h>

#include "stream_source.h"

namespace corvida_serve {

namespace {

// Every client of a mount is a user of this role once it authenticated.
constexpr const char* kRole = "viewer";
constexpr const char* kUser = "corvida";

struct MountContext {
    Board* board;
};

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
    gst_object_unref(element);
    if (found == nullptr) {
        return;
    }
    GstAppSrc* source = GST_APP_SRC(found);
    GstCaps* caps = board->caps();
    prepareStreamSource(source, caps);
    gst_caps_unref(caps);
    g_object_set_data(G_OBJECT(source), "corvida-board", board);
    board->addStreamSource(source);
    // The reference taken by the lookup is given back when the media ends.
    g_signal_connect(media, "unprepared", G_CALLBACK(onUnprepared), source);
}

std::string launchLine(const Board& board, const RtspSettings& settings, const std::string& encoder)
{
    if (board.format().jpeg) {
        return "( appsrc name=src ! rtpjpegpay name=pay0 pt=26 )";
    }
    return "( appsrc name=src ! videoconvert ! video/x-raw,format=I420 ! " +
           h264Encode(encoder, settings.bitrate_kbit) +
           " ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
}

gboolean removeClient(GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }

GstRTSPFilterResult countClient(GstRTSPServer*, GstRTSPClient*, gpointer data)
{
    ++*static_cast<unsigned*>(data);
    return GST_RTSP_FILTER_KEEP;
}

} // namespace

std::string h264Encode(const std::string& encoder, unsigned bitrate_kbit)
{
    if (encoder == "openh264enc") {
        return "openh264enc bitrate=" + std::to_string(bitrate_kbit * 1000u) + " gop-size=30";
    }
    if (encoder == "x264enc") {
        return "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=" + std::to_string(bitrate_kbit);
    }
    return encoder; // an encoder of the platform, with its default settings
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
