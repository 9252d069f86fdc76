// corvida record: configure a board from a configuration file and write its
// frames to one recording (corvida/record.h). The capture loop hands each
// frame to the recorder, which copies it into its queue and returns at
// once; its own thread writes the file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "capture_stats.h"
#include "commands.h"
#include "common.h"
#include "config_file.h"
#include "corvida/boards.h"
#include "corvida/bringup.h"
#include "corvida/image_file.h"
#include "corvida/log.h"
#include "corvida/record.h"
#include "group_capture.h"
#include "rec_video.h"
#include "usb_ids.h"

namespace corvida_tool {

// Records a board's frames into one file, and describes, exports or repairs such files. runRecord
// checks options and configuration before it opens the board, applies the controls before it
// creates the recorder, and closes the recorder before the camera. Its capture loop notes failures
// in an exit status instead of returning, so one closing path serves every outcome. runRec hands
// over to recInfo or recExport, which read through an OpenRecording that closes the file on
// return, or repairs the file itself.
static const char kRecordUsage[] = "usage: corvida record [OPTIONS] -o RECORDING FILE\n"
                                   "\n"
                                   "Parses the configuration FILE, brings the board up as 'corvida capture'\n"
                                   "does, streams and writes every frame to one RECORDING file, with its board\n"
                                   "time stamp, host time, frame counter and size, every loss with its cause,\n"
                                   "and once the configuration's text, the board's identity, the controls and\n"
                                   "the SDK version. 'corvida rec info RECORDING' describes the result.\n"
                                   "\n"
                                   "  -o, --output RECORDING the recording to write (an existing file is kept\n"
                                   "                         unless --overwrite)\n"
                                   "  -d, --board INDEX      board index as 'corvida list' shows it (default: first)\n"
                                   "  -n, --count N          frames to record (default 100, or no limit with\n"
                                   "                         --duration; 0 = until --duration, Ctrl-C or --timeout)\n"
                                   "  -t, --duration SECS    stop after SECS seconds\n"
                                   "      --ctrl NAME=VALUE  set a control of the file before streaming; repeatable\n"
                                   "      --no-init          do not send the file's board and register items\n"
                                   "      --queue MIB        the writer's queue in MiB (default 256; 64 on 32-bit)\n"
                                   "      --overwrite        replace an existing RECORDING\n"
                                   "      --timeout SECS     give up when no frame came for SECS seconds (default 10)\n"
                                   "  -q, --quiet            no progress line\n"
                                   "\n"
                                   "With --board LIST, --serial LIST or --all, several boards are recorded as\n"
                                   "one camera group into a folder (corvida record --all --help).\n"
                                   "\n"
                                   "Writing never holds up the stream: when the storage falls behind and the\n"
                                   "queue is full, frames are dropped and recorded as losses. A full disk ends\n"
                                   "the recording with a message (exit status 3); the file stays readable.\n";

// One text for all rec subcommands; runRec and recExport both print it, so a change to the options
// of recExport belongs here as well.
static const char kRecUsage[] = "usage: corvida rec info [--config] RECORDING\n"
                                "       corvida rec export [OPTIONS] -o DIR | --video FILE RECORDING\n"
                                "       corvida rec export --mcap FILE [--overwrite] RECORDING|GROUP_DIR...\n"
                                "       corvida rec repair RECORDING\n"
                                "\n"
                                "info     the recording's summary: frames, time span, rate, geometry, losses\n"
                                "         by cause, how it ended, and its description (--config: the\n"
                                "         configuration file's text only)\n"
                                "export   frames as image files PREFIX_NNNNNN.EXT in DIR (created when missing)\n"
                                "  -o, --output DIR       the folder\n"
                                "  -f, --format FORMAT    png (default), pgm or raw; JPEG frames stay .jpg\n"
                                "      --prefix NAME      file name prefix (default: frame)\n"
                                "      --first N          the first frame to export, counted from 1 as the\n"
                                "                         files are (default 1)\n"
                                "  -n, --count N          frames to export (default: all)\n"
                                "      --video FILE       also or instead: a WebM video (VP8 4:2:0, which\n"
                                "                         browsers play; Bayer frames in colour) at the\n"
                                "                         recorded frame rate, each frame at its capture time,\n"
                                "                         through GStreamer\n"
                                "      --mcap FILE        instead: all RECORDINGs (or a group recording's\n"
                                "                         folder) as one MCAP file of ROS 2 messages: images,\n"
                                "                         camera info, losses, frame sets, and the descriptions\n"
                                "                         as metadata\n"
                                "      --overwrite        replace an existing MCAP FILE\n"
                                "repair   a recording whose writer was killed: cuts its torn end and closes it\n"
                                "\n"
                                "A recording that is damaged or torn still opens: what precedes the damage\n"
                                "is read, and info says how many bytes were lost.\n";

namespace {

using Clock = std::chrono::steady_clock;

// The initial values are the defaults for options not given. A count or duration of 0 means no
// such limit, and a queue_mib of 0 means that no size was asked for.
struct RecordOptions {
    BoardChoice board;
    uint64_t count = 100;
    double duration = 0;
    std::string output;
    std::vector<ControlSetting> controls;
    bool init = true;
    bool overwrite = false;
    uint64_t queue_mib = 0;
    double timeout = 10;
    bool quiet = false;
    std::string config_path;
};

// Returns false when the command should end at once, with exit_code as its status: the usage error
// after a bad option, success after --help. On true, exit_code has no meaning and o is complete.
bool parseRecordOptions(int argc, char** argv, RecordOptions& o, int& exit_code)
{
    // getopt_long returns these through the same int as the short options' letters; starting at
    // 1000 keeps them clear of any character code.
    enum { kCtrl = 1000, kNoInit, kQueue, kOverwrite, kTimeout };
    static const option long_options[] = {{"output", required_argument, nullptr, 'o'},
                                          {"board", required_argument, nullptr, 'd'},
                                          {"count", required_argument, nullptr, 'n'},
                                          {"duration", required_argument, nullptr, 't'},
                                          {"ctrl", required_argument, nullptr, kCtrl},
                                          {"no-init", no_argument, nullptr, kNoInit},
                                          {"queue", required_argument, nullptr, kQueue},
                                          {"overwrite", no_argument, nullptr, kOverwrite},
                                          {"timeout", required_argument, nullptr, kTimeout},
                                          {"quiet", no_argument, nullptr, 'q'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    // Set in advance, so that each "return false" below carries the usage status; only --help
    // replaces it.
    exit_code = kExitUsage;
    bool count_given = false;
    resetOptions();
    for (int c; (c = getopt_long(argc, argv, ":o:d:n:t:qh", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'o':
            o.output = optarg;
            break;
        case 'd':
            if (!parseBoardIndex(optarg, o.board, kRecordUsage))
                return false;
            break;
        case 'n':
            if (!parseCountOption(optarg, o.count, kRecordUsage))
                return false;
            // Remembered because the value alone cannot tell an explicit -n 100 from the default.
            count_given = true;
            break;
        case 't':
            if (!parseDurationOption(optarg, o.duration, kRecordUsage))
                return false;
            break;
        case kCtrl:
            if (!parseControlOption(optarg, o.controls, kRecordUsage))
                return false;
            break;
        case kNoInit:
            o.init = false;
            break;
        case kQueue: {
            uint32_t mib;
            // 0 is refused because queue_mib uses it for "not given". The largest value, 65536,
            // becomes 68719476736 bytes in runRecord, where the shift is done in 64 bits.
            if (!parseU32(optarg, mib) || mib == 0 || mib > 65536) {
                usageError(kRecordUsage, "invalid queue size '%s' (MiB, 1..65536)", printable(optarg).c_str());
                return false;
            }
            o.queue_mib = mib;
            break;
        }
        case kOverwrite:
            o.overwrite = true;
            break;
        case kTimeout:
            if (!parseTimeoutOption(optarg, o.timeout, kRecordUsage))
                return false;
            break;
        case 'q':
            o.quiet = true;
            break;
        case 'h':
            std::fputs(kRecordUsage, stdout);
            exit_code = kExitOk;
            return false;
        default:
            optionError(kRecordUsage, c, argv);
            return false;
        }
    }
    // GNU getopt_long moves operands behind the options, so the file name may stand anywhere on
    // the command line; afterwards it must be the one element left at optind.
    if (optind + 1 != argc) {
        usageError(kRecordUsage, "record needs exactly one configuration file");
        return false;
    }
    if (o.output.empty()) {
        usageError(kRecordUsage, "record needs the recording's file name (-o RECORDING)");
        return false;
    }
    o.config_path = argv[optind];
    // Decided after the loop, so the order of -n and -t does not matter. With -t 5 alone the count
    // becomes 0 and only time ends the recording; with -n 50 -t 5 both limits hold and the first
    // one reached wins.
    if (!count_given && o.duration > 0)
        o.count = 0;
    return true;
}

// Clock is the steady clock, so setting the system time during a recording changes neither the
// limits nor the rates.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Words the failure that ended the recorder, from the progress values its close filled in. A full
// disk gets its own sentence; other failures name the status and, when os_error is not 0, the
// system's reason.
std::string recorderError(const CorvidaRecorderProgress& p)
{
    if (p.status == CORVIDA_RECORD_DISK_FULL)
        return "the storage is full: the recording ends after " + std::to_string(p.frames_written) +
               " frames and stays readable";
    std::string text = "writing the recording failed: " + statusText(p.status);
    if (p.os_error)
        text += std::string(" (") + std::strerror(p.os_error) + ")";
    return text + "; it ends after " + std::to_string(p.frames_written) + " frames and stays readable";
}

// The board's USB descriptor facts the camera library does not report.
void describeUsb(CorvidaRecorder* recorder, const BoardChoice& board)
{
    CorvidaBoardIdentity* found = nullptr;
    const int listed = Corvida_listAllBoards(&found);
    // When the listing failed, its result is a status and not a length. The range is then empty,
    // and the test below returns without adding anything.
    const std::vector<CorvidaBoardIdentity> ids(found, found + (CORVIDA_IS_STATUS(listed) ? 0 : listed));
    Corvida_freeBoards(found);
    size_t index = board.index >= 0 ? size_t(board.index) : 0;
    // Without a chosen index only a single connected board is unambiguous. With two or more the
    // entries are left out, since they could describe another board than the one recorded.
    if (index >= ids.size() || (board.index < 0 && ids.size() != 1))
        return;
    char text[16];
    // Product id 0x0003 is stored as the six characters "0x0003"; the length passed on leaves out
    // the terminator.
    std::snprintf(text, sizeof text, "0x%04x", ids[index].product_id);
    Corvida_recorderAddInfo(recorder, "board.product_id", text, uint32_t(std::strlen(text)));
    std::snprintf(text, sizeof text, "0x%04x", ids[index].release);
    Corvida_recorderAddInfo(recorder, "board.release", text, uint32_t(std::strlen(text)));
    const char* speed = ids[index].speed >= 4 ? "super" : "high";
    Corvida_recorderAddInfo(recorder, "board.link", speed, uint32_t(std::strlen(speed)));
}

} // namespace

// Once the recorder exists, nothing here returns before Corvida_recorderClose. A failure in
// between sets exit_status, which skips or ends the loop; an early return there would leave the
// recording unclosed.
int runRecord(int argc, char** argv)
{
    // Tested first, because options such as --all and --serial are unknown to parseRecordOptions
    // and would be refused as errors.
    if (isGroupCapture(argc, argv))
        return runGroupRecord(argc, argv);
    RecordOptions o;
    int exit_code;
    if (!parseRecordOptions(argc, argv, o, exit_code))
        return exit_code;
    LoadedConfig config;
    if (int code = loadConfigOrReport(o.config_path, config))
        return code;
    // Checked against the parsed file, so a misspelt control name ends the command before the
    // board is opened or an output file is created.
    if (int code = checkControlNames(config.data, o.controls))
        return code;

    // From here on Ctrl-C only sets a flag. The capture loop polls it, so an interrupted recording
    // is still closed properly.
    installInterruptHandler();
    // A file size limit ends the recording like a full disk, not the program.
    std::signal(SIGXFSZ, SIG_IGN);
    Camera camera;
    uint32_t failed_controls = 0;
    if (int code = camera.openConfig(o.config_path, o.board, o.init ? 0u : CORVIDA_BRINGUP_SKIP_ITEMS, failed_controls))
        return code;
    void* handle = camera.handle();
    // Control scripts that failed to load end the command only when --ctrl asked for a control;
    // otherwise the recording goes ahead without them.
    if (failed_controls && !o.controls.empty()) {
        printError("%u control script%s failed to load (the script error is logged above)", failed_controls,
                   failed_controls == 1 ? "" : "s");
        return kExitStatus;
    }
    // Receives the values as they were applied; applied[i] is read below as the value of
    // o.controls[i].
    std::vector<int64_t> applied;
    if (int code = applyControlSettings(handle, o.controls, false, &applied))
        return code;

    CorvidaRecorderOptions options = {};
    // The structure states its own size, and the zero initialisation above leaves each field that
    // is not set here at 0.
    options.size = sizeof options;
    options.flags = o.overwrite ? CORVIDA_RECORDER_OVERWRITE : 0;
    // MiB to bytes: --queue 64 gives 67108864. Without the option this stays 0, and the default
    // named in the usage text applies.
    options.queue_bytes = o.queue_mib << 20;
    CorvidaRecorder* recorder = nullptr;
    char message[256] = "";
    int status = Corvida_recorderCreate(&recorder, o.output.c_str(), &options, message, sizeof message);
    if (status != USB_CAMERA_OK) {
        struct stat existing {};
        // Only chooses the hint at the end of the message. It is looked up after the failure and
        // has no part in whether the file may be replaced.
        const bool exists = !o.overwrite && ::stat(o.output.c_str(), &existing) == 0;
        printError("cannot create the recording '%s': %s%s", printable(o.output).c_str(),
                   message[0] ? message : statusText(status).c_str(),
                   exists ? " (give --overwrite to replace it)" : "");
        // Storage trouble gets the file exit status, as it does for a failure while recording;
        // other refusals count as a failed operation.
        return status == CORVIDA_RECORD_IO_ERROR || status == CORVIDA_RECORD_DISK_FULL ? kExitFile : kExitStatus;
    }
    for (size_t i = 0; i < o.controls.size(); ++i) {
        // The recorder stores the value under the control's func_name from the configuration,
        // which may differ from the name typed after --ctrl.
        const Control* control = Corvida_findConfigControl(&config.data, o.controls[i].name.c_str());
        if (control)
            Corvida_recorderSetControlValue(recorder, control->func_name, applied[i]);
    }
    describeUsb(recorder, o.board);
    status = Corvida_recorderDescribeCamera(recorder, handle, o.config_path.c_str());
    // A description that is merely incomplete does not stop the recording. Storage failures are
    // not reported here, because the result of closing the recorder covers them further down.
    if (status != USB_CAMERA_OK && status != CORVIDA_RECORD_DISK_FULL && status != CORVIDA_RECORD_IO_ERROR) {
        printWarning("the camera's description is incomplete: %s", statusText(status).c_str());
    }

    // Has to come before the sync below: the recorder takes the counters as they stand there as
    // its starting point, so a reset afterwards would pull them out from under it.
    Corvida_resetStats(handle);
    Corvida_recorderSyncLosses(recorder); // from the reset counts on
    // Taken before the stream starts, so the time the start needs counts towards --duration and
    // towards the first --timeout.
    Clock::time_point start = Clock::now();
    Clock::time_point last_frame = start;
    Clock::time_point last_progress = start;
    // The line redraws itself with control sequences, which would only clutter a log file, so it
    // needs a terminal on stderr.
    bool progress = !o.quiet && isatty(STDERR_FILENO);
    // frames counts what the recorder accepted, refused what it turned away because its queue was
    // full. Only accepted frames count towards --count.
    uint64_t frames = 0, refused = 0;
    std::string stop_reason;
    int exit_status = kExitOk;
    status = Corvida_beginCaptureImage(handle);
    // No return here: the loop condition sees the status and is skipped, and the recorder and
    // camera are closed as usual.
    if (status != USB_CAMERA_OK) {
        printError("starting the stream failed: %s", statusText(status).c_str());
        exit_status = kExitStatus;
    }
    // A count of 0 leaves the number of frames open, and the tests inside the loop end it.
    while (exit_status == kExitOk && (!o.count || frames < o.count)) {
        if (interrupted()) {
            exit_status = kExitInterrupted;
            break;
        }
        // Reaching the duration is a normal end and leaves exit_status at success; if --count was
        // given too and is not reached, the check at the end reports it.
        if (o.duration > 0 && secondsSince(start) >= o.duration)
            break;
        // Measured from the last frame that came, or from the start when none has. exit_status
        // stays at success, so without a count a silent board simply ends the recording; with one,
        // stop_reason explains the missing frames.
        if (std::chrono::duration<double>(Clock::now() - last_frame).count() >= o.timeout) {
            char text[64];
            std::snprintf(text, sizeof text, "no frame came for %g s", o.timeout);
            stop_reason = text;
            break;
        }
        // Short waits, so that Ctrl-C, --duration and --timeout are seen
        // on time while the board is silent.
        CorvidaOutData* frame = nullptr;
        int result = Corvida_waitFrame(handle, &frame, 100);
        if (result == USB_CAMERA_OK) {
            // The frame is lent to the recorder: no copy on this thread.
            int added = Corvida_recorderTakeCameraFrame(recorder);
            // Set whatever the recorder answered: the timeout is about a silent camera, not about
            // slow storage.
            last_frame = Clock::now();
            if (added == USB_CAMERA_OK) {
                ++frames;
            } else if (added == CORVIDA_RECORD_QUEUE_FULL) {
                // A full queue costs this frame only. The loop goes on, so with -n 100 and three
                // refused frames it waits for 103 frames from the camera.
                ++refused;
            } else {
                // Any other answer means the recorder can take no more. The message is printed
                // after the close, which supplies the reason and the number of frames written.
                exit_status = kExitFile;
            }
        } else if (result != USB_CAMERA_NO_FRAME_YET) {
            char text[320];
            Corvida_streamEndText(handle, result, text, sizeof text);
            printError("the stream stopped: %s: %s", statusName(result).c_str(), text);
            // A mismatch between the frames and the configuration has its own exit status, so a
            // script can tell it from a failed camera operation.
            exit_status = result == USB_CAMERA_FRAME_MISMATCH_ERROR ? kExitMismatch : kExitStatus;
        }
        // At most about four updates a second, so the statistics calls and terminal output do not
        // run for each frame.
        if (progress && Clock::now() - last_progress > std::chrono::milliseconds(250)) {
            last_progress = Clock::now();
            CorvidaRecorderProgress p = {};
            p.size = sizeof p;
            Corvida_recorderProgress(recorder, &p);
            CorvidaStats s;
            readStats(handle, s);
            // Frames so far, and of how many when a count was asked for.
            std::string done = std::to_string(frames);
            if (o.count)
                done += "/" + std::to_string(o.count);
            // The carriage return rewrites the same line and the closing sequence clears the rest
            // of a longer earlier one. The queue figure is the high-water mark and not the present
            // fill: a mark of 64 MiB in a 256 MiB queue shows 25%.
            std::fprintf(stderr,
                         "\r%s frames  %.1f fps  written %.1f MB  queue %.0f%%  dropped: camera %llu, "
                         "recorder %llu\x1b[K",
                         done.c_str(), s.frames_per_second, p.bytes_written / 1e6,
                         p.queue_bytes ? 100.0 * double(p.queue_high_water) / double(p.queue_bytes) : 0.0,
                         static_cast<unsigned long long>(s.frames_dropped),
                         static_cast<unsigned long long>(p.frames_dropped));
            std::fflush(stderr);
        }
    }
    // Taken before the stream is stopped and the recorder closed, so the time spent writing out
    // what is still queued does not lower the rates.
    double elapsed = secondsSince(start);
    Corvida_endCaptureImage(handle);
    CorvidaStats camera_stats;
    // Read after the stream has stopped, so the counters are final, but before camera.close, while
    // the handle is still valid.
    readStats(handle, camera_stats);
    CorvidaRecorderProgress p = {};
    p.size = sizeof p;
    int closed = Corvida_recorderClose(recorder, &p); // before the camera: it reads its last losses
    camera.close();
    if (progress)
        std::fputs("\r\x1b[K", stderr);

    std::printf("recorded %llu frame%s in %.2f s (%.1f fps, %.1f MB/s) to %s; recorder dropped %llu (queue full); "
                "%s\n",
                static_cast<unsigned long long>(p.frames_written), p.frames_written == 1 ? "" : "s", elapsed,
                elapsed > 0 ? double(p.frames_written) / elapsed : 0.0,
                elapsed > 0 ? double(p.bytes_written) / elapsed / 1e6 : 0.0, printable(o.output).c_str(),
                static_cast<unsigned long long>(refused), dropSummary(camera_stats).c_str());
    // The second line appears only when there is something to tell; an empty text prints nothing.
    if (const std::string places = lossPlaces(camera_stats); !places.empty())
        std::printf("%s\n", places.c_str());
    std::fflush(stdout);
    // A failed close outranks all other results, even an interrupt, because it decides whether the
    // file holds what was counted.
    if (closed != USB_CAMERA_OK) {
        printError("%s", recorderError(p).c_str());
        return kExitFile;
    }
    if (exit_status == kExitInterrupted)
        printError("interrupted");
    if (exit_status != kExitOk)
        return exit_status;
    // Compares accepted frames with the request. With -n 100 -t 5 and 80 frames in five seconds,
    // stop_reason is empty, so the message says "stopped" and the status is the one for an
    // incomplete capture.
    if (o.count && frames < o.count) {
        printError("recorded %llu of %llu frames: %s", static_cast<unsigned long long>(frames),
                   static_cast<unsigned long long>(o.count), stop_reason.empty() ? "stopped" : stop_reason.c_str());
        return kExitIncomplete;
    }
    return kExitOk;
}

// ---- corvida rec ----

namespace {

// Closes the recording on every way out of recInfo and recExport. Pass it by reference only: a
// copy would close the same recording a second time.
struct OpenRecording {
    CorvidaRecording* rec = nullptr;
    ~OpenRecording() { Corvida_recordingClose(rec); }
};

// Returns 0 with out.rec open, or prints why not and returns the exit status. The library's own
// message is preferred; the status text stands in when it left none.
int openRecording(const std::string& path, OpenRecording& out)
{
    char message[256] = "";
    int status = Corvida_recordingOpen(&out.rec, path.c_str(), 0, message, sizeof message);
    if (status != USB_CAMERA_OK) {
        printError("cannot read the recording '%s': %s", printable(path).c_str(),
                   message[0] ? message : statusText(status).c_str());
        return status == CORVIDA_RECORD_IO_ERROR ? kExitFile : kExitStatus;
    }
    return kExitOk;
}

// The value comes with a length and need not end in a terminator, so the string is built from
// both. A missing key and an empty value both give an empty string.
std::string infoText(CorvidaRecording* rec, const char* key)
{
    const uint8_t* value = nullptr;
    uint32_t size = 0;
    if (Corvida_recordingInfo(rec, key, &value, &size) != USB_CAMERA_OK)
        return std::string();
    return std::string(reinterpret_cast<const char*>(value), size);
}

const char* endText(uint32_t end)
{
    switch (end) {
    case CORVIDA_RECORD_END_CLOSED:
        return "closed normally";
    case CORVIDA_RECORD_END_DISK_FULL:
        return "ended by a full disk";
    case CORVIDA_RECORD_END_ERROR:
        return "ended by a write error";
    case CORVIDA_RECORD_END_REPAIRED:
        return "repaired after its writer stopped";
    // Any end mark not named above is treated as a recording that was never closed.
    default:
        return "not closed (its writer stopped; 'corvida rec repair' closes it)";
    }
}

int recInfo(const std::string& path, bool config_only)
{
    OpenRecording r;
    if (int code = openRecording(path, r))
        return code;
    if (config_only) {
        std::string text = infoText(r.rec, "config.text");
        // Written by length and without an added newline, so redirecting the output gives the
        // stored text byte for byte.
        std::fwrite(text.data(), 1, text.size(), stdout);
        return kExitOk;
    }
    CorvidaRecordingSummary s = {};
    s.size = sizeof s;
    Corvida_recordingSummary(r.rec, &s);
    double span = double(s.last_host_time_ns - s.first_host_time_ns) / 1e9;
    std::printf("recording %s\n", printable(path).c_str());
    std::printf("  frames           %llu (%.1f MB of images)\n", static_cast<unsigned long long>(s.frames),
                double(s.image_bytes) / 1e6);
    // n frames have n - 1 intervals between them: 301 frames over 10 s are 30.00 fps. A single
    // frame or a zero span has no rate, so the line is left out.
    if (s.frames > 1 && span > 0)
        std::printf("  time span        %.3f s (%.2f fps)\n", span, double(s.frames - 1) / span);
    CorvidaRecordingFrame first;
    // A recording whose first frame cannot be read, such as an empty one, gets no geometry line.
    // The geometry shown is that of the first frame only.
    if (Corvida_recordingFrame(r.rec, 0, &first) == USB_CAMERA_OK) {
        if (first.format_mode == CORVIDA_FORMAT_JPEG)
            std::printf("  frames are       JPEG, %u x %u\n", first.width, first.height);
        else
            std::printf("  frames are       %u x %u, %u byte%s per pixel, format_mode %u\n", first.width, first.height,
                        first.bytes_per_pixel, first.bytes_per_pixel == 1 ? "" : "s", first.format_mode);
    }
    // Losses by cause.
    uint64_t by_cause[16] = {};
    for (uint64_t i = 0; i < s.losses; ++i) {
        CorvidaRecordingLoss l;
        // The bound keeps a cause number read from the file inside the array; losses with a larger
        // number are left out of this breakdown. The total printed below comes from the summary
        // instead.
        if (Corvida_recordingLoss(r.rec, i, &l) == USB_CAMERA_OK && l.cause < 16)
            by_cause[l.cause] += l.count;
    }
    std::string losses;
    for (uint32_t c = 1; c < 16; ++c) {
        if (!by_cause[c])
            continue;
        const char* name = Corvida_lossCauseName(c);
        // Builds a list such as "name 3, name 5". A cause the library has no name for appears as
        // "?" with its count.
        losses += (losses.empty() ? "" : ", ") + std::string(name ? name : "?") + " " + std::to_string(by_cause[c]);
    }
    std::printf("  frames lost      %llu%s%s%s\n", static_cast<unsigned long long>(s.frames_lost),
                losses.empty() ? "" : " (", losses.c_str(), losses.empty() ? "" : ")");
    std::printf("  ended            %s\n", endText(s.end));
    if (s.damaged_bytes)
        std::printf("  damaged          %llu bytes could not be read\n",
                    static_cast<unsigned long long>(s.damaged_bytes));
    std::printf("  file             %llu bytes, layout version %u\n", static_cast<unsigned long long>(s.file_size),
                s.version);
    for (uint64_t i = 0; i < s.info_entries; ++i) {
        const char* key = nullptr;
        const uint8_t* value = nullptr;
        uint32_t size = 0;
        if (Corvida_recordingInfoAt(r.rec, i, &key, &value, &size) != USB_CAMERA_OK)
            continue;
        // The configuration text can run over many lines, so the table gives only its size.
        if (!std::strcmp(key, "config.text")) {
            std::printf("  %-16s %u bytes ('corvida rec info --config' prints it)\n", key, size);
            continue;
        }
        // Keys and values come from the file: shown printable.
        std::printf("  %-16s %s\n", printable(key).c_str(),
                    printable(std::string(reinterpret_cast<const char*>(value), size)).c_str());
    }
    return kExitOk;
}

// Called by the library during the MCAP export, with user pointing at the bool in exportMcap that
// says whether to draw. The interrupt flag is returned either way, so Ctrl-C also works when
// stderr is not a terminal.
int mcapProgress(void* user, uint64_t done, uint64_t total)
{
    if (*static_cast<bool*>(user)) {
        // A total of 0 shows as 0% instead of dividing by zero.
        std::fprintf(stderr, "\r%.0f%% (%.1f of %.1f MB)\x1b[K", total ? 100.0 * double(done) / double(total) : 0.0,
                     double(done) / 1e6, double(total) / 1e6);
        std::fflush(stderr);
    }
    // A nonzero answer asks the export to stop; exportMcap then sees a failed status together with
    // the interrupt flag.
    return interrupted() ? 1 : 0;
}

int exportMcap(const std::string& path, const std::vector<const char*>& recordings, bool overwrite)
{
    installInterruptHandler();
    bool progress = isatty(STDERR_FILENO) != 0;
    CorvidaMcapOptions options = {};
    options.size = sizeof options;
    options.flags = overwrite ? CORVIDA_MCAP_OVERWRITE : 0;
    options.progress = mcapProgress;
    // The address of a local variable is enough, because the export runs to its end inside the
    // call below.
    options.user = &progress;
    CorvidaMcapResult result = {};
    result.size = sizeof result;
    char message[512] = "";
    Clock::time_point start = Clock::now();
    int status = Corvida_recordingExportMcap(recordings.data(), uint32_t(recordings.size()), path.c_str(), &options,
                                             &result, message, sizeof message);
    if (progress)
        std::fputs("\r\x1b[K", stderr);
    if (status != USB_CAMERA_OK) {
        // A stop asked for by mcapProgress arrives as an ordinary failure, so the flag is looked
        // at first to give the interrupt its own message and status.
        if (interrupted()) {
            printError("interrupted: no MCAP file written");
            return kExitInterrupted;
        }
        printError("%s", message[0] ? message : statusText(status).c_str());
        return status == CORVIDA_RECORD_IO_ERROR || status == CORVIDA_RECORD_DISK_FULL ? kExitFile : kExitStatus;
    }
    double seconds = secondsSince(start);
    std::printf("exported %u camera%s to %s: %llu images, %llu loss events, %llu sets, %llu messages in %llu "
                "chunks, %.1f MB in %.2f s (%.0f MB/s)\n",
                result.cameras, result.cameras == 1 ? "" : "s", printable(path).c_str(),
                static_cast<unsigned long long>(result.images), static_cast<unsigned long long>(result.losses),
                static_cast<unsigned long long>(result.sets), static_cast<unsigned long long>(result.messages),
                static_cast<unsigned long long>(result.chunks), double(result.bytes_written) / 1e6, seconds,
                seconds > 0 ? double(result.bytes_written) / 1e6 / seconds : 0.0);
    return kExitOk;
}

// Parses the options, then takes one of two ways: --mcap hands all operands to exportMcap, while
// -o and --video work on a single recording. With both -o and --video the video is written first,
// and a failure there ends the command before any image is saved.
int recExport(int argc, char** argv)
{
    enum { kPrefix = 1000, kFirst, kVideo, kMcap, kOverwrite };
    static const option long_options[] = {{"output", required_argument, nullptr, 'o'},
                                          {"format", required_argument, nullptr, 'f'},
                                          {"prefix", required_argument, nullptr, kPrefix},
                                          {"first", required_argument, nullptr, kFirst},
                                          {"count", required_argument, nullptr, 'n'},
                                          {"video", required_argument, nullptr, kVideo},
                                          {"mcap", required_argument, nullptr, kMcap},
                                          {"overwrite", no_argument, nullptr, kOverwrite},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    std::string output, prefix = "frame", video, mcap;
    bool overwrite = false;
    int format = CORVIDA_IMAGE_PNG;
    // first is an index from 0 once the option is parsed, although the user counts from 1. count
    // is meaningful only with count_given, so -n 0 asks for no frames and not for all.
    uint32_t first = 0, count = 0;
    bool count_given = false;
    resetOptions();
    for (int c; (c = getopt_long(argc, argv, ":o:f:n:h", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'o':
            output = optarg;
            break;
        case 'f': {
            std::string f = optarg;
            if (f == "png")
                format = CORVIDA_IMAGE_PNG;
            else if (f == "pgm")
                format = CORVIDA_IMAGE_PGM;
            else if (f == "raw")
                format = CORVIDA_IMAGE_RAW;
            else
                return usageError(kRecUsage, "invalid format '%s' (expected png, pgm or raw)", printable(f).c_str());
            break;
        }
        case kPrefix:
            prefix = optarg;
            // The prefix is joined to the folder's path, so a slash in it would place the files in
            // some other folder.
            if (prefix.empty() || prefix.find('/') != std::string::npos)
                return usageError(kRecUsage, "the prefix must be a plain file name part");
            break;
        case kFirst:
            // Frames count from 1 here as in the file names: frame N is PREFIX_N.
            if (!parseU32(optarg, first))
                return usageError(kRecUsage, "invalid first frame '%s'", printable(optarg).c_str());
            if (first == 0)
                return usageError(kRecUsage, "frames count from 1, as their files do: --first 1 is the first frame");
            // From the user's count to the index: --first 5 becomes 4. The refusal of 0 above
            // keeps this unsigned value from wrapping to the largest number.
            --first;
            break;
        case 'n':
            if (!parseU32(optarg, count))
                return usageError(kRecUsage, "invalid frame count '%s'", printable(optarg).c_str());
            count_given = true;
            break;
        case kVideo:
            video = optarg;
            // An empty string is how the code below recognises a missing --video, so an empty name
            // would silently drop the option.
            if (video.empty())
                return usageError(kRecUsage, "--video needs a file name");
            break;
        case kMcap:
            mcap = optarg;
            if (mcap.empty())
                return usageError(kRecUsage, "--mcap needs a file name");
            break;
        case kOverwrite:
            overwrite = true;
            break;
        case 'h':
            std::fputs(kRecUsage, stdout);
            return kExitOk;
        default:
            return optionError(kRecUsage, c, argv);
        }
    }
    // Handled before the single-operand check, because this form takes several recordings or a
    // group's folder.
    if (!mcap.empty()) {
        if (!output.empty() || !video.empty())
            return usageError(kRecUsage, "--mcap goes alone: not with -o or --video");
        if (optind >= argc)
            return usageError(kRecUsage, "export --mcap needs at least one recording");
        // The vector borrows the argv strings, which last as long as the process.
        return exportMcap(mcap, std::vector<const char*>(argv + optind, argv + argc), overwrite);
    }
    if (optind + 1 != argc)
        return usageError(kRecUsage, "export needs exactly one recording");
    if (output.empty() && video.empty())
        return usageError(kRecUsage, "export needs the output folder (-o DIR) or --video FILE");
    OpenRecording r;
    if (int code = openRecording(argv[optind], r))
        return code;
    CorvidaRecordingSummary s = {};
    s.size = sizeof s;
    Corvida_recordingSummary(r.rec, &s);
    // The sum is made in 64 bits, so a large --first and -n cannot wrap around. With 100 frames,
    // --first 5 -n 3 gives first 4 and end 7: indexes 4, 5 and 6, written as numbers 000005 to
    // 000007.
    uint64_t end = count_given ? std::min<uint64_t>(s.frames, uint64_t(first) + count) : s.frames;
    if (!video.empty()) {
#ifdef CORVIDA_TOOL_HAVE_GST
        if (int code = exportVideo(r.rec, first, end, video))
            return code;
#else
        printError("this corvida was built without GStreamer: no video export");
        return kExitStatus;
#endif
        // An empty output here means that only the video was wanted; without this return the code
        // below would try to create a folder with no name.
        if (output.empty())
            return kExitOk;
    }
    // A folder that already exists is fine. Only the last part of the path is created; a missing
    // parent is reported as an error.
    if (::mkdir(output.c_str(), 0777) != 0 && errno != EEXIST) {
        printError("cannot create folder '%s': %s", printable(output).c_str(), std::strerror(errno));
        return kExitFile;
    }
    // Counted apart so that the closing line can explain why fewer files than frames appeared.
    uint64_t saved = 0, empty = 0;
    std::vector<uint8_t> copy;
    // Installed only now because exportVideo does not poll the flag; during the video Ctrl-C keeps
    // its usual effect.
    installInterruptHandler(); // Ctrl-C ends a long export with what is written so far
    const bool progress = isatty(STDERR_FILENO);
    // first may lie beyond the end of the recording. The difference would then wrap, so the target
    // is 0 and the loop does not run.
    const uint64_t target = end > first ? end - first : 0;
    Clock::time_point last_progress = Clock::now();
    for (uint64_t i = first; i < end; ++i) {
        if (progress && Clock::now() - last_progress > std::chrono::milliseconds(250)) {
            last_progress = Clock::now();
            std::fprintf(stderr, "\rexporting frame %llu of %llu\x1b[K", static_cast<unsigned long long>(i - first + 1),
                         static_cast<unsigned long long>(target));
            std::fflush(stderr);
        }
        // Tested between frames, so each file counted in the message has been saved in full.
        if (interrupted()) {
            if (progress)
                std::fputs("\r\x1b[K", stderr);
            std::printf("exported %llu of %llu frames to %s before the interrupt\n",
                        static_cast<unsigned long long>(saved), static_cast<unsigned long long>(target),
                        printable(output).c_str());
            return kExitInterrupted;
        }
        CorvidaOutData frame;
        int status = Corvida_recordingOutData(r.rec, i, &frame);
        if (status == USB_CAMERA_UNSUPPORTED_ERROR) {
            // Not mapped whole (a large file on a 32-bit system): copied.
            CorvidaRecordingFrame f;
            Corvida_recordingFrame(r.rec, i, &f);
            // The vector is kept from frame to frame, so frames of equal size need one allocation.
            // frame.data points into it and is valid only until the next resize.
            copy.resize(f.image_size);
            status = Corvida_recordingReadFrame(r.rec, i, copy.data(), copy.size());
            // The structure is cleared before it is filled by hand, so nothing is left in it from
            // the call that declined.
            frame = CorvidaOutData{};
            frame.cfg.width = f.width;
            frame.cfg.height = f.height;
            frame.cfg.bytes_per_pixel = f.bytes_per_pixel;
            frame.cfg.bits_per_pixel = f.bits_per_pixel;
            frame.cfg.format_mode = f.format_mode;
            frame.cfg.image_size = f.image_size;
            frame.data = copy.data();
        }
        if (status != USB_CAMERA_OK) {
            printError("cannot read frame %llu: %s", static_cast<unsigned long long>(i), statusText(status).c_str());
            return kExitFile;
        }
        // A frame recorded without image bytes has no file to write. It still uses up its number:
        // if the third is empty, 000002 is followed by 000004.
        if (frame.cfg.image_size == 0) {
            ++empty;
            continue;
        }
        // The library settles the format for this very frame, since JPEG frames keep theirs
        // whatever -f says. Name and content both use its answer, so the extension matches the
        // data.
        int file_format = Corvida_imageFormatFor(&frame, format);
        char name[64];
        // The number is the index plus one, the same count --first uses, and six digits keep the
        // names in order: index 41 as PNG gives "_000042.png". Larger numbers just grow wider.
        std::snprintf(name, sizeof name, "_%06llu.%s", static_cast<unsigned long long>(i + 1),
                      Corvida_imageExtension(file_format));
        std::string where = output + "/" + prefix + name;
        status = Corvida_saveFrame(&frame, where.c_str(), file_format);
        // The first file that cannot be written ends the export, as the following ones would most
        // likely meet the same obstacle; files saved before it stay.
        if (status != USB_CAMERA_OK) {
            printError("cannot write '%s': %s", printable(where).c_str(), statusText(status).c_str());
            return kExitFile;
        }
        ++saved;
    }
    if (progress)
        std::fputs("\r\x1b[K", stderr);
    std::printf("exported %llu frame%s to %s%s\n", static_cast<unsigned long long>(saved), saved == 1 ? "" : "s",
                printable(output).c_str(),
                empty ? (" (" + std::to_string(empty) + " without image bytes skipped)").c_str() : "");
    return kExitOk;
}

} // namespace

// Gets "rec" as argv[0] and the subcommand as argv[1]. Only export has options enough for getopt;
// info and repair check their arguments by position.
int runRec(int argc, char** argv)
{
    if (argc < 2)
        return usageError(kRecUsage, "rec needs a subcommand: info, export or repair");
    std::string sub = argv[1];
    if (sub == "--help" || sub == "-h") {
        std::fputs(kRecUsage, stdout);
        return kExitOk;
    }
    // Shifted by one, so that "export" takes the place of the program name, which getopt skips.
    if (sub == "export")
        return recExport(argc - 1, argv + 1);
    if (sub == "info") {
        // --config counts only directly after "info": "rec info --config FILE" makes argc 4, and
        // the recording is the last argument in both forms.
        bool config_only = argc == 4 && !std::strcmp(argv[2], "--config");
        if (argc != 3 && !config_only)
            return usageError(kRecUsage, "info needs exactly one recording");
        return recInfo(argv[argc - 1], config_only);
    }
    if (sub == "repair") {
        if (argc != 3)
            return usageError(kRecUsage, "repair needs exactly one recording");
        CorvidaRecordingSummary s = {};
        s.size = sizeof s;
        char message[256] = "";
        // Works on the file itself, by its path, so no OpenRecording is involved. The message
        // buffer serves both outcomes: the reason on failure, the report printed below on success.
        int status = Corvida_recordingRepair(argv[2], &s, message, sizeof message);
        if (status != USB_CAMERA_OK) {
            printError("cannot repair '%s': %s", printable(argv[2]).c_str(),
                       message[0] ? message : statusText(status).c_str());
            // Only an input or output error gets the file status; anything else the repair refuses
            // counts as a failed operation.
            return status == CORVIDA_RECORD_IO_ERROR ? kExitFile : kExitStatus;
        }
        std::printf("%s: %s\n", printable(argv[2]).c_str(), message);
        return kExitOk;
    }
    return usageError(kRecUsage, "unknown rec subcommand '%s' (info, export or repair)", printable(sub).c_str());
}

} // namespace corvida_tool
