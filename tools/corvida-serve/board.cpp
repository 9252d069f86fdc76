/*
 * Keeps one camera board running for a server: a capture thread opens it, copies its frames into
 * pooled buffers shared by the latest-frame slot and the stream sources, and looks for the board
 * again after an unplug. start() checks the configuration and builds the pool before launching
 * that thread, and shutdown() ends and joins it. Calls from other threads reach the camera through
 * withCamera(), which gets the camera lock between two frame waits. State, frames, sources and
 * recording have their own mutexes, and flags such as want_stream_, gone_ and arrived_ carry
 * wishes and bus events into the loop.
 */
#include "board.h"

#include <chrono>
#include <cstring>

#include "common.h"
#include "corvida/frame_rate.h"
#include "corvida/time_base.h"
#include "stream_source.h"

namespace corvida_serve {

namespace {

// How often an unplugged board is looked for again.
constexpr auto kReopenInterval = std::chrono::milliseconds(1000);
// The longest one wait for a frame holds the camera from the API's calls.
constexpr int kFrameWaitMs = 200;
// A stream the board ended without being unplugged is restarted after this.
constexpr auto kRestartDelay = std::chrono::milliseconds(500);
// The longest an unplugged board takes to see an arrival of the watch.
constexpr auto kArrivalCheck = std::chrono::milliseconds(250);

// Strips the directory and the last extension: "/etc/cam.front.cfg" gives "cam.front". A name
// whose only dot comes first, such as ".cfg", is kept whole.
std::string baseName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

ControlInfo controlInfo(const Control& c)
{
    ControlInfo info;
    // The shown name falls back to the function name when the file gives none. The function name
    // is kept separately because applied_ is keyed by it.
    info.name = c.ctrl_name[0] != '\0' ? c.ctrl_name : c.func_name;
    info.function = c.func_name;
    info.min = c.min_value;
    info.max = c.max_value;
    info.def = c.def_value;
    info.step = c.step;
    return info;
}

} // namespace

const char* stateName(BoardState state)
{
    switch (state) {
    case BoardState::Starting:
        return "starting";
    case BoardState::Streaming:
        return "streaming";
    case BoardState::Stopped:
        return "stopped";
    case BoardState::Unplugged:
        return "unplugged";
    case BoardState::Failed:
        return "failed";
    }
    return "failed";
}

// Does no work that can fail: loading the configuration and starting the thread are left to
// start(), which can report an error.
Board::Board(unsigned id, BoardSource source) : id_(id), source_(std::move(source)), want_stream_(false) {}

// The order matters: once the thread is joined nothing publishes any more, then the last frame
// returns its buffer, and only then is the pool stopped. Buffers that outputs still hold keep
// their own reference to the pool.
Board::~Board()
{
    shutdown();
    release(latest_);
    if (pool_ != nullptr) {
        gst_buffer_pool_set_active(pool_, FALSE);
        gst_object_unref(pool_);
    }
}

// Returns false with a text in error, and then no thread runs. A pool made before the failure is
// left to the destructor.
bool Board::start(bool start_streaming, std::string& error)
{
    int code = corvida_tool::loadConfig(source_.config_path, config_);
    if (code != corvida_tool::kExitOk) {
        error = code == corvida_tool::kExitFile
                    ? source_.config_path + ": cannot be read: " + std::strerror(config_.os_error)
                    : source_.config_path + ":" + std::to_string(config_.error_line) + ": malformed line";
        return false;
    }
    CorvidaCfg cfg = {};
    int status = Corvida_cfgFromConfig(&config_.data.camera_param, &cfg);
    const gchar* why = nullptr;
    if (status != USB_CAMERA_OK) {
        error = source_.config_path + ": " + Corvida_statusText(status);
        return false;
    }
    // The layout the bring-up gives the camera: the file's PIXEL_LAYOUT,
    // else the format mode's.
    const int named = config_.extras.pixel_layout[0] != '\0' ? corvida_layout_from_name(config_.extras.pixel_layout)
                                                             : CORVIDA_LAYOUT_DEFAULT;
    // A negative number means the name is not a known layout, so the message points at the line of
    // the file that gave it.
    if (named < 0) {
        error = source_.config_path + ":" + std::to_string(config_.extras.pixel_layout_line) +
                ": PIXEL_LAYOUT names no layout";
        return false;
    }
    if (!corvida_frame_format(&cfg, static_cast<guint32>(named), &format_, &why)) {
        error = source_.config_path + ": " + why;
        return false;
    }
    if (Corvida_describeLayout(&cfg, static_cast<uint32_t>(named), &layout_) != USB_CAMERA_OK) {
        error = source_.config_path + ": the pixel layout does not fit the frame format";
        return false;
    }
    // The rate the streams announce and are timed at, by the SDK's rule: the
    // file's FRAME_RATE, else measured on the stream's first frames.
    if (config_.extras.frame_rate_valid != 0) {
        noteRate(config_.extras.frame_rate_num, config_.extras.frame_rate_den, nullptr, 0);
    }
    cfg_ = cfg;
    // Falls back to whole bytes when the file gives no bit count: 2 bytes per pixel become 16
    // bits.
    bits_per_pixel_ = cfg.bits_per_pixel != 0 ? cfg.bits_per_pixel : 8u * cfg.bytes_per_pixel;

    // Frames are copied once out of the library's slot into these buffers,
    // which every output then shares; they come back when the last output
    // lets go, so steady streaming allocates nothing.
    pool_ = gst_buffer_pool_new();
    GstStructure* pool_config = gst_buffer_pool_get_config(pool_);
    // At least 4 buffers of the largest frame size; a maximum of 0 means no limit, so slow outputs
    // make the pool grow instead of blocking the capture thread.
    gst_buffer_pool_config_set_params(pool_config, nullptr, static_cast<guint>(format_.max_size), 4, 0);
    // The configuration has to be set while the pool is inactive, and gst_buffer_pool_set_config()
    // takes ownership of the structure, so it is not freed here.
    if (!gst_buffer_pool_set_config(pool_, pool_config) || !gst_buffer_pool_set_active(pool_, TRUE)) {
        error = "cannot allocate frame buffers";
        return false;
    }
    // Set before the thread exists, so that its first pass already knows whether to stream.
    want_stream_ = start_streaming;
    thread_ = std::thread([this] { captureLoop(); });
    return true;
}

void Board::shutdown()
{
    // Makes a second call, or one without a successful start(), return at once; the destructor
    // relies on this.
    if (!thread_.joinable()) {
        return;
    }
    // Set before the stream is ended, so that the loop takes the interrupted wait for a shutdown
    // and not for a fault to restart from.
    quit_ = true;
    {
        // The library lets another thread end a stream whose capture waits.
        std::lock_guard<std::mutex> lock(state_mutex_);
        // closeCamera() clears camera_ under this lock before it closes the handle, so a pointer
        // that is not null here is still open.
        if (camera_ != nullptr) {
            Corvida_endCaptureImage(camera_);
        }
    }
    // The loop may be sleeping on either condition: wake_ between attempts or while idle,
    // camera_free_ while it lets calls go first.
    wake_.notify_all();
    camera_free_.notify_all();
    // The state lock has to be released by now: the loop takes it in closeCamera() on its way out,
    // and joining while holding it would deadlock.
    thread_.join();
}

std::string Board::name() const { return baseName(source_.config_path); }

BoardState Board::state() const
{
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_;
}

std::string Board::stateReason() const
{
    std::lock_guard<std::mutex> lock(state_mutex_);
    return reason_;
}

// Still answers after an unplug, because closeCamera() leaves identity_ as it is; openCamera()
// needs its serial number to find the board again.
BoardIdentity Board::identity() const
{
    std::lock_guard<std::mutex> lock(state_mutex_);
    return identity_;
}

// Takes the configured rate or the measured samples and stores the result only if it is usable:
// not 0, and within gint, the type that caps fractions have. Otherwise the earlier rate stays and
// false is returned.
bool Board::noteRate(uint32_t configured_n, uint32_t configured_d, const CorvidaRateSample* samples, uint32_t count)
{
    uint32_t n = 0, d = 1;
    if (Corvida_chooseFrameRate(configured_n, configured_d, samples, count, &n, &d) != USB_CAMERA_OK || n == 0 ||
        n > static_cast<uint32_t>(G_MAXINT) || d > static_cast<uint32_t>(G_MAXINT)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(frame_mutex_);
        rate_n_ = static_cast<gint>(n);
        rate_d_ = static_cast<gint>(d);
    }
    rate_known_.notify_all();
    return true;
}

// With wait_ms 0 it only looks. Returns false when the rate is still unknown, and the caller then
// gets 30/1, which is a placeholder and not a measurement.
bool Board::frameRate(gint& numerator, gint& denominator, int wait_ms) const
{
    std::unique_lock<std::mutex> lock(frame_mutex_);
    const bool known = rate_known_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return rate_n_ != 0; });
    // Until the board has streamed long enough to tell: the usual sensor
    // mode (a stream announced at 0/1 would break encoders and muxers).
    numerator = known ? rate_n_ : 30;
    denominator = known ? rate_d_ : 1;
    return known;
}

// Does not wait, so caps made before the rate is known announce 30/1.
GstCaps* Board::caps() const
{
    gint n = 0, d = 1;
    frameRate(n, d, 0);
    return corvida_frame_caps(&format_, n, d);
}

void Board::setState(BoardState state, std::string reason)
{
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        state_ = state;
        reason_ = std::move(reason);
    }
    state_changed_.notify_all();
}

// Returns as soon as the first attempt to open has ended, well or badly, or at the deadline. It
// does not tell which, so the caller has to read state().
void Board::waitOpened(std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock<std::mutex> lock(state_mutex_);
    state_changed_.wait_until(lock, deadline, [&] { return state_ != BoardState::Starting; });
}

// ---- Frames ----

void Board::release(Frame& frame)
{
    if (frame.buffer != nullptr) {
        gst_buffer_unref(frame.buffer);
        // Cleared so that releasing the same Frame twice drops only one reference.
        frame.buffer = nullptr;
    }
}

bool Board::latestFrame(Frame& frame) const
{
    std::lock_guard<std::mutex> lock(frame_mutex_);
    if (latest_.buffer == nullptr) {
        return false;
    }
    frame = latest_;
    // Taken under the lock: otherwise publish() could replace the frame and drop its last
    // reference in between. The caller owns this reference and gives it back with release().
    gst_buffer_ref(frame.buffer);
    return true;
}

// Gives the newest frame, not the next one: with after 7, a caller that comes late may get 9 and
// never see 8. On a timeout frame is left untouched.
bool Board::waitFrame(uint64_t after, int timeout_ms, Frame& frame) const
{
    std::unique_lock<std::mutex> lock(frame_mutex_);
    if (!frame_ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return latest_.buffer != nullptr && latest_.number > after; })) {
        return false;
    }
    frame = latest_;
    gst_buffer_ref(frame.buffer);
    return true;
}

// Runs on the capture thread under the camera lock. The pixels are copied here because
// captureStep() afterwards returns the library's slot or leaves it to the recorder.
void Board::publish(const CorvidaOutData* data)
{
    const size_t size = data->cfg.image_size;
    if (size == 0 || size > format_.max_size) {
        return; // no picture (the library counts it as dropped)
    }
    GstBuffer* buffer = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool_, &buffer, nullptr) != GST_FLOW_OK) {
        return;
    }
    gst_buffer_fill(buffer, 0, data->data, size);
    // Pool buffers have the maximum size, so a smaller frame has to be trimmed or its outputs
    // would also read stale bytes after the picture.
    gst_buffer_set_size(buffer, static_cast<gssize>(size));

    int64_t host_time = 0;
    if (Corvida_frameHostTimeNs(camera_, data, &host_time) != USB_CAMERA_OK) {
        host_time = 0;
    }
    uint32_t counter = 0;
    // Kept beside the counter because 0 may be a real count; readers have to look at has_counter
    // first.
    const bool has_counter = Corvida_getFrameCounter(camera_, data, &counter) == USB_CAMERA_OK;
    gint rate_n = 0, rate_d = 1;
    if (!frameRate(rate_n, rate_d, 0) &&
        Corvida_rateSample(camera_, data, &rate_samples_[rate_sampled_]) == USB_CAMERA_OK) {
        // Measured on the first frames of the stream, once.
        if (++rate_sampled_ == CORVIDA_RATE_SAMPLES) {
            // The frame that completes the samples is still pushed with the 30/1 read above; the
            // measured rate applies from the next one.
            noteRate(0, 0, rate_samples_, rate_sampled_);
            // Keeps the index within the array. If the samples gave no usable rate, the next
            // frames fill it again from the start.
            rate_sampled_ = 0;
        }
    }
    Frame old;
    {
        std::lock_guard<std::mutex> lock(frame_mutex_);
        // Takes over the reference of the replaced frame, so it can be dropped after the lock is
        // released and readers do not wait for it.
        old = latest_;
        latest_.buffer = gst_buffer_ref(buffer);
        latest_.cfg = data->cfg;
        latest_.timestamp = data->timestamp;
        latest_.host_time_ns = host_time;
        latest_.number = ++published_;
        latest_.counter = counter;
        latest_.has_counter = has_counter;
    }
    frame_ready_.notify_all();
    release(old);

    // Held over all the pushes, so removeStreamSource() cannot drop a source while a frame is on
    // its way to it.
    std::lock_guard<std::mutex> lock(sources_mutex_);
    for (StreamSource& stream : sources_) {
        // The source drops its oldest frame when its output falls behind.
        pushToStream(stream.source, buffer, host_time, rate_n, rate_d, stream.timing);
    }
    // Gives up the reference that came from the pool; latest_ holds one of its own.
    gst_buffer_unref(buffer);
}

void Board::addStreamSource(GstAppSrc* source)
{
    // The list keeps its own reference, so the source outlives its caller's until
    // removeStreamSource() is called.
    gst_object_ref(source);
    std::lock_guard<std::mutex> lock(sources_mutex_);
    sources_.push_back({source, {}});
}

// Call it once for each addStreamSource(), since it drops a reference whether or not the source is
// found. It waits for a publish() in progress, and after it returns no more frames are pushed to
// the source.
void Board::removeStreamSource(GstAppSrc* source)
{
    {
        std::lock_guard<std::mutex> lock(sources_mutex_);
        for (auto it = sources_.begin(); it != sources_.end(); ++it) {
            if (it->source == source) {
                sources_.erase(it);
                break;
            }
        }
    }
    gst_object_unref(source);
}

unsigned Board::streamSources() const
{
    std::lock_guard<std::mutex> lock(sources_mutex_);
    return static_cast<unsigned>(sources_.size());
}

// ---- The capture loop ----

bool Board::openCamera()
{
    // After an unplug the board may come back at another index: its serial
    // number finds it.
    std::string serial = source_.serial;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // A serial number from the server's settings wins; otherwise the one learned when the
        // board was first opened is used. On the very first attempt both may be empty, and then
        // the index decides.
        if (serial.empty() && !identity_.serial.empty()) {
            serial = identity_.serial;
        }
    }
    CorvidaBringupError error = {};
    void* handle = nullptr;
    int status = Corvida_openConfigFileEx(&handle, source_.config_path.c_str(), source_.index,
                                          serial.empty() ? nullptr : serial.c_str(), 0, &error);
    if (status != USB_CAMERA_OK) {
        // Separates a board that is not there from one that is there but does not open.
        // captureLoop() waits for an arrival in the first case, if there is a watch, and retries
        // by time in the second.
        const bool absent = status == CORVIDA_BRINGUP_NO_BOARD || error.usb_error == -4 /* LIBUSB_ERROR_NO_DEVICE */;
        if (absent && state() == BoardState::Unplugged) {
            return false; // still away: the reason it went stays
        }
        setState(absent ? BoardState::Unplugged : BoardState::Failed,
                 error.message[0] != '\0' ? error.message : Corvida_statusText(status));
        return false;
    }

    BoardIdentity identity;
    CorvidaBoardInfo info = {};
    info.size = sizeof info;
    if (Corvida_getBoardInfo(handle, &info) == USB_CAMERA_OK) {
        identity.serial = info.serial;
        identity.device_type = info.device_type;
        identity.generation = info.generation;
        identity.link_speed = info.link;
        identity.firmware = info.firmware;
    }
    // Controls set through the server before an unplug hold again, and so
    // does the exposure loop.
    for (const auto& entry : applied_) {
        // applied_ is read without the state lock: setControl() changes it only while it also
        // holds the camera lock, which the capture loop holds here.
        int64_t applied = 0;
        Corvida_setCtrlByName(handle, entry.first.c_str(), entry.second, &applied);
    }
    if (exposure_mode_ != CORVIDA_AE_OFF)
        Corvida_setAutoExposureTarget(handle, exposure_mode_, exposure_target_);
    // The file's rate for this board's link, which may differ from the
    // common one noted at the start.
    uint32_t rate_n = 0, rate_d = 1;
    if (Corvida_getFrameRate(handle, &rate_n, &rate_d) == USB_CAMERA_OK && rate_n != 0)
        noteRate(rate_n, rate_d, nullptr, 0);
    // Taken only after the library calls are done. Identity, handle and state change under one
    // lock, so a reader sees them change together.
    std::lock_guard<std::mutex> lock(state_mutex_);
    identity_ = identity;
    camera_ = handle;
    // Opening does not start the stream; captureLoop() does so in the same pass if want_stream_ is
    // set.
    state_ = BoardState::Stopped;
    reason_.clear();
    state_changed_.notify_all();
    return true;
}

// Needs the camera lock. It may be called with no camera open, as happens when the loop ends after
// an unplug; then nothing is closed.
void Board::closeCamera()
{
    // Its lent frames go back to the camera before it closes.
    endRecording("the board was closed");
    void* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (camera_ != nullptr) {
            CorvidaStats stats = {};
            stats.size = sizeof stats;
            if (Corvida_getStats(camera_, &stats) == USB_CAMERA_OK) {
                // Keeps the last counters, so that stats() still has an answer while the board is
                // away.
                last_stats_ = stats;
            }
        }
        handle = camera_;
        // Cleared before the handle is closed below, so that stats(), shutdown() and noteLeft(),
        // which look at camera_ under this lock, no longer find it.
        camera_ = nullptr;
        // A removal noted for this camera must not close the next one that is opened.
        gone_ = false;
    }
    streaming_ = false;
    if (handle != nullptr) {
        Corvida_close(handle);
    }
}

// One wait for a frame; a frame is published. Returns 0, or the cause that
// ended the stream.
int Board::captureStep()
{
    CorvidaOutData* data = nullptr;
    int result = Corvida_waitFrame(camera_, &data, kFrameWaitMs);
    if (result == USB_CAMERA_OK) {
        // Comes before the recorder gets the frame, because publish() still reads the library's
        // slot.
        publish(data);
        // Recorded without a copy here: the writer gives the frame back.
        const int recorded = recorder_ != nullptr ? Corvida_recorderTakeCameraFrame(recorder_) : USB_CAMERA_OK;
        if (recorder_ == nullptr || recorded == USB_CAMERA_QUEUE_EMPTY_ERROR ||
            recorded == USB_CAMERA_CONFIG_INVALID_ERROR) {
            // Returns the slot when there is no recorder or when it answered with one of these two
            // codes. In the other cases the recorder's writer does it, so it is not done here.
            Corvida_del(camera_);
        }
        return 0;
    }
    // A wait that ran out is normal and counts as success; the loop goes round and lets waiting
    // calls have the camera.
    return result == USB_CAMERA_NO_FRAME_YET ? 0 : result;
}

// Each pass takes the camera lock anew and handles one thing: a removal, an opening, a start or
// stop, or one frame wait. The sleeps wait on a condition with that lock, which releases it for
// calls from other threads.
void Board::captureLoop()
{
    auto next_open = std::chrono::steady_clock::now();
    while (!quit_) {
        std::unique_lock<std::mutex> lock(camera_mutex_);
        // A mutex does not promise turns: without this wait the loop could take the lock again at
        // once, and withCamera() could starve while the board streams.
        camera_free_.wait(lock, [&] { return waiting_.load() == 0 || quit_; });
        if (quit_) {
            break;
        }
        if (camera_ != nullptr && gone_) {
            // Told by the watch: a stopped stream would not notice.
            if (streaming_) {
                Corvida_endCaptureImage(camera_);
            }
            endRecording("the board was unplugged");
            closeCamera();
            setState(BoardState::Unplugged, Corvida_statusText(USB_CAMERA_UNPLUGGED_ERROR));
            next_open = std::chrono::steady_clock::now() + kReopenInterval;
            continue;
        }
        if (camera_ == nullptr) {
            const auto now = std::chrono::steady_clock::now();
            // A board that is not on the bus is looked for when a board
            // arrives; one that is there but did not open, every second.
            const bool await_arrival = watched_ && state() == BoardState::Unplugged;
            // With a watch, an absent board waits for arrived_; in the other cases the clock
            // decides, and an attempt is made once next_open has passed.
            if (await_arrival ? !arrived_ : now < next_open) {
                // Bounded: the watch sets its flag without the camera lock.
                wake_.wait_until(lock, await_arrival ? now + kArrivalCheck : next_open,
                                 [&] { return quit_ || (await_arrival && arrived_); });
                continue;
            }
            // Cleared before the attempt and not after it, so that an arrival during openCamera()
            // is kept and leads to another try.
            arrived_ = false;
            next_open = now + kReopenInterval;
            if (!openCamera()) {
                continue;
            }
        }
        if (want_stream_ && !streaming_) {
            Corvida_flush(camera_);
            int status = Corvida_beginCaptureImage(camera_);
            if (status != USB_CAMERA_OK) {
                Corvida_endCaptureImage(camera_);
                setState(BoardState::Failed, std::string("the stream does not start: ") + Corvida_statusText(status));
                // Sleeps without the camera lock. Only quit_ cuts the wait short, so a stream that
                // will not start is tried about twice a second.
                wake_.wait_for(lock, kRestartDelay, [&] { return quit_.load(); });
                continue;
            }
            streaming_ = true;
            setState(BoardState::Streaming);
        } else if (!want_stream_ && streaming_) {
            // stopStreaming() clears want_stream_ before it has the camera lock, so the loop may
            // get here first; that call then finds streaming_ false and has nothing left to end.
            Corvida_endCaptureImage(camera_);
            streaming_ = false;
            setState(BoardState::Stopped);
        }
        if (!streaming_) {
            // The 200 ms bound is needed because changes of want_stream_ and waiting_ are not
            // announced on wake_.
            wake_.wait_for(lock, std::chrono::milliseconds(200),
                           [&] { return quit_.load() || want_stream_.load() || waiting_.load() > 0 || gone_.load(); });
            continue;
        }
        const int cause = captureStep();
        // If a stop or shutdown was asked for, the end of the stream is no fault. The next pass or
        // the exit code below ends the stream.
        if (cause == 0 || quit_ || !want_stream_) {
            continue;
        }
        Corvida_endCaptureImage(camera_);
        streaming_ = false;
        char why[320];
        // Asked for while the camera is still open, since closeCamera() below clears the handle.
        Corvida_streamEndText(camera_, cause, why, sizeof why);
        if (cause == USB_CAMERA_UNPLUGGED_ERROR) {
            // Ends the recording with the true reason first; the call inside closeCamera() then
            // finds no recorder and cannot overwrite it.
            endRecording("the board was unplugged");
            closeCamera();
            setState(BoardState::Unplugged, why);
            next_open = std::chrono::steady_clock::now() + kReopenInterval;
        } else if (cause == USB_CAMERA_FRAME_MISMATCH_ERROR) {
            // Restarting would not help: the configuration does not fit.
            want_stream_ = false;
            setState(BoardState::Failed, why);
        } else {
            setState(BoardState::Failed, std::string(why) + "; restarting");
            wake_.wait_for(lock, kRestartDelay, [&] { return quit_.load(); });
        }
    }
    // The loop's own lock ended with its scope at the break, so the lock is taken again for the
    // final close.
    std::unique_lock<std::mutex> lock(camera_mutex_);
    if (camera_ != nullptr && streaming_) {
        Corvida_endCaptureImage(camera_);
    }
    closeCamera();
}

// ---- Calls of the JSON interface ----

CallResult Board::withCamera(const std::function<CallResult(void*)>& call)
{
    // Counted before locking, because captureLoop() gives way only to callers it can see. The
    // function passed in runs under the camera lock and must not call withCamera() again, which
    // would deadlock.
    ++waiting_;
    std::unique_lock<std::mutex> lock(camera_mutex_);
    --waiting_;
    CallResult result =
        camera_ == nullptr
            ? CallResult::fail(503, "board " + std::to_string(id_) + " is " + stateName(state()) + ": " + stateReason())
            : call(camera_);
    lock.unlock();
    // The loop may be waiting for waiting_ to reach 0; it is woken after the unlock, so it can
    // take the lock straight away.
    camera_free_.notify_all();
    return result;
}

CallResult Board::startStreaming()
{
    // The wish stays set even if this call fails: after a 502 the loop keeps trying, and after a
    // 503 the stream starts once the board has been opened.
    want_stream_ = true;
    return withCamera([&](void* camera) {
        if (!streaming_) {
            Corvida_flush(camera);
            int status = Corvida_beginCaptureImage(camera);
            if (status != USB_CAMERA_OK) {
                Corvida_endCaptureImage(camera);
                return CallResult::fail(502, std::string("the stream does not start: ") + Corvida_statusText(status));
            }
            streaming_ = true;
            setState(BoardState::Streaming);
        }
        return CallResult::ok();
    });
}

CallResult Board::stopStreaming()
{
    // Set outside the lock, so it also holds for a closed board: it will not stream when it comes
    // back.
    want_stream_ = false;
    return withCamera([&](void* camera) {
        if (streaming_) {
            Corvida_endCaptureImage(camera);
            streaming_ = false;
            setState(BoardState::Stopped);
        }
        return CallResult::ok();
    });
}

std::vector<ControlInfo> Board::controls() const
{
    std::vector<ControlInfo> list;
    std::lock_guard<std::mutex> lock(state_mutex_);
    for (uint32_t i = 0; i < config_.data.control_count; ++i) {
        ControlInfo info = controlInfo(config_.data.controls[i]);
        auto it = applied_.find(info.function);
        if (it != applied_.end()) {
            // Only controls set through setControl() have a value here; the others show just their
            // range and default.
            info.has_value = true;
            info.value = it->second;
        }
        list.push_back(info);
    }
    return list;
}

// Fills control only when the name is found. config_ is read without a lock because it is not
// changed after start().
CallResult Board::findControl(const std::string& name, ControlInfo& control) const
{
    const Control* found = Corvida_findConfigControl(&config_.data, name.c_str());
    if (found == nullptr) {
        return CallResult::fail(404, "board " + std::to_string(id_) + " has no control \"" +
                                         corvida_tool::printable(name) + "\"");
    }
    control = controlInfo(*found);
    std::lock_guard<std::mutex> lock(state_mutex_);
    auto it = applied_.find(control.function);
    if (it != applied_.end()) {
        control.has_value = true;
        control.value = it->second;
    }
    return CallResult::ok();
}

CallResult Board::setControl(const std::string& name, int64_t value, ControlInfo& applied)
{
    CallResult found = findControl(name, applied);
    if (found.http_status != 200) {
        return found;
    }
    // Checked before the camera is touched, so a value out of range gives 422 even while the board
    // is unplugged. Both limits are allowed.
    if (value < applied.min || value > applied.max) {
        return CallResult::fail(422, "control \"" + applied.name + "\" takes " + std::to_string(applied.min) + " to " +
                                         std::to_string(applied.max) + ", not " + std::to_string(value));
    }
    return withCamera([&](void* camera) {
        int64_t result = 0;
        int status = Corvida_setCtrlByName(camera, applied.function.c_str(), value, &result);
        if (status != USB_CAMERA_OK) {
            return CallResult::fail(502, "control \"" + applied.name + "\" failed: " + Corvida_statusText(status));
        }
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Stores the value the library reports as applied, which may differ from the one asked
        // for. openCamera() sets the same value again after an unplug.
        applied_[applied.function] = result;
        applied.has_value = true;
        applied.value = result;
        return CallResult::ok();
    });
}

CallResult Board::setExposure(uint32_t mode, double target, CorvidaExposureState& state)
{
    return withCamera([&](void* camera) {
        const int status = Corvida_setAutoExposureTarget(camera, mode, target);
        // These two mean that this board cannot do what was asked, hence 422; other failures are
        // answered with 400.
        if (status == CORVIDA_EXPOSURE_NO_CONTROL || status == CORVIDA_EXPOSURE_UNMEASURABLE) {
            return CallResult::fail(422, std::string(Corvida_statusName(status)) + ": " + Corvida_statusText(status));
        }
        if (status != USB_CAMERA_OK) {
            return CallResult::fail(400, Corvida_statusText(status));
        }
        // Remembered only after the camera accepted it, since openCamera() sets it again on each
        // opening. A target of 0 or below leaves the earlier one remembered.
        exposure_mode_ = mode;
        if (target > 0)
            exposure_target_ = target;
        state.size = sizeof state;
        Corvida_getExposureState(camera, &state);
        return CallResult::ok();
    });
}

CallResult Board::exposureState(CorvidaExposureState& state)
{
    return withCamera([&](void* camera) {
        state.size = sizeof state;
        Corvida_getExposureState(camera, &state);
        return CallResult::ok();
    });
}

// i2c_address below 0: the sensor's register, with the configured mode.
// What does not fit the widths is the client's fault (422).
static CallResult registerResult(int status, const char* what)
{
    if (status == USB_CAMERA_OK) {
        return CallResult::ok();
    }
    return CallResult::fail(status == USB_CAMERA_REGISTER_RANGE_ERROR ? 422 : 502,
                            std::string(what) + " failed: " + Corvida_statusText(status));
}

CallResult Board::readRegister(int i2c_address, int i2c_mode, uint32_t reg, uint32_t& value)
{
    return withCamera([&](void* camera) {
        // A negative address replaces both the mode and the address, so i2c_mode is then ignored.
        const int mode = i2c_address < 0 ? CORVIDA_I2C_CONFIGURED : i2c_mode;
        const int address = i2c_address < 0 ? CORVIDA_I2C_CONFIGURED : i2c_address;
        return registerResult(Corvida_readRegister(camera, mode, address, reg, &value), "register read");
    });
}

CallResult Board::writeRegister(int i2c_address, int i2c_mode, uint32_t reg, uint32_t value)
{
    return withCamera([&](void* camera) {
        const int mode = i2c_address < 0 ? CORVIDA_I2C_CONFIGURED : i2c_mode;
        const int address = i2c_address < 0 ? CORVIDA_I2C_CONFIGURED : i2c_address;
        return registerResult(Corvida_writeRegister(camera, mode, address, reg, value), "register write");
    });
}

CallResult Board::startRecording(const std::string& path)
{
    std::map<std::string, int64_t> applied;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // A copy, so that the recorder calls below do not have to hold the state lock.
        applied = applied_;
    }
    return withCamera([&](void* camera) {
        if (recorder_ != nullptr) {
            return CallResult::fail(409, "board " + std::to_string(id_) + " is recording already");
        }
        CorvidaRecorder* recorder = nullptr;
        char message[256] = "";
        int status = Corvida_recorderCreate(&recorder, path.c_str(), nullptr, message, sizeof message);
        if (status != 0) {
            return CallResult::fail(500, std::string("the recording cannot be created: ") +
                                             (message[0] != '\0' ? message : Corvida_statusText(status)));
        }
        for (const auto& entry : applied) {
            Corvida_recorderSetControlValue(recorder, entry.first.c_str(), entry.second);
        }
        status = Corvida_recorderDescribeCamera(recorder, camera, source_.config_path.c_str());
        if (status != 0) {
            Corvida_recorderClose(recorder, nullptr);
            // A recording that cannot describe its board is removed, so that no incomplete file
            // stays behind.
            std::remove(path.c_str());
            return CallResult::fail(500, std::string("the recording cannot describe the board: ") +
                                             Corvida_statusText(status));
        }
        std::lock_guard<std::mutex> lock(record_mutex_);
        // Set as the last step: a recording that failed to start leaves recorder_ null and the
        // record of the previous one unchanged.
        recorder_ = recorder;
        last_recording_ = RecordingState{};
        last_recording_.active = true;
        last_recording_.path = path;
        return CallResult::ok();
    });
}

void Board::endRecording(const char* why)
{
    // Makes repeated calls harmless to the record: the first reason given is the one that stays.
    if (recorder_ == nullptr) {
        return;
    }
    CorvidaRecorderProgress progress = {};
    progress.size = sizeof progress;
    Corvida_recorderClose(recorder_, &progress);
    std::lock_guard<std::mutex> lock(record_mutex_);
    recorder_ = nullptr;
    last_recording_.active = false;
    last_recording_.progress = progress;
    // An empty text means that the recording was stopped on request.
    last_recording_.ended = why != nullptr ? why : "";
}

CallResult Board::stopRecording(RecordingState& done)
{
    CallResult result = withCamera([&](void*) {
        endRecording(nullptr);
        return CallResult::ok();
    });
    // Read after the camera call, so it holds the final counters. If nothing was being recorded,
    // it describes the last recording.
    done = recording();
    // A closed camera (unplugged) ended its recording already: that one is
    // the answer.
    return result.http_status == 503 && !done.path.empty() ? CallResult::ok() : result;
}

RecordingState Board::recording() const
{
    std::lock_guard<std::mutex> lock(record_mutex_);
    RecordingState state = last_recording_;
    if (recorder_ != nullptr) {
        state.progress.size = sizeof state.progress;
        Corvida_recorderProgress(recorder_, &state.progress);
    }
    return state;
}

void Board::setWatched(bool watched)
{
    watched_ = watched;
    // The loop may be sleeping until next_open; waking it lets it choose again between the clock
    // and the watch.
    wake_.notify_all();
}

void Board::noteArrived()
{
    {
        // While the camera is open and not known to have left, the board
        // that arrived is another one (or this one, listed at the start).
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (camera_ != nullptr && !gone_ && !identity_.serial.empty()) {
            return;
        }
        // Stays set until captureLoop() uses it, so an arrival noted between the removal and the
        // close of the old handle is not lost.
        arrived_ = true;
    }
    wake_.notify_all();
}

void Board::noteLeft()
{
    {
        // Only for the camera open now: a removal that comes after the
        // capture loop saw the unplug itself must not close the next one.
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (camera_ == nullptr) {
            return;
        }
        // Only a flag: the capture loop ends the stream and closes the camera itself, under the
        // camera lock.
        gone_ = true;
    }
    wake_.notify_all();
}

// Empty until the board has been opened once, unless the settings name a serial number.
std::string Board::serial() const
{
    if (!source_.serial.empty()) {
        return source_.serial;
    }
    std::lock_guard<std::mutex> lock(state_mutex_);
    return identity_.serial;
}

CorvidaStats Board::stats() const
{
    // Held during the library call, so that closeCamera() cannot take the handle away and close it
    // meanwhile.
    std::lock_guard<std::mutex> lock(state_mutex_);
    CorvidaStats stats = last_stats_;
    if (camera_ != nullptr) {
        CorvidaStats now = {};
        now.size = sizeof now;
        // If the camera gives no counters, the ones kept from the last close are returned.
        if (Corvida_getStats(camera_, &now) == USB_CAMERA_OK) {
            stats = now;
        }
    }
    return stats;
}

} // namespace corvida_serve
