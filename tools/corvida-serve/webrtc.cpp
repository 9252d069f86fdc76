/*
 * Sends a board's pictures to browsers as H.264 over WebRTC, answering each SDP offer in one
 * exchange. A board has at most one encoder pipeline, built for its first viewer and torn down
 * with its last; a tee in it feeds one branch per viewer of queue, payloader, caps filter and
 * webrtcbin. answer() adds the branch under mutex_, negotiates with webrtcbin without the lock,
 * then takes it again to settle or remove the viewer. end(), the one-second reap() timer and
 * stop() take viewers away through removeViewer(), which needs mutex_ held. While a viewer's
 * negotiating flag is set, end() and reap() leave it alone. Between locked sections, an entry in
 * encoders_ has at least one viewer, and stop() relies on that.
 */
#include "webrtc.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <sstream>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API // the WebRTC library's headers ask for it
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "common.h"
#include "rtsp.h"

namespace corvida_serve {

namespace {

// How long a viewer may take to connect, and to come back after its
// connection was lost, before its session ends.
constexpr gint64 kConnectUs = 20 * G_USEC_PER_SEC;
constexpr gint64 kLostUs = 5 * G_USEC_PER_SEC;
// A bound on each step of making an answer (webrtcbin works on its own thread).
constexpr auto kStepTimeout = std::chrono::seconds(5);
// Encoded frames a viewer's queue holds before it drops the oldest: a slow
// viewer never holds up the encoder or the others.
constexpr guint kViewerFrames = 5;

// A webrtcbin promise waited for with a time limit. The reply may come after
// the waiter gave up, so the state is shared with the callback.
struct PromiseWait {
    std::mutex mutex;
    std::condition_variable done;
    bool replied = false;
};

// Emits a webrtcbin action signal that answers through a promise, and blocks for at most
// kStepTimeout. Null means no usable reply came; a reply without content, which is how the
// set-description steps report success, comes back as an empty structure, so callers can tell the
// two apart. The caller frees the result.
GstStructure* emitAndWait(GstElement* webrtc, const char* signal, gpointer argument)
{
    auto state = std::make_shared<PromiseWait>();
    // The callback needs its own share of the state, on the heap: after a timeout this function
    // returns while webrtcbin may still answer. The promise's destroy notify deletes that share.
    auto* held = new std::shared_ptr<PromiseWait>(state);
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
            auto& s = *static_cast<std::shared_ptr<PromiseWait>*>(data);
            std::lock_guard<std::mutex> lock(s->mutex);
            s->replied = true;
            s->done.notify_all();
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<PromiseWait>*>(data); });
    if (argument != nullptr) {
        g_signal_emit_by_name(webrtc, signal, argument, promise);
    } else {
        g_signal_emit_by_name(webrtc, signal, nullptr, promise);
    }
    bool replied = false;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        // The predicate covers a reply that arrived before the wait began, whose notification
        // nobody heard, as well as spurious wake-ups.
        replied = state->done.wait_for(lock, kStepTimeout, [&] { return state->replied; });
    }
    GstStructure* reply = nullptr;
    // The change function also runs when a promise is interrupted or expires, so the result is
    // checked too. The wait returns at once here, because the promise has already left its pending
    // state.
    if (replied && gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        const GstStructure* r = gst_promise_get_reply(promise);
        // The reply belongs to the promise and goes with it, hence the copy.
        reply = r != nullptr ? gst_structure_copy(r) : gst_structure_new_empty("reply");
    } else if (!replied) {
        // Tells webrtcbin that nobody waits for this answer any more.
        gst_promise_interrupt(promise);
    }
    gst_promise_unref(promise);
    return reply;
}

// The text of the GError in a webrtcbin reply, or the fallback when the reply is null or has no
// error field. gst_structure_get hands out a copy of the error, which is freed here.
std::string replyError(const GstStructure* reply, const char* fallback)
{
    GError* error = nullptr;
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    }
    std::string text = error != nullptr ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

bool elementInstalled(const char* name)
{
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory != nullptr) {
        gst_object_unref(factory);
    }
    // Only compared with null: the reference was given back above.
    return factory != nullptr;
}

// Errors of a pipeline are told once; nothing else is kept on its bus.
GstBusSyncReply busMessage(GstBus*, GstMessage* message, gpointer data)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        corvida_tool::printWarning("WebRTC stream of board %u: %s", GPOINTER_TO_UINT(data),
                                   error != nullptr ? error->message : "an error");
        g_clear_error(&error);
    }
    return GST_BUS_DROP;
}

// ASCII only and independent of the locale, which is what SDP names and hexadecimal profile values
// need.
std::string lower(std::string text)
{
    for (char& c : text) {
        c = g_ascii_tolower(c);
    }
    return text;
}

// The candidates webrtcbin gathered for a viewer, by media section.
struct Candidates {
    std::mutex mutex;
    std::vector<std::pair<guint, std::string>> list;
};

// Called on webrtcbin's side while answer() polls, hence the mutex. A candidate reported twice for
// the same media section is kept once.
void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer data)
{
    auto& held = *static_cast<std::shared_ptr<Candidates>*>(data);
    std::lock_guard<std::mutex> lock(held->mutex);
    const std::pair<guint, std::string> entry(mline, candidate);
    if (std::find(held->list.begin(), held->list.end(), entry) == held->list.end()) {
        held->list.push_back(entry);
    }
}

// The answer with its candidates in their media sections (the answer
// webrtcbin makes has none).
std::string withCandidates(const std::string& sdp, const std::vector<std::pair<guint, std::string>>& candidates)
{
    std::istringstream in(sdp);
    std::string line, out;
    // Counts media sections as webrtcbin does, from 0; -1 stands for the session lines ahead of
    // the first "m=".
    int section = -1;
    // Candidates go at the end of their section, so they are written when the next "m=" line or
    // the end of the text is met. With two sections and a candidate for section 0, its "a=" line
    // lands just before the second "m=". The end-of-candidates line tells the browser not to wait
    // for more.
    auto close_section = [&] {
        if (section < 0) {
            return;
        }
        for (const auto& [mline, candidate] : candidates) {
            if (static_cast<int>(mline) == section) {
                out += "a=" + candidate + "\r\n";
            }
        }
        out += "a=end-of-candidates\r\n";
    };
    while (std::getline(in, line)) {
        // Line ends are normalised: getline leaves the "\r" of a CRLF, and each line gets a full
        // "\r\n" again on output.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (line.rfind("m=", 0) == 0) {
            close_section();
            ++section;
        }
        out += line + "\r\n";
    }
    close_section();
    return out;
}

} // namespace

// One browser session and its branch of the pipeline. The four elements are owned by the
// pipeline's bin, so these pointers hold no reference and are valid until removeViewer() takes the
// elements out; tee_pad does hold one.
struct WebrtcOutput::Viewer {
    std::string id;
    GstElement* queue = nullptr;
    GstElement* pay = nullptr;
    GstElement* filter = nullptr;
    GstElement* webrtc = nullptr;
    GstPad* tee_pad = nullptr;
    gint64 created = 0;
    gint64 lost_since = 0;   // when the connection was seen lost, 0 while it holds
    // Guards the viewer while answer() works without the lock: end() and reap() skip it, stop()
    // does not.
    bool negotiating = true; // its answer is being made
};

// A board's shared pipeline, encoding once however many viewers watch. The pointers to the
// pipeline and the tee are references of its own, given back in removeViewer().
struct WebrtcOutput::Encoder {
    Board* board = nullptr;
    GstElement* pipeline = nullptr;
    GstAppSrc* source = nullptr;
    GstElement* tee = nullptr;
    std::vector<std::unique_ptr<Viewer>> viewers;
};

// Picks the payload type to send from the offer's first video section, or -1 when the offer cannot
// be parsed or has no H.264 in packetization mode 1. The browser chose these numbers, so the RTP
// packets must carry the one returned here.
int chooseH264Payload(const std::string& offer)
{
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offer.c_str(), &sdp) != GST_SDP_OK) {
        return -1;
    }
    int best = -1, best_rank = 0;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
        if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) {
            continue;
        }
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            int pt = -1;
            char name[32] = {};
            // For "96 H264/90000" this reads pt 96 and the name up to the slash, "H264", compared
            // without regard to case. The 31 leaves room for the terminator in name, and RTP
            // payload types have 7 bits, hence the limit of 127.
            if (g_strcmp0(attr->key, "rtpmap") != 0 || attr->value == nullptr ||
                std::sscanf(attr->value, "%d %31[^/]", &pt, name) != 2 || lower(name) != "h264" || pt < 0 || pt > 127) {
                continue;
            }
            // The format's parameters: packetization mode 1 is needed (a
            // key frame is larger than a packet); constrained baseline is
            // what every browser decodes, other profiles rank after it.
            std::string fmtp;
            // The trailing space makes the match exact: "9 " does not match the parameters of
            // payload type 96.
            const std::string prefix = std::to_string(pt) + " ";
            for (guint f = 0; f < gst_sdp_media_attributes_len(media); ++f) {
                const GstSDPAttribute* p = gst_sdp_media_get_attribute(media, f);
                if (g_strcmp0(p->key, "fmtp") == 0 && p->value != nullptr &&
                    std::strncmp(p->value, prefix.c_str(), prefix.size()) == 0) {
                    fmtp = lower(p->value);
                }
            }
            // A format without an fmtp line is passed over here as well, since its text is empty.
            if (fmtp.find("packetization-mode=1") == std::string::npos) {
                continue;
            }
            const size_t at = fmtp.find("profile-level-id=");
            // 17 is the length of "profile-level-id=", and the four digits after it are the
            // profile and its constraint flags, without the level. So "42e01f" gives "42e0" and
            // rank 3, "42001f" rank 2, and "4d001f" or no profile at all rank 1.
            const std::string profile = at == std::string::npos ? "" : fmtp.substr(at + 17, 4);
            const int rank = profile == "42e0" ? 3 : profile.rfind("42", 0) == 0 ? 2 : 1;
            // Strictly greater, so among equal ranks the format the browser listed first wins.
            if (rank > best_rank) {
                best = pt;
                best_rank = rank;
            }
        }
        break; // the first video section carries the stream
    }
    gst_sdp_message_free(sdp);
    return best;
}

// Checks once that the elements needed are installed. If one is missing, unavailable_ holds the
// reason, the timer is not started, and answer() refuses each offer with 501 and that text.
WebrtcOutput::WebrtcOutput(const WebrtcSettings& settings) : settings_(settings)
{
    encoder_ = settings.encoder.empty() ? defaultEncoder() : settings.encoder;
    const std::pair<const char*, const char*> kNeeded[] = {
        {"webrtcbin", "gstreamer1.0-plugins-bad"},   {"nicesrc", "gstreamer1.0-nice"},
        {"rtph264pay", "gstreamer1.0-plugins-good"}, {"h264parse", "gstreamer1.0-plugins-bad"},
        {"jpegdec", "gstreamer1.0-plugins-good"},    {"bayer2rgb", "gstreamer1.0-plugins-bad"}};
    for (const auto& [element, package] : kNeeded) {
        if (!elementInstalled(element)) {
            unavailable_ = std::string("WebRTC needs the GStreamer element ") + element + " (" + package + ")";
            return;
        }
    }
    if (encoder_.empty() || !elementInstalled(encoder_.c_str())) {
        unavailable_ = encoder_.empty() ? "WebRTC needs an H.264 encoder (gstreamer1.0-plugins-ugly has x264enc)"
                                        : "the H.264 encoder " + encoder_ + " is not installed";
        return;
    }
    // The timer holds a plain pointer to this object, so stop() has to remove it before the object
    // goes.
    reaper_ = g_timeout_add_seconds(1, reap, this);
}

WebrtcOutput::~WebrtcOutput() { stop(); }

// Returns the board's encoder, building it on first use; mutex_ must be held. A new one is not yet
// playing and has no viewer: the caller must add one before it releases the lock. On failure error
// is set, null is returned and encoders_ is unchanged.
WebrtcOutput::Encoder* WebrtcOutput::encoderFor(Board& board, std::string& error)
{
    auto it = encoders_.find(board.id());
    if (it != encoders_.end()) {
        return it->second.get();
    }
    // Every board kind becomes I420 for the encoder: JPEG decoded, colour
    // (Bayer boards' source sends RGB), grey and 16-bit converted.
    const std::string decode = board.format().jpeg ? "jpegdec ! " : "";
    // config-interval=-1 repeats the parameter sets with every key frame, so a viewer who joins
    // late can start at the next one. allow-not-linked lets the tee run while no branch is
    // attached, as happens between the pipeline's start and the first viewer's link.
    const std::string description =
        "appsrc name=src ! " + decode + "videoconvert ! video/x-raw,format=I420 ! " +
        h264Encode(encoder_, settings_.bitrate_kbit) +
        " name=encoder ! video/x-h264,profile=constrained-baseline ! h264parse config-interval=-1 ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! tee name=tee allow-not-linked=true";
    GError* gerror = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &gerror);
    // gst_parse_launch may return a pipeline and an error together, so either one counts as
    // failure and both are released.
    if (pipeline == nullptr || gerror != nullptr) {
        error = std::string("the board's WebRTC stream cannot be built: ") +
                (gerror != nullptr ? gerror->message : "no pipeline");
        g_clear_error(&gerror);
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
        }
        return nullptr;
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    // The handler is given the board's number packed in the pointer, not an object, so nothing has
    // to outlive the pipeline.
    gst_bus_set_sync_handler(bus, busMessage, GUINT_TO_POINTER(board.id()), nullptr);
    gst_object_unref(bus);
    auto encoder = std::make_unique<Encoder>();
    encoder->board = &board;
    encoder->pipeline = pipeline;
    encoder->source = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "src"));
    encoder->tee = gst_bin_get_by_name(GST_BIN(pipeline), "tee");
    GstElement* h264 = gst_bin_get_by_name(GST_BIN(pipeline), "encoder");
    const bool prepared = prepareStreamSource(encoder->source, board, h264);
    if (h264 != nullptr) {
        gst_object_unref(h264);
    }
    if (!prepared) {
        error = "the board's colour pictures cannot be made";
        gst_object_unref(encoder->source);
        gst_object_unref(encoder->tee);
        gst_object_unref(pipeline);
        return nullptr;
    }
    Encoder* raw = encoder.get();
    encoders_[board.id()] = std::move(encoder);
    return raw;
}

// Answers a WHEP offer and blocks the calling thread meanwhile: up to the wait for the frame rate,
// three negotiation steps of 5 s each and 5 s of gathering. On success the result holds the
// session id and the full SDP; otherwise it holds a status and a message, with both of those
// empty.
WhepAnswer WebrtcOutput::answer(Board& board, const std::string& offer)
{
    WhepAnswer result;
    auto fail = [&](unsigned status, std::string message) {
        result.status = status;
        result.message = std::move(message);
        return result;
    };
    if (!unavailable_.empty()) {
        return fail(501, unavailable_);
    }
    // This function owns the parsed offer until it is wrapped in a session description further
    // down; each early return before that must free it.
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offer.c_str(), &sdp) != GST_SDP_OK || gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp != nullptr) {
            gst_sdp_message_free(sdp);
        }
        return fail(400, "the body is not an SDP offer with a media section");
    }
    const int pt = chooseH264Payload(offer);
    if (pt < 0) {
        gst_sdp_message_free(sdp);
        return fail(406, "the offer has no H.264 video in packetization mode 1, which the server sends");
    }

    // A board's first viewer waits for its rate here, without the lock:
    // the other boards' viewers and the statistics go on meanwhile (the
    // set-up under the lock then finds the rate known).
    gint rate_n = 0, rate_d = 1;
    board.frameRate(rate_n, rate_d, kRateWaitMs);

    GstElement* webrtc = nullptr;
    Viewer* viewer = nullptr;
    auto candidates = std::make_shared<Candidates>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = encoders_.find(board.id());
        // Viewers still negotiating count too, so offers arriving together cannot pass the limit.
        // A board without an encoder has no viewers and needs no check.
        if (found != encoders_.end() && found->second->viewers.size() >= settings_.max_viewers) {
            gst_sdp_message_free(sdp);
            return fail(503, "board " + std::to_string(board.id()) + " has its " +
                                 std::to_string(settings_.max_viewers) + " WebRTC viewers already");
        }
        std::string error;
        Encoder* encoder = encoderFor(board, error);
        if (encoder == nullptr) {
            gst_sdp_message_free(sdp);
            return fail(500, error);
        }
        auto v = std::make_unique<Viewer>();
        // Counted under the lock, so two offers answered at the same time get different ids.
        v->id = std::to_string(next_session_++);
        v->created = g_get_monotonic_time();
        v->queue = gst_element_factory_make("queue", nullptr);
        // Zero switches off the byte and time limits, leaving the frame count as the only one. The
        // queue also gives the branch its own thread, which keeps webrtcbin's work off the
        // encoder's.
        g_object_set(v->queue, "max-size-buffers", kViewerFrames, "max-size-bytes", 0u, "max-size-time", guint64{0},
                     "leaky", 2 /* downstream: the oldest goes */, nullptr);
        v->pay = gst_element_factory_make("rtph264pay", nullptr);
        // The parameter sets come from the parser, before every key frame.
        g_object_set(v->pay, "pt", static_cast<guint>(pt), "config-interval", 0, nullptr);
        // Small NAL units such as the parameter sets may share a packet, but no picture is held
        // back to fill one.
        gst_util_set_object_arg(G_OBJECT(v->pay), "aggregate-mode", "zero-latency");
        v->filter = gst_element_factory_make("capsfilter", nullptr);
        // webrtcbin matches its sink pad to the offer's media by these caps, so the payload number
        // must be the one chosen from the offer. 90000 is the RTP clock rate of H.264.
        GstCaps* rtp =
            gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                                "H264", "payload", G_TYPE_INT, pt, "clock-rate", G_TYPE_INT, 90000, nullptr);
        g_object_set(v->filter, "caps", rtp, nullptr);
        gst_caps_unref(rtp);
        v->webrtc = gst_element_factory_make("webrtcbin", nullptr);
        gst_util_set_object_arg(G_OBJECT(v->webrtc), "bundle-policy", "max-bundle");
        // Host candidates over UDP only: no router is asked to open a port
        // (UPnP), no TCP listener is opened.
        GObject* ice = nullptr;
        g_object_get(v->webrtc, "ice-agent", &ice, nullptr);
        if (ice != nullptr) {
            GObject* agent = nullptr;
            // The property depends on the ICE implementation in use; asking first avoids a GLib
            // warning where it does not exist.
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
                g_object_get(ice, "agent", &agent, nullptr);
            }
            if (agent != nullptr && NICE_IS_AGENT(agent)) {
                g_object_set(agent, "upnp", FALSE, nullptr);
                // A server listening on one address is reached on that one
                // only (loopback included, which is otherwise left out).
                NiceAddress address;
                // The two wildcard addresses mean every interface, which is libnice's own choice
                // when no address is added. Text that is not a numeric address also leaves that
                // choice in place.
                if (settings_.address != "0.0.0.0" && settings_.address != "::" &&
                    nice_address_set_from_string(&address, settings_.address.c_str())) {
                    nice_agent_add_local_address(NICE_AGENT(agent), &address);
                }
            }
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp") != nullptr) {
                g_object_set(ice, "ice-tcp", FALSE, nullptr);
            }
            if (agent != nullptr) {
                g_object_unref(agent);
            }
            g_object_unref(ice);
        }
        // The closure owns one share of the list and deletes it when the handler goes, so a
        // candidate that arrives after answer() has returned still finds a valid list.
        g_signal_connect_data(
            v->webrtc, "on-ice-candidate", G_CALLBACK(onCandidate), new std::shared_ptr<Candidates>(candidates),
            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Candidates>*>(data); }, GConnectFlags(0));
        // The bin takes over the new elements' floating references; from here on the pipeline owns
        // them.
        gst_bin_add_many(GST_BIN(encoder->pipeline), v->queue, v->pay, v->filter, v->webrtc, nullptr);
        gst_element_link_many(v->queue, v->pay, v->filter, nullptr);
        GstPad* filter_src = gst_element_get_static_pad(v->filter, "src");
        GstPad* webrtc_sink = gst_element_request_pad_simple(v->webrtc, "sink_%u");
        gst_pad_link(filter_src, webrtc_sink);
        gst_object_unref(filter_src);
        gst_object_unref(webrtc_sink);
        // The viewer only receives.
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_signal_emit_by_name(v->webrtc, "get-transceiver", 0, &transceiver);
        if (transceiver != nullptr) {
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
            gst_object_unref(transceiver);
        }
        const bool first = encoder->viewers.empty();
        if (first) {
            // For the first viewer the whole pipeline is started, this branch included. A later
            // branch joins a running pipeline and must be brought to its state by hand, downstream
            // first, so that no element pushes into one that is not ready.
            encoder->board->addStreamSource(encoder->source);
            gst_element_set_state(encoder->pipeline, GST_STATE_PLAYING);
        } else {
            for (GstElement* e : {v->webrtc, v->filter, v->pay, v->queue}) {
                gst_element_sync_state_with_parent(e);
            }
        }
        // Linked last: once the tee has this pad, frames flow into the branch, which by now is
        // running.
        v->tee_pad = gst_element_request_pad_simple(encoder->tee, "src_%u");
        GstPad* queue_sink = gst_element_get_static_pad(v->queue, "sink");
        gst_pad_link(v->tee_pad, queue_sink);
        gst_object_unref(queue_sink);
        // A reference of its own for the unlocked part below, because stop() may remove the viewer
        // meanwhile. For the same reason the plain viewer pointer is only compared until it is
        // found in the list again.
        webrtc = GST_ELEMENT(gst_object_ref(v->webrtc));
        viewer = v.get();
        result.session = v->id;
        encoder->viewers.push_back(std::move(v));
    }

    // The answer, made on webrtcbin's thread, outside the lock.
    std::string error;
    // The description takes ownership of sdp, and freeing it frees the offer too.
    GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstStructure* reply = emitAndWait(webrtc, "set-remote-description", remote);
    gst_webrtc_session_description_free(remote);
    if (reply == nullptr || gst_structure_has_field(reply, "error")) {
        error = "the offer is refused: " + replyError(reply, "no reply in time");
    }
    if (reply != nullptr) {
        gst_structure_free(reply);
    }
    GstWebRTCSessionDescription* local = nullptr;
    if (error.empty()) {
        reply = emitAndWait(webrtc, "create-answer", nullptr);
        if (reply != nullptr && gst_structure_has_field(reply, "answer")) {
            // A copy of the answer, freed after it has been set as the local description.
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &local, nullptr);
        } else {
            error = "no answer to the offer: " + replyError(reply, "no reply in time");
        }
        if (reply != nullptr) {
            gst_structure_free(reply);
        }
    }
    if (error.empty()) {
        // Also starts the gathering of candidates, which the loop below waits for.
        reply = emitAndWait(webrtc, "set-local-description", local);
        if (reply == nullptr || gst_structure_has_field(reply, "error")) {
            error = "the answer cannot be used: " + replyError(reply, "no reply in time");
        }
        if (reply != nullptr) {
            gst_structure_free(reply);
        }
    }
    if (local != nullptr) {
        gst_webrtc_session_description_free(local);
    }
    // No trickle: the answer carries the candidates, once all are gathered
    // (local addresses only, at once).
    const gint64 gathered_by = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    while (error.empty() && g_get_monotonic_time() < gathered_by) {
        // Polled every 10 ms. The loop ends at once if an earlier step failed, and the state is
        // tested again after it to tell completion from running out of time.
        g_object_get(webrtc, "ice-gathering-state", &gathering, nullptr);
        if (gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
            break;
        }
        g_usleep(10 * 1000);
    }
    if (error.empty() && gathering != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
        error = "the server's network addresses were not gathered in time";
    }
    if (error.empty()) {
        GstWebRTCSessionDescription* made = nullptr;
        g_object_get(webrtc, "local-description", &made, nullptr);
        if (made != nullptr) {
            gchar* text = gst_sdp_message_as_text(made->sdp);
            // The handler may still be adding to the list on another thread.
            std::lock_guard<std::mutex> lock(candidates->mutex);
            result.sdp = withCandidates(text, candidates->list);
            g_free(text);
            gst_webrtc_session_description_free(made);
        } else {
            error = "the answer was lost";
        }
    }
    gst_object_unref(webrtc);

    // The lock was released, so the encoder and the viewer are looked up afresh; stop() may have
    // taken either away.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = encoders_.find(board.id());
    if (found != encoders_.end()) {
        auto& list = found->second->viewers;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].get() == viewer) {
                // From here on end() and reap() may remove the viewer. After an error it goes at
                // once, and with it the encoder if it was the only one.
                viewer->negotiating = false;
                if (!error.empty()) {
                    removeViewer(*found->second, i);
                }
                break;
            }
        }
    }
    if (!error.empty()) {
        // fail() sets only the status and the message, so the session id stored earlier is cleared
        // here: its viewer no longer exists.
        result.session.clear();
        result.sdp.clear();
        return fail(400, error);
    }
    return result;
}

// Takes one branch out of the running pipeline, and the whole encoder with the last one. Needs
// mutex_ held and a valid index. After the last viewer the encoder reference is dead and its entry
// has left encoders_, so callers must look it up again before using it.
void WebrtcOutput::removeViewer(Encoder& encoder, size_t index)
{
    std::unique_ptr<Viewer> viewer = std::move(encoder.viewers[index]);
    encoder.viewers.erase(encoder.viewers.begin() + static_cast<std::ptrdiff_t>(index));
    // A released tee pad is unlinked, and what is pushed to it meanwhile
    // counts as not linked (never an error for the others).
    gst_element_release_request_pad(encoder.tee, viewer->tee_pad);
    gst_object_unref(viewer->tee_pad);
    // Downstream first: webrtcbin holds the stream back until its
    // connection is up, and stopping it lets the queue's thread go.
    for (GstElement* e : {viewer->webrtc, viewer->filter, viewer->pay, viewer->queue}) {
        // An element must be in the NULL state before its last reference goes, and the bin's is
        // normally that one, dropped on the next line.
        gst_element_set_state(e, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(encoder.pipeline), e);
    }
    if (encoder.viewers.empty()) {
        // The board's last viewer: its encoder stops until the next one.
        const unsigned id = encoder.board->id();
        // The board lets go of the source first, before the pipeline it belongs to is stopped and
        // released.
        encoder.board->removeStreamSource(encoder.source);
        gst_element_set_state(encoder.pipeline, GST_STATE_NULL);
        gst_object_unref(encoder.tee);
        gst_object_unref(encoder.pipeline);
        encoders_.erase(id);
    }
}

// Ends a session of this board only: an id belonging to another board gives false, as does one
// whose answer is still being made.
bool WebrtcOutput::end(const Board& board, const std::string& session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = encoders_.find(board.id());
    if (found == encoders_.end()) {
        return false;
    }
    auto& list = found->second->viewers;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i]->id == session && !list[i]->negotiating) {
            removeViewer(*found->second, i);
            return true;
        }
    }
    return false;
}

// Includes viewers whose answer is still being made.
unsigned WebrtcOutput::viewers(const Board& board) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = encoders_.find(board.id());
    return found == encoders_.end() ? 0 : static_cast<unsigned>(found->second->viewers.size());
}

gboolean WebrtcOutput::reap(gpointer data)
{
    // Sessions whose viewer left without a DELETE (a closed tab), lost its
    // connection for good or never connected.
    auto* self = static_cast<WebrtcOutput*>(data);
    // Never waits on the main loop (a first viewer's set-up may wait for
    // the board's rate): a busy second is skipped.
    std::unique_lock<std::mutex> lock(self->mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return G_SOURCE_CONTINUE;
    }
    const gint64 now = g_get_monotonic_time();
    std::vector<unsigned> boards;
    // The ids are copied first, because removeViewer() erases from encoders_ and would invalidate
    // the iterator of a loop over the map.
    for (auto& [id, encoder] : self->encoders_) {
        boards.push_back(id);
    }
    for (unsigned id : boards) {
        auto found = self->encoders_.find(id);
        // Runs from the back, so a removal shifts only entries already visited. The test comes
        // before the decrement, so i goes from size - 1 down to 0 without wrapping.
        for (size_t i = found->second->viewers.size(); i-- > 0;) {
            Viewer& v = *found->second->viewers[i];
            if (v.negotiating) {
                continue;
            }
            GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
            g_object_get(v.webrtc, "connection-state", &state, nullptr);
            bool gone = false;
            if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
                gone = true;
            } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED) {
                // Keeps the moment the loss was first seen. Seen at 100 s, a viewer still
                // disconnected at 103 s stays, while at 106 s more than kLostUs has passed and it
                // goes; a tick that finds it connected again starts the count anew.
                v.lost_since = v.lost_since == 0 ? now : v.lost_since;
                gone = now - v.lost_since > kLostUs;
            } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
                v.lost_since = 0;
            } else {
                // The remaining states, new and connecting, are measured from the viewer's
                // creation, so the time spent making the answer counts as well.
                gone = now - v.created > kConnectUs;
            }
            if (gone) {
                self->removeViewer(*found->second, i);
                // With the last viewer gone the encoder was erased and found no longer points to
                // anything.
                if (self->encoders_.find(id) == self->encoders_.end()) {
                    break;
                }
            }
        }
    }
    return G_SOURCE_CONTINUE;
}

// Ends every session, those still negotiating included. A second call does nothing, so the
// destructor can follow an explicit stop.
void WebrtcOutput::stop()
{
    if (reaper_ != 0) {
        g_source_remove(reaper_);
        reaper_ = 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Each round removes one viewer, and the removal of an encoder's last one erases its entry,
    // which is what ends the loop.
    while (!encoders_.empty()) {
        Encoder& encoder = *encoders_.begin()->second;
        removeViewer(encoder, encoder.viewers.size() - 1);
    }
}

} // namespace corvida_serve
