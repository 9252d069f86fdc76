/*
 * Answers HTTP for the served boards: built-in pages, a JSON API, pictures, recordings, WHEP
 * sessions and multipart previews. libsoup calls onEarly first, which checks a request and keeps
 * its path segments on the message; onRequest routes by those same segments. Short answers are
 * built on the main loop's thread, while calls that may block pass through async to worker threads
 * and return to the main context. A thread per board makes preview pictures, which deliverPreview
 * hands to the viewers. viewers_, buckets_ and history_ have no lock and belong to the main loop;
 * recordings_ is shared with workers under recordings_mutex_.
 */
#include "web_server.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

#include <json-glib/json-glib.h>

#include "common.h"
#include "corvida/doctor.h"
#include "pictures.h"
#include "rtsp.h"
#include "webrtc.h"

namespace corvida_serve {

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kSdp = "application/sdp";
// Named in the Content-Type by startPreview and written before each picture by deliverPreview. The
// two must agree, or a browser finds no parts in the stream.
constexpr const char* kBoundary = "corvidaframe";
// Used for the live stream and for preview.jpg, so that a single picture looks like the moving
// one.
constexpr int kPreviewQuality = 80;
constexpr const char* kResourcePrefix = "/org/corvida/serve/";
// The key under which onEarly leaves the path segments on the message for route to pick up.
constexpr const char* kPartsKey = "corvida-path";

} // namespace

// What a worker thread answers.
struct Reply {
    // The defaults describe a successful JSON answer, so work that succeeds with JSON sets only
    // the body, and a refusal sets status and body and leaves the type.
    Reply() = default;
    Reply(unsigned s, std::string t, std::string b) : status(s), type(std::move(t)), body(std::move(b)) {}
    unsigned status = 200;
    std::string type = kJson;
    std::string body;
    std::string location; // a Location header when not empty
};

namespace {

// Takes over the builder: it is released here with the node tree, so b must not be used after the
// call. Each object and array begun must have been ended before, since json-glib gives a root only
// for a complete tree. The text is compact and copied out of json-glib's own allocation.
std::string finish(JsonBuilder* b)
{
    JsonNode* root = json_builder_get_root(b);
    gchar* text = json_to_string(root, FALSE);
    std::string out(text);
    g_free(text);
    json_node_unref(root);
    g_object_unref(b);
    return out;
}

// Gives refusals one shape, for example {"error":"no board 7","status":404}. The status stands in
// the body too, for a reader that has only the parsed JSON. Quotes in the message are escaped by
// the builder.
std::string errorJson(unsigned status, const std::string& message)
{
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "error");
    json_builder_add_string_value(b, message.c_str());
    json_builder_set_member_name(b, "status");
    json_builder_add_int_value(b, status);
    json_builder_end_object(b);
    return finish(b);
}

// A bool or a double would convert to this overload without a word and be written as an integer,
// which is why memberBool and memberDouble have names of their own.
void member(JsonBuilder* b, const char* name, int64_t value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_int_value(b, value);
}

void member(JsonBuilder* b, const char* name, const std::string& value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_string_value(b, value.c_str());
}

void memberDouble(JsonBuilder* b, const char* name, double value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_double_value(b, value);
}

void memberBool(JsonBuilder* b, const char* name, bool value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_boolean_value(b, value);
}

// Writes a whole answer in one go. The body is copied, so the caller's Reply may end with its
// scope while libsoup is still writing. no-store keeps a browser from showing an old state or
// picture again, and nosniff makes it keep to the type given, so the type in reply has to be
// right. A worker's reply comes here through runRequest.
void respond(SoupServerMessage* msg, const Reply& reply)
{
    soup_server_message_set_status(msg, reply.status, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    // One request per connection (see connections.h), said so.
    soup_message_headers_replace(headers, "Connection", "close");
    if (!reply.location.empty()) {
        soup_message_headers_replace(headers, "Location", reply.location.c_str());
    }
    soup_server_message_set_response(msg, reply.type.c_str(), SOUP_MEMORY_COPY, reply.body.data(), reply.body.size());
}

void respondError(SoupServerMessage* msg, unsigned status, const std::string& message)
{
    respond(msg, Reply{status, kJson, errorJson(status, message)});
}

// Gives 0 to 15, or -1 for any other character, so that a bad escape can be told from the value 0.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One reading of a request path for the routes and the token check alike:
// the segments between slashes, percent-decoded, with empty and "."
// segments dropped and ".." removing the segment before it. A bad escape,
// an escaped slash (libsoup decodes most before), a backslash or a control
// character makes the path unusable (false) rather than a second spelling
// of another path.
bool normalPath(const std::string& raw, std::vector<std::string>& parts)
{
    // When false is returned, parts may hold the segments read so far and is not to be used.
    parts.clear();
    size_t start = 0;
    // The bound is <= so that the text after the last slash is read as well. For "/a" start is 0,
    // then 1, then 3, which is past the size of 2 and ends the loop.
    while (start <= raw.size()) {
        size_t slash = raw.find('/', start);
        if (slash == std::string::npos) {
            slash = raw.size();
        }
        std::string segment;
        for (size_t i = start; i < slash; ++i) {
            char c = raw[i];
            if (c == '%') {
                // Both digits must lie inside the segment: in "%4/1" the slash comes too soon,
                // both stay -1 and the path is refused. For "%41" they are 4 and 1, and 4 * 16 + 1
                // = 65 is 'A'.
                const int high = i + 2 < slash ? hexDigit(raw[i + 1]) : -1;
                const int low = i + 2 < slash ? hexDigit(raw[i + 2]) : -1;
                if (high < 0 || low < 0) {
                    return false;
                }
                c = static_cast<char>(high * 16 + low);
                // Skips the two digits. What was decoded is not decoded again, so "%2541" gives
                // the text "%41" and not "A".
                i += 2;
                if (c == '/') {
                    return false;
                }
            }
            // Tested after decoding, so "%0a" is refused like a plain line break. Without the
            // cast, bytes from 0x80 on, as UTF-8 has them, would be negative where char is signed
            // and count as control characters.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') {
                return false;
            }
            segment += c;
        }
        // Judged on the decoded segment, so "%2e%2e" climbs just as ".." does. At the top there is
        // nothing to remove: "/a/../../b" gives "b".
        if (segment == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            parts.push_back(segment);
        }
        start = slash + 1;
    }
    return true;
}

// The pages and their files: they hold no board data, so they need no token.
// Browsers ask for /favicon.ico by themselves: the pages' icon.
bool isIcon(const std::vector<std::string>& parts) { return parts.size() == 1 && parts[0] == "favicon.ico"; }

// Used twice: onEarly asks no token for these paths, and route answers them from the resources. A
// path added here is therefore readable without the token. "/boards/0" is a page, while
// "/api/boards/0" has three segments and is not.
bool isPage(const std::vector<std::string>& parts)
{
    return parts.empty() || isIcon(parts) || (parts.size() == 2 && (parts[0] == "boards" || parts[0] == "static"));
}

// Written as all but GET and HEAD, so that an unfamiliar method falls under the stricter checks of
// onEarly.
bool isStateChanging(const char* method) { return std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0; }

// Compares without leaking where the first difference is.
bool sameSecret(const std::string& a, const std::string& b)
{
    // Differences are gathered over the whole of a, with the index into b wrapped round, so the
    // number of turns depends on a alone. The lengths have to count too: a "abab" against b "ab"
    // agrees in each byte once wrapped, and only the starting value of 1 refuses it. An empty b
    // equals nothing.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i % (b.empty() ? 1 : b.size())]);
    }
    return diff == 0 && !b.empty();
}

// The first integer written in JSON text (outside strings) that no 64-bit
// integer holds: the JSON reader would wrap it, so it is refused before.
bool wideInteger(const char* data, size_t size, std::string& number)
{
    // A light scan and not a parser: it follows strings, so that digits inside them are not taken
    // for numbers, and leaves malformed text to the JSON reader that runs after it.
    bool in_string = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            continue;
        }
        size_t end = i + 1;
        bool integer = true;
        // Takes the whole run of number characters. A point, an exponent or an inner sign makes it
        // no integer: "1e30" is passed over, while "99999999999999999999" is reported. strchr
        // would also find the NUL that ends its list, hence the separate test for it.
        while (end < size && (std::isdigit(static_cast<unsigned char>(data[end])) ||
                              (data[end] != '\0' && std::strchr(".eE+-", data[end])))) {
            integer = integer && std::isdigit(static_cast<unsigned char>(data[end]));
            ++end;
        }
        int64_t value = 0;
        number.assign(data + i, end - i);
        // A lone "-" is no number and is left for the JSON reader to refuse.
        if (integer && number != "-" && !corvida_tool::parseI64(number, value)) {
            return true;
        }
        // One before the end, as the loop's own step then moves to the character after the number.
        i = end - 1;
    }
    return false;
}

// The "value" of a JSON body {"value": N}: an integer, nothing else.
bool bodyValue(SoupServerMessage* msg, int64_t& value, std::string& problem)
{
    // problem names the first check that failed, and value is written only on success. {"value":
    // 12} gives 12, while 12.0, "12" and true are refused, since json-glib keeps them as other
    // types than a 64-bit integer.
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    JsonParser* parser = json_parser_new();
    GError* error = nullptr;
    bool ok = false;
    std::string wide;
    if (size == 0) {
        problem = "the request needs a JSON body {\"value\": N}";
    } else if (wideInteger(data, size, wide)) {
        problem = "the number " + corvida_tool::printable(wide.substr(0, 40)) +
                  " is outside the 64-bit integer range (-9223372036854775808 to 9223372036854775807)";
    } else if (!json_parser_load_from_data(parser, data, static_cast<gssize>(size), &error)) {
        problem = std::string("the body is not JSON: ") + error->message;
        g_clear_error(&error);
    } else {
        // The nodes belong to the parser, so they are read before it is released below. A root
        // that is an array or a plain number leaves object null and ends in the message about the
        // missing member.
        JsonNode* root = json_parser_get_root(parser);
        JsonObject* object = root != nullptr && JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
        JsonNode* node = object != nullptr ? json_object_get_member(object, "value") : nullptr;
        if (node == nullptr) {
            problem = "the body needs a member \"value\"";
        } else if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_INT64) {
            problem = "\"value\" must be an integer";
        } else {
            value = json_node_get_int(node);
            ok = true;
        }
    }
    g_object_unref(parser);
    g_bytes_unref(bytes);
    return ok;
}

// The {"mode": "continuous", "target": 0.4} of a PUT on a board's
// exposure loop; target 0 when absent.
bool bodyExposure(SoupServerMessage* msg, uint32_t& mode, double& target, std::string& problem)
{
    // mode and target may be written even when false is returned, so they count on true only. A
    // target of 0 means that none was given: one written out as 0 is refused as below 0.01, so the
    // two cannot be confused.
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    JsonParser* parser = json_parser_new();
    GError* error = nullptr;
    bool ok = false;
    if (size == 0) {
        problem = "the request needs a JSON body {\"mode\": \"continuous\", \"target\": 0.4}";
    } else if (!json_parser_load_from_data(parser, data, static_cast<gssize>(size), &error)) {
        problem = std::string("the body is not JSON: ") + error->message;
        g_clear_error(&error);
    } else {
        JsonNode* root = json_parser_get_root(parser);
        JsonObject* object = root != nullptr && JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
        JsonNode* mode_node = object != nullptr ? json_object_get_member(object, "mode") : nullptr;
        JsonNode* target_node = object != nullptr ? json_object_get_member(object, "target") : nullptr;
        const char* name = mode_node != nullptr && JSON_NODE_HOLDS_VALUE(mode_node) &&
                                   json_node_get_value_type(mode_node) == G_TYPE_STRING
                               ? json_node_get_string(mode_node)
                               : nullptr;
        // One past the last mode stands for none found. A missing mode or one that is no text
        // leaves name null, the loop does not run and the test below refuses it. The loop needs
        // the modes numbered without gaps from CORVIDA_AE_OFF to CORVIDA_AE_ONE_SHOT, each with a
        // name, since strcmp takes no null.
        mode = CORVIDA_AE_ONE_SHOT + 1;
        for (uint32_t m = CORVIDA_AE_OFF; name != nullptr && m <= CORVIDA_AE_ONE_SHOT; ++m) {
            if (std::strcmp(name, Corvida_exposureModeName(m)) == 0)
                mode = m;
        }
        target = 0;
        // json-glib keeps 1 as an integer and 0.4 as a double. Both are let through to the range
        // test, so that 1 is refused for its size and not for its type.
        const bool number = target_node != nullptr && JSON_NODE_HOLDS_VALUE(target_node) &&
                            (json_node_get_value_type(target_node) == G_TYPE_DOUBLE ||
                             json_node_get_value_type(target_node) == G_TYPE_INT64);
        if (number)
            target = json_node_get_double(target_node);
        if (mode > CORVIDA_AE_ONE_SHOT) {
            problem = "\"mode\" must be \"off\", \"continuous\", \"locked\" or \"one-shot\"";
        } else if (target_node != nullptr && (!number || !(target >= 0.01 && target <= 0.99))) {
            problem = "\"target\" must be a level from 0.01 to 0.99 (a fraction of full scale)";
        } else {
            ok = true;
        }
    }
    g_object_unref(parser);
    g_bytes_unref(bytes);
    return ok;
}

// Writes the state in one form for a read and for the answer to a change. limits is an array
// because several flags can be set at once; with none it is empty. A status of 0, or one without a
// name, becomes empty text, and a mode without a name becomes "off".
void addExposure(JsonBuilder* b, const CorvidaExposureState& s)
{
    json_builder_begin_object(b);
    member(b, "mode",
           std::string(Corvida_exposureModeName(s.mode) != nullptr ? Corvida_exposureModeName(s.mode) : "off"));
    json_builder_set_member_name(b, "converged");
    json_builder_add_boolean_value(b, (s.flags & CORVIDA_AE_CONVERGED) != 0);
    json_builder_set_member_name(b, "limits");
    json_builder_begin_array(b);
    const std::pair<uint32_t, const char*> kLimits[] = {{CORVIDA_AE_EXPOSURE_AT_MAX, "exposure at maximum"},
                                                        {CORVIDA_AE_EXPOSURE_AT_MIN, "exposure at minimum"},
                                                        {CORVIDA_AE_GAIN_AT_MAX, "gain at maximum"},
                                                        {CORVIDA_AE_GAIN_AT_MIN, "gain at floor"}};
    for (const auto& [flag, name] : kLimits) {
        if (s.flags & flag)
            json_builder_add_string_value(b, name);
    }
    json_builder_end_array(b);
    member(b, "exposure", s.exposure);
    member(b, "gain", s.gain);
    memberDouble(b, "level", s.level);
    memberDouble(b, "target", s.target);
    member(b, "frames", static_cast<int64_t>(s.frames));
    member(b, "changes", static_cast<int64_t>(s.changes));
    member(b, "status",
           std::string(s.status != 0 && Corvida_statusName(s.status) != nullptr ? Corvida_statusName(s.status) : ""));
    json_builder_end_object(b);
}

// Goes by the ending alone, upper and lower case told apart. Since respond forbids browsers to
// guess the type, a script or style sheet sent as octet-stream would not be used, so a new kind of
// resource needs a line here.
const char* contentTypeFor(const std::string& name)
{
    auto ends = [&](const char* ext) {
        size_t n = std::strlen(ext);
        return name.size() >= n && name.compare(name.size() - n, n, ext) == 0;
    };
    if (ends(".html")) {
        return "text/html; charset=utf-8";
    }
    if (ends(".js")) {
        return "text/javascript; charset=utf-8";
    }
    if (ends(".css")) {
        return "text/css; charset=utf-8";
    }
    if (ends(".svg")) {
        return "image/svg+xml";
    }
    return "application/octet-stream";
}

// The counters in s are one reading, while the frame number and the viewer counts are read after
// it and can be slightly ahead. webrtc may be null, and its viewers then count as 0.
void addStats(JsonBuilder* b, const Board& board, const WebrtcOutput* webrtc)
{
    CorvidaStats s = board.stats();
    json_builder_begin_object(b);
    member(b, "frames_delivered", static_cast<int64_t>(s.frames_delivered));
    member(b, "frames_dropped", static_cast<int64_t>(s.frames_dropped));
    member(b, "dropped_queue_full", static_cast<int64_t>(s.dropped_queue_full));
    member(b, "dropped_sequence_gap", static_cast<int64_t>(s.dropped_sequence_gap));
    member(b, "dropped_wrong_length", static_cast<int64_t>(s.dropped_wrong_length));
    member(b, "dropped_no_start", static_cast<int64_t>(s.dropped_no_start));
    member(b, "dropped_cut", static_cast<int64_t>(s.dropped_cut));
    member(b, "transfers_completed", static_cast<int64_t>(s.transfers_completed));
    member(b, "transfers_timed_out", static_cast<int64_t>(s.transfers_timed_out));
    member(b, "transfers_failed", static_cast<int64_t>(s.transfers_failed));
    member(b, "bytes_received", static_cast<int64_t>(s.bytes_received));
    member(b, "last_device_error", s.last_device_error);
    memberDouble(b, "frames_per_second", s.frames_per_second);
    memberDouble(b, "bytes_per_second", s.bytes_per_second);
    // Fetched for its number alone and released at once. A board that has sent nothing is written
    // as 0.
    Frame latest;
    member(b, "frames_published", board.latestFrame(latest) ? static_cast<int64_t>(latest.number) : 0);
    Board::release(latest);
    member(b, "preview_viewers", board.preview_viewers.load());
    member(b, "preview_frames_sent", static_cast<int64_t>(board.preview_frames_sent.load()));
    member(b, "preview_frames_skipped", static_cast<int64_t>(board.preview_frames_skipped.load()));
    member(b, "stream_outputs", board.streamSources());
    member(b, "webrtc_viewers", webrtc != nullptr ? webrtc->viewers(board) : 0);
    json_builder_end_object(b);
}

// An unknown value is written as null and not as 0, which could be a real setting.
void addControl(JsonBuilder* b, const ControlInfo& c)
{
    json_builder_begin_object(b);
    member(b, "name", c.name);
    member(b, "function", c.function);
    member(b, "min", c.min);
    member(b, "max", c.max);
    member(b, "step", c.step);
    member(b, "default", c.def);
    json_builder_set_member_name(b, "value");
    if (c.has_value) {
        json_builder_add_int_value(b, c.value);
    } else {
        json_builder_add_null_value(b);
    }
    json_builder_end_object(b);
}

// I2C register widths by name, as the library's register calls name them.
bool i2cMode(const char* text, int& mode)
{
    // A negative mode stands for a name the library does not know.
    mode = corvida_i2c_mode_from_name(text);
    return mode >= 0;
}

// The board's latest frame; false with the refusal in reply (503) when it
// is unplugged or sent none yet.
bool currentFrame(const Board& board, Reply& reply, Frame& frame)
{
    // On true the caller holds the frame and has to give it back with Board::release. On false
    // there is nothing to give back, and reply is ready to be sent.
    if (board.state() == BoardState::Unplugged) {
        // Its last frame would pass for the board's picture now.
        reply = Reply{503, kJson,
                      errorJson(503, "board " + std::to_string(board.id()) + " is unplugged: " + board.stateReason())};
        return false;
    }
    if (!board.latestFrame(frame)) {
        reply = Reply{503, kJson, errorJson(503, "board " + std::to_string(board.id()) + " has sent no frame yet")};
        return false;
    }
    return true;
}

} // namespace

// A request answered by a worker thread: the camera calls block.
struct WebServer::Request {
    // async takes a reference and runRequest drops it after the answer, so the message outlives a
    // client that hangs up.
    SoupServerMessage* msg;
    // Runs on a worker thread: it fills the reply and leaves msg alone, which belongs to the main
    // loop.
    std::function<void(Reply&)> work;
    Reply reply;
    // Set by the message's finished signal when the client has gone before the answer was ready;
    // then nothing is sent.
    bool finished = false;
    gulong finished_id = 0;
};

// One client of a preview stream, made by startPreview and deleted by removeViewer. It belongs to
// the main loop: the board's preview thread does not touch it and reaches it only by way of
// deliverPreview.
struct WebServer::Viewer {
    WebServer* server;
    SoupServerMessage* msg;
    Board* board;
    double fps;
    // Microseconds between two pictures, 1e6 / fps: 200000 at 5 fps.
    gint64 interval_us;
    // Monotonic time before which no picture is sent; 0 lets the first one through at once.
    gint64 next_due = 0;
    unsigned pending = 0; // chunks appended and not yet written
    gulong wrote_id = 0, finished_id = 0;
};

namespace {

// Runs on a pool thread, where the work may block. The reply is then passed to the default main
// context, since libsoup messages are answered there and not from a worker. The request is deleted
// in that second step, after its signal handler is disconnected, because the handler carries a
// pointer to it.
void runRequest(gpointer data, gpointer)
{
    auto* request = static_cast<WebServer::Request*>(data);
    request->work(request->reply);
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* request = static_cast<WebServer::Request*>(data);
            g_signal_handler_disconnect(request->msg, request->finished_id);
            // A message that has finished takes no answer any more, so only the clean-up is left.
            // The work has been carried out all the same: a control set by a client that then left
            // stays set.
            if (!request->finished) {
                respond(request->msg, request->reply);
                soup_server_message_unpause(request->msg);
            }
            g_object_unref(request->msg);
            delete request;
            return G_SOURCE_REMOVE;
        },
        request);
}

} // namespace

// The list of boards is kept by reference, so it must outlive the server. It is read anew for each
// request, and a board added to it is found by route without further notice.
WebServer::WebServer(const WebSettings& settings, const std::vector<std::unique_ptr<Board>>& boards,
                     const RtspOutput& rtsp)
    : settings_(settings), boards_(boards), rtsp_(rtsp)
{
}

WebServer::~WebServer() { stop(); }

// Opens the port before it starts any thread or timer, so a port that cannot be had leaves just
// the server object and its connections for stop to clear. The pool has to exist before the main
// loop goes on, as async pushes to it without a check.
bool WebServer::start(std::string& error)
{
    server_ = soup_server_new("server-header", "corvida-serve", nullptr);
    // A null path registers a handler for every path. The early one runs when the headers have
    // been read, the other one when the body is complete.
    soup_server_add_early_handler(server_, nullptr, onEarly, this, nullptr);
    soup_server_add_handler(server_, nullptr, onRequest, this, nullptr);
    ConnectionLimits limits;
    limits.idle_seconds = settings_.idle_timeout;
    connections_ = std::make_unique<Connections>(server_, limits);
    port_ = settings_.port;
    if (!connections_->listen(settings_.address, port_, error)) {
        return false;
    }
    // At most 8 blocking answers run at once and further ones queue. The pool serves all boards
    // together, so slow calls to one can delay the answers of another.
    workers_ = g_thread_pool_new(runRequest, this, 8, FALSE, nullptr);
    WebrtcSettings webrtc;
    webrtc.encoder = settings_.encoder;
    webrtc.bitrate_kbit = settings_.bitrate_kbit;
    webrtc.max_viewers = settings_.max_webrtc_viewers;
    webrtc.address = settings_.address;
    webrtc_ = std::make_unique<WebrtcOutput>(webrtc);
    // Boards that join later need a call of addBoard of their own, or their previews stay without
    // pictures.
    for (const auto& board : boards_) {
        addBoard(*board);
    }
    // The timer runs on the main loop like the request handlers, which is why history_ needs no
    // lock.
    history_timer_ = g_timeout_add(kHistoryIntervalMs, sampleHistory, this);
    return true;
}

// Starts the board's preview thread, which runs until stop. The thread keeps the address of the
// Board itself, which does not move when the vector of pointers grows. The board has to live until
// stop has joined the thread.
void WebServer::addBoard(Board& board)
{
    Board* b = &board;
    preview_threads_.emplace_back([this, b] { previewLoop(b); });
}

// The order follows who uses what: the preview threads end first, so that no new picture is made
// for the viewers closed next; the workers end before WebRTC, because their work calls it; the
// server object goes last. Each step asks whether there is something to end, so the call from the
// destructor finds nothing left after an earlier one, and a start that failed half-way can be
// cleared as well.
void WebServer::stop()
{
    // Seen by previewLoop between its short waits, and by pictures still queued for delivery,
    // which are then dropped.
    quit_ = true;
    if (history_timer_ != 0) {
        g_source_remove(history_timer_);
        history_timer_ = 0;
    }
    for (std::thread& thread : preview_threads_) {
        thread.join();
    }
    preview_threads_.clear();
    while (!viewers_.empty()) {
        Viewer* viewer = viewers_.back();
        // Marks the end of the chunked response, and the unpause lets libsoup go on to write it.
        // removeViewer then takes the viewer out of viewers_, which is what brings this loop to
        // its end.
        soup_message_body_complete(soup_server_message_get_response_body(viewer->msg));
        soup_server_message_unpause(viewer->msg);
        removeViewer(viewer);
    }
    if (workers_ != nullptr) {
        // Not immediate, but waiting: requests already queued still run before the pool is freed,
        // as each one owns a Request and a reference to its message.
        g_thread_pool_free(workers_, FALSE, TRUE);
        workers_ = nullptr;
    }
    if (webrtc_ != nullptr) {
        webrtc_->stop();
    }
    if (server_ != nullptr) {
        soup_server_disconnect(server_);
        // Built on the server object, so it is dropped before that object is.
        connections_.reset();
        g_clear_object(&server_);
    }
}

// ---- Checks made before a request body is read ----

bool WebServer::allowRequest(const std::string& client)
{
    // A token bucket for each client address: it fills at rate_limit tokens a second up to twice
    // that number, and a request takes one. At a rate of 10 a new client can send 20 requests at
    // once, and half a second later there are 5 more. A rate of 0 or below turns the limit off.
    if (settings_.rate_limit <= 0) {
        return true;
    }
    const gint64 now = g_get_monotonic_time();
    const double burst = settings_.rate_limit * 2;
    auto it = buckets_.find(client);
    if (it == buckets_.end()) {
        // Busy clients are forgotten along with idle ones and start again with a full burst. The
        // map holds 4097 entries at the most.
        if (buckets_.size() > 4096) {
            buckets_.clear(); // bounded: forget idle clients
        }
        it = buckets_.emplace(client, Bucket{burst, now}).first;
    }
    Bucket& bucket = it->second;
    // Times are in microseconds, so 500000 adds half of the rate. Tokens are fractions, and a
    // refused request takes none, so a client that keeps on asking still recovers.
    bucket.tokens = std::min(burst, bucket.tokens + (now - bucket.time) / 1e6 * settings_.rate_limit);
    bucket.time = now;
    if (bucket.tokens < 1) {
        return false;
    }
    bucket.tokens -= 1;
    return true;
}

bool WebServer::servedName(const char* host) const
{
    // NAME or NAME:PORT, NAME an IPv6 address in brackets. The port is not
    // compared: an SSH tunnel forwards another local port to this one, and a
    // rebinding page cannot send a loopback name.
    std::string name(host);
    // The last colon starts a port only when no ']' follows it: "[::1]" has no port, while
    // "[::1]:8080" loses ":8080" and becomes "[::1]".
    const size_t colon = name.rfind(':');
    if (colon != std::string::npos && name.find(']', colon) == std::string::npos) {
        const std::string port = name.substr(colon + 1);
        uint32_t number = 0;
        // The port's value is not compared, but it has to be plain decimal digits and no more than
        // 65535.
        if (!corvida_tool::parseU32(port, number) || port.find_first_not_of("0123456789") != std::string::npos ||
            number > 65535) {
            return false;
        }
        name.erase(colon);
    }
    // Host names do not tell upper from lower case. The ASCII function is used because it does not
    // depend on the locale.
    for (char& c : name) {
        c = g_ascii_tolower(c);
    }
    // The address the server is bound to is a name for it too, in brackets for IPv6 as a Host
    // header writes it.
    const bool v6 = settings_.address.find(':') != std::string::npos;
    const std::string bound = v6 ? "[" + settings_.address + "]" : settings_.address;
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]" || name == bound;
}

bool WebServer::authorized(SoupServerMessage* msg, GHashTable* query) const
{
    // Without a token everyone passes here, and onEarly checks Host and Origin instead. Otherwise
    // the header is tried first and then the query, so a wrong header does not spoil a right
    // ?token=. The query form serves what cannot set a header, such as the address of an image
    // element.
    if (settings_.token.empty()) {
        return true;
    }
    const char* header = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
    if (header != nullptr && g_str_has_prefix(header, "Bearer ") &&
        sameSecret(header + std::strlen("Bearer "), settings_.token)) {
        return true;
    }
    const char* given = query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
    return given != nullptr && sameSecret(given, settings_.token);
}

void WebServer::onEarly(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data)
{
    // Each refusal returns at once, so that a later check does not write over its answer. route
    // makes none of these checks again and goes by what is left on the message.
    WebServer* self = static_cast<WebServer*>(data);
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    const char* method = soup_server_message_get_method(msg);
    // A body that is not read must not be waited for either: these are
    // answered and their connections closed at once.
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CHUNKED) {
        // Chunks carry no total length, so the size limit below could not be applied before
        // reading them.
        self->connections_->refuse(msg, 411, errorJson(411, "send the body with a Content-Length"));
        return;
    }
    const char* length = soup_message_headers_get_one(headers, "Content-Length");
    // Stays 0 when the header is absent, which for a request means that it has no body.
    uint32_t body_size = 0;
    if (length != nullptr &&
        (std::strspn(length, "0123456789") != std::strlen(length) || !corvida_tool::parseU32(length, body_size))) {
        // Digits that do not fit 32 bits, as "99999999999", mean a body that is too large and get
        // 413. Anything else, as "12a" or an empty value, is malformed and gets 400.
        const bool digits = length[0] != '\0' && std::strspn(length, "0123456789") == std::strlen(length);
        self->connections_->refuse(msg, digits ? 413 : 400,
                                   digits ? errorJson(413, "request bodies are limited to " +
                                                               std::to_string(self->settings_.max_body) + " bytes")
                                          : errorJson(400, "the Content-Length is not a number of bytes"));
        return;
    }
    if (body_size > self->settings_.max_body) {
        self->connections_->refuse(
            msg, 413,
            errorJson(413, "request bodies are limited to " + std::to_string(self->settings_.max_body) + " bytes"));
        return;
    }
    // After the length checks: libsoup reads the body of a request refused
    // from here on, which is then known to be small.
    const char* host = soup_server_message_get_remote_host(msg);
    // Counted by address, so clients behind one address share a bucket. Those without an address
    // share the bucket of the empty name.
    if (!self->allowRequest(host != nullptr ? host : "")) {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Retry-After", "1");
        respondError(msg, 429, "too many requests; slow down");
        return;
    }
    // Routing reads the same segments (kept on the message).
    auto* parts = new std::vector<std::string>();
    // The message owns the vector and deletes it at its own end. It is attached before it is
    // filled, so a refused path leaves a partial list behind, with the 400 already given as the
    // answer.
    g_object_set_data_full(G_OBJECT(msg), kPartsKey, parts,
                           [](gpointer data) { delete static_cast<std::vector<std::string>*>(data); });
    const char* raw_path = g_uri_get_path(soup_server_message_get_uri(msg));
    if (!normalPath(raw_path != nullptr ? raw_path : "", *parts)) {
        respondError(msg, 400, "the path has a bad escape, an escaped slash, a backslash or a control character");
        return;
    }
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    const char* host_header = soup_message_headers_get_one(headers, "Host");
    if (self->settings_.token.empty()) {
        // Without a token the server listens on loopback only, and the Host
        // and Origin tell a page of another site whose name was pointed at
        // this address (DNS rebinding) from the server's own pages.
        if (host_header != nullptr && !self->servedName(host_header)) {
            respondError(msg, 403,
                         "this server answers to 127.0.0.1, localhost and [::1], not " +
                             corvida_tool::printable(std::string(host_header).substr(0, 80)));
            return;
        }
        if (origin != nullptr && !(g_str_has_prefix(origin, "http://") && self->servedName(origin + 7))) {
            respondError(msg, 403, "requests from other sites are refused");
            return;
        }
    } else if (!isPage(*parts) && !self->authorized(msg, query)) {
        // A 401 has to name the scheme by which the client can identify itself.
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "WWW-Authenticate",
                                     "Bearer realm=\"corvida\"");
        respondError(msg, 401, "this server needs its token (Authorization: Bearer TOKEN, or ?token=TOKEN)");
        return;
    }
    if (isStateChanging(method)) {
        // A web page of another site can neither send JSON here without
        // asking first (which is never allowed) nor pass the origin check.
        if (origin != nullptr && host_header != nullptr) {
            const char* rest = std::strstr(origin, "://");
            if (rest == nullptr || std::strcmp(rest + 3, host_header) != 0) {
                respondError(msg, 403, "requests from other sites are refused");
                return;
            }
        }
        // Only the methods that carry a body here; any other is answered
        // 405 by the routes. WHEP offers come as SDP.
        const bool has_body = std::strcmp(method, "PUT") == 0 || std::strcmp(method, "POST") == 0;
        const char* type = soup_message_headers_get_content_type(headers, nullptr);
        // These are the segments of /api/boards/N/whep, where SDP is let through besides JSON.
        const bool whep = parts->size() == 4 && (*parts)[0] == "api" && (*parts)[3] == "whep";
        // The type is asked for even where the handler reads no body: a POST to start or stop that
        // is not sent as application/json ends here with 415.
        if (has_body &&
            (type == nullptr || (std::strcmp(type, kJson) != 0 && !(whep && std::strcmp(type, kSdp) == 0)))) {
            respondError(msg, 415,
                         whep ? "a WHEP offer must be sent as application/sdp"
                              : "state-changing requests must be sent as application/json");
            return;
        }
    }
}

// ---- Routing ----

void WebServer::onRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data)
{
    static_cast<WebServer*>(data)->route(msg, query);
}

// Chooses the answer in three stages: pages, then the paths under /api that belong to no board,
// then a board's own paths through routeBoard. Runs on the main loop's thread, so a handler that
// may block has to use async.
void WebServer::route(SoupServerMessage* msg, GHashTable* query)
{
    const char* method = soup_server_message_get_method(msg);
    const bool read = !isStateChanging(method);
    // The segments the early checks (the token among them) read.
    auto* kept = static_cast<const std::vector<std::string>*>(g_object_get_data(G_OBJECT(msg), kPartsKey));
    // Null when onEarly did not get as far as attaching the segments. Stopping here keeps a
    // request that was not checked from being answered.
    if (kept == nullptr) {
        respondError(msg, 500, "the request was not checked");
        return;
    }
    const std::vector<std::string>& parts = *kept;

    // Pages and their files, from the program's own resources.
    if (isPage(parts)) {
        if (!read) {
            respondError(msg, 405, "pages are read with GET");
            return;
        }
        // "/" gives index.html, "/boards/1" gives board.html, and under /static the second segment
        // is itself the name of the resource.
        std::string name = parts.empty()          ? "index.html"
                           : isIcon(parts)        ? "favicon.svg"
                           : parts[0] == "boards" ? "board.html"
                                                  : parts[1];
        // The same page is sent for each board, so the number is checked here to give a 404 and
        // not a page without a board. Positions alone are taken here, no serial numbers.
        if (parts.size() == 2 && parts[0] == "boards") {
            uint32_t id = 0;
            if (!corvida_tool::parseU32(parts[1], id) || id >= boards_.size()) {
                respondError(msg, 404, "no board " + corvida_tool::printable(parts[1]));
                return;
            }
        }
        GBytes* bytes =
            g_resources_lookup_data((kResourcePrefix + name).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        if (bytes == nullptr || name.find('/') != std::string::npos) {
            if (bytes != nullptr) {
                g_bytes_unref(bytes);
            }
            respondError(msg, 404, "no such page");
            return;
        }
        gsize size = 0;
        const void* content = g_bytes_get_data(bytes, &size);
        Reply reply{200, contentTypeFor(name), std::string(static_cast<const char*>(content), size)};
        g_bytes_unref(bytes);
        respond(msg, reply);
        return;
    }
    // parts has at least one segment from here on, as an empty path counts as a page.
    if (parts[0] != "api") {
        respondError(msg, 404, "no such page");
        return;
    }
    // A bare /api has one segment and fits the empty name. What gets past this block therefore has
    // two segments or more, which the use of parts[1] below relies on.
    if (parts.size() <= 2) {
        // The paths under /api other than a board's, read with GET.
        static const struct {
            const char* name;
            void (WebServer::*handle)(SoupServerMessage*);
        } kRoutes[] = {{"", &WebServer::apiIndex}, {"boards", &WebServer::boardList}, {"doctor", &WebServer::doctor}};
        const std::string name = parts.size() == 2 ? parts[1] : "";
        for (const auto& r : kRoutes) {
            if (name == r.name) {
                if (!read) {
                    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "GET");
                    return respondError(msg, 405, "read with GET");
                }
                return (this->*r.handle)(msg);
            }
        }
    }
    if (parts[1] != "boards" || parts.size() < 3) {
        respondError(msg, 404, "no such API path");
        return;
    }
    uint32_t id = 0;
    Board* board = nullptr;
    // A number that is a position in boards_ comes first, and anything else is looked up as a
    // serial number: with two boards "1" is the second one, while "7" is sought among the serials.
    // The links that boardJson makes from Board::id() are read here as positions, so a board's id
    // has to equal its place in boards_.
    if (corvida_tool::parseU32(parts[2], id) && id < boards_.size()) {
        board = boards_[id].get();
    } else {
        for (const auto& b : boards_) {
            // A board with an empty serial number can be reached by its position alone.
            if (!b->identity().serial.empty() && b->identity().serial == parts[2]) {
                board = b.get();
            }
        }
    }
    if (board == nullptr) {
        respondError(msg, 404, "no board " + corvida_tool::printable(parts[2]));
        return;
    }
    // The handlers see what follows the board: "controls" and "gain" for
    // /api/boards/0/controls/gain.
    routeBoard(msg, *board, std::vector<std::string>(parts.begin() + 3, parts.end()), query);
}

// Tells a page in one answer which features are switched on, together with the same list of boards
// that boardList gives.
void WebServer::apiIndex(SoupServerMessage* msg)
{
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    member(b, "version", Corvida_version());
    memberBool(b, "registers", settings_.allow_registers);
    memberBool(b, "token_required", !settings_.token.empty());
    memberBool(b, "record", !settings_.record_dir.empty());
    json_builder_set_member_name(b, "boards");
    addBoardList(b);
    json_builder_end_object(b);
    respond(msg, Reply{200, kJson, finish(b)});
}

void WebServer::boardList(SoupServerMessage* msg)
{
    JsonBuilder* b = json_builder_new();
    addBoardList(b);
    respond(msg, Reply{200, kJson, finish(b)});
}

// boardJson returns text, which is parsed back into a node to be placed in this array. The parser
// keeps its own tree, hence the copy, which the builder takes over. An entry thus has the same
// members as the board's own answer, less the details.
void WebServer::addBoardList(JsonBuilder* b) const
{
    json_builder_begin_array(b);
    for (const auto& board : boards_) {
        JsonParser* parser = json_parser_new();
        std::string text = boardJson(*board, false);
        json_parser_load_from_data(parser, text.c_str(), -1, nullptr);
        json_builder_add_value(b, json_node_copy(json_parser_get_root(parser)));
        g_object_unref(parser);
    }
    json_builder_end_array(b);
}

// The SDK's host check; the boards this server streams show as busy.
void WebServer::doctor(SoupServerMessage* msg)
{
    CorvidaDoctorReport* report = nullptr;
    if (int status = Corvida_doctorRun(nullptr, &report)) {
        return respondError(msg, 500, std::string("the host check failed: ") + Corvida_statusText(status));
    }
    // Formatted twice: without a buffer the call gives the length, which sizes the string, and the
    // second call writes the text. The size passed is one larger for the closing NUL, which falls
    // on the one std::string keeps past its end.
    std::string json(Corvida_doctorFormat(report, CORVIDA_DOCTOR_FORMAT_JSON, nullptr, 0), '\0');
    Corvida_doctorFormat(report, CORVIDA_DOCTOR_FORMAT_JSON, &json[0], json.size() + 1);
    Corvida_doctorFree(report);
    respond(msg, Reply{200, kJson, json});
}

// Describes a board for lists, and with detail also its identity, controls and statistics.
// startStop calls this from a worker thread, so whatever is added here must bear being read
// outside the main loop.
std::string WebServer::boardJson(const Board& board, bool detail) const
{
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    member(b, "id", board.id());
    member(b, "name", board.name());
    member(b, "state", std::string(stateName(board.state())));
    member(b, "reason", board.stateReason());
    BoardIdentity identity = board.identity();
    member(b, "serial", identity.serial);
    const CorvidaFrameFormat& format = board.format();
    member(b, "width", format.width);
    member(b, "height", format.height);
    // jpeg is asked first, as the sample size matters only for raw frames: two bytes mean gray16,
    // anything else gray8.
    member(b, "format", std::string(format.jpeg ? "jpeg" : format.sample_bytes == 2 ? "gray16" : "gray8"));
    member(b, "layout", corvida_layout_name(board.layout().layout));
    memberBool(b, "colour", corvida_layout_is_colour(board.layout().layout) != 0);
    member(b, "bits_per_pixel", board.bitsPerPixel());
    member(b, "rtsp", "rtsp://" + settings_.rtsp_host + RtspOutput::mountPath(board));
    member(b, "page", "/boards/" + std::to_string(board.id()));
    memberBool(b, "record", !settings_.record_dir.empty());
    // unavailable() gives a reason as text, and an empty reason means that WebRTC can be used.
    // Otherwise the path is left empty.
    member(b, "whep",
           webrtc_ != nullptr && webrtc_->unavailable().empty() ? "/api/boards/" + std::to_string(board.id()) + "/whep"
                                                                : std::string());
    if (detail) {
        json_builder_set_member_name(b, "identity");
        json_builder_begin_object(b);
        member(b, "device_type", identity.device_type);
        member(b, "generation", identity.generation);
        member(b, "link_speed", identity.link_speed);
        member(b, "firmware", identity.firmware);
        // The file's name without its folders. When there is no slash, find_last_of gives npos,
        // and npos + 1 wraps to 0, so the whole text is kept.
        member(b, "config", board.source().config_path.substr(board.source().config_path.find_last_of('/') + 1));
        json_builder_end_object(b);
        json_builder_set_member_name(b, "controls");
        json_builder_begin_array(b);
        for (const ControlInfo& c : board.controls()) {
            addControl(b, c);
        }
        json_builder_end_array(b);
        json_builder_set_member_name(b, "stats");
        addStats(b, board, webrtc_.get());
    }
    json_builder_end_object(b);
    return finish(b);
}

// ---- A board's routes ----

// A request to one board's path, after /api/boards/N: parts[0] names the
// route ("" for the board itself).
struct WebServer::BoardCall {
    // Valid until the handler returns, since parts is a temporary of route and query belongs to
    // the request. Work given to async has to copy what it needs.
    SoupServerMessage* msg;
    Board& board;
    const std::vector<std::string>& parts;
    GHashTable* query;
};

// One row of the routing table. A name may stand in several rows with different segment counts, as
// whep does, each with its own methods and handler.
struct WebServer::BoardRoute {
    const char* name;
    int segments;        // path segments from the name on; -1: any (the handler checks them)
    const char* methods; // as the Allow header lists them; GET takes HEAD too
    void (WebServer::*handle)(const BoardCall&);
};

// One table for every board path; a path found with another method is
// answered 405 with the methods it takes.
const std::vector<WebServer::BoardRoute>& WebServer::boardRoutes()
{
    // A handler in several rows tells them apart by parts[0], as startStop and picture do. A new
    // path needs a row here and no change to routeBoard.
    static const std::vector<BoardRoute> routes = {
        {"", 0, "GET", &WebServer::boardInfo},
        {"stats", 1, "GET", &WebServer::boardStats},
        {"history", 1, "GET", &WebServer::boardHistory},
        {"frame", 1, "GET", &WebServer::frameInfo},
        {"pixel", 1, "GET", &WebServer::pixelValue},
        {"whep", 1, "POST", &WebServer::whepOffer},
        {"whep", 2, "DELETE", &WebServer::whepEnd},
        {"start", 1, "POST", &WebServer::startStop},
        {"stop", 1, "POST", &WebServer::startStop},
        {"exposure", 1, "GET, PUT", &WebServer::exposure},
        {"controls", 1, "GET", &WebServer::controlList},
        {"controls", 2, "GET, PUT", &WebServer::control},
        {"registers", -1, "GET, PUT", &WebServer::registers},
        {"still", 1, "GET", &WebServer::picture},
        {"histogram", 1, "GET", &WebServer::picture},
        {"preview.jpg", 1, "GET", &WebServer::picture},
        {"preview", 1, "GET", &WebServer::preview},
        {"record", 1, "GET, POST, DELETE", &WebServer::record},
        {"recordings", 2, "GET", &WebServer::recordingFile},
    };
    return routes;
}

namespace {

// Compares whole words of a list such as "GET, PUT": strcspn measures a word up to the comma or
// space, and strspn skips the separators. HEAD is looked up as GET, so that the rows need not list
// it.
bool methodIn(const char* method, const char* methods)
{
    const std::string wanted = std::strcmp(method, "HEAD") == 0 ? "GET" : method;
    for (const char* at = methods; *at != '\0';) {
        const size_t n = std::strcspn(at, ", ");
        if (n == wanted.size() && wanted.compare(0, n, at, n) == 0) {
            return true;
        }
        at += n;
        at += std::strspn(at, ", ");
    }
    return false;
}

// The list the routes are matched by serves as the Allow header as well, which a 405 has to carry.
void wrongMethod(SoupServerMessage* msg, const char* allowed)
{
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", allowed);
    respondError(msg, 405, std::string("use ") + allowed);
}

// Turns a board call's refusal into the reply. The type is left alone, which is JSON by Reply's
// defaults, so this must come before a worker sets another type.
void failed(Reply& reply, const CallResult& result)
{
    reply.status = result.http_status;
    reply.body = errorJson(result.http_status, result.message);
}

// The {"value": N} of a PUT; false once the refusal is sent.
bool setValue(SoupServerMessage* msg, int64_t& value)
{
    std::string problem;
    if (!bodyValue(msg, value, problem)) {
        respondError(msg, 400, problem);
        return false;
    }
    return true;
}

bool isRead(SoupServerMessage* msg) { return !isStateChanging(soup_server_message_get_method(msg)); }

// Null for an absent parameter, and also when the request has no query at all.
const char* queryValue(GHashTable* query, const char* name)
{
    return query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, name)) : nullptr;
}

} // namespace

// Looks for the rows with this name and number of segments. One that also takes the method gets
// the call at once. If rows fit the path but not the method, the first one's methods are answered
// with 405; if none fits, it is a 404. So GET on whep gets 405 with Allow: POST, and whep/a/b gets
// 404.
void WebServer::routeBoard(SoupServerMessage* msg, Board& board, const std::vector<std::string>& parts,
                           GHashTable* query)
{
    const char* method = soup_server_message_get_method(msg);
    const std::string name = parts.empty() ? "" : parts[0];
    const char* allowed = nullptr;
    for (const BoardRoute& route : boardRoutes()) {
        // The board itself comes with no segments and the name "", which fits the first row only,
        // as normalPath leaves no empty segment.
        if (name != route.name || (route.segments >= 0 && parts.size() != static_cast<size_t>(route.segments))) {
            continue;
        }
        if (methodIn(method, route.methods)) {
            return (this->*route.handle)(BoardCall{msg, board, parts, query});
        }
        allowed = allowed != nullptr ? allowed : route.methods;
    }
    if (allowed != nullptr) {
        return wrongMethod(msg, allowed);
    }
    respondError(msg, 404, "no such API path");
}

// Answered by a worker thread: the camera calls block.
void WebServer::async(SoupServerMessage* msg, std::function<void(Reply&)> work)
{
    // Passes to the pool and is deleted by the second step of runRequest. The work runs after the
    // handler has returned, so it must hold copies and no references to the handler's variables.
    auto* request = new Request{msg, std::move(work), {}, false, 0};
    g_object_ref(msg);
    request->finished_id = g_signal_connect(
        msg, "finished",
        G_CALLBACK(+[](SoupServerMessage*, gpointer data) { static_cast<Request*>(data)->finished = true; }), request);
    // Without the pause libsoup would send the response, still empty, as soon as the handler
    // returned.
    soup_server_message_pause(msg);
    g_thread_pool_push(workers_, request, nullptr);
}

void WebServer::boardInfo(const BoardCall& call) { respond(call.msg, Reply{200, kJson, boardJson(call.board, true)}); }

void WebServer::boardStats(const BoardCall& call)
{
    JsonBuilder* b = json_builder_new();
    addStats(b, call.board, webrtc_.get());
    respond(call.msg, Reply{200, kJson, finish(b)});
}

void WebServer::whepOffer(const BoardCall& call)
{
    if (webrtc_ == nullptr || !webrtc_->unavailable().empty()) {
        return respondError(call.msg, 501, webrtc_ != nullptr ? webrtc_->unavailable() : "no WebRTC");
    }
    // A new viewer: its SDP offer answered (201, the session's URL in
    // Location).
    const char* type =
        soup_message_headers_get_content_type(soup_server_message_get_request_headers(call.msg), nullptr);
    // onEarly lets JSON through for this path too, so the type is asked for once more here.
    if (type == nullptr || std::strcmp(type, kSdp) != 0) {
        return respondError(call.msg, 415, "a WHEP offer must be sent as application/sdp");
    }
    SoupMessageBody* body = soup_server_message_get_request_body(call.msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Copied out of the message, since a worker does not read msg. An empty body can come as a
    // null pointer, for which an empty text is put in.
    std::string offer(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    Board* target = &call.board;
    WebrtcOutput* webrtc = webrtc_.get();
    // Holds plain pointers, so the board and the WebRTC output have to live until the work is
    // done. stop sees to the latter by ending the pool before WebRTC.
    async(call.msg, [target, webrtc, offer](Reply& reply) {
        WhepAnswer answer = webrtc->answer(*target, offer);
        reply.status = answer.status;
        if (answer.status != 201) {
            reply.body = errorJson(answer.status, answer.message);
            return;
        }
        reply.type = kSdp;
        reply.body = answer.sdp;
        // The address that whepEnd answers: the client ends its session with a DELETE to it.
        reply.location = "/api/boards/" + std::to_string(target->id()) + "/whep/" + answer.session;
    });
}

// A session: ended by DELETE; trickled candidates are not taken.
void WebServer::whepEnd(const BoardCall& call)
{
    if (webrtc_ == nullptr || !webrtc_->unavailable().empty()) {
        return respondError(call.msg, 501, webrtc_ != nullptr ? webrtc_->unavailable() : "no WebRTC");
    }
    Board* target = &call.board;
    WebrtcOutput* webrtc = webrtc_.get();
    const std::string session = call.parts[1];
    async(call.msg, [target, webrtc, session](Reply& reply) {
        if (!webrtc->end(*target, session)) {
            reply.status = 404;
            reply.body = errorJson(404, "no WebRTC session " + corvida_tool::printable(session.substr(0, 40)));
            return;
        }
        // An empty object, as the answer goes out as JSON and an empty body would not parse.
        reply.body = "{}";
    });
}

// Serves the rows start and stop, told apart by the name of the route. The answer describes the
// board after the call, so a page need not ask again.
void WebServer::startStop(const BoardCall& call)
{
    Board* target = &call.board;
    const bool start = call.parts[0] == "start";
    async(call.msg, [this, target, start](Reply& reply) {
        CallResult result = start ? target->startStreaming() : target->stopStreaming();
        if (result.http_status != 200) {
            return failed(reply, result);
        }
        reply.body = boardJson(*target, false);
    });
}

// Reads and changes both go to a worker. The body of a PUT is read before that, on the main loop,
// because it is part of the message. A change is answered with the state that setExposure filled
// in, in the same form as a read.
void WebServer::exposure(const BoardCall& call)
{
    Board* target_board = &call.board;
    if (isRead(call.msg)) {
        return async(call.msg, [target_board](Reply& reply) {
            CorvidaExposureState state{};
            CallResult result = target_board->exposureState(state);
            if (result.http_status != 200) {
                return failed(reply, result);
            }
            JsonBuilder* b = json_builder_new();
            addExposure(b, state);
            reply.body = finish(b);
        });
    }
    uint32_t mode = 0;
    double target = 0;
    std::string problem;
    if (!bodyExposure(call.msg, mode, target, problem)) {
        return respondError(call.msg, 400, problem);
    }
    async(call.msg, [target_board, mode, target](Reply& reply) {
        CorvidaExposureState state{};
        CallResult result = target_board->setExposure(mode, target, state);
        if (result.http_status != 200) {
            return failed(reply, result);
        }
        JsonBuilder* b = json_builder_new();
        addExposure(b, state);
        reply.body = finish(b);
    });
}

void WebServer::controlList(const BoardCall& call)
{
    JsonBuilder* b = json_builder_new();
    json_builder_begin_array(b);
    for (const ControlInfo& c : call.board.controls()) {
        addControl(b, c);
    }
    json_builder_end_array(b);
    respond(call.msg, Reply{200, kJson, finish(b)});
}

// The control is looked up before the method is looked at, so an unknown name is refused alike for
// reads and changes. A read is answered from what findControl gave, without a worker. A change is
// answered with the control as setControl filled it in, not with an echo of the number sent.
void WebServer::control(const BoardCall& call)
{
    const std::string name = call.parts[1];
    ControlInfo control;
    CallResult found = call.board.findControl(name, control);
    if (found.http_status != 200) {
        return respondError(call.msg, found.http_status, found.message);
    }
    if (isRead(call.msg)) {
        JsonBuilder* b = json_builder_new();
        addControl(b, control);
        return respond(call.msg, Reply{200, kJson, finish(b)});
    }
    int64_t value = 0;
    if (!setValue(call.msg, value)) {
        return;
    }
    Board* target = &call.board;
    async(call.msg, [target, name, value](Reply& reply) {
        ControlInfo applied;
        CallResult result = target->setControl(name, value, applied);
        if (result.http_status != 200) {
            return failed(reply, result);
        }
        JsonBuilder* b = json_builder_new();
        addControl(b, applied);
        reply.body = finish(b);
    });
}

void WebServer::registers(const BoardCall& call)
{
    SoupServerMessage* msg = call.msg;
    const std::vector<std::string>& parts = call.parts;
    // The switch covers reads as well as writes and is asked before the path is taken apart.
    if (!settings_.allow_registers) {
        return respondError(msg, 403, "register access is off (start the server with --allow-registers)");
    }
    // registers/sensor/REG or registers/i2c/ADDRESS/REG?mode=8_16
    int address = -1;
    int mode = 0;
    uint32_t reg = 0, i2c = 0;
    // The register calls below take -1 as the address for the sensor. I2C addresses have 7 bits
    // here, so 0x7f is the highest one taken.
    if (parts.size() == 3 && parts[1] == "sensor" && corvida_tool::parseU32(parts[2], reg)) {
        address = -1;
    } else if (parts.size() == 4 && parts[1] == "i2c" && corvida_tool::parseU32(parts[2], i2c) && i2c < 0x80 &&
               corvida_tool::parseU32(parts[3], reg)) {
        if (!i2cMode(queryValue(call.query, "mode"), mode)) {
            return respondError(msg, 400, "give the register widths: ?mode=8_8, 8_16, 16_8, 16_16 or 16_32");
        }
        address = static_cast<int>(i2c);
    } else {
        return respondError(msg, 404,
                            "registers are registers/sensor/REGISTER or registers/i2c/ADDRESS/REGISTER?mode=...");
    }
    // The mode's widths from the library; the sensor's (its configured
    // mode) are checked by the library's register call.
    uint32_t address_bits = 32;
    // 32 bits mean no limit beyond the type's own, and that is what stays in place for the sensor.
    uint32_t value_bits = 32;
    if (address >= 0) {
        Corvida_registerWidths(static_cast<uint32_t>(mode), &address_bits, &value_bits);
    }
    // Shifting a 32-bit number by 32 is undefined, so full width is asked first. With 8 address
    // bits 0xff >> 8 is 0 and passes, while 0x100 >> 8 is 1 and is refused. Narrower widths come
    // from an I2C mode only, so the fourth segment exists here.
    if (address_bits < 32 && reg >> address_bits != 0) {
        return respondError(msg, 422, "register " + parts[3] + " does not fit mode " + queryValue(call.query, "mode"));
    }
    Board* target = &call.board;
    // Used for reads and writes alike, and copied into the work, because this scope has ended by
    // the time the work runs.
    auto answer = [reg](Reply& reply, uint32_t value) {
        JsonBuilder* b = json_builder_new();
        json_builder_begin_object(b);
        member(b, "register", reg);
        member(b, "value", value);
        json_builder_end_object(b);
        reply.body = finish(b);
    };
    if (isRead(msg)) {
        return async(msg, [target, address, mode, reg, answer](Reply& reply) {
            uint32_t value = 0;
            CallResult result = target->readRegister(address, mode, reg, value);
            if (result.http_status != 200) {
                return failed(reply, result);
            }
            answer(reply, value);
        });
    }
    int64_t value = 0;
    if (!setValue(msg, value)) {
        return;
    }
    // The 1 is 64 bits wide because value_bits can be 32: the limit is then 4294967295, and 65535
    // for 16 bits. The test also keeps the cast to 32 bits in the write below from cutting a
    // larger number.
    const int64_t limit = (int64_t{1} << value_bits) - 1;
    if (value < 0 || value > limit) {
        return respondError(msg, 422, "register values here are 0 to " + std::to_string(limit));
    }
    async(msg, [target, address, mode, reg, value, answer](Reply& reply) {
        CallResult result = target->writeRegister(address, mode, reg, static_cast<uint32_t>(value));
        if (result.http_status != 200) {
            return failed(reply, result);
        }
        answer(reply, static_cast<uint32_t>(value));
    });
}

// Makes three kinds of answer from the latest frame, chosen by the route's name: the still, the
// preview picture and the histogram. Turning a frame into a picture takes time, so it is done by a
// worker.
void WebServer::picture(const BoardCall& call)
{
    const std::string what = call.parts[0];
    // ?format=colour: a still in colour as the preview shows it.
    const char* format = what == "still" ? queryValue(call.query, "format") : nullptr;
    // Concerns the still alone: for the other two format stays null, and a ?format= in their query
    // is not looked at.
    if (format != nullptr && std::strcmp(format, "colour") != 0 && std::strcmp(format, "full") != 0) {
        return respondError(call.msg, 400, "format is full (the frame as sent, the default) or colour");
    }
    const bool colour = format != nullptr && std::strcmp(format, "colour") == 0;
    Board* target = &call.board;
    async(call.msg, [target, what, colour](Reply& reply) {
        Frame frame;
        if (!currentFrame(*target, reply, frame)) {
            return;
        }
        if (what == "still") {
            std::string type;
            int status = stillImage(frame, target->layout(), colour, reply.body, type);
            reply.type = type;
            // On failure the whole reply is replaced, as its type has been set already and its
            // body may be partly written.
            if (status != 0) {
                reply = Reply{500, kJson, errorJson(500, Corvida_statusText(status))};
            }
        } else if (what == "preview.jpg") {
            std::vector<uint8_t> jpeg;
            if (previewJpeg(frame, target->layout(), target->bitsPerPixel(), kPreviewQuality, jpeg)) {
                reply.type = "image/jpeg";
                reply.body.assign(jpeg.begin(), jpeg.end());
            } else {
                reply = Reply{500, kJson, errorJson(500, "the frame cannot be shown")};
            }
        } else {
            std::vector<uint32_t> bins;
            std::vector<HistogramChannel> channels;
            // When this fails the answer is still a 200, with valid set to false.
            bool ok = histogram(frame, target->layout(), target->bitsPerPixel(), bins, channels);
            JsonBuilder* b = json_builder_new();
            json_builder_begin_object(b);
            member(b, "frame", static_cast<int64_t>(frame.number));
            member(b, "bits_per_pixel", target->bitsPerPixel());
            memberBool(b, "valid", ok);
            // Writes into whichever object is open at the time: first the histogram's own, then
            // the object of each channel.
            auto add_bins = [b](const std::vector<uint32_t>& values) {
                json_builder_set_member_name(b, "bins");
                json_builder_begin_array(b);
                for (uint32_t v : values) {
                    json_builder_add_int_value(b, v);
                }
                json_builder_end_array(b);
            };
            add_bins(bins);
            // Colour pictures: a histogram per channel besides.
            json_builder_set_member_name(b, "channels");
            json_builder_begin_array(b);
            for (const HistogramChannel& channel : channels) {
                json_builder_begin_object(b);
                member(b, "name", channel.name);
                add_bins(channel.bins);
                json_builder_end_object(b);
            }
            json_builder_end_array(b);
            json_builder_end_object(b);
            reply.body = finish(b);
        }
        // Each branch above comes through here with the frame still held. A return added among
        // them would have to release it first.
        Board::release(frame);
    });
}

void WebServer::preview(const BoardCall& call) { startPreview(call.msg, call.board, call.query); }

// The latest frame's description: its number here, the stream's frame
// counter, the board's time stamp and the host time it was taken.
void WebServer::frameInfo(const BoardCall& call)
{
    // Answered on the main loop without a worker, since only the frame's description is read and
    // no picture is decoded.
    Frame frame;
    Reply reply;
    if (!currentFrame(call.board, reply, frame)) {
        return respond(call.msg, reply);
    }
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    member(b, "number", static_cast<int64_t>(frame.number));
    json_builder_set_member_name(b, "counter");
    // Null stands for a frame without a counter, as 0 can be a counter's real value.
    if (frame.has_counter) {
        json_builder_add_int_value(b, frame.counter);
    } else {
        json_builder_add_null_value(b);
    }
    // Board ticks as sent (up to 64 bits): text, which JSON readers keep whole.
    member(b, "board_time", std::to_string(frame.timestamp));
    member(b, "host_time_ns", frame.host_time_ns);
    member(b, "bytes", static_cast<int64_t>(frame.cfg.image_size));
    member(b, "width", frame.cfg.width);
    member(b, "height", frame.cfg.height);
    json_builder_end_object(b);
    Board::release(frame);
    respond(call.msg, Reply{200, kJson, finish(b)});
}

// ?x=X&y=Y: the pixel of the latest frame at full depth (JPEG frames: the
// decoded picture's 8-bit colour).
void WebServer::pixelValue(const BoardCall& call)
{
    uint32_t x = 0, y = 0;
    const char* x_text = queryValue(call.query, "x");
    const char* y_text = queryValue(call.query, "y");
    // Text that is no number gets 400 here, while what readPixel objects to gets 422 from the
    // worker.
    if (x_text == nullptr || y_text == nullptr || !corvida_tool::parseU32(x_text, x) ||
        !corvida_tool::parseU32(y_text, y)) {
        return respondError(call.msg, 400, "give the pixel as ?x=X&y=Y (from 0 at the top left)");
    }
    Board* target = &call.board;
    async(call.msg, [target, x, y](Reply& reply) {
        Frame frame;
        if (!currentFrame(*target, reply, frame)) {
            return;
        }
        PixelReading pixel;
        const std::string problem = readPixel(frame, target->layout(), x, y, pixel);
        Board::release(frame);
        if (!problem.empty()) {
            reply = Reply{422, kJson, errorJson(422, problem)};
            return;
        }
        JsonBuilder* b = json_builder_new();
        json_builder_begin_object(b);
        member(b, "x", x);
        member(b, "y", y);
        member(b, "frame", static_cast<int64_t>(frame.number));
        member(b, "bits", pixel.bits);
        member(b, "image", pixel.image);
        json_builder_set_member_name(b, "channels");
        json_builder_begin_array(b);
        for (size_t i = 0; i < pixel.values.size(); ++i) {
            json_builder_begin_object(b);
            // names holds one letter a channel: with "RGB" the value at 1 is named "G". Without
            // names the length of 0 gives an empty name. That suits a single value, because substr
            // throws for a start beyond the end.
            member(b, "name", pixel.names.substr(i, pixel.names.empty() ? 0 : 1));
            member(b, "value", pixel.values[i]);
            json_builder_end_object(b);
        }
        json_builder_end_array(b);
        json_builder_end_object(b);
        reply.body = finish(b);
    });
}

// ---- History of the statistics ----

namespace {

// The camera's loss counts by cause, as CorvidaStats names them.
const struct {
    // Pointers to members let this one table fill both the causes and the losses of boardHistory.
    // A reader matches them by position, so its order is part of the answer's format.
    const char* name;
    uint64_t CorvidaStats::*count;
} kLossCauses[] = {{"queue_full", &CorvidaStats::dropped_queue_full},
                   {"sequence_gap", &CorvidaStats::dropped_sequence_gap},
                   {"wrong_length", &CorvidaStats::dropped_wrong_length},
                   {"no_start", &CorvidaStats::dropped_no_start},
                   {"cut", &CorvidaStats::dropped_cut},
                   {"transfers_timed_out", &CorvidaStats::transfers_timed_out},
                   {"transfers_failed", &CorvidaStats::transfers_failed}};

// What a count grew by; a count below the last one was reset (the board
// was opened again) and counts from 0.
uint64_t growth(uint64_t before, uint64_t now) { return now >= before ? now - before : now; }

} // namespace

// Keeps the totals as they are and leaves it to boardHistory to form rates from neighbours. One
// sample more than kHistorySamples is kept, because n differences need n + 1 totals.
// G_SOURCE_CONTINUE keeps the timer running until stop removes it.
gboolean WebServer::sampleHistory(gpointer data)
{
    auto* self = static_cast<WebServer*>(data);
    const gint64 now = g_get_real_time();
    for (const auto& board : self->boards_) {
        std::deque<HistorySample>& samples = self->history_[board->id()];
        samples.push_back(HistorySample{now, board->stats()});
        while (samples.size() > kHistorySamples + 1) {
            samples.pop_front();
        }
    }
    return G_SOURCE_CONTINUE;
}

// The last minutes, one entry a second: frames per second, MB/s and the
// frames (transfers) lost in that second by cause.
void WebServer::boardHistory(const BoardCall& call)
{
    // Indexing makes an empty entry for a board that was not sampled yet, and the answer then has
    // no samples.
    const std::deque<HistorySample>& samples = history_[call.board.id()];
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    member(b, "interval_ms", static_cast<int64_t>(kHistoryIntervalMs));
    json_builder_set_member_name(b, "causes");
    json_builder_begin_array(b);
    for (const auto& cause : kLossCauses) {
        json_builder_add_string_value(b, cause.name);
    }
    json_builder_end_array(b);
    json_builder_set_member_name(b, "samples");
    json_builder_begin_array(b);
    // Starts at 1, as each entry is formed from a total and the one before it; a single total
    // gives none.
    for (size_t i = 1; i < samples.size(); ++i) {
        const HistorySample& before = samples[i - 1];
        const HistorySample& now = samples[i];
        // Divides by the time that really passed, not by the nominal interval: 30 frames in
        // 1002000 microseconds are 29.94 a second. The wall clock can be set back between two
        // samples, and the floor of 1 microsecond keeps the divisor above 0.
        const double seconds = std::max<gint64>(1, now.time_us - before.time_us) / 1e6;
        json_builder_begin_object(b);
        member(b, "time_ms", now.time_us / 1000);
        // Totals of 100 and then 130 give a growth of 30. When the count was reset and stands at 7
        // after 100, the growth is 7 and not a huge number from unsigned wrap-round.
        memberDouble(b, "frames_per_second",
                     growth(before.stats.frames_delivered, now.stats.frames_delivered) / seconds);
        memberDouble(b, "megabytes_per_second",
                     growth(before.stats.bytes_received, now.stats.bytes_received) / seconds / 1e6);
        json_builder_set_member_name(b, "losses");
        json_builder_begin_array(b);
        for (const auto& cause : kLossCauses) {
            json_builder_add_int_value(b,
                                       static_cast<int64_t>(growth(before.stats.*cause.count, now.stats.*cause.count)));
        }
        json_builder_end_array(b);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
    respond(call.msg, Reply{200, kJson, finish(b)});
}

// ---- Recording on the server ----

namespace {

// Describes a recording for its start, its end and reads of its state. The file goes out by name
// alone, without the server's folder. An empty path gives an empty name and no url.
std::string recordingJson(const Board& board, const RecordingState& state)
{
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    memberBool(b, "active", state.active);
    const std::string name = state.path.substr(state.path.find_last_of('/') + 1);
    member(b, "file", name);
    // Offered once the file is closed.
    member(b, "url",
           state.active || name.empty() ? std::string()
                                        : "/api/boards/" + std::to_string(board.id()) + "/recordings/" + name);
    member(b, "frames_written", static_cast<int64_t>(state.progress.frames_written));
    member(b, "bytes_written", static_cast<int64_t>(state.progress.bytes_written));
    member(b, "frames_dropped", static_cast<int64_t>(state.progress.frames_dropped));
    member(b, "frames_lost", static_cast<int64_t>(state.progress.frames_lost));
    // Empty while the status is 0, otherwise the library's text for what went wrong.
    member(b, "error", std::string(state.progress.status != 0 ? Corvida_statusText(state.progress.status) : ""));
    member(b, "ended", state.ended);
    json_builder_end_object(b);
    return finish(b);
}

// A file name of letters, digits, '.', '-' and '_' only.
std::string fileNamePart(const std::string& text)
{
    // Works byte by byte: "Front cam/1" becomes "Front_cam_1", and a letter outside ASCII becomes
    // one '_' for each of its UTF-8 bytes. With the slashes replaced, a board's name adds no
    // folder to the path. The cut at 64 keeps the file name short.
    std::string out;
    for (char c : text) {
        out += g_ascii_isalnum(c) || c == '.' || c == '-' || c == '_' ? c : '_';
    }
    return out.substr(0, 64);
}

} // namespace

// GET: the recording's state; POST: a new one in the server's recording
// folder; DELETE: ended, its file offered.
void WebServer::record(const BoardCall& call)
{
    // Reading the state and ending a recording come before the test for a recording folder, which
    // only a new recording needs.
    const char* method = soup_server_message_get_method(call.msg);
    Board* target = &call.board;
    if (isRead(call.msg)) {
        return respond(call.msg, Reply{200, kJson, recordingJson(*target, target->recording())});
    }
    if (std::strcmp(method, "DELETE") == 0) {
        return async(call.msg, [target](Reply& reply) {
            RecordingState done;
            CallResult result = target->stopRecording(done);
            if (result.http_status != 200) {
                return failed(reply, result);
            }
            reply.body = recordingJson(*target, done);
        });
    }
    if (settings_.record_dir.empty()) {
        return respondError(call.msg, 403, "recording on the server is off (start it with --record-dir FOLDER)");
    }
    // board0-NAME-20270103-004512.cvr, a number added rather than a file
    // replaced.
    GDateTime* now = g_date_time_new_now_utc();
    gchar* stamp = g_date_time_format(now, "%Y%m%d-%H%M%S");
    g_date_time_unref(now);
    // The stamp is in UTC, so the names of one board sort by their start and do not repeat when
    // summer time ends.
    const std::string stem = settings_.record_dir + "/board" + std::to_string(target->id()) + "-" +
                             fileNamePart(target->name()) + "-" + stamp;
    g_free(stamp);
    std::string path = stem + ".cvr";
    // A second recording within the same second gets "-2", the next one "-3" and so on, with "-99"
    // as the last name tried.
    for (int n = 2; g_file_test(path.c_str(), G_FILE_TEST_EXISTS) && n < 100; ++n) {
        path = stem + "-" + std::to_string(n) + ".cvr";
    }
    async(call.msg, [this, target, path](Reply& reply) {
        CallResult result = target->startRecording(path);
        if (result.http_status != 200) {
            return failed(reply, result);
        }
        {
            // Workers add to the list while recordingFile reads it on the main loop, hence the
            // lock. The name is added after the start has succeeded, so a recording that failed to
            // start is not offered.
            std::lock_guard<std::mutex> lock(recordings_mutex_);
            recordings_[target->id()].push_back(path.substr(path.find_last_of('/') + 1));
        }
        reply.status = 201;
        reply.body = recordingJson(*target, target->recording());
    });
}

// A recording this server made of the board, as a download.
void WebServer::recordingFile(const BoardCall& call)
{
    // The name has to equal one in this board's list, so other files in the folder, and another
    // board's recordings, cannot be fetched by this path. The list starts empty with the server,
    // which leaves out the files of earlier runs.
    const std::string& name = call.parts[1];
    bool made = false;
    {
        std::lock_guard<std::mutex> lock(recordings_mutex_);
        const std::vector<std::string>& names = recordings_[call.board.id()];
        made = std::find(names.begin(), names.end(), name) != names.end();
    }
    if (!made) {
        return respondError(call.msg, 404,
                            "board " + std::to_string(call.board.id()) + " made no recording " +
                                corvida_tool::printable(name.substr(0, 80)));
    }
    const RecordingState state = call.board.recording();
    // A running recording is in the list as well, but its file is not closed yet.
    if (state.active && state.path.substr(state.path.find_last_of('/') + 1) == name) {
        return respondError(call.msg, 409, "the recording " + name + " is still being written; stop it first");
    }
    GError* error = nullptr;
    // Mapped and not read, so that a long recording does not take its whole size in memory: its
    // pages are loaded as they are sent.
    GMappedFile* file = g_mapped_file_new((settings_.record_dir + "/" + name).c_str(), FALSE, &error);
    if (file == nullptr) {
        const std::string why = error != nullptr ? error->message : "cannot be read";
        const bool gone = error != nullptr && g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        g_clear_error(&error);
        // Gone from the folder: 404; there but not readable (or too large
        // to map on a 32-bit host): 500.
        return respondError(call.msg, gone ? 404 : 500, "the recording " + name + ": " + why);
    }
    GBytes* bytes = g_mapped_file_get_bytes(file);
    // The bytes hold a reference to the mapping, and the response body one to the bytes, so both
    // can be let go here while the download still runs.
    g_mapped_file_unref(file);
    // respond would copy the whole file into a string, so the same headers are set here by hand
    // and the mapped bytes are appended.
    soup_server_message_set_status(call.msg, 200, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(call.msg);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(headers, "Connection", "close");
    // Put in quotes without escaping, which holds because fileNamePart and the time stamp leave no
    // quote in the name.
    soup_message_headers_replace(headers, "Content-Disposition", ("attachment; filename=\"" + name + "\"").c_str());
    soup_message_headers_set_content_type(headers, "application/octet-stream", nullptr);
    soup_message_body_append_bytes(soup_server_message_get_response_body(call.msg), bytes);
    g_bytes_unref(bytes);
}

// ---- Live previews ----

void WebServer::startPreview(SoupServerMessage* msg, Board& board, GHashTable* query)
{
    // The rate without ?fps=: 5 a second, or the server's maximum where that is lower.
    double fps = std::min(5.0, settings_.preview_max_fps);
    const char* text = query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "fps")) : nullptr;
    if (text != nullptr && (!corvida_tool::parseDouble(text, fps) || fps < 0.1 || fps > settings_.preview_max_fps)) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", settings_.preview_max_fps);
        return respondError(msg, 422, std::string("fps takes 0.1 to ") + limit);
    }
    // The test and the count below both run on the main loop, so two requests cannot take the last
    // place together.
    if (board.preview_viewers >= settings_.max_viewers) {
        return respondError(msg, 503, "board " + std::to_string(board.id()) + " has its most viewers already");
    }
    soup_server_message_set_status(msg, 200, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    // The stream goes on until one side ends it, so no length can be given ahead and the body is
    // sent in chunks.
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(headers, "multipart/x-mixed-replace", nullptr);
    soup_message_headers_replace(headers, "Content-Type",
                                 (std::string("multipart/x-mixed-replace; boundary=") + kBoundary).c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_replace(headers, "Connection", "close");
    // Chunks are thrown away once written; kept, they would add up for as long as the viewer
    // stays.
    soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);

    // No picture is appended here. The first one comes from deliverPreview when the preview thread
    // has made it.
    auto* viewer = new Viewer{this, msg, &board, fps, static_cast<gint64>(1e6 / fps)};
    g_object_ref(msg);
    // Comes once for each chunk written. deliverPreview counts three for a picture, so pending is
    // back at 0 when the whole picture is out.
    viewer->wrote_id = g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                                            Viewer* v = static_cast<Viewer*>(data);
                                            if (v->pending > 0) {
                                                --v->pending;
                                            }
                                        }),
                                        viewer);
    // Comes when the client has gone or the stream has ended. removeViewer deletes the viewer, so
    // v must not be used after it.
    viewer->finished_id = g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                                               Viewer* v = static_cast<Viewer*>(data);
                                               v->server->removeViewer(v);
                                           }),
                                           viewer);
    viewers_.push_back(viewer);
    ++board.preview_viewers;
    // Raises the rate for the whole board at once, and the preview thread sees it after its
    // current short sleep. Lowering it is left to removeViewer.
    board.preview_wanted_fps = std::max(board.preview_wanted_fps.load(), fps);
}

// Undoes what startPreview set up: the list entry, both handlers, the count, the wanted rate, the
// reference and the viewer itself. A pointer that is not in the list is left alone without being
// followed.
void WebServer::removeViewer(Viewer* viewer)
{
    auto it = std::find(viewers_.begin(), viewers_.end(), viewer);
    if (it == viewers_.end()) {
        return;
    }
    viewers_.erase(it);
    // The handlers carry the pointer that is deleted below. When stop removes a viewer its message
    // has not finished yet, and a later signal would use freed memory.
    g_signal_handler_disconnect(viewer->msg, viewer->wrote_id);
    g_signal_handler_disconnect(viewer->msg, viewer->finished_id);
    --viewer->board->preview_viewers;
    // The rate falls back to the fastest viewer left: with 10 and 5 fps watching, it is 5 once the
    // first has gone. With nobody left it is 0, at which previewLoop makes no more pictures.
    double fastest = 0;
    for (Viewer* v : viewers_) {
        if (v->board == viewer->board) {
            fastest = std::max(fastest, v->fps);
        }
    }
    viewer->board->preview_wanted_fps = fastest;
    g_object_unref(viewer->msg);
    delete viewer;
}

// One thread per board makes the preview pictures, at the rate of its
// fastest viewer, only while it has viewers.
void WebServer::previewLoop(Board* board)
{
    // last is the number of the newest frame used, which lets waitFrame wait for another one; next
    // is the monotonic time before which no further picture is made.
    uint64_t last = 0;
    gint64 next = 0;
    while (!quit_) {
        const double fps = board->preview_wanted_fps;
        const gint64 now = g_get_monotonic_time();
        // Sleeps 50 ms at a time at most, so that quit_, a first viewer or a faster rate is
        // noticed soon. With 120 ms to go it sleeps about 50, 50 and 20 ms.
        if (fps <= 0 || now < next) {
            g_usleep(static_cast<gulong>(fps <= 0 ? 50000 : std::min<gint64>(next - now, 50000)));
            continue;
        }
        Frame frame;
        // The wait is limited, so that a board that sends nothing does not keep the thread from
        // looking at quit_.
        if (!board->waitFrame(last, 100, frame)) {
            continue;
        }
        last = frame.number;
        // Counted from the time read before the wait, so that waiting for a frame and encoding it
        // do not lengthen the interval.
        next = now + static_cast<gint64>(1e6 / fps);
        std::vector<uint8_t> jpeg;
        bool ok = previewJpeg(frame, board->layout(), board->bitsPerPixel(), kPreviewQuality, jpeg);
        Board::release(frame);
        if (!ok) {
            continue;
        }
        struct Delivery {
            WebServer* server;
            Board* board;
            GBytes* jpeg;
        };
        // The picture is copied into the bytes, as the vector ends with this turn of the loop. The
        // function below frees the delivery on the main context, also when it drops the picture.
        auto* delivery = new Delivery{this, board, g_bytes_new(jpeg.data(), jpeg.size())};
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                auto* d = static_cast<Delivery*>(data);
                if (!d->server->quit_) {
                    d->server->deliverPreview(d->board, d->jpeg);
                }
                g_bytes_unref(d->jpeg);
                delete d;
                return G_SOURCE_REMOVE;
            },
            delivery);
    }
}

// Sends one picture to those viewers of the board that are due. They share one GBytes, so the
// picture is encoded and stored once however many watch; each gets a part header and a closing
// line break of its own.
void WebServer::deliverPreview(Board* board, GBytes* jpeg)
{
    const gint64 now = g_get_monotonic_time();
    // The fixed text takes 62 bytes and a 64-bit length at most 20 digits, which leaves room to
    // spare.
    char head[160];
    const int head_size =
        std::snprintf(head, sizeof head, "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n", kBoundary,
                      g_bytes_get_size(jpeg));
    for (Viewer* viewer : viewers_) {
        // The thread runs at the rate of the board's fastest viewer, and slower ones pass over
        // pictures until they are due. At 5 fps the interval is 200000 microseconds and the next
        // picture is due after 180000, so one that comes at 195000 is still taken.
        if (viewer->board != board || now < viewer->next_due) {
            continue;
        }
        // Not due again before one interval, less a little for jitter.
        viewer->next_due = now + viewer->interval_us * 9 / 10;
        // next_due has moved on already, so a slow viewer is tried again after its interval and
        // not with the very next picture.
        if (viewer->pending > 0) {
            // The viewer has not taken the last picture yet: this one is
            // skipped for it, and nobody else waits.
            ++board->preview_frames_skipped;
            continue;
        }
        SoupMessageBody* body = soup_server_message_get_response_body(viewer->msg);
        // Copied, as the head lies on this function's stack while libsoup writes later. The line
        // break below is a literal and needs no copy.
        soup_message_body_append(body, SOUP_MEMORY_COPY, head, static_cast<gsize>(head_size));
        soup_message_body_append_bytes(body, jpeg);
        soup_message_body_append(body, SOUP_MEMORY_STATIC, "\r\n", 2);
        // One for each of the three appends above. The wrote-chunk handler counts them down again,
        // so the number must change with the appends.
        viewer->pending += 3;
        ++board->preview_frames_sent;
        // libsoup pauses a chunked response that has run out of chunks, so it has to be woken for
        // the new ones.
        soup_server_message_unpause(viewer->msg);
    }
}

} // namespace corvida_serve
