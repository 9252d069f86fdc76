// HTTP: the pages, the JSON interface under /api and the live previews, in
// the default GLib main context.
#ifndef CORVIDA_SERVE_WEB_SERVER_H
#define CORVIDA_SERVE_WEB_SERVER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libsoup/soup.h>

#include "board.h"
#include "connections.h"

namespace corvida_serve {

class RtspOutput;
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

  private:
    static void onEarly(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer);
    static void onRequest(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer);
    void route(SoupServerMessage* msg, GHashTable* query);
    void routeBoard(SoupServerMessage* msg, Board& board, const std::vector<std::string>& parts, GHashTable* query);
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
    std::atomic<bool> quit_{false};
    std::vector<std::thread> preview_threads_;
};

} // namespace corvida_serve

#endif // CORVIDA_SERVE_WEB_SERVER_H
