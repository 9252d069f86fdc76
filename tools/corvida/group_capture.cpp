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
#include "corvida/record.h"
#include "image_writer.h"

namespace corvida_tool {

// Help of the capture form; parseGroupOptions picks it or kGroupRecordUsage by options.record. The
// defaults quoted here (10 sets, folder frames, png, prefix set, 10 seconds) repeat the initial
// values in GroupOptions and must change with them.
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
    "      --tolerance MS     largest skew of a set (default: half the frame period;\n"
    "                         with --trigger, sets match by trigger number instead)\n"
    "      --timeout SECS     give up when no set came for SECS seconds (default 10)\n"
    "      --no-init          do not send the files' board and register items\n"
    "  -q, --quiet            no progress line\n"
    "\n"
    "The summary gives the sets saved, each board's unmatched frames (frames that\n"
    "found no partner in time) and dropped frames, the largest skew of a set and,\n"
    "with --trigger, the largest spread of a group trigger.\n";

// Help of the record form. The queue default it quotes is not set in GroupOptions: without --queue
// a size of 0 goes to the recorder.
static const char kGroupRecordUsage[] =
    "usage: corvida record (--board LIST | --serial LIST | --all) [OPTIONS] -o DIR FILE [FILE...]\n"
    "\n"
    "Records several boards as one camera group: brings them up from the\n"
    "configuration FILE (one for every board, or one per board), starts them\n"
    "together and writes each board's frames of every frame set to its own\n"
    "recording DIR/cameraN.cvr (N its place in the list), with the frames' host\n"
    "times on the SDK's time base, and the index of the sets to DIR/sets.cvr.\n"
    "'corvida rec export --mcap FILE.mcap DIR' makes one MCAP file that plays\n"
    "them in step.\n"
    "\n"
    "  -d, --board LIST       board indexes as 'corvida list' shows them: 0,2\n"
    "      --serial LIST      serial numbers: LEFT,RIGHT\n"
    "      --all              every attached board the configuration fits\n"
    "  -o, --output DIR       the folder, created when missing\n"
    "  -n, --count N          sets to record (default 10; 0 = no limit: until\n"
    "                         --duration or Ctrl-C)\n"
    "  -t, --duration SECS    stop after SECS seconds\n"
    "      --ctrl NAME=VALUE  set a control on every board before streaming; repeatable\n"
    "      --trigger          trigger mode: one group software trigger per set\n"
    "      --tolerance MS     largest skew of a set (default: half the frame period;\n"
    "                         with --trigger, sets match by trigger number instead)\n"
    "      --timeout SECS     give up when no set came for SECS seconds (default 10)\n"
    "      --queue MIB        each writer's queue in MiB (default 256; 64 on 32-bit)\n"
    "      --overwrite        replace existing recordings in DIR\n"
    "      --no-init          do not send the files' board and register items\n"
    "  -q, --quiet            no progress line\n"
    "\n"
    "Frames of a board that found no partner in time are not recorded; they are\n"
    "recorded as loss events of cause 'other'.\n";

namespace {

// What the command line asked for, with the defaults of options that were not given. runGroup sets
// record before parsing, because it decides the usage text and which options are refused.
struct GroupOptions {
    bool record = false; // corvida record: recordings instead of image files
    bool overwrite = false;
    // MiB as given with --queue; 0 means the option was not given, which is why the parser refuses
    // an explicit 0.
    uint64_t queue_mib = 0;
    // Only one of indexes, serials and all is filled after a successful parse, since the parser
    // accepts a single selection.
    std::vector<uint32_t> indexes;
    std::vector<std::string> serials;
    bool all = false;
    // 0 means no limit; --duration without --count also sets it to 0.
    uint64_t count = 10;
    double duration = 0;
    std::string output = "frames";
    ImageFormat format = ImageFormat::Png;
    std::string prefix = "set";
    std::vector<ControlSetting> controls;
    bool trigger = false;
    // Milliseconds; 0 means not given and leaves the tolerance to the group.
    double tolerance_ms = 0;
    double timeout = 10;
    bool init = true;
    bool quiet = false;
    std::vector<std::string> configs;
};

// Splits at every comma and keeps empty pieces, so that the caller can refuse them: 0,,2 gives 0,
// an empty text and 2, and an empty text gives one empty item.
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

// Fills options from argv and checks them as a whole. False means the command ends now with
// exit_code, which is kExitOk after --help and otherwise the code of the reported mistake.
bool parseGroupOptions(int argc, char** argv, GroupOptions& options, int& exit_code)
{
    // Codes for options without a short letter start at 256, above every character value, so they
    // cannot collide with the letters in the switch.
    enum { kSerial = 256, kAll, kPrefix, kCtrl, kTrigger, kTolerance, kTimeout, kNoInit, kOverwrite, kQueue };
    const char* const usage = options.record ? kGroupRecordUsage : kGroupUsage;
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
                                          {"overwrite", no_argument, nullptr, kOverwrite},
                                          {"queue", required_argument, nullptr, kQueue},
                                          {"quiet", no_argument, nullptr, 'q'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    resetOptions();
    exit_code = kExitUsage;
    int selections = 0;
    bool count_given = false;
    for (int c; (c = getopt_long(argc, argv, ":d:n:t:o:f:qh", long_options, nullptr)) != -1;) {
        // optarg is null for options that take no argument, and a std::string cannot be built from
        // null.
        const std::string value = optarg != nullptr ? optarg : "";
        switch (c) {
        case 'd':
            // Counts each use, not each kind: --board 0 --board 2 makes two selections and is
            // refused below, while --board 0,2 makes one.
            ++selections;
            for (const std::string& item : splitList(value)) {
                uint32_t index = 0;
                if (!parseU32(item, index) || index > 255) {
                    exit_code = usageError(usage, "bad board index '%s' in --board %s", printable(item).c_str(),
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
                    exit_code = usageError(usage, "bad serial number '%s' in --serial", printable(item).c_str());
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
                exit_code = usageError(usage, "invalid set count '%s'", printable(value).c_str());
                return false;
            }
            options.count = count;
            count_given = true;
            break;
        }
        case 't':
            if (!parseDouble(value, options.duration) || options.duration <= 0 || options.duration > 1e7) {
                exit_code = usageError(usage, "invalid duration '%s' (seconds, above 0)", printable(value).c_str());
                return false;
            }
            break;
        case 'o':
            if (value.empty() || value == "-") {
                exit_code = usageError(usage, "a group needs an output folder (not '%s')", value.c_str());
                return false;
            }
            options.output = value;
            break;
        case 'f':
            if (!parseImageFormat(value, options.format)) {
                exit_code = usageError(usage, "unknown format '%s'", printable(value).c_str());
                return false;
            }
            break;
        case kPrefix:
            // The prefix becomes part of a file name, so a slash would lead to another folder.
            if (value.empty() || value.find('/') != std::string::npos) {
                exit_code = usageError(usage, "bad --prefix '%s'", printable(value).c_str());
                return false;
            }
            options.prefix = value;
            break;
        case kCtrl: {
            ControlSetting setting;
            std::string problem;
            if (!parseControlSetting(value, setting, problem)) {
                exit_code = usageError(usage, "%s", problem.c_str());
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
                exit_code = usageError(usage, "bad --tolerance '%s'", printable(value).c_str());
                return false;
            }
            break;
        case kTimeout:
            // The upper bound of a day keeps the later conversion to milliseconds within int:
            // 86400 seconds are 86,400,000.
            if (!parseDouble(value, options.timeout) || options.timeout <= 0 || options.timeout > 86400) {
                exit_code = usageError(usage, "bad --timeout '%s'", printable(value).c_str());
                return false;
            }
            break;
        case kNoInit:
            options.init = false;
            break;
        case kOverwrite:
        case kQueue:
            if (!options.record) {
                exit_code = usageError(usage, "--overwrite and --queue are options of record, not of capture");
                return false;
            }
            if (c == kOverwrite) {
                options.overwrite = true;
            } else {
                uint32_t mib = 0;
                // At most 65536 MiB, which is 2^36 bytes once createRecorder shifts it, so the
                // size is kept in 64 bits.
                if (!parseU32(value, mib) || mib == 0 || mib > 65536) {
                    exit_code = usageError(usage, "invalid queue size '%s' (MiB, 1..65536)", printable(value).c_str());
                    return false;
                }
                options.queue_mib = mib;
            }
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'h':
            std::fputs(usage, stdout);
            exit_code = kExitOk;
            return false;
        default:
            exit_code = optionError(usage, c, argv);
            return false;
        }
    }
    // record shares the option table with capture, so a missing folder and the capture-only
    // options are recognised by comparing with the defaults in GroupOptions; a changed default
    // must be changed here too.
    if (options.record &&
        (options.output == "frames" || options.format != ImageFormat::Png || options.prefix != "set")) {
        if (options.output == "frames") {
            exit_code = usageError(usage, "record needs the folder of the recordings (-o DIR)");
            return false;
        }
        if (options.format != ImageFormat::Png || options.prefix != "set") {
            exit_code = usageError(usage, "-f and --prefix are options of capture, not of record");
            return false;
        }
    }
    // With both options given, whichever limit is reached first ends the run.
    if (options.duration > 0 && !count_given)
        options.count = 0; // --duration alone: as many sets as come
    if (selections != 1) {
        exit_code = usageError(usage, "choose the boards once: --board LIST, --serial LIST or --all");
        return false;
    }
    for (int i = optind; i < argc; ++i)
        options.configs.push_back(argv[i]);
    // The size of the one list that was given. It stays 0 for --all, where the number of boards is
    // not known yet.
    const size_t boards = options.all ? 0 : options.indexes.size() + options.serials.size();
    if (options.configs.empty()) {
        exit_code = usageError(usage, "no configuration file given");
        return false;
    }
    // With --all the second comparison can never match, so several files are refused and every
    // board shares the single one. With --board 0,2 one or two files pass and three are refused.
    if (options.configs.size() != 1 && options.configs.size() != boards) {
        exit_code = usageError(usage, "give one configuration file for every board, or one per board (%zu)", boards);
        return false;
    }
    if (boards > CORVIDA_GROUP_MAX_CAMERAS) {
        exit_code = usageError(usage, "at most %d boards", CORVIDA_GROUP_MAX_CAMERAS);
        return false;
    }
    return true;
}

using Clock = std::chrono::steady_clock;

// Saves one set; an empty text or why a file could not be written.
std::string saveSet(const GroupOptions& options, const CorvidaFrameSet& set)
{
    // The set still counts as saved in runGroup although nothing is written.
    if (options.format == ImageFormat::None)
        return std::string();
    // The first failure ends the set, so files of earlier cameras may already exist for it.
    for (uint32_t c = 0; c < set.count; ++c) {
        const CorvidaOutData* frame = set.frames[c];
        // The file format depends on the frame as well as on --format, so it is worked out for
        // each frame, and the extension is taken from the result, not from the option.
        const int format = Corvida_imageFormatFor(frame, imageFileFormat(options.format));
        char name[96];
        std::snprintf(name, sizeof name, "/camera%u/%s_%06" PRIu64 ".%s", c, options.prefix.c_str(), set.number + 1,
                      Corvida_imageExtension(format));
        const std::string path = options.output + name;
        const int status = Corvida_saveFrame(frame, path.c_str(), format);
        if (status != 0)
            return "cannot write '" + printable(path) + "': " + Corvida_statusText(status);
    }
    return std::string();
}

} // namespace

// Decides from the raw arguments, before any option parsing, whether they name a group. --all and
// --serial do so even with one serial number; a board list does only with a comma, so -d 0 is no
// group and -d 0,2, -d0,2 and --board=0,2 are. Scanning stops at --, after which only file names
// follow.
bool isGroupCapture(int argc, char** argv)
{
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--all") == 0 || std::strcmp(arg, "--serial") == 0 ||
            std::strncmp(arg, "--serial=", 9) == 0)
            return true;
        const char* list = nullptr;
        // A bare -d as the last argument has no list: the branch for attached values skips it
        // through the test of arg[2].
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

namespace {

// corvida record of a group: one recording per camera and the index of
// sets, all closed before the group (the recorders read the cameras'
// last losses).
struct GroupRecording {
    // Open recorders, index c being the camera's place in the group; recordSet relies on that
    // order.
    std::vector<CorvidaRecorder*> cameras;
    CorvidaRecorder* sets = nullptr;
    // Per camera, the unmatched frames already entered as losses; the group's counter only gives a
    // running total.
    std::vector<uint64_t> unmatched;
    uint64_t sets_written = 0;

    // Covers early returns; after an explicit close it finds nothing left to do.
    ~GroupRecording() { close(); }

    // Closes every recorder even when one fails and returns the first failure, or 0. The pointers
    // are cleared, so a second call, such as the destructor's, does nothing and returns 0.
    int close()
    {
        int status = 0;
        for (CorvidaRecorder*& r : cameras) {
            const int s = Corvida_recorderClose(r, nullptr);
            status = status ? status : s;
            r = nullptr;
        }
        if (sets) {
            const int s = Corvida_recorderClose(sets, nullptr);
            status = status ? status : s;
            sets = nullptr;
        }
        cameras.clear();
        return status;
    }
};

// Opens one recording in the output folder. On failure it prints the reason itself and the caller
// only has to test for null.
CorvidaRecorder* createRecorder(const GroupOptions& options, const std::string& name)
{
    CorvidaRecorderOptions o = {};
    o.size = sizeof o;
    o.flags = options.overwrite ? CORVIDA_RECORDER_OVERWRITE : 0;
    o.queue_bytes = options.queue_mib << 20;
    CorvidaRecorder* r = nullptr;
    char message[256] = "";
    const std::string path = options.output + "/" + name;
    const int status = Corvida_recorderCreate(&r, path.c_str(), &o, message, sizeof message);
    // The recorder's own message is preferred; the status text serves when it left the buffer
    // empty.
    if (status != 0)
        printError("cannot create the recording '%s': %s", printable(path).c_str(),
                   message[0] ? message : Corvida_statusText(status));
    return r;
}

void addText(CorvidaRecorder* r, const char* key, const std::string& value)
{
    Corvida_recorderAddInfo(r, key, value.data(), static_cast<uint32_t>(value.size()));
}

// Opens the recordings of every camera of the group and describes them.
int openRecordings(const GroupOptions& options, CorvidaGroup* group, GroupRecording& rec)
{
    const uint32_t cameras = Corvida_groupSize(group);
    for (uint32_t c = 0; c < cameras; ++c) {
        CorvidaRecorder* r = createRecorder(options, "camera" + std::to_string(c) + ".cvr");
        if (!r)
            return kExitFile;
        // Handed over before anything else can fail, so that close() reaches this recorder when a
        // later one cannot be created.
        rec.cameras.push_back(r);
        addText(r, "group.position", std::to_string(c));
        addText(r, "group.cameras", std::to_string(cameras));
        addText(r, "group.name", Corvida_groupCameraName(group, c));
        // Indexing by c relies on the parser, which accepts several files only when there is one
        // per board.
        const std::string& config = options.configs.size() == 1 ? options.configs[0] : options.configs[c];
        Corvida_recorderDescribeCamera(r, Corvida_groupCamera(group, c), config.c_str());
    }
    rec.sets = createRecorder(options, "sets.cvr");
    if (!rec.sets)
        return kExitFile;
    addText(rec.sets, "group.cameras", std::to_string(cameras));
    rec.unmatched.assign(cameras, 0);
    return kExitOk;
}

// Writes one set: each camera's frame to its recording, then the set.
std::string recordSet(CorvidaGroup* group, const CorvidaFrameSet& set, GroupRecording& rec)
{
    CorvidaRecordingSet index = {};
    // The number is stored as the group counts it, while saveSet adds 1 for its file names.
    index.number = set.number;
    index.time_ns = set.time_ns;
    index.skew_ns = set.skew_ns;
    index.count = set.count;
    for (uint32_t c = 0; c < set.count && c < rec.cameras.size(); ++c) {
        // Frames that found no partner are losses of the recording.
        CorvidaGroupCameraStats stats{};
        stats.size = sizeof stats;
        // The counter is cumulative, so only its growth is added: 3 seen before and 5 now make a
        // loss of 2. When the stats cannot be read, the difference stays pending for the next set.
        if (Corvida_groupGetCameraStats(group, c, &stats) == 0 && stats.frames_unmatched > rec.unmatched[c]) {
            Corvida_recorderAddLoss(rec.cameras[c], CORVIDA_LOSS_OTHER, stats.frames_unmatched - rec.unmatched[c]);
            rec.unmatched[c] = stats.frames_unmatched;
        }
        // The set's frame is its camera's oldest: lent to the recorder, whose
        // writer thread copies it and gives it back.
        const int added = Corvida_recorderTakeCameraFrameAt(rec.cameras[c], set.host_ns[c]);
        // Links the set to the frame just taken. A frame the recorder did not take is marked as
        // absent, so the other cameras of the set keep their entries.
        index.frames[c] = added == 0 ? Corvida_recorderLastFrameNumber(rec.cameras[c]) : CORVIDA_RECORD_NO_FRAME;
        index.frame_host_ns[c] = set.host_ns[c];
        // A full queue costs this one frame and the recording goes on; other failures end it.
        if (added != 0 && added != CORVIDA_RECORD_QUEUE_FULL)
            return std::string("writing the recording of camera ") + std::to_string(c) +
                   " failed: " + Corvida_statusText(added);
    }
    const int status = Corvida_recorderAddSet(rec.sets, &index);
    if (status != 0)
        return std::string("writing the index of sets failed: ") + Corvida_statusText(status);
    ++rec.sets_written;
    return std::string();
}

} // namespace

int runGroupRecord(int argc, char** argv) { return runGroup(argc, argv, true); }
int runGroupCapture(int argc, char** argv) { return runGroup(argc, argv, false); }

// Runs a whole group session: parse and check everything that needs no board, open the group,
// prepare each camera, start, take sets until a limit, an interrupt or a failure, then stop, close
// and print the summary. Once the group is open, failures are kept in code rather than returned at
// once, so that the recordings and the group are closed in order.
int runGroup(int argc, char** argv, bool record)
{
    GroupOptions options;
    options.record = record;
    int exit_code = kExitUsage;
    if (!parseGroupOptions(argc, argv, options, exit_code))
        return exit_code;
    // Unknown control names are refused before any board is touched.
    for (const std::string& path : options.configs) {
        // Loaded only for this check and freed at the end of each turn; the group gets the paths
        // and not the parsed data.
        LoadedConfig config;
        if (int code = loadConfigOrReport(path, config))
            return code;
        if (int code = checkControlNames(config.data, options.controls))
            return code;
    }
    const size_t boards = options.all ? 0 : options.indexes.size() + options.serials.size();
    // Done before the boards are opened, so that a bad folder is reported without touching them.
    // Only --format none needs no folder.
    if (options.format != ImageFormat::None || options.record) {
        std::string error;
        if (!makeDirectories(options.output, error)) {
            printError("%s", error.c_str());
            return kExitFile;
        }
    }

    // The pointer arrays borrow from options, which must not change while setup is in use.
    std::vector<const char*> configs;
    for (const std::string& path : options.configs)
        configs.push_back(path.c_str());
    std::vector<const char*> serials;
    for (const std::string& serial : options.serials)
        serials.push_back(serial.c_str());
    CorvidaGroupSetup setup{};
    setup.size = sizeof setup;
    setup.select = options.all                ? CORVIDA_GROUP_SELECT_ALL
                   : !options.serials.empty() ? CORVIDA_GROUP_SELECT_SERIALS
                                              : CORVIDA_GROUP_SELECT_INDEXES;
    setup.indexes = options.indexes.data();
    setup.serials = serials.data();
    setup.count = static_cast<uint32_t>(boards);
    setup.configs = configs.data();
    setup.config_count = static_cast<uint32_t>(configs.size());
    setup.bringup_flags = options.init ? 0u : CORVIDA_BRINGUP_SKIP_ITEMS;
    // Milliseconds to nanoseconds: 2.5 becomes 2,500,000, and 0 leaves the choice to the group.
    setup.tolerance_ns = static_cast<int64_t>(options.tolerance_ms * 1e6);

    // In place before the opening, so that a Ctrl-C during it is seen by interrupted() and the
    // normal closing still runs.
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
    GroupRecording recording;
    // The first failure ends the loop and skips the steps after it, each of which tests code,
    // leaving one place to close everything.
    for (uint32_t c = 0; c < cameras && code == kExitOk; ++c) {
        // Recordings lie directly in the output folder, so only image files need a folder per
        // camera.
        if (options.format != ImageFormat::None && !options.record) {
            std::string problem;
            if (!makeDirectories(options.output + "/camera" + std::to_string(c), problem)) {
                printError("%s", problem.c_str());
                code = kExitFile;
            }
        }
        if (code == kExitOk)
            code = applyControlSettings(Corvida_groupCamera(group, c), options.controls, false);
    }
    if (code == kExitOk && options.record)
        code = openRecordings(options, group, recording);
    if (code == kExitOk && options.trigger && Corvida_groupSetTriggerMode(group, 1, &error) != 0) {
        printError("%s", error.message);
        code = kExitStatus;
    }
    if (code == kExitOk && Corvida_groupStart(group, &error) != 0) {
        printError("%s", error.message);
        code = kExitStatus;
    }
    // The recorders must be closed by hand here: the destructor of recording would run after
    // Corvida_groupClose, when the cameras they read from are gone.
    if (code != kExitOk) {
        recording.close();
        Corvida_groupClose(group);
        return code;
    }
    const bool progress = !options.quiet && isatty(STDERR_FILENO);
    const Clock::time_point start = Clock::now();
    // Starts at the clock's epoch, normally long past, so that the first set is shown without
    // waiting.
    Clock::time_point drawn{};
    uint64_t saved = 0;
    int64_t max_spread = 0;
    std::string failure;
    const int timeout_ms = static_cast<int>(options.timeout * 1000);
    while ((options.count == 0 || saved < options.count) && !interrupted()) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // The duration counts from the start of streaming, not from the opening of the boards.
        if (options.duration > 0 && elapsed >= options.duration)
            break;
        // One trigger is sent for each set, before the wait for it; the largest spread seen goes
        // into the summary.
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
        // A timeout of 0.5 seconds waits 200, 200 and 100 milliseconds; any result other than a
        // timeout ends the loop at once.
        for (int waited = 0; status == CORVIDA_GROUP_TIMEOUT && waited < timeout_ms && !interrupted(); waited += 200)
            status = Corvida_groupNextSet(group, &set, std::min(200, timeout_ms - waited), &error);
        if (status != 0) {
            // Waiting cut short by Ctrl-C also leaves a timeout status, which is no failure then.
            if (!interrupted()) {
                failure = error.message;
                code = status == CORVIDA_GROUP_TIMEOUT ? kExitIncomplete : kExitStatus;
            }
            break;
        }
        const std::string problem = options.record ? recordSet(group, set, recording) : saveSet(options, set);
        // The frames belong to the group and are given back only after they were written or handed
        // to the recorders, and before a failure is looked at, so that this happens either way.
        Corvida_groupReleaseSet(group);
        if (!problem.empty()) {
            failure = problem;
            code = kExitFile;
            break;
        }
        ++saved;
        if (progress && Clock::now() - drawn > std::chrono::milliseconds(250)) {
            drawn = Clock::now();
            std::fprintf(stderr, "\r%" PRIu64 " sets  skew %.2f ms\x1b[K", saved, set.skew_ns / 1e6);
            std::fflush(stderr);
        }
    }
    if (progress)
        std::fputs("\r\x1b[K", stderr);
    // Taken before stopping and closing, so that the time the writers need to finish does not
    // count.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Corvida_groupStop(group);
    // close() comes before the test of code so that it runs after a failure too; its own status
    // matters only when nothing failed earlier. The group is stopped but still open, as the
    // recorders need its cameras.
    if (options.record && recording.close() != 0 && code == kExitOk) {
        failure = "writing the recordings failed: they end early and stay readable";
        code = kExitFile;
    }
    if (!failure.empty())
        printError("%s", failure.c_str());

    // Read after the stop and before the close; the summary is printed after a failure as well.
    // Zeroed first, so a call that fills nothing in leaves zeros to print.
    CorvidaGroupStats stats{};
    stats.size = sizeof stats;
    Corvida_groupGetStats(group, &stats);
    std::printf("%s %" PRIu64 " set%s of %u boards in %.1f s (opened in %.2f s); largest skew %.3f ms ",
                options.record ? "recorded" : "captured", saved, saved == 1 ? "" : "s", cameras, elapsed, open_seconds,
                stats.max_skew_ns / 1e6);
    // Trigger mode matches sets by trigger number: no time tolerance applies.
    if (options.trigger)
        std::printf("(matched by trigger); largest trigger spread %.3f ms", max_spread / 1e6);
    else
        std::printf("(tolerance %.3f ms)", stats.tolerance_ns / 1e6);
    std::printf("\n");
    for (uint32_t c = 0; c < cameras; ++c) {
        CorvidaGroupCameraStats cam{};
        cam.size = sizeof cam;
        Corvida_groupGetCameraStats(group, c, &cam);
        CorvidaStats own{};
        own.size = sizeof own;
        Corvida_getStats(Corvida_groupCamera(group, c), &own);
        std::printf("  camera%u = %s: %" PRIu64 " unmatched, %" PRIu64 " dropped; clock offset %.3f ms, drift "
                    "%.1f ppm%s\n",
                    c, Corvida_groupCameraName(group, c), cam.frames_unmatched, own.frames_dropped, cam.clock_offset_ms,
                    cam.clock_drift_ppm, cam.stopped ? " (stopped)" : "");
    }
    Corvida_groupClose(group);
    // An interrupt decides the exit code even over an earlier failure.
    if (interrupted())
        return kExitInterrupted;
    // Reached when --duration ends a run before its --count: 60 sets of 100 are incomplete, though
    // nothing failed.
    if (code == kExitOk && options.count != 0 && saved < options.count)
        return kExitIncomplete;
    return code;
}

} // namespace corvida_tool
