// RTSP: one mount per board, /boardN. Raw boards are encoded as H.264, JPEG
// boards are sent as they come (RTP JPEG). Clients of a mount share one
// encoder, and every mount shares the board's one capture.
#ifndef CORVIDA_SERVE_RTSP_H
#define CORVIDA_SERVE_RTSP_H

#include <memory>
#include <string>
#include <vector>

#include <gst/rtsp-server/rtsp-server.h>

#include "board.h"

namespace corvida_serve {

struct RtspSettings {
    std::string address;
    unsigned port = 8554;
    std::string token;   // empty: no authentication
    std::string encoder; // GStreamer H.264 encoder element, empty: the first one installed
    unsigned bitrate_kbit = 4000;
    unsigned max_sessions = 32;
};

class RtspOutput {
  public:
    ~RtspOutput();
    // Listens in the default main context; false with the reason in error.
    bool start(const RtspSettings& settings, const std::vector<std::unique_ptr<Board>>& boards, std::string& error);
    void stop();
    // A mount for a board added after the start (main thread); false with
    // the reason in error when its stream cannot be encoded.
    bool addBoard(Board& board, std::string& error);
    unsigned port() const { return port_; }
    static std::string mountPath(const Board& board);
    // Connected clients of every mount.
    unsigned clients() const;

  private:
    bool encoderFor(const Board& board, std::string& error) const;
    void addMount(Board& board);

    RtspSettings settings_;
    std::string encoder_;
    GstRTSPServer* server_ = nullptr;
    guint source_ = 0;
    unsigned port_ = 0;
};

// The launch description of the encoder element, set up for live viewing
// at the bit rate where the element has a known bit-rate property (its key
// interval is set by prepareStreamSource).
std::string h264Encode(const std::string& encoder, unsigned bitrate_kbit);

// The longest a client's stream set-up waits for the board's first frames
// to tell its rate.
constexpr int kRateWaitMs = 3000;

// Sets up a stream's source for the board's frames: colour pictures for
// Bayer boards, caps at the board's rate (waiting a moment for its first
// frames when its configuration names none), frames dropped oldest first
// when the stream falls behind, and the encoder's key interval (when one is
// given) at one second. False when the colour conversion cannot be made.
bool prepareStreamSource(GstAppSrc* source, Board& board, GstElement* encoder);

// The H.264 encoder chosen when none is given, empty when none is installed.
std::string defaultEncoder();

} // namespace corvida_serve

#endif // CORVIDA_SERVE_RTSP_H
