// One camera board of the server: its camera handle, the capture thread that
// shares every frame with the network outputs, and the calls of the JSON
// interface (controls, registers, start and stop, identity).
#ifndef CORVIDA_SERVE_BOARD_H
#define CORVIDA_SERVE_BOARD_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "config_file.h"
#include "corvida/bringup.h"
#include "corvida/corvida.h"
#include "corvida/frame_rate.h"
#include "corvida/log.h"
#include "corvida/pixel_layout.h"
#include "corvida/record.h"
#include "corvida_format.h"
#include "stream_source.h"

namespace corvida_serve {

// What a board is doing, as the API and the pages show it.
enum class BoardState { Starting, Streaming, Stopped, Unplugged, Failed };
const char* stateName(BoardState state);

// Where a board comes from on the command line.
struct BoardSource {
    std::string config_path;
    uint32_t index = 0;
    std::string serial; // when not empty it chooses the board
};

// A frame as captured: its bytes (one copy out of the library's slot) and
// its description. Shared by reference with every output.
struct Frame {
    GstBuffer* buffer = nullptr; // holds cfg.image_size bytes
    CorvidaCfg cfg = {};
    uint64_t timestamp = 0;
    int64_t host_time_ns = 0; // when the board captured it, on CLOCK_REALTIME (the library's rule); 0: unknown
    uint64_t number = 0;      // frames published by this board since the server started
    uint32_t counter = 0;     // the stream's frame counter, when has_counter
    bool has_counter = false;
};

// A recording on the server and how far it got.
struct RecordingState {
    bool active = false;
    std::string path;                      // the file (the last one when none is active)
    CorvidaRecorderProgress progress = {}; // of the file
    std::string ended;                     // why the last one ended without being asked to, else empty
};

// Identity read once when the board is opened.
struct BoardIdentity {
    std::string serial;
    uint32_t device_type = 0;
    uint32_t generation = 0;
    uint32_t link_speed = 0; // USB major version
    std::string firmware;    // "3.20", empty when unknown
};

// One control of the board's configuration, with the value the server last
// applied (has_value false until then).
struct ControlInfo {
    std::string name; // CTRL_NAME
    std::string function;
    int64_t min = 0, max = 0, def = 0;
    int32_t step = 0;
    bool has_value = false;
    int64_t value = 0;
};

// The answer of a board call: an HTTP status, and a message when it failed.
struct CallResult {
    unsigned http_status = 200;
    std::string message;
    static CallResult ok() { return {}; }
    static CallResult fail(unsigned status, std::string text) { return {status, std::move(text)}; }
};

class Board {
  public:
    Board(unsigned id, BoardSource source);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Parses the configuration (a malformed file is refused here, before
    // anything is served) and starts the capture thread, which opens the
    // board, and streams when start_streaming.
    bool start(bool start_streaming, std::string& error);
    // Ends the capture thread and closes the camera.
    void shutdown();
    // Waits until the first open of the board was tried (it opened, or it
    // is unplugged or failed), at most until deadline.
    void waitOpened(std::chrono::steady_clock::time_point deadline) const;

    unsigned id() const { return id_; }
    const BoardSource& source() const { return source_; }
    std::string name() const; // the configuration file's name without folder and extension
    BoardState state() const;
    std::string stateReason() const;
    const CorvidaFrameFormat& format() const { return format_; }
    // How the frame's bytes make a picture (the configuration's
    // PIXEL_LAYOUT, else the format mode's); JPEG boards: CORVIDA_LAYOUT_JPEG.
    const CorvidaPixelLayout& layout() const { return layout_; }
    // The frames' description from the configuration (before the board is open).
    const CorvidaCfg& cfg() const { return cfg_; }
    // Whether the pictures are colour that the board sends as samples to
    // be made colour here (Bayer mosaics).
    bool needsColour() const { return corvida_layout_is_bayer(layout_.layout) != 0; }
    // Whether the video streams take the pictures drawn as 8-bit RGB by the
    // image library (Corvida_colourLine) rather than as sent: Bayer
    // mosaics, and 2-byte samples of fewer than 16 bits, which as GRAY16
    // would be shown at a fraction of their brightness.
    bool streamsDrawn() const { return needsColour() || (layout_.sample_bytes == 2 && bits_per_pixel_ < 16); }
    // The board's frame rate by the SDK's rule (Corvida_chooseFrameRate):
    // FRAME_RATE, else measured on the stream's first frames, waiting up to
    // wait_ms for them. False while it is not known, with 30/1 given: never
    // 0/1.
    bool frameRate(gint& numerator, gint& denominator, int wait_ms) const;
    GstCaps* caps() const; // the frames as the board sends them, at its rate; a new reference
    BoardIdentity identity() const;
    uint32_t bitsPerPixel() const { return bits_per_pixel_; }

    // The last frame published (a new reference; null when none yet).
    bool latestFrame(Frame& frame) const;
    // Blocks until a frame newer than `after` is published or timeout_ms passes.
    bool waitFrame(uint64_t after, int timeout_ms, Frame& frame) const;
    static void release(Frame& frame);

    // The network streams: every published frame is pushed to each source.
    void addStreamSource(GstAppSrc* source);
    void removeStreamSource(GstAppSrc* source);
    unsigned streamSources() const;

    // Camera calls; they wait for the capture loop to let go of the camera.
    CallResult startStreaming();
    CallResult stopStreaming();
    std::vector<ControlInfo> controls() const;
    // Sets a control (by the library's name rule) to value within its range.
    CallResult setControl(const std::string& name, int64_t value, ControlInfo& applied);
    CallResult findControl(const std::string& name, ControlInfo& control) const;
    // The library's exposure loop: mode CORVIDA_AE_*, target 0 keeps the
    // current one; held again when the board is opened again.
    CallResult setExposure(uint32_t mode, double target, CorvidaExposureState& state);
    CallResult exposureState(CorvidaExposureState& state);
    // I2C register access; i2c_mode CORVIDA_I2C_MODE_*, sensor when address < 0.
    CallResult readRegister(int i2c_address, int i2c_mode, uint32_t reg, uint32_t& value);
    CallResult writeRegister(int i2c_address, int i2c_mode, uint32_t reg, uint32_t value);
    // Recording with the recording library: the stream's frames go to a
    // new file at path (never replacing one) from the next frame on, lent
    // to its writer without a copy here, until stopped, unplugged or closed.
    CallResult startRecording(const std::string& path);
    CallResult stopRecording(RecordingState& done);
    RecordingState recording() const;

    // The camera's statistics (last counts of a closed camera).
    CorvidaStats stats() const;

    // Board events of the hotplug watch. While watched, an unplugged board
    // is opened again when a board arrives, instead of being looked for
    // every second (which opens every board on the bus).
    void setWatched(bool watched);
    void noteArrived();
    void noteLeft(); // the board (by its serial number) left the bus
    // The serial number that chooses the board, or the one it reported,
    // empty when neither is known.
    std::string serial() const;

    // Counts kept by the outputs.
    std::atomic<uint64_t> preview_frames_sent{0};
    std::atomic<uint64_t> preview_frames_skipped{0};
    std::atomic<unsigned> preview_viewers{0};
    std::atomic<double> preview_wanted_fps{0}; // the fastest rate a viewer asks for, 0 = none

  private:
    struct CameraLock;
    void captureLoop();
    bool openCamera();
    void closeCamera();
    int captureStep();
    void publish(const CorvidaOutData* data);
    void setState(BoardState state, std::string reason = {});
    void endRecording(const char* why); // the camera lock held
    CallResult withCamera(const std::function<CallResult(void*)>& call);

    const unsigned id_;
    const BoardSource source_;
    corvida_tool::LoadedConfig config_; // the parsed file: control ranges before the board is open
    CorvidaFrameFormat format_ = {};
    CorvidaPixelLayout layout_ = {};
    CorvidaCfg cfg_ = {};
    uint32_t bits_per_pixel_ = 8;
    // Locks, in the only order in which they nest (a thread holding one
    // takes only those below it):
    //   1. camera_mutex_   the camera: held by the capture loop for each step
    //                      (publishing a frame included) and by API calls.
    //   2. sources_mutex_  the stream sources: held while a frame is pushed,
    //                      so GStreamer's own lock of each source comes after.
    //   3. state_mutex_, frame_mutex_ or record_mutex_: leaves, never held
    //                      together and never held while taking any other
    //                      lock of ours (record_mutex_ takes the recorder's own).
    // Outside the board: the WebRTC output's lock comes before 2 and 3
    // (adding and removing its source, waiting for the rate); nothing of the
    // board calls out to the outputs while holding a lock but the pushes.

    // The camera: taken by the capture loop for each capture step and by
    // API calls; `waiting_` makes the loop let go between steps.
    mutable std::mutex camera_mutex_;
    std::condition_variable camera_free_;
    std::atomic<int> waiting_{0};
    void* camera_ = nullptr;
    bool streaming_ = false;        // the library's stream runs
    std::atomic<bool> want_stream_; // what the user asked for
    std::atomic<bool> quit_{false};
    std::atomic<bool> watched_{false};
    std::atomic<bool> arrived_{false}; // a board arrived since the last open
    std::atomic<bool> gone_{false};    // the open board left the bus
    std::thread thread_;
    std::condition_variable wake_;
    CorvidaStats last_stats_ = {};

    // The recorder: set and cleared with the camera lock and then
    // record_mutex_ held, used by the capture step under the camera lock;
    // record_mutex_ alone lets the API read its state.
    CorvidaRecorder* recorder_ = nullptr;
    mutable std::mutex record_mutex_;
    RecordingState last_recording_;

    mutable std::mutex state_mutex_;
    mutable std::condition_variable state_changed_;
    BoardState state_ = BoardState::Starting;
    std::string reason_;
    BoardIdentity identity_;
    std::map<std::string, int64_t> applied_; // control function name -> value
    uint32_t exposure_mode_ = 0;             // CORVIDA_AE_* asked for through the server
    double exposure_target_ = 0;

    // The frames published and the rate they come at.
    mutable std::mutex frame_mutex_;
    mutable std::condition_variable frame_ready_;
    Frame latest_;
    uint64_t published_ = 0;
    GstBufferPool* pool_ = nullptr;
    // The frame rate, 0/1 until known; the capture loop's samples for it
    // (its own, taken without a lock).
    bool noteRate(uint32_t configured_n, uint32_t configured_d, const CorvidaRateSample* samples, uint32_t count);
    mutable std::condition_variable rate_known_;
    gint rate_n_ = 0, rate_d_ = 1;
    CorvidaRateSample rate_samples_[CORVIDA_RATE_SAMPLES] = {};
    uint32_t rate_sampled_ = 0;

    // A network stream's source and the time of the last frame pushed to it.
    struct StreamSource {
        GstAppSrc* source;
        StreamTiming timing;
    };
    mutable std::mutex sources_mutex_;
    std::vector<StreamSource> sources_;
};

} // namespace corvida_serve

#endif // CORVIDA_SERVE_BOARD_H
