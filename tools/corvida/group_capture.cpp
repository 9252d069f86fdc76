// corvida capture with several boards (--board 0,2, --serial A,B, --all):
// a camera group, whose frame sets are saved into one folder per camera.
#include "group_capture.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "common.h"
#include "config_file.h"
#include "corvida/group.h"
#include "corvida/image_file.h"
#include "image_writer.h"

namespace corvida_tool {

static const char kGroupUsage[] =
    "usage: corvida capture (--board LIST | --serial LIST | --all) [OPTIONS] FILE [FILE...]\n"
    "\n"
    "Brings several boards up at once from the configuration FILE (one for every\n"
    "board, or one per board in the order of the list), starts them together and\n"
    "saves frame sets: one frame of each board, taken within the tolerance of\n"
    "each other on the host's time base. Each board's frames go to the folder\n"
    "OUTPUT/cameraN (N its place in the list), named PREFIX_SSSSSS.EXT with the\n"
    "set number, so that the files of one set share their name.\n"
    "\n"
    "  -d, --board LIST       board indexes as 'corvida list' shows them: 0,2\n"
    "      --serial LIST      serial numbers: LEFT,RIGHT\n"
    "      --all              every attached board the configuration fits\n"
    "  -n, --count N          sets to save (default 10; 0 = no limit: until\n"
    "                         --duration or Ctrl-C)\n"
    "  -t, --duration SECS    stop after SECS seconds\n"
    "  -o, --output DIR       output folder, created when missing (default: frames)\n"
    "  -f, --format FORMAT    raw frames as png, pgm, raw, or none (default png)\n"
    "      --prefix NAME      file name prefix (default: set)\n"
    "      --ctrl NAME=VALUE  set a control on every board before streaming; repeatable\n"
    "      --trigger          trigger mode: one group software trigger per set\n"
    "      --tolerance MS     largest skew of a set (default: half the frame period)\n"
    "      --timeout SECS     give up when no set came for SECS seconds (default 10)\n"
    "      --no-init          do not send the files' board and register items\n"
    "  -q, --quiet            no progress line\n"
    "\n"
    "The summary gives the sets saved, each board's unmatched frames (frames that\n"
    "found no partner in time) and dropped frames, the largest skew of a set and,\n"
    "with --trigger, the largest spread of a group trigger.\n";

namespace {

// The initial values are the defaults that kGroupUsage promises, so change both together. A
// duration or tolerance_ms of 0 means that the option was not given, which is why the parser
// refuses 0 for them. For count, 0 is a real choice and means no limit.
struct GroupOptions {
    std::vector<uint32_t> indexes;
    std::vector<std::string> serials;
    bool all = false;
    uint64_t count = 10;
    double duration = 0;
    std::string output = "frames";
    ImageFormat format = ImageFormat::Png;
    std::string prefix = "set";
    std::vector<ControlSetting> controls;
    bool trigger = false;
    double tolerance_ms = 0;
    double timeout = 10;
    bool init = true;
    bool quiet = false;
    std::vector<std::string> configs;
};

// Empty pieces are kept so that the caller can refuse them: "A,,B" gives "A", "" and "B", and an
// empty text gives one empty piece.
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

// Returns false whenever the command should end here, with the reason in exit_code; that includes
// --help, which ends with kExitOk. Checks that depend on several options wait until the loop is
// over, so the order of options does not matter.
bool parseGroupOptions(int argc, char** argv, GroupOptions& options, int& exit_code)
{
    // Long options without a short form are numbered from 256, above the range of a character, so
    // they cannot collide with codes such as 'd' or 'q'.
    enum { kSerial = 256, kAll, kPrefix, kCtrl, kTrigger, kTolerance, kTimeout, kNoInit };
    static const option long_options[] = {{"board", required_argument, nullptr, 'd'},
                                          {"serial", required_argument, nullptr, kSerial},
                                          {"all", no_argument, nullptr, kAll},
                                          {"count", required_argument, nullptr, 'n'},
                                          {"duration", required_argument, nullptr, 't'},
                                          {"output", required_argument, nullptr, 'o'},
                                          {"format", required_argument, nullptr, 'f'},
                                          {"prefix", required_argument, nullptr, kPrefix},
                                          {"ctrl", required_argument, nullptr, kCtrl},
                                          {"trigger", no_argument, nullptr, kTrigger},
                                          {"tolerance", required_argument, nullptr, kTolerance},
                                          {"timeout", required_argument, nullptr, kTimeout},
                                          {"no-init", no_argument, nullptr, kNoInit},
                                          {"quiet", no_argument, nullptr, 'q'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    resetOptions();
    exit_code = kExitUsage;
    int selections = 0;
    bool count_given = false;
    for (int c; (c = getopt_long(argc, argv, ":d:n:t:o:f:qh", long_options, nullptr)) != -1;) {
        // An option without an argument leaves optarg null, and a std::string cannot be built from
        // a null pointer.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
        case 'd':
            // Counts uses of the option, not boards. "--board 0 --board 2" makes two selections
            // and is refused after the loop; "--board 0,2" makes one.
            ++selections;
            for (const std::string& item : splitList(value)) {
                uint32_t index = 0;
                if (!parseU32(item, index) || index > 255) {
                    exit_code = usageError(kGroupUsage, "bad board index '%s' in --board %s", printable(item).c_str(),
                                           printable(value).c_str());
                    return false;
                }
                options.indexes.push_back(index);
            }
            break;
        case kSerial:
            ++selections;
            for (const std::string& item : splitList(value)) {
                if (item.empty() || item.size() > 32) {
                    exit_code = usageError(kGroupUsage, "bad serial number '%s' in --serial", printable(item).c_str());
                    return false;
                }
                options.serials.push_back(item);
            }
            break;
        case kAll:
            ++selections;
            options.all = true;
            break;
        case 'n': {
            uint32_t count = 0;
            if (!parseU32(value, count)) {
                exit_code = usageError(kGroupUsage, "invalid set count '%s'", printable(value).c_str());
                return false;
            }
            options.count = count;
            // The default of 10 looks the same as a typed "-n 10", so the typing itself has to be
            // remembered for the --duration rule below.
            count_given = true;
            break;
        }
        case 't':
            if (!parseDouble(value, options.duration) || options.duration <= 0 || options.duration > 1e7) {
                exit_code =
                    usageError(kGroupUsage, "invalid duration '%s' (seconds, above 0)", printable(value).c_str());
                return false;
            }
            break;
        case 'o':
            // Each board writes to its own subfolder, which standard output cannot offer, so "-"
            // is refused.
            if (value.empty() || value == "-") {
                exit_code = usageError(kGroupUsage, "a group needs an output folder (not '%s')", value.c_str());
                return false;
            }
            options.output = value;
            break;
        case 'f':
            if (!parseImageFormat(value, options.format)) {
                exit_code = usageError(kGroupUsage, "unknown format '%s'", printable(value).c_str());
                return false;
            }
            break;
        case kPrefix:
            // The prefix becomes part of a file name, and a slash in it would send the frames to
            // another folder than the one created.
            if (value.empty() || value.find('/') != std::string::npos) {
                exit_code = usageError(kGroupUsage, "bad --prefix '%s'", printable(value).c_str());
                return false;
            }
            options.prefix = value;
            break;
        case kCtrl: {
            ControlSetting setting;
            std::string problem;
            if (!parseControlSetting(value, setting, problem)) {
                exit_code = usageError(kGroupUsage, "%s", problem.c_str());
                return false;
            }
            options.controls.push_back(setting);
            break;
        }
        case kTrigger:
            options.trigger = true;
            break;
        case kTolerance:
            if (!parseDouble(value, options.tolerance_ms) || options.tolerance_ms <= 0 || options.tolerance_ms > 1e6) {
                exit_code = usageError(kGroupUsage, "bad --tolerance '%s'", printable(value).c_str());
                return false;
            }
            break;
        case kTimeout:
            if (!parseDouble(value, options.timeout) || options.timeout <= 0 || options.timeout > 86400) {
                exit_code = usageError(kGroupUsage, "bad --timeout '%s'", printable(value).c_str());
                return false;
            }
            break;
        case kNoInit:
            options.init = false;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'h':
            std::fputs(kGroupUsage, stdout);
            exit_code = kExitOk;
            return false;
        default:
            exit_code = optionError(kGroupUsage, c, argv);
            return false;
        }
    }
    // When both options are given, both limits hold and the one reached first ends the capture.
    if (options.duration > 0 && !count_given)
        options.count = 0; // --duration alone: as many sets as come
    if (selections != 1) {
        exit_code = usageError(kGroupUsage, "choose the boards once: --board LIST, --serial LIST or --all");
        return false;
    }
    for (int i = optind; i < argc; ++i)
        options.configs.push_back(argv[i]);
    // Just one selection got this far, so one of the two lists is empty and the sum is the length
    // of the other. With --all the number of boards is not known yet and stays 0, which leaves a
    // single configuration file as the only accepted count.
    const size_t boards = options.all ? 0 : options.indexes.size() + options.serials.size();
    if (options.configs.empty()) {
        exit_code = usageError(kGroupUsage, "no configuration file given");
        return false;
    }
    if (options.configs.size() != 1 && options.configs.size() != boards) {
        exit_code =
            usageError(kGroupUsage, "give one configuration file for every board, or one per board (%zu)", boards);
        return false;
    }
    if (boards > CORVIDA_GROUP_MAX_CAMERAS) {
        exit_code = usageError(kGroupUsage, "at most %d boards", CORVIDA_GROUP_MAX_CAMERAS);
        return false;
    }
    return true;
}

using Clock = std::chrono::steady_clock;

// Saves one set; an empty text or why a file could not be written.
std::string saveSet(const GroupOptions& options, const CorvidaFrameSet& set)
{
    // An empty text means success to the caller, so with the format none a set still counts as
    // saved.
    if (options.format == ImageFormat::None)
        return std::string();
    for (uint32_t c = 0; c < set.count; ++c) {
        const CorvidaOutData* frame = set.frames[c];
        // The library settles the format for each frame from the one asked for. The extension is
        // taken from its answer and not from the option, so that name and content agree.
        const int format = Corvida_imageFormatFor(frame, imageFileFormat(options.format));
        char name[96];
        // The name follows the group's set number and not the count of saved sets: number 0
        // becomes set_000001 with the default prefix. Six digits are a minimum, so set 1000000
        // simply gets a longer name. The index c matches the cameraN folders that runGroupCapture
        // creates.
        std::snprintf(name, sizeof name, "/camera%u/%s_%06" PRIu64 ".%s", c, options.prefix.c_str(), set.number + 1,
                      Corvida_imageExtension(format));
        const std::string path = options.output + name;
        const int status = Corvida_saveFrame(frame, path.c_str(), format);
        // The first failed write ends the set; files already written for its other cameras stay in
        // their folders.
        if (status != 0)
            return "cannot write '" + printable(path) + "': " + Corvida_statusText(status);
    }
    return std::string();
}

} // namespace

// Decides from the raw arguments, without getopt and without changing its state. --all and
// --serial mean a group even for one board, while --board needs a comma in its list, so "-d 0" is
// no group and "-d 0,2" is. Arguments after "--" are not looked at.
bool isGroupCapture(int argc, char** argv)
{
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--all") == 0 || std::strcmp(arg, "--serial") == 0 ||
            std::strncmp(arg, "--serial=", 9) == 0)
            return true;
        const char* list = nullptr;
        // The list may come as "-d 0,2", "-d0,2", "--board 0,2" or "--board=0,2". A bare -d at the
        // very end matches none of the branches, so list stays null and nothing past argv's end is
        // read.
        if ((std::strcmp(arg, "-d") == 0 || std::strcmp(arg, "--board") == 0) && i + 1 < argc)
            list = argv[i + 1];
        else if (std::strncmp(arg, "--board=", 8) == 0)
            list = arg + 8;
        else if (std::strncmp(arg, "-d", 2) == 0 && arg[2] != '\0')
            list = arg + 2;
        if (list != nullptr && std::strchr(list, ',') != nullptr)
            return true;
    }
    return false;
}

// Until the group is open, a failure simply returns. After that the outcome is kept in code and
// failure, because each way out has to pass Corvida_groupClose. Once the capture loop has begun,
// the summary is printed even when it ended in an error.
int runGroupCapture(int argc, char** argv)
{
    GroupOptions options;
    int exit_code = kExitUsage;
    if (!parseGroupOptions(argc, argv, options, exit_code))
        return exit_code;
    // Unknown control names are refused before any board is touched.
    for (const std::string& path : options.configs) {
        // Needed for the checks alone and freed at the end of each pass; the group gets the paths,
        // not this data.
        LoadedConfig config;
        if (int code = loadConfigOrReport(path, config))
            return code;
        if (int code = checkControlNames(config.data, options.controls))
            return code;
    }
    const size_t boards = options.all ? 0 : options.indexes.size() + options.serials.size();
    if (options.format != ImageFormat::None) {
        std::string error;
        if (!makeDirectories(options.output, error)) {
            printError("%s", error.c_str());
            return kExitFile;
        }
    }

    // These arrays hold pointers into the strings of options, which stays unchanged and lives
    // until this function returns.
    std::vector<const char*> configs;
    for (const std::string& path : options.configs)
        configs.push_back(path.c_str());
    std::vector<const char*> serials;
    for (const std::string& serial : options.serials)
        serials.push_back(serial.c_str());
    CorvidaGroupSetup setup{};
    setup.size = sizeof setup;
    // The parser let one kind of selection through, so the order of these tests does not matter.
    // The list that was not chosen is passed empty.
    setup.select = options.all                ? CORVIDA_GROUP_SELECT_ALL
                   : !options.serials.empty() ? CORVIDA_GROUP_SELECT_SERIALS
                                              : CORVIDA_GROUP_SELECT_INDEXES;
    setup.indexes = options.indexes.data();
    setup.serials = serials.data();
    setup.count = static_cast<uint32_t>(boards);
    setup.configs = configs.data();
    setup.config_count = static_cast<uint32_t>(configs.size());
    setup.bringup_flags = options.init ? 0u : CORVIDA_BRINGUP_SKIP_ITEMS;
    // Milliseconds become nanoseconds: 2.5 gives 2500000. Without --tolerance this is 0, which
    // leaves the library to use its own default.
    setup.tolerance_ns = static_cast<int64_t>(options.tolerance_ms * 1e6);

    // Installed before the boards are opened, so that an interrupt during a slow bring-up is still
    // seen by the loop condition later.
    installInterruptHandler();
    const Clock::time_point opening = Clock::now();
    CorvidaGroup* group = nullptr;
    CorvidaGroupError error;
    if (const int status = Corvida_groupOpen(&group, &setup, &error)) {
        printError("%s", error.message);
        if (!usbAdvice(error.usb_error).empty())
            printError("%s", usbAdvice(error.usb_error).c_str());
        return status == CORVIDA_GROUP_NO_BOARDS ? kExitNoBoard : exitCodeFor(status);
    }
    const double open_seconds = std::chrono::duration<double>(Clock::now() - opening).count();
    const uint32_t cameras = Corvida_groupSize(group);
    int code = kExitOk;
    // The folders are made after the opening because with --all the number of cameras is known
    // only now. The controls of each camera are set in the same pass, quietly except for warnings
    // about clamped values. The loop condition stops at the first failure.
    for (uint32_t c = 0; c < cameras && code == kExitOk; ++c) {
        if (options.format != ImageFormat::None) {
            std::string problem;
            if (!makeDirectories(options.output + "/camera" + std::to_string(c), problem)) {
                printError("%s", problem.c_str());
                code = kExitFile;
            }
        }
        if (code == kExitOk)
            code = applyControlSettings(Corvida_groupCamera(group, c), options.controls, false);
    }
    // From here each step runs only if code is still kExitOk, so the close below serves a failure
    // in any of them. Trigger mode is switched on before the start.
    if (code == kExitOk && options.trigger && Corvida_groupSetTriggerMode(group, 1, &error) != 0) {
        printError("%s", error.message);
        code = kExitStatus;
    }
    if (code == kExitOk && Corvida_groupStart(group, &error) != 0) {
        printError("%s", error.message);
        code = kExitStatus;
    }
    if (code != kExitOk) {
        Corvida_groupClose(group);
        return code;
    }
    // The progress line uses carriage returns and escape sequences, which would clutter a log, so
    // it needs a terminal. It goes to standard error and leaves standard output to the summary.
    const bool progress = !options.quiet && isatty(STDERR_FILENO);
    const Clock::time_point start = Clock::now();
    // Starts at the clock's zero point, so the first saved set normally draws the line at once;
    // after that it is redrawn at most about four times a second.
    Clock::time_point drawn{};
    uint64_t saved = 0;
    int64_t max_spread = 0;
    std::string failure;
    const int timeout_ms = static_cast<int>(options.timeout * 1000);
    while ((options.count == 0 || saved < options.count) && !interrupted()) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (options.duration > 0 && elapsed >= options.duration)
            break;
        // One trigger for each pass, and the next one only after the set has been saved, so the
        // writing speed sets the pace. The largest spread is kept here for the summary.
        if (options.trigger) {
            int64_t spread = 0;
            if (Corvida_groupTrigger(group, &spread, &error) != 0) {
                failure = error.message;
                code = kExitStatus;
                break;
            }
            max_spread = std::max(max_spread, spread);
        }
        CorvidaFrameSet set;
        // Short waits, so that Ctrl-C and --duration are noticed.
        int status = CORVIDA_GROUP_TIMEOUT;
        // The status starts as a timeout to get the loop going, and any other result ends it. With
        // a timeout of 0.5 s the waits are 200, 200 and 100 ms, the last one trimmed by the min.
        for (int waited = 0; status == CORVIDA_GROUP_TIMEOUT && waited < timeout_ms && !interrupted(); waited += 200)
            status = Corvida_groupNextSet(group, &set, std::min(200, timeout_ms - waited), &error);
        if (status != 0) {
            // An interrupt also leaves the status at timeout, but it is the user's way to finish
            // and gets no error message. Otherwise a timeout counts as an incomplete capture and
            // anything else as a failed one.
            if (!interrupted()) {
                failure = error.message;
                code = status == CORVIDA_GROUP_TIMEOUT ? kExitIncomplete : kExitStatus;
            }
            break;
        }
        const std::string problem = saveSet(options, set);
        // The release comes after the save, which still reads the frames, and before the test of
        // the result, so that a failed write gives the set back too. The skew printed below is
        // read from the local struct.
        Corvida_groupReleaseSet(group);
        if (!problem.empty()) {
            failure = problem;
            code = kExitFile;
            break;
        }
        ++saved;
        if (progress && Clock::now() - drawn > std::chrono::milliseconds(250)) {
            drawn = Clock::now();
            // The escape sequence clears the rest of the line, so a shorter text leaves no tail of
            // the longer one before it.
            std::fprintf(stderr, "\r%" PRIu64 " sets  skew %.2f ms\x1b[K", saved, set.skew_ns / 1e6);
            std::fflush(stderr);
        }
    }
    if (progress)
        std::fputs("\r\x1b[K", stderr);
    // Taken before the group is stopped, so that the time in the summary covers the capture and
    // not the shutdown.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Corvida_groupStop(group);
    if (!failure.empty())
        printError("%s", failure.c_str());

    CorvidaGroupStats stats{};
    stats.size = sizeof stats;
    // The statistics are read after the stop but before the close, while the group still exists.
    Corvida_groupGetStats(group, &stats);
    std::printf("captured %" PRIu64 " set%s of %u boards in %.1f s (opened in %.2f s); largest skew %.3f ms "
                "(tolerance %.3f ms)",
                saved, saved == 1 ? "" : "s", cameras, elapsed, open_seconds, stats.max_skew_ns / 1e6,
                stats.tolerance_ns / 1e6);
    if (options.trigger)
        std::printf("; largest trigger spread %.3f ms", max_spread / 1e6);
    std::printf("\n");
    // Each line joins two sources: unmatched frames and clock figures come from the group, dropped
    // frames from the camera's own statistics.
    for (uint32_t c = 0; c < cameras; ++c) {
        CorvidaGroupCameraStats cam{};
        cam.size = sizeof cam;
        Corvida_groupGetCameraStats(group, c, &cam);
        CorvidaStats own{};
        own.size = sizeof own;
        Corvida_getStats(Corvida_groupCamera(group, c), &own);
        std::printf("  camera%u = %s: %" PRIu64 " unmatched, %" PRIu64 " dropped; clock offset %.3f ms, drift "
                    "%.1f ppm%s\n",
                    c, Corvida_groupCameraName(group, c), cam.frames_unmatched, own.frames_dropped,
                    cam.clock_offset_ns / 1e6, cam.clock_drift_ppm, cam.stopped ? " (stopped)" : "");
    }
    Corvida_groupClose(group);
    // An interrupt takes precedence over the code gathered so far. The next test catches a capture
    // that --duration ended early: with -n 100 and 40 sets saved the result is kExitIncomplete.
    // With no limit on the count there is nothing to fall short of.
    if (interrupted())
        return kExitInterrupted;
    if (code == kExitOk && options.count != 0 && saved < options.count)
        return kExitIncomplete;
    return code;
}

} // namespace corvida_tool
