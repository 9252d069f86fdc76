// WebRTC viewers of the boards, signalled by WHEP: a viewer POSTs its SDP
// offer and gets the server's SDP answer (ICE candidates included, no
// trickle), and DELETEs its session when done. One H.264 encoder per board
// feeds all of its viewers through a tee; each viewer has its own RTP
// payloader (with the payload type its offer chose) and its own webrtcbin.
#ifndef CORVIDA_SERVE_WEBRTC_H
#define CORVIDA_SERVE_WEBRTC_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gst/gst.h>

#include "board.h"

namespace corvida_serve {

struct WebrtcSettings {
    std::string encoder; // GStreamer H.264 encoder element, empty: the first one installed
    unsigned bitrate_kbit = 4000;
    unsigned max_viewers = 16; // WebRTC viewers per board
    std::string address;       // the server's listening address: ICE on it alone unless it is any address
};

// What a WHEP offer is answered with.
struct WhepAnswer {
    unsigned status = 201; // else an error, said in message
    std::string sdp;
    std::string session; // the id of the new session, for its URL
    std::string message;
};

class WebrtcOutput {
  public:
    explicit WebrtcOutput(const WebrtcSettings& settings);
    ~WebrtcOutput();
    WebrtcOutput(const WebrtcOutput&) = delete;
    WebrtcOutput& operator=(const WebrtcOutput&) = delete;

    // Why no viewer can be served (a GStreamer part is missing), empty when
    // they can.
    const std::string& unavailable() const { return unavailable_; }
    // Answers the SDP offer of a new viewer of the board. Blocks until the
    // answer is made (a worker thread's call).
    WhepAnswer answer(Board& board, const std::string& offer);
    // Ends a viewer's session; false when the board has none of that id.
    bool end(const Board& board, const std::string& session);
    unsigned viewers(const Board& board) const;
    // Ends every session (main thread).
    void stop();

    struct Encoder;
    struct Viewer;

  private:
    static gboolean reap(gpointer data);
    void removeViewer(Encoder& encoder, size_t index);
    Encoder* encoderFor(Board& board, std::string& error);

    WebrtcSettings settings_;
    std::string encoder_;
    std::string unavailable_;
    mutable std::mutex mutex_;
    std::map<unsigned, std::unique_ptr<Encoder>> encoders_; // by board id
    guint reaper_ = 0;
    uint64_t next_session_ = 1;
};

// The payload type of the offer's first video format the server sends:
// H.264 in packetization mode 1, constrained baseline preferred (what every
// browser decodes); -1 when the offer has none. Exposed for its tests.
int chooseH264Payload(const std::string& offer);

} // namespace corvida_serve

#endif // CORVIDA_SERVE_WEBRTC_H
