// corvida capture: configure a board from a configuration file and save
// frames. In continuous mode a consumer thread reads, saves and releases
// frames while this thread runs the capture loop.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture_stats.h"
#include "commands.h"
#include "common.h"
#include "config_file.h"
#include "corvida/bringup.h"
#include "corvida/image_file.h"
#include "corvida/log.h"
#include "group_capture.h"
#include "image_writer.h"

namespace corvida_tool {

static const char kCaptureUsage[] =
    "usage: corvida capture [OPTIONS] [FILE]\n"
    "\n"
    "Parses the configuration FILE, opens a board with its camera parameters,\n"
    "sends its board and register items in file order for the board's variant,\n"
    "registers its controls, applies --ctrl settings, streams and saves frames.\n"
    "Raw frames are saved as PNG (8 or 16 bit grey), PGM or raw bytes; JPEG\n"
    "frames are saved as the .jpg bytes the board sent. Files are named\n"
    "PREFIX_NNNNNN.EXT in the output folder. Without FILE the board's own file\n"
    "is found on the configuration search path (see 'corvida config --which').\n"
    "\n"
    "  -d, --board INDEX      board index as 'corvida list' shows it (default: first);\n"
    "                         a list (0,2), --serial A,B or --all captures frame sets\n"
    "                         of several boards (see corvida capture --all --help)\n"
    "  -w, --wait             wait for the board to be plugged in (Ctrl-C gives up)\n"
    "  -n, --count N          frames to save (default 10, or no limit with --duration;\n"
    "                         0 = no limit: until --duration, Ctrl-C or --timeout)\n"
    "  -t, --duration SECS    stop after SECS seconds\n"
    "  -o, --output DIR       output folder, created when missing (default: frames);\n"
    "                         - writes the frames one after another to standard\n"
    "                         output (a raw, PGM, PNG or JPEG stream for a pipe)\n"
    "                         and the summary to standard error\n"
    "  -f, --format FORMAT    raw frames as png, pgm, raw, colour (an RGB PNG: Bayer\n"
    "                         demosaiced, 4:2:2 converted), or none to save nothing\n"
    "                         (default png)\n"
    "      --prefix NAME      file name prefix (default: frame)\n"
    "      --ctrl NAME=VALUE  set a control of the file before streaming; repeatable\n"
    "      --auto-exposure [TARGET]\n"
    "                         run the exposure loop: exposure and gain controls\n"
    "                         follow the picture toward TARGET, a fraction of full\n"
    "                         scale (0.4, or 40%; default 0.4); the summary says\n"
    "                         where it ended (docs/controls.md)\n"
    "      --force-read       also deliver frames whose length is wrong\n"
    "      --trigger          trigger mode: one software trigger per frame\n"
    "      --single           single-frame capture: restart the stream per frame\n"
    "      --timeout SECS     give up when no frame could be saved for SECS seconds\n"
    "                         (default 10)\n"
    "      --no-init          do not send the file's board and register items\n"
    "      --stats FILE       write the stream statistics as JSON to FILE at the end\n"
    "                         (frames delivered, dropped by cause, fps, ...)\n"
    "  -q, --quiet            no progress line\n"
    "\n"
    "A progress line (frames, frames per second, MB/s, dropped frames, errors) is\n"
    "shown on a terminal; one summary line is always printed at the end, ending\n"
    "with the frames the library delivered and dropped, by cause. Ctrl-C stops the\n"
    "capture cleanly (exit status 130). When the board's frames do not have the\n"
    "size the file's camera parameters give, capture says once what arrives and\n"
    "what the file expects, and ends with exit status 6; a stream that ends by\n"
    "itself (the board unplugged, ...) ends with its cause and exit status 1.\n";

namespace {

// Continuous has its own loop; Trigger and Single share captureOneByOne and differ there in the
// call that fetches a frame and in how a wait is cut short.
enum class Mode { Continuous, Trigger, Single };

struct Options {
    BoardChoice board;
    uint64_t count = 10;
    double duration = 0;
    std::string output = "frames";
    ImageFormat format = ImageFormat::Png;
    std::string prefix = "frame";
    std::vector<ControlSetting> controls;
    double auto_exposure = -1; // target; 0 the loop's default, below 0 off
    bool force_read = false;
    Mode mode = Mode::Continuous;
    // Measured from the latest saved frame, not from the start of the run, so frames that arrive
    // but cannot be saved do not extend it.
    double timeout = 10;
    bool init = true;
    bool quiet = false;
    bool wait = false;
    std::string stats_path;
    std::string config_path;
};

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot shorten or stretch a
// duration or a time-out.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Counters shared by the capture and the consumer thread.
class Stats {
  public:
    // Counts successful saves, with format none included. FrameSaver derives the next file number
    // from it, so a frame that fails or is empty leaves no gap in the numbering.
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    // Compared with frames at the end: the summary says JPEG when the two are equal and not 0.
    std::atomic<uint64_t> jpeg_frames{0};
    std::atomic<uint64_t> raw_fallbacks{0};
    // Steady-clock time of the latest saved frame, for the stall check.
    std::atomic<int64_t> last_saved{Clock::now().time_since_epoch().count()};

    // Errors are counted by their text, so the same text must be used for the same error: two
    // calls with "empty frame" show up as "empty frame x2".
    void addError(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++errors_[what];
    }
    double secondsSinceLastSaved()
    {
        // last_saved holds bare clock ticks because they fit an atomic integer. They have to be
        // wrapped in Clock::duration again before the subtraction, as the tick length belongs to
        // the clock.
        return std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(last_saved.load()))
            .count();
    }
    // What ended the stream, shown first among the errors.
    void setEndCause(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        end_cause_ = what;
    }
    // Joins the end cause and the counted errors with commas, for example "the board stopped
    // streaming, empty frame x2". It takes the lock because the progress line asks for it while
    // other threads may still add errors.
    std::string errorSummary()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (errors_.empty() && end_cause_.empty()) {
            return "none";
        }
        std::string text = end_cause_;
        for (const auto& entry : errors_) {
            if (!text.empty()) {
                text += ", ";
            }
            text += entry.first + " x" + std::to_string(entry.second);
        }
        return text;
    }

  private:
    // Guards errors_ and end_cause_. The public counters are atomics and are read and written
    // without it.
    std::mutex mutex_;
    std::map<std::string, unsigned> errors_;
    std::string end_cause_;
};

// The live line on a terminal, redrawn at most four times a second. While
// it is shown, the library's messages go through it: the line is cleared
// first, so that a message never lands at its end.
class Progress {
  public:
    // The line goes to standard error, so that is the stream tested for a terminal. The log
    // handler is given this object's address, which is why the object cannot be copied and must
    // take the handler back in its destructor.
    Progress(void* handle, bool enabled, uint64_t target)
        : handle_(handle), enabled_(enabled && isatty(STDERR_FILENO)), target_(target)
    {
        if (enabled_) {
            Corvida_setLogHandler(&Progress::onLog, this);
        }
    }
    ~Progress()
    {
        if (enabled_) {
            Corvida_setLogHandler(nullptr, nullptr);
        }
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Called from the worker threads of both loops and, in captureOneByOne, once more after the
    // join. The lock keeps a drawn line and a library message from mixing. With force the line is
    // drawn whatever the time since the last one, so the final counts are shown.
    void update(Stats& stats, Clock::time_point start, bool force = false)
    {
        if (!enabled_) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = Clock::now();
        // last_ starts at the clock's zero point and onLog sets it back there, so the first
        // update, and the first one after a message, is not held back by the quarter second.
        if (!force && now - last_ < std::chrono::milliseconds(250)) {
            return;
        }
        last_ = now;
        // The library's rates over the last second once it has them (the
        // run's averages before), and its drop count.
        CorvidaStats camera;
        double elapsed = secondsSince(start);
        // The run's average, for example 30 frames after 2 s give 15 fps. The guard avoids a
        // division by zero right at the start.
        double rate = elapsed > 0 ? stats.frames / elapsed : 0;
        double mbps = elapsed > 0 ? stats.bytes / elapsed / 1e6 : 0;
        if (readStats(handle_, camera) && camera.frames_per_second > 0) {
            rate = camera.frames_per_second;
            mbps = camera.bytes_per_second / 1e6;
        }
        std::string frames = std::to_string(stats.frames.load());
        // A target of 0 means no limit, and the line then shows the bare count instead of "7/10".
        if (target_) {
            frames += "/" + std::to_string(target_);
        }
        // The carriage return goes back to the start of the line and the closing escape sequence
        // erases to its end, so a shorter text leaves nothing of a longer one behind.
        std::fprintf(stderr, "\r%s frames  %.1f fps  %.1f MB/s  drops: %llu  errors: %s\x1b[K", frames.c_str(), rate,
                     mbps, static_cast<unsigned long long>(camera.frames_dropped), stats.errorSummary().c_str());
        std::fflush(stderr);
        drawn_ = true;
    }
    // Removes the line if one is on screen. Both loops call it before they return, so the summary
    // starts on an empty line; a second call does nothing because drawn_ is false by then.
    void finish()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (drawn_) {
            std::fputs("\r\x1b[K", stderr);
            std::fflush(stderr);
            drawn_ = false;
        }
    }

  private:
    // A static function, because the library takes a plain function pointer; the object comes back
    // through the user pointer. It takes the same lock as update, clears a drawn line before the
    // message and marks it as gone.
    static void onLog(int, const char* message, void* user)
    {
        auto* self = static_cast<Progress*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        std::fprintf(stderr, "%s%s\n", self->drawn_ ? "\r\x1b[K" : "", message);
        self->drawn_ = false;
        self->last_ = Clock::time_point{}; // drawn again at the next update
    }

    // Borrowed from the caller and used for reading statistics; this class does not close it.
    void* handle_;
    bool enabled_;
    uint64_t target_;
    std::mutex mutex_;
    bool drawn_ = false;
    Clock::time_point last_{};
};

// Saves frames as files of the output folder, or with a stream (-o -) one
// after another to it.
class FrameSaver {
  public:
    // layout: the camera's pixel layout (CORVIDA_LAYOUT_*), which the
    // colour format needs to read each frame's bytes.
    FrameSaver(const Options& options, Stats& stats, FILE* stream, uint32_t layout)
        : options_(options), stats_(stats), stream_(stream), layout_(layout)
    {
    }

    // Saves one frame; returns an empty text or the reason it failed. A
    // frame without bytes (a JPEG frame lacking its start or end marker) is
    // counted as an error and not saved: it would make an empty file.
    std::string save(const CorvidaOutData& frame)
    {
        uint64_t number = stats_.frames + 1;
        uint32_t size = frame.cfg.image_size;
        bool jpeg = frame.cfg.format_mode == CORVIDA_FORMAT_JPEG;
        if (size == 0) {
            stats_.addError(jpeg ? "JPEG frame without start or end marker" : "empty frame");
            return std::string();
        }
        std::string error;
        if (options_.format != ImageFormat::None) {
            // The frame's own layout (a frame that is no whole picture of it
            // has none and is written as the other formats write it).
            CorvidaPixelLayout layout{};
            const CorvidaPixelLayout* described =
                Corvida_describeLayout(&frame.cfg, layout_, &layout) == USB_CAMERA_OK ? &layout : nullptr;
            int format = Corvida_imageFormatForLayout(&frame, described, imageFileFormat(options_.format));
            if (!jpeg && format == CORVIDA_IMAGE_RAW && options_.format != ImageFormat::Raw) {
                ++stats_.raw_fallbacks; // no whole number of lines
            }
            int status;
            std::string where;
            if (stream_) {
                status = Corvida_writeFrameLayout(&frame, described, stream_, format);
                where = "standard output";
            } else {
                char name[64];
                std::snprintf(name, sizeof name, "_%06llu.%s", static_cast<unsigned long long>(number),
                              Corvida_imageExtension(format));
                where = options_.output + "/" + options_.prefix + name;
                status = Corvida_saveFrameLayout(&frame, described, where.c_str(), format);
            }
            if (status != USB_CAMERA_OK) {
                error = "cannot write '" + printable(where) + "': " + Corvida_statusText(status);
                if (status == CORVIDA_IMAGE_WRITE_ERROR && errno) {
                    error += std::string(" (") + std::strerror(errno) + ")";
                }
            }
        }
        if (error.empty()) {
            if (jpeg) {
                ++stats_.jpeg_frames;
            }
            stats_.bytes += size;
            ++stats_.frames;
            stats_.last_saved = Clock::now().time_since_epoch().count();
        }
        return error;
    }

  private:
    const Options& options_;
    Stats& stats_;
    FILE* stream_;
    uint32_t layout_;
};

// Has no lock: while threads run, each field is written by one thread. The supervising thread sets
// stalled and interrupted, the workers set the others, and runCapture reads them after the workers
// have been joined.
struct Outcome {
    int fatal_status = USB_CAMERA_OK; // the status that ended the stream
    std::string fatal_text;           // what it means
    bool end_of_stream = false;       // fatal_status is the cause the frame call named, fatal_text its message
    std::string save_error;
    std::string mismatch; // the board's frames do not fit the configuration
    bool stalled = false;
    bool interrupted = false;
};

// Either limit is enough, and a limit of 0 is switched off. With a count of 10 it turns true at
// the tenth saved frame; with neither limit set it stays false.
bool limitReached(const Options& options, Stats& stats, Clock::time_point start)
{
    return (options.count && stats.frames >= options.count) ||
           (options.duration > 0 && secondsSince(start) >= options.duration);
}

// True when the library found that the board's frames do not fit.
bool frameMismatch(void* handle)
{
    CorvidaFrameMismatch mismatch = {};
    return Corvida_getFrameMismatch(handle, &mismatch) == USB_CAMERA_OK && mismatch.frames != 0;
}

// How a run ends when the library names a cause: the mismatch (exit status
// 6) or the end of the stream (exit status 1), with its text. False for the
// causes a run goes on after (no frame yet).
bool endOfStream(void* handle, int cause, Stats& stats, Outcome& outcome)
{
    if (cause == USB_CAMERA_OK || cause == USB_CAMERA_NO_FRAME_YET) {
        return false;
    }
    char text[320];
    Corvida_streamEndText(handle, cause, text, sizeof text);
    if (cause == USB_CAMERA_FRAME_MISMATCH_ERROR) {
        outcome.mismatch = text;
        return true;
    }
    stats.setEndCause(text);
    outcome.fatal_status = cause;
    outcome.fatal_text = text;
    outcome.end_of_stream = true;
    return true;
}

// What stops a capture from outside its loop: Ctrl-C, --duration, no frame
// for --timeout seconds, or a worker that asks for it. Checked every 20 ms,
// so a stalled board or an interrupt ends the run on time even while the
// library waits for a transfer.
class Supervisor {
  public:
    // end_capture decides whether a stop also ends the stream. Continuous and single-frame runs
    // need that to get a waiting call to return; trigger mode passes false, as its waits carry
    // their own limit.
    Supervisor(void* handle, const Options& options, Stats& stats, Outcome& outcome, bool end_capture)
        : handle_(handle), options_(options), stats_(stats), outcome_(outcome), end_capture_(end_capture)
    {
    }
    // Set by the supervisor or by a worker, and read by the loops before they begin the next
    // frame. It goes from false to true and is not set back.
    std::atomic<bool> stop{false};

    // Runs until `finished` turns true.
    void watch(const std::atomic<bool>& finished, Clock::time_point start)
    {
        while (!finished) {
            if (!stop) {
                // The first reason that holds is the one recorded: an interrupt goes before the
                // duration, and the duration before a stall. Once stop is set this chain is
                // skipped, so a run that reached its count is not marked as stalled as well.
                if (interrupted()) {
                    outcome_.interrupted = true;
                    requestStop();
                } else if (options_.duration > 0 && secondsSince(start) >= options_.duration) {
                    requestStop();
                } else if (stats_.secondsSinceLastSaved() >= options_.timeout) {
                    outcome_.stalled = true;
                    requestStop();
                }
            } else {
                // A worker may set stop without ending the stream, as the consumer does when the
                // limit is reached. This pass then ends it; on later passes endCapture does
                // nothing.
                requestStop();
            }
            std::unique_lock<std::mutex> lock(mutex_);
            // Waits without a condition: an early wake-up just means an earlier check, and a
            // missed notification costs at most 20 ms.
            wake_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    void requestStop()
    {
        // The flag has to be set before the stream is ended. The call that returns because of it
        // then finds stop set, and its status is not mistaken for a failure of the board.
        stop = true;
        endCapture();
        wake_.notify_all();
    }
    // Stops the stream once; a capture call waiting on another thread then
    // returns at once.
    void endCapture()
    {
        // The exchange lets just one caller through, although requestStop runs on several threads
        // and again on each pass of watch while the worker finishes.
        if (end_capture_ && !ended_.exchange(true)) {
            Corvida_endCaptureImage(handle_);
        }
    }
    void notify() { wake_.notify_all(); }

  private:
    void* handle_;
    const Options& options_;
    Stats& stats_;
    Outcome& outcome_;
    bool end_capture_;
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

void captureContinuous(void* handle, const Options& options, FrameSaver& saver, Stats& stats, Clock::time_point& start,
                       Outcome& outcome)
{
    Corvida_resetStats(handle); // the statistics of this run only
    int status = Corvida_beginCaptureImage(handle);
    start = Clock::now();
    if (status != USB_CAMERA_OK) {
        outcome.fatal_status = status;
        outcome.fatal_text = "starting the stream failed";
        Corvida_endCaptureImage(handle);
        return;
    }
    Supervisor supervisor(handle, options, stats, outcome, true);
    std::atomic<bool> producer_done{false};
    Progress progress(handle, !options.quiet, options.count);
    stats.last_saved = Clock::now().time_since_epoch().count();

    std::thread consumer([&] {
        for (;;) {
            // Woken the moment the capture loop queues a frame (a wake-up
            // between a look at the queue and a wait of its own could be
            // missed, and frames then piled up in the queue meanwhile).
            CorvidaOutData* frame = nullptr;
            if (Corvida_waitQueuedFrame(handle, &frame, 20) != USB_CAMERA_OK) {
                if (producer_done) {
                    break;
                }
                progress.update(stats, start);
                continue;
            }
            // Frames that arrive after the limit are released unsaved.
            if (!supervisor.stop && outcome.save_error.empty()) {
                std::string error = saver.save(*frame);
                if (!error.empty()) {
                    outcome.save_error = error;
                    supervisor.requestStop();
                }
            }
            Corvida_del(handle);
            if (limitReached(options, stats, start)) {
                supervisor.stop = true;
                supervisor.notify();
            }
            progress.update(stats, start);
        }
        progress.update(stats, start, true);
        progress.finish();
    });

    std::atomic<bool> capture_done{false};
    std::thread producer([&] {
        // The library's frame call drives the stream and names the cause
        // that ends it; the consumer thread reads the frames.
        while (!supervisor.stop) {
            int result = Corvida_waitFrame(handle, nullptr, 250);
            if (supervisor.stop) {
                break; // the stream was ended from outside; its status means nothing
            }
            if (result != USB_CAMERA_OK && endOfStream(handle, result, stats, outcome)) {
                break;
            }
        }
        capture_done = true;
        supervisor.notify();
    });
    supervisor.watch(capture_done, start);
    producer.join();
    supervisor.stop = true;
    producer_done = true;
    consumer.join();
    supervisor.endCapture();
}

// Trigger and single-frame modes: one frame per call, on a worker thread.
void captureOneByOne(void* handle, const Options& options, FrameSaver& saver, Stats& stats, Clock::time_point& start,
                     Outcome& outcome)
{
    Corvida_resetStats(handle);
    if (options.mode == Mode::Trigger) {
        int status = Corvida_setMode(handle, 1);
        if (status != USB_CAMERA_OK) {
            outcome.fatal_status = status;
            outcome.fatal_text = "switching to trigger mode failed";
            // Asks for normal mode again after the failed switch, since this early return skips
            // the reset at the end of the function.
            Corvida_setMode(handle, 0);
            return;
        }
    }
    // In trigger mode each wait is bounded by its own time-out; the
    // single-frame path is stopped from outside when it waits too long.
    Supervisor supervisor(handle, options, stats, outcome, options.mode == Mode::Single);
    Progress progress(handle, !options.quiet, options.count);
    start = Clock::now();
    stats.last_saved = Clock::now().time_since_epoch().count();
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // Both conditions are checked before a capture begins, and each pass saves one frame at
        // most, so the count cannot be overshot.
        while (!supervisor.stop && !limitReached(options, stats, start)) {
            int status;
            CorvidaOutData* frame = nullptr;
            // What is left of the time-out since the latest saved frame. The floor below keeps it
            // above zero. With a time-out of 10 s and the last save 4 s ago, 6 s remain, which the
            // trigger call gets as 6001 ms.
            double left = options.timeout - stats.secondsSinceLastSaved();
            left = left < 0.001 ? 0.001 : left;
            if (options.mode == Mode::Trigger) {
                status = Corvida_softTrigger(handle);
                if (status != USB_CAMERA_OK) {
                    outcome.fatal_status = status;
                    outcome.fatal_text = "the software trigger failed";
                    break;
                }
                status = Corvida_getSingleFrame(handle, &frame, static_cast<int>(left * 1000) + 1);
            } else {
                // The continuous path counts its timeout in clock() ticks of
                // processor time; the supervisor bounds it in wall time.
                double ticks = left * CLOCKS_PER_SEC;
                // Clipped before the conversion, because turning a double beyond the int range
                // into an int is undefined. With the one million ticks per second of POSIX the
                // clip starts at about 2147 s.
                status = Corvida_getSingleFrame(handle, &frame, ticks > INT_MAX ? INT_MAX : static_cast<int>(ticks));
            }
            // After a stop the result of the call is dropped, a frame included, because the status
            // may merely reflect that the stream was ended from outside.
            if (supervisor.stop) {
                break;
            }
            if (frame && status == USB_CAMERA_OK) {
                std::string error = saver.save(*frame);
                if (!error.empty()) {
                    outcome.save_error = error;
                    break;
                }
            } else if (status == USB_CAMERA_STREAM_STATE_ERROR) {
                // The frame call names what ended the single frame's stream
                // until the next start.
                endOfStream(handle, Corvida_waitFrame(handle, nullptr, 0), stats, outcome);
                Corvida_endCaptureImage(handle);
                // Without a usable frame and without a mismatch the loop simply tries again; the
                // supervisor ends the run when the time-out is reached.
                break;
            } else if (frameMismatch(handle)) {
                endOfStream(handle, USB_CAMERA_FRAME_MISMATCH_ERROR, stats, outcome);
                break;
            }
            progress.update(stats, start);
        }
        done = true;
        supervisor.notify();
    });
    supervisor.watch(done, start);
    worker.join();
    progress.update(stats, start, true);
    progress.finish();
    if (options.mode == Mode::Trigger) {
        // Puts the board back into normal mode, whichever way the loop ended.
        Corvida_setMode(handle, 0);
    }
}

// "0.4" or "40%": a level in 0.01..0.99.
bool parseExposureTarget(const char* text, double& target)
{
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    if (end == text || errno != 0)
        return false;
    if (*end == '%') {
        value /= 100;
        ++end;
    }
    if (*end != '\0' || !(value >= 0.01 && value <= 0.99))
        return false;
    target = value;
    return true;
}

// One line on where the exposure loop ended.
void printExposureOutcome(void* handle)
{
    CorvidaExposureState state{};
    state.size = sizeof state;
    if (Corvida_getExposureState(handle, &state) != USB_CAMERA_OK)
        return;
    std::string limits;
    if (state.flags & CORVIDA_AE_EXPOSURE_AT_MAX)
        limits += ", exposure at its maximum";
    if (state.flags & CORVIDA_AE_EXPOSURE_AT_MIN)
        limits += ", exposure at its minimum";
    if ((state.flags & CORVIDA_AE_HAS_GAIN) && (state.flags & CORVIDA_AE_GAIN_AT_MAX))
        limits += ", gain at its maximum";
    if ((state.flags & CORVIDA_AE_HAS_GAIN) && (state.flags & CORVIDA_AE_GAIN_AT_MIN))
        limits += ", gain at its floor";
    std::string gain = (state.flags & CORVIDA_AE_HAS_GAIN)
                           ? ", " + printable(state.gain_control) + " " + std::to_string(state.gain)
                           : std::string();
    std::printf("exposure loop: %s after %llu frames (%llu changes), %s %lld%s, level %.3f of target %.3f%s\n",
                (state.flags & CORVIDA_AE_CONVERGED) ? "converged" : "not converged",
                static_cast<unsigned long long>(state.frames), static_cast<unsigned long long>(state.changes),
                printable(state.exposure_control).c_str(), static_cast<long long>(state.exposure), gain.c_str(),
                state.level, state.target, limits.c_str());
}

bool parseOptions(int argc, char** argv, Options& options, int& exit_code)
{
    enum { kPrefix = 1000, kCtrl, kForceRead, kTrigger, kSingle, kTimeout, kNoInit, kStats, kAutoExposure };
    static const option long_options[] = {{"board", required_argument, nullptr, 'd'},
                                          {"count", required_argument, nullptr, 'n'},
                                          {"duration", required_argument, nullptr, 't'},
                                          {"output", required_argument, nullptr, 'o'},
                                          {"format", required_argument, nullptr, 'f'},
                                          {"prefix", required_argument, nullptr, kPrefix},
                                          {"ctrl", required_argument, nullptr, kCtrl},
                                          {"auto-exposure", optional_argument, nullptr, kAutoExposure},
                                          {"force-read", no_argument, nullptr, kForceRead},
                                          {"trigger", no_argument, nullptr, kTrigger},
                                          {"single", no_argument, nullptr, kSingle},
                                          {"timeout", required_argument, nullptr, kTimeout},
                                          {"no-init", no_argument, nullptr, kNoInit},
                                          {"stats", required_argument, nullptr, kStats},
                                          {"quiet", no_argument, nullptr, 'q'},
                                          {"wait", no_argument, nullptr, 'w'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    exit_code = kExitUsage;
    // "--auto-exposure 0.4": the target may follow as its own word.
    static std::string joined;
    for (int i = 1; i + 1 < argc; ++i) {
        double target = 0;
        if (std::strcmp(argv[i], "--auto-exposure") == 0 && parseExposureTarget(argv[i + 1], target)) {
            joined = std::string("--auto-exposure=") + argv[i + 1];
            argv[i] = joined.data();
            for (int j = i + 1; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    bool count_given = false;
    bool trigger = false;
    bool single = false;
    resetOptions();
    for (int c; (c = getopt_long(argc, argv, ":d:n:t:o:f:qwh", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'd':
            if (!parseBoardIndex(optarg, options.board, kCaptureUsage)) {
                return false;
            }
            break;
        case 'n':
            if (!parseCountOption(optarg, options.count, kCaptureUsage)) {
                return false;
            }
            count_given = true;
            break;
        case 't':
            if (!parseDurationOption(optarg, options.duration, kCaptureUsage)) {
                return false;
            }
            break;
        case 'o':
            options.output = optarg;
            if (options.output.empty()) {
                usageError(kCaptureUsage, "the output folder must not be empty");
                return false;
            }
            break;
        case 'f':
            if (!parseImageFormat(optarg, options.format)) {
                usageError(kCaptureUsage, "invalid format '%s' (expected png, pgm, raw, colour or none)",
                           printable(optarg).c_str());
                return false;
            }
            break;
        case kPrefix:
            options.prefix = optarg;
            if (options.prefix.empty() || options.prefix.find('/') != std::string::npos) {
                usageError(kCaptureUsage, "the prefix must be a plain file name part");
                return false;
            }
            break;
        case kCtrl:
            if (!parseControlOption(optarg, options.controls, kCaptureUsage)) {
                return false;
            }
            break;
        case kAutoExposure:
            options.auto_exposure = 0;
            if (optarg != nullptr && !parseExposureTarget(optarg, options.auto_exposure)) {
                usageError(kCaptureUsage, "invalid exposure target '%s' (a fraction 0.01..0.99, or a percentage)",
                           printable(optarg).c_str());
                return false;
            }
            break;
        case kForceRead:
            options.force_read = true;
            break;
        case kTrigger:
            trigger = true;
            break;
        case kSingle:
            single = true;
            break;
        case kTimeout:
            if (!parseTimeoutOption(optarg, options.timeout, kCaptureUsage)) {
                return false;
            }
            break;
        case kNoInit:
            options.init = false;
            break;
        case kStats:
            options.stats_path = optarg;
            if (options.stats_path.empty()) {
                usageError(kCaptureUsage, "--stats needs a file name");
                return false;
            }
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'w':
            options.wait = true;
            break;
        case 'h':
            std::fputs(kCaptureUsage, stdout);
            exit_code = kExitOk;
            return false;
        default:
            optionError(kCaptureUsage, c, argv);
            return false;
        }
    }
    if (optind + 1 < argc) {
        usageError(kCaptureUsage, "capture takes one configuration file at most");
        return false;
    }
    if (optind < argc) {
        options.config_path = argv[optind];
        if (options.config_path.empty()) {
            usageError(kCaptureUsage, "the configuration file name must not be empty");
            return false;
        }
    }
    if (trigger && single) {
        usageError(kCaptureUsage, "--trigger and --single exclude each other");
        return false;
    }
    options.mode = trigger ? Mode::Trigger : single ? Mode::Single : Mode::Continuous;
    if (!count_given && options.duration > 0) {
        options.count = 0; // a duration alone runs for its time
    }
    return true;
}

} // namespace

namespace {

// The configuration: the awaited board (--wait), the board's own file when
// none is given, read and its control names checked.
int prepareConfig(Options& options, LoadedConfig& config)
{
    if (options.wait) {
        installInterruptHandler();
        if (int code = waitForBoard(options.board)) {
            if (code == kExitInterrupted) {
                printError("interrupted");
            }
            return code;
        }
    }
    if (options.config_path.empty()) {
        std::string reason;
        if (int code = findBoardConfig(options.board, "", options.config_path, reason, options.board.index)) {
            return code;
        }
        printError("using %s: %s", printable(options.config_path).c_str(), printable(reason).c_str());
    }
    if (int code = loadConfigOrReport(options.config_path, config)) {
        return code;
    }
    if (int code = checkControlNames(config.data, options.controls)) {
        return code;
    }
    return kExitOk;
}

// Where frames go: standard output (whose text then goes to standard
// error), or the output folder, made when missing.
int prepareOutput(const Options& options, FILE*& frame_stream)
{
    // Frames to standard output: the frames keep the real standard output,
    // and everything else printed there (the summary, the library's own
    // messages) goes to standard error instead, so the pipe carries frames
    // only.
    frame_stream = nullptr;
    if (options.output == "-") {
        if (isatty(STDOUT_FILENO)) {
            return usageError(kCaptureUsage, "-o - writes frames to standard output, which is a terminal here");
        }
        int fd = ::dup(STDOUT_FILENO);
        frame_stream = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (!frame_stream || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            printError("cannot set up standard output for frames: %s", std::strerror(errno));
            return kExitFile;
        }
        // A reader that goes away makes the next write fail (and the run end
        // cleanly) instead of killing the program.
        std::signal(SIGPIPE, SIG_IGN);
    } else if (options.format != ImageFormat::None) {
        std::string error;
        if (!makeDirectories(options.output, error)) {
            printError("%s", error.c_str());
            return kExitFile;
        }
    }
    return kExitOk;
}

// The camera brought up from the file, with the settings of the options.
int bringUp(const Options& options, Camera& camera)
{
    installInterruptHandler();
    uint32_t failed_controls = 0;
    if (int code = camera.openConfig(options.config_path, options.board, options.init ? 0u : CORVIDA_BRINGUP_SKIP_ITEMS,
                                     failed_controls)) {
        return code;
    }
    if (interrupted()) {
        printError("interrupted while the camera was brought up");
        return kExitInterrupted;
    }
    void* handle = camera.handle();
    if (failed_controls && !options.controls.empty()) {
        printError("%u control script%s failed to load (the script error is logged above)", failed_controls,
                   failed_controls == 1 ? "" : "s");
        return kExitStatus;
    }
    if (int code = applyControlSettings(handle, options.controls, false)) {
        return code;
    }
    if (options.force_read) {
        Corvida_enableForceRead(handle);
    }
    if (options.auto_exposure >= 0) {
        const int status = Corvida_setAutoExposureTarget(handle, CORVIDA_AE_CONTINUOUS, options.auto_exposure);
        if (status != USB_CAMERA_OK) {
            printError("--auto-exposure: %s", statusText(status).c_str());
            return kExitStatus;
        }
    }
    return kExitOk;
}

// The summary line (and the statistics file) of a finished run.
void reportRun(const Options& options, Stats& stats, const CorvidaStats& camera_stats, double elapsed, bool to_stream,
               Outcome& outcome)
{
    uint64_t frames = stats.frames;
    const char* kind = stats.jpeg_frames == frames && frames ? "JPEG" : imageFormatName(options.format);
    std::string where;
    if (options.format == ImageFormat::None) {
        where = "not saved";
    } else if (to_stream) {
        where = std::string("written to standard output as ") + kind;
    } else {
        char* full = ::realpath(options.output.c_str(), nullptr);
        where = std::string("saved to ") + printable(full ? full : options.output) + " as " + kind;
        std::free(full);
    }
    if (stats.raw_fallbacks) {
        where += " (" + std::to_string(stats.raw_fallbacks.load()) + " of unexpected size as raw)";
    }
    std::printf("captured %llu frame%s in %.2f s (%.1f fps, %.1f MB/s); errors: %s; %s; %s\n",
                static_cast<unsigned long long>(frames), frames == 1 ? "" : "s", elapsed,
                elapsed > 0 ? frames / elapsed : 0.0, elapsed > 0 ? stats.bytes / elapsed / 1e6 : 0.0,
                stats.errorSummary().c_str(), where.c_str(), dropSummary(camera_stats).c_str());
    if (const std::string places = lossPlaces(camera_stats); !places.empty())
        std::printf("%s\n", places.c_str());
    std::fflush(stdout);
    if (!options.stats_path.empty()) {
        RunFacts run;
        run.frames_saved = frames;
        run.bytes_saved = stats.bytes;
        run.seconds = elapsed;
        std::string error = writeTextFile(options.stats_path, statsJson(camera_stats, run));
        if (!error.empty() && outcome.save_error.empty()) {
            outcome.save_error = error;
        }
    }
}

// The run's exit status, with what ended it.
int runOutcome(const Options& options, Stats& stats, const Outcome& outcome)
{
    const uint64_t frames = stats.frames;
    if (!outcome.save_error.empty()) {
        printError("%s", outcome.save_error.c_str());
        return kExitFile;
    }
    if (!outcome.mismatch.empty()) {
        printError("%s: %s", statusName(USB_CAMERA_FRAME_MISMATCH_ERROR).c_str(), outcome.mismatch.c_str());
        return kExitMismatch;
    }
    if (outcome.fatal_status != USB_CAMERA_OK) {
        if (outcome.end_of_stream) {
            printError("capture stopped: %s", outcome.fatal_text.c_str());
        } else {
            printError("%s: %s", outcome.fatal_text.c_str(), statusText(outcome.fatal_status).c_str());
        }
        return kExitStatus;
    }
    if (outcome.interrupted) {
        printError("interrupted");
        return kExitInterrupted;
    }
    if ((options.count && frames < options.count) || frames == 0) {
        if (outcome.stalled && !options.count) {
            printError("saved no frame: no usable frame for %g s", options.timeout);
        } else if (outcome.stalled) {
            printError("saved %llu of %llu frames: no usable frame for %g s", static_cast<unsigned long long>(frames),
                       static_cast<unsigned long long>(options.count), options.timeout);
        } else {
            printError("saved %llu frame%s, fewer than asked for", static_cast<unsigned long long>(frames),
                       frames == 1 ? "" : "s");
        }
        return kExitIncomplete;
    }
    if (outcome.stalled) {
        // No count asked for, but the run did not end as asked: the board
        // stopped sending.
        printError("the board stopped sending: no usable frame for %g s", options.timeout);
        return kExitIncomplete;
    }
    return kExitOk;
}

} // namespace

int runCapture(int argc, char** argv)
{
    if (isGroupCapture(argc, argv)) {
        return runGroupCapture(argc, argv);
    }
    Options options;
    int exit_code;
    if (!parseOptions(argc, argv, options, exit_code)) {
        return exit_code;
    }
    LoadedConfig config;
    if (int code = prepareConfig(options, config)) {
        return code;
    }
    FILE* frame_stream = nullptr;
    if (int code = prepareOutput(options, frame_stream)) {
        return code;
    }
    Camera camera;
    if (int code = bringUp(options, camera)) {
        return code;
    }
    void* handle = camera.handle();

    Stats stats;
    Outcome outcome;
    CorvidaPixelLayout camera_layout{};
    Corvida_getPixelLayout(handle, &camera_layout);
    FrameSaver saver(options, stats, frame_stream, camera_layout.layout);
    Clock::time_point start = Clock::now();
    if (options.mode == Mode::Continuous) {
        captureContinuous(handle, options, saver, stats, start, outcome);
    } else {
        captureOneByOne(handle, options, saver, stats, start, outcome);
    }
    double elapsed = secondsSince(start);
    CorvidaStats camera_stats;
    readStats(handle, camera_stats);
    if (options.auto_exposure >= 0) {
        std::fflush(stdout);
        printExposureOutcome(handle);
    }
    camera.close();
    bool to_stream = frame_stream != nullptr;
    if (to_stream && std::fclose(frame_stream) != 0 && outcome.save_error.empty()) {
        outcome.save_error = std::string("cannot write to standard output: ") + std::strerror(errno);
    }

    reportRun(options, stats, camera_stats, elapsed, to_stream, outcome);
    return runOutcome(options, stats, outcome);
}

} // namespace corvida_tool
