// HTTP: the pages, the JSON interface under /api and the live previews, in
// the default GLib main context.
#ifndef CORVIDA_SERVE_WEB_SERVER_H
#define CORVIDA_SERVE_WEB_SERVER_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include "board.h"
#include "connections.h"

namespace corvida_serve {

class RtspOutput;
struct Reply;
class WebrtcOutput;

struct WebSettings {
    std::string address;
    unsigned port = 8080;
    std::string token;                // empty: requests need none
    bool allow_registers = false;     // register read and write through the API
    double preview_max_fps = 15;      // the fastest preview a viewer may ask for
    double rate_limit = 50;           // requests per second and client address (bursts of twice as many)
    size_t max_body = 16 * 1024;      // bytes of a request body
    double idle_timeout = 15;         // seconds a connection may send no whole request or take nothing
    unsigned max_viewers = 64;        // previews per board
    std::string rtsp_host;            // host:port of the RTSP mounts, for the pages and the API
    std::string encoder;              // H.264 encoder of the WebRTC viewers, empty: the first one installed
    unsigned bitrate_kbit = 4000;     // their bit rate
    unsigned max_webrtc_viewers = 16; // per board
    std::string record_dir;           // where the boards record on request; empty: recording is off
};

class WebServer {
  public:
    WebServer(const WebSettings& settings, const std::vector<std::unique_ptr<Board>>& boards, const RtspOutput& rtsp);
    ~WebServer();
    bool start(std::string& error);
    // Ends every preview and stops listening.
    void stop();
    unsigned port() const { return port_; }
    // A board added to the list after the start (main thread).
    void addBoard(Board& board);

    struct Viewer;
    struct Request;
    struct BoardCall;
    struct BoardRoute;

  private:
    static void onEarly(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer);
    static void onRequest(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer);
    void route(SoupServerMessage* msg, GHashTable* query);
    void routeBoard(SoupServerMessage* msg, Board& board, const std::vector<std::string>& parts, GHashTable* query);
    static const std::vector<BoardRoute>& boardRoutes();
    void apiIndex(SoupServerMessage* msg);
    void boardList(SoupServerMessage* msg);
    void doctor(SoupServerMessage* msg);
    void addBoardList(JsonBuilder* b) const;
    void async(SoupServerMessage* msg, std::function<void(Reply&)> work);
    // The board routes (boardRoutes() lists them).
    void boardInfo(const BoardCall& call);
    void boardStats(const BoardCall& call);
    void boardHistory(const BoardCall& call);
    void frameInfo(const BoardCall& call);
    void pixelValue(const BoardCall& call);
    void whepOffer(const BoardCall& call);
    void whepEnd(const BoardCall& call);
    void startStop(const BoardCall& call);
    void exposure(const BoardCall& call);
    void controlList(const BoardCall& call);
    void control(const BoardCall& call);
    void registers(const BoardCall& call);
    void picture(const BoardCall& call);
    void preview(const BoardCall& call);
    void record(const BoardCall& call);
    void recordingFile(const BoardCall& call);
    static gboolean sampleHistory(gpointer data);
    bool authorized(SoupServerMessage* msg, GHashTable* query) const;
    bool servedName(const char* host) const;
    bool allowRequest(const std::string& client);
    void startPreview(SoupServerMessage* msg, Board& board, GHashTable* query);
    void previewLoop(Board* board);
    void deliverPreview(Board* board, GBytes* jpeg);
    void removeViewer(Viewer* viewer);
    std::string boardJson(const Board& board, bool detail) const;

    WebSettings settings_;
    const std::vector<std::unique_ptr<Board>>& boards_;
    const RtspOutput& rtsp_;
    SoupServer* server_ = nullptr;
    std::unique_ptr<Connections> connections_;
    std::unique_ptr<WebrtcOutput> webrtc_;
    unsigned port_ = 0;
    GThreadPool* workers_ = nullptr;
    std::vector<Viewer*> viewers_; // main thread only
    struct Bucket {
        double tokens;
        gint64 time;
    };
    std::map<std::string, Bucket> buckets_;
    // The statistics once a second for the last minutes, by board id
    // (main thread only).
    static constexpr unsigned kHistoryIntervalMs = 1000;
    static constexpr size_t kHistorySamples = 300;
    struct HistorySample {
        gint64 time_us; // real time
        CorvidaStats stats;
    };
    std::map<unsigned, std::deque<HistorySample>> history_;
    guint history_timer_ = 0;
    // The files each board recorded (by name in settings_.record_dir).
    std::mutex recordings_mutex_;
    std::map<unsigned, std::vector<std::string>> recordings_;
    std::atomic<bool> quit_{false};
    std::vector<std::thread> preview_threads_;
};

} // namespace corvida_serve

#endif // CORVIDA_SERVE_WEB_SERVER_H
