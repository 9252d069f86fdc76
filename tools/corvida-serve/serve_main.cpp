// corvida serve: camera boards on the network. RTSP streams, a web viewer
// and a JSON control interface in one process and one GLib main loop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <set>
#include <string>
#include <sys/random.h>
#include <vector>

#include <glib-unix.h>
#include <gst/gst.h>

#include "board.h"
#include "common.h"
#include "corvida/boards.h"
#include "rtsp.h"
#include "view.h"
#include "watch.h"
#include "web_server.h"

using namespace corvida_serve;
using corvida_tool::kExitOk;
using corvida_tool::kExitUsage;

namespace {

// Runs the server: reads the options, finds the boards, starts one RTSP mount per board and one
// web server over them, and then sits in a GLib main loop until a signal ends it. Each board is
// described by a BoardSource, from --config or from discovery, and turned into a Board in a vector
// that the watch, the RTSP output and the web server are all given. StopSignals is set up before
// discovery and is polled during the start-up, when no main loop runs yet. The RTSP output starts
// before the web server, which needs its port, and the shutdown ends the watch, then the servers,
// then the boards.
const char kUsage[] = "usage: corvida serve [--config FILE [--board N | --serial TEXT] ...] [OPTIONS]\n"
                      "\n"
                      "Serves camera boards on the network: an RTSP stream per board, a web page\n"
                      "per board with a live preview, statistics, controls and stills, and a JSON\n"
                      "interface under /api. Each --config FILE adds a board; --board or --serial\n"
                      "after it chooses which (by default the Nth --config takes board index N-1).\n"
                      "Without --config, every board on the bus whose configuration file the search\n"
                      "path finds is served, chosen by its serial number, and so is each such board\n"
                      "plugged in later. An unplugged board shows as unplugged until it is back.\n"
                      "\n"
                      "Options:\n"
                      "  --config FILE        a board's configuration file (repeat for more boards)\n"
                      "  --board N            the board index for the --config before it, as 'corvida list' counts\n"
                      "  --serial TEXT        the board with this serial number for the --config before it\n"
                      "  --address ADDRESS    listen on this IP address (default 127.0.0.1); any other than\n"
                      "                       127.0.0.1 or ::1 needs a token\n"
                      "  --http-port N        the web and JSON port (default 8080; 0 chooses a free one)\n"
                      "  --rtsp-port N        the RTSP port (default 8554; 0 chooses a free one)\n"
                      "  --token TEXT         the token every request under /api and every stream must carry;\n"
                      "                       default: $CORVIDA_SERVE_TOKEN, or one generated and printed once\n"
                      "                       when the address needs one\n"
                      "  --bitrate KBIT       H.264 bit rate of raw boards' streams in kbit/s (default 4000)\n"
                      "  --encoder ELEMENT    GStreamer H.264 encoder (default: x264enc, else openh264enc)\n"
                      "  --preview-fps N      the fastest preview rate a viewer may ask for (default 15)\n"
                      "  --rate-limit N       requests per second per client address, bursts of 2N (default 50;\n"
                      "                       0: no limit)\n"
                      "  --idle-timeout S     close a web connection that sent no whole request, or took\n"
                      "                       nothing of its answer, for S seconds (default 15)\n"
                      "  --allow-registers    allow register read and write through the JSON interface\n"
                      "  --record-dir FOLDER  let the pages record boards into files in this folder, offered\n"
                      "                       for download (off without it)\n"
                      "  --no-start           open the boards but do not start their streams\n"
                      "  --open               open the page in the browser once the boards are up (the board's\n"
                      "                       page for one board, else the list); 'corvida view' does this\n"
                      "  --help               this help\n"
                      "\n"
                      "The server prints its web address, each board's RTSP address and a generated\n"
                      "token on standard output, then runs until SIGINT or SIGTERM.\n"
                      "\n"
                      "Exit status:\n"
                      "  0    stopped by SIGINT or SIGTERM\n"
                      "  1    a port cannot be opened, or no H.264 encoder is installed\n"
                      "  2    a configuration file is malformed or does not describe frames it can serve\n"
                      "  3    a configuration file cannot be read\n"
                      "  4    without --config: no board has a configuration file on the search path\n"
                      "  64   invalid arguments\n";

// Gives 16 random bytes as 32 lower-case hex digits, or an empty string when the system yields no
// random bytes. The caller has to test for empty, since an empty token means no authentication to
// the RTSP settings.
std::string generateToken()
{
    unsigned char bytes[16] = {};
    size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop asks for the rest: after 10
    // bytes it requests 6 more, written behind the first 10.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) {
            return {};
        }
        got += static_cast<size_t>(n);
    }
    std::string token;
    for (unsigned char byte : bytes) {
        // Two digits and the terminating null. The zero padding in the format keeps the length
        // fixed: byte 10 becomes "0a", not "a".
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        token += digits;
    }
    return token;
}

// Only the default addresses go without a token: another loopback address
// (127.0.0.2, say) may be reached through a forwarding or a container.
bool isLocalOnly(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }

// Accepts 0 to 65535, where 0 lets the system choose a free port. The caller's port is written
// only on success, so a refused text such as 65536 leaves the default in place.
bool parsePort(const char* text, unsigned& port)
{
    uint32_t value = 0;
    if (!corvida_tool::parseU32(text, value) || value > 65535) {
        return false;
    }
    port = value;
    return true;
}

// Without --config: the boards on the bus whose configuration file the
// search path finds (each chosen by its serial number when it has one).
// known gets every board listed, served or not.
bool discoverBoards(std::vector<BoardSource>& sources, std::set<std::string>& known)
{
    CorvidaBoardIdentity* found = nullptr;
    const int count = Corvida_listAllBoards(&found);
    // The return value is either a count or a status code, so it has to be tested before it serves
    // as the length of the array.
    if (CORVIDA_IS_STATUS(count)) {
        corvida_tool::printError("cannot list the boards: %s", Corvida_statusText(count));
        return false;
    }
    // The entries are copied and the SDK's list is freed at once, so the paths out of the loop
    // below have nothing to release.
    const std::vector<CorvidaBoardIdentity> list(found, found + count);
    Corvida_freeBoards(found);
    for (size_t i = 0; i < list.size(); ++i) {
        known.insert(boardKey(list[i]));
        CorvidaConfigMatch match = {};
        // A board without a configuration file is no error for the others: it gets a warning and
        // is skipped, and the function fails only if no board is left. The match's reason text
        // serves both outcomes, why none was found here and why this file was chosen below.
        if (Corvida_findConfigFile(&list[i], &match) != USB_CAMERA_OK) {
            corvida_tool::printWarning("board %u not served: %s", list[i].index, match.reason);
            continue;
        }
        BoardSource source;
        source.config_path = match.path;
        source.index = list[i].index;
        source.serial = list[i].serial;
        // Goes to standard error, because standard output carries the addresses and the token that
        // a calling program may read.
        std::fprintf(stderr, "corvida: board %u: %s\n", list[i].index, match.reason);
        sources.push_back(source);
    }
    // Reached with an empty list too, so a bus without boards and a bus whose boards all lack a
    // file end with the same message.
    if (sources.empty()) {
        char folders[4096] = {};
        Corvida_configSearchPath(folders, sizeof folders);
        corvida_tool::printError("no board with a configuration file in %s (give --config FILE)", folders);
    }
    return !sources.empty();
}

// SIGINT and SIGTERM are taken from before the first board opens: one that
// comes while the boards start, or just after the addresses are printed,
// stops the server as cleanly as one that comes later (before, the default
// action ended the program half started). Until the main loop runs, their
// sources sit in a context of their own, which the start-up waits look at.
// Once set, every control script and bring-up of the SDK ends at its next
// check, also one that starts later (a board still being opened).
volatile sig_atomic_t g_stopping = 0;

// Turns SIGINT and SIGTERM into a flag, a stop of the SDK's scripts and the end of the main loop.
// GLib delivers each signal as an ordinary source callback, so the handler may call functions that
// a raw signal handler must not. The sources carry a plain pointer to this object, which therefore
// must stay at its address while they are attached.
class StopSignals {
  public:
    explicit StopSignals(GMainLoop* loop) : loop_(loop), startup_(g_main_context_new())
    {
        // The SDK is given the flag's address and the destructor does not withdraw it, so the flag
        // is a global that outlives this object.
        Corvida_setScriptInterruptFlag(&g_stopping);
        attach(startup_);
    }
    ~StopSignals()
    {
        // Destroying a source detaches it from its context, so no callback can reach this object
        // afterwards. The unref then drops the reference kept since the source was created, which
        // is separate from the one the context held.
        for (GSource* source : sources_) {
            g_source_destroy(source);
            g_source_unref(source);
        }
        g_main_context_unref(startup_);
    }
    // During the start-up: true once a signal came.
    bool requested()
    {
        // FALSE keeps each iteration from blocking. The loop goes on until nothing is pending, so
        // a call costs little when no signal came and can be made between short waits.
        while (g_main_context_iteration(startup_, FALSE)) {
        }
        return requested_;
    }
    // Before the main loop: the main context takes them too (the start-up
    // sources stay, so that no signal falls between the two).
    void toMainLoop() { attach(nullptr); }

  private:
    // Adds one source per signal to the context, where null means the default main context. After
    // toMainLoop there are four sources, two in each context, and one signal can fire both of its
    // own; the callback only sets flags and quits the loop, so running twice does no harm.
    void attach(GMainContext* context)
    {
        for (int signal_number : {SIGINT, SIGTERM}) {
            GSource* source = g_unix_signal_source_new(signal_number);
            g_source_set_callback(
                source,
                [](gpointer data) -> gboolean {
                    auto* self = static_cast<StopSignals*>(data);
                    self->requested_ = true;
                    // A control script running for a request, or a board's
                    // bring-up in its pauses, would hold up the shutdown.
                    g_stopping = 1;
                    // Has no effect on a loop that is not running yet, which is why requested_ is
                    // set as well and tested before the loop is run.
                    g_main_loop_quit(self->loop_);
                    // Keeps the source installed, so a second Ctrl-C during a slow shutdown comes
                    // here again instead of ending the process by the default action.
                    return G_SOURCE_CONTINUE;
                },
                this, nullptr);
            g_source_attach(source, context);
            sources_.push_back(source);
        }
    }

    GMainLoop* loop_;
    GMainContext* startup_;
    std::vector<GSource*> sources_;
    bool requested_ = false;
};

} // namespace

// Checks the options, brings everything up in dependency order, runs the loop and takes it all
// down again. Every failure before the loop returns an exit code directly and leaves the clean-up
// of what was already started to the destructors of the local objects.
int corvida_serve::serveMain(int argc, char** argv)
{
    enum {
        // Values from 1000 on cannot collide with the character codes that the other options in
        // the table use.
        kHttpPort = 1000,
        kRtspPort,
        kBitrate,
        kEncoder,
        kPreviewFps,
        kRateLimit,
        kRegisters,
        kNoStart,
        kToken,
        kIdleTimeout,
        kRecordDir,
        kOpen
    };
    // With a null flag pointer getopt_long returns the last member of the entry, which the switch
    // below tests. The all-zero entry ends the table and has to stay last.
    static const option options[] = {{"config", required_argument, nullptr, 'c'},
                                     {"board", required_argument, nullptr, 'd'},
                                     {"serial", required_argument, nullptr, 's'},
                                     {"address", required_argument, nullptr, 'a'},
                                     {"http-port", required_argument, nullptr, kHttpPort},
                                     {"rtsp-port", required_argument, nullptr, kRtspPort},
                                     {"token", required_argument, nullptr, kToken},
                                     {"bitrate", required_argument, nullptr, kBitrate},
                                     {"encoder", required_argument, nullptr, kEncoder},
                                     {"preview-fps", required_argument, nullptr, kPreviewFps},
                                     {"rate-limit", required_argument, nullptr, kRateLimit},
                                     {"allow-registers", no_argument, nullptr, kRegisters},
                                     {"idle-timeout", required_argument, nullptr, kIdleTimeout},
                                     {"record-dir", required_argument, nullptr, kRecordDir},
                                     {"no-start", no_argument, nullptr, kNoStart},
                                     {"open", no_argument, nullptr, kOpen},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
    std::vector<BoardSource> sources;
    // Runs parallel to sources: entry i tells whether --board or --serial was already given for
    // the --config of source i. Both vectors must grow together.
    std::vector<bool> chosen;
    WebSettings web;
    web.address = "127.0.0.1";
    RtspSettings rtsp;
    bool start_streams = true;
    bool open_page = false;
    // Kept apart from the text, so that an empty --token counts as given and is refused for its
    // length instead of passing as no token.
    bool have_token = false;
    std::string token;
    opterr = 0; // optionError reports, with the usage lines
    // The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
    // option; both end in the default case. Only -h exists as a short option, the other letters
    // are just return values of long ones.
    for (int c; (c = getopt_long(argc, argv, ":h", options, nullptr)) != -1;) {
        switch (c) {
        case 'c': {
            BoardSource source;
            source.config_path = optarg;
            // The size before the push is the default index: the first --config takes board 0, the
            // second board 1. A later --board overwrites it.
            source.index = static_cast<uint32_t>(sources.size());
            sources.push_back(source);
            chosen.push_back(false);
            break;
        }
        case 'd':
        case 's':
            // --board and --serial change the last source, so without an earlier --config there is
            // nothing to apply them to, and back() on an empty vector would be undefined.
            if (sources.empty()) {
                return corvida_tool::usageError(kUsage, "--%s comes after the --config it is for",
                                                c == 'd' ? "board" : "serial");
            }
            if (chosen.back()) {
                return corvida_tool::usageError(kUsage, "one --board or --serial per --config");
            }
            chosen.back() = true;
            if (c == 's') {
                if (optarg[0] == '\0') {
                    return corvida_tool::usageError(kUsage, "--serial needs a serial number");
                }
                sources.back().serial = optarg;
            } else if (!corvida_tool::parseU32(optarg, sources.back().index) || sources.back().index > 255) {
                return corvida_tool::usageError(kUsage, "--board takes an index 0 to 255, not '%s'",
                                                corvida_tool::printable(optarg).c_str());
            }
            break;
        case 'a':
            web.address = optarg;
            break;
        case kHttpPort:
        case kRtspPort:
            // The conditional yields a reference to one of the two settings, so parsePort fills
            // the chosen one directly.
            if (!parsePort(optarg, c == kHttpPort ? web.port : rtsp.port)) {
                return corvida_tool::usageError(kUsage, "a port is 0 to 65535, not '%s'",
                                                corvida_tool::printable(optarg).c_str());
            }
            break;
        case kToken:
            token = optarg;
            have_token = true;
            break;
        case kBitrate: {
            uint32_t value = 0;
            if (!corvida_tool::parseU32(optarg, value) || value < 16 || value > 100000) {
                return corvida_tool::usageError(kUsage, "--bitrate takes 16 to 100000 kbit/s, not '%s'",
                                                corvida_tool::printable(optarg).c_str());
            }
            rtsp.bitrate_kbit = value;
            break;
        }
        case kEncoder:
            rtsp.encoder = optarg;
            break;
        case kPreviewFps:
        case kRateLimit: {
            double value = 0;
            const bool fps = c == kPreviewFps;
            // The two options share the parsing but not the limits: --rate-limit 0 passes and
            // means no limit, while --preview-fps 0 is refused because its lowest value is 0.1.
            if (!corvida_tool::parseDouble(optarg, value) || value < (fps ? 0.1 : 0) || value > (fps ? 60 : 100000)) {
                return corvida_tool::usageError(kUsage,
                                                fps ? "--preview-fps takes 0.1 to 60, not '%s'"
                                                    : "--rate-limit takes 0 to 100000, not '%s'",
                                                corvida_tool::printable(optarg).c_str());
            }
            (fps ? web.preview_max_fps : web.rate_limit) = value;
            break;
        }
        case kIdleTimeout:
            if (!corvida_tool::parseDouble(optarg, web.idle_timeout) || web.idle_timeout < 0.1 ||
                web.idle_timeout > 3600) {
                return corvida_tool::usageError(kUsage, "--idle-timeout takes 0.1 to 3600 seconds, not '%s'",
                                                corvida_tool::printable(optarg).c_str());
            }
            break;
        case kRegisters:
            web.allow_registers = true;
            break;
        case kRecordDir:
            // The folder must exist already; it is not created here. Testing it while parsing
            // reports a mistyped path before a board is opened.
            if (!g_file_test(optarg, G_FILE_TEST_IS_DIR)) {
                return corvida_tool::usageError(kUsage, "--record-dir: '%s' is not a folder",
                                                corvida_tool::printable(optarg).c_str());
            }
            web.record_dir = optarg;
            break;
        case kNoStart:
            start_streams = false;
            break;
        case kOpen:
            open_page = true;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return kExitOk;
        default:
            return corvida_tool::optionError(kUsage, c, argv);
        }
    }
    // getopt_long moves arguments that are not options to the end, so whatever remains from optind
    // on is a stray word, even if it stood between options.
    if (optind < argc) {
        return corvida_tool::usageError(kUsage, "unexpected argument '%s'",
                                        corvida_tool::printable(argv[optind]).c_str());
    }
    // A null context ties the loop to the default main context, the one the RTSP output listens in
    // and toMainLoop attaches to.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    StopSignals stop(loop);
    // Has to be taken before discoverBoards fills sources; afterwards the list is no longer empty
    // and boards plugged in later would not be taken up.
    const bool discover = sources.empty();
    std::set<std::string> known;
    if (discover && !discoverBoards(sources, known)) {
        return corvida_tool::kExitNoBoard;
    }
    // Only literal addresses pass, so "localhost" is refused rather than resolved. Both
    // isLocalOnly, which compares text, and the colon test for IPv6 below rely on this.
    if (!g_hostname_is_ip_address(web.address.c_str())) {
        return corvida_tool::usageError(kUsage, "--address takes an IP address, not '%s'",
                                        corvida_tool::printable(web.address).c_str());
    }
    // The command line goes before the environment. An empty environment variable counts as not
    // set, unlike an empty --token.
    if (!have_token) {
        const char* from_environment = std::getenv("CORVIDA_SERVE_TOKEN");
        if (from_environment != nullptr && from_environment[0] != '\0') {
            token = from_environment;
            have_token = true;
        }
    }
    // Applies to a token from either origin: 7 characters are refused, 8 pass. A generated one is
    // made later and has 32.
    if (have_token && token.size() < 8) {
        return corvida_tool::usageError(kUsage, "a token has at least 8 characters");
    }
    bool generated = false;
    if (!have_token && !isLocalOnly(web.address)) {
        token = generateToken();
        generated = true;
        if (token.empty()) {
            corvida_tool::printError("cannot generate a token: no random numbers");
            return corvida_tool::kExitStatus;
        }
    }

    // Comes before the RTSP server and the look-up of encoders, which need GStreamer initialised.
    // The null arguments keep GStreamer's own options out of this command line.
    gst_init(nullptr, nullptr);
    // Declared before the watch and both servers, which are given it: locals are destroyed in
    // reverse order, so on an early return the boards go last.
    std::vector<std::unique_ptr<Board>> boards;
    // The watch learns the boards there now before the boards open (its
    // first listing opens each board), and tells unplugged boards when a
    // board arrives.
    BoardWatch watch(boards, discover, start_streams, known);
    std::string error;
    const bool watching = watch.start(error);
    // A failed watch is not fatal. The boards named at the start are still served, and each is
    // told through setWatched whether it can count on the watch.
    if (!watching) {
        corvida_tool::printWarning("boards are not watched for: %s", error.c_str());
    }
    for (const BoardSource& source : sources) {
        // The size before the push becomes the board's number, so numbers run from 0 without gaps
        // in the order of the sources. The page address /boards/0 below depends on this.
        boards.push_back(std::make_unique<Board>(static_cast<unsigned>(boards.size()), source));
        boards.back()->setWatched(watching);
        if (!boards.back()->start(start_streams, error)) {
            corvida_tool::printError("%s", error.c_str());
            // The exit code is chosen by the wording of the message. Whoever changes "cannot be
            // read" where Board builds it also turns kExitFile into kExitConfigSyntax here.
            const bool unreadable = error.find("cannot be read") != std::string::npos;
            return unreadable ? corvida_tool::kExitFile : corvida_tool::kExitConfigSyntax;
        }
    }

    web.token = token;
    rtsp.address = web.address;
    rtsp.token = token;
    RtspOutput rtsp_output;
    // Started before the web server because the real port is known only now: with --rtsp-port 0
    // the system picks it, and port() is what goes into rtsp_host.
    if (!rtsp_output.start(rtsp, boards, error)) {
        corvida_tool::printError("%s", error.c_str());
        return corvida_tool::kExitStatus;
    }
    const bool v6 = web.address.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + web.address + "]" : web.address;
    web.rtsp_host = host + ":" + std::to_string(rtsp_output.port());
    // Encoder and bit rate are handed on as given, so one command-line option sets them for both
    // servers. Like rtsp_host they must be filled in before the WebServer is constructed from
    // them.
    web.encoder = rtsp.encoder;
    web.bitrate_kbit = rtsp.bitrate_kbit;
    WebServer web_server(web, boards, rtsp_output);
    if (!web_server.start(error)) {
        corvida_tool::printError("%s", error.c_str());
        return corvida_tool::kExitStatus;
    }

    // The boards' first opens run side by side; once announced, the list
    // shows who each board is (or why it is missing).
    const auto opened_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The ten seconds are one deadline for all boards together, not for each. A board still
    // starting when it passes is announced all the same, so one slow board cannot hold the
    // addresses back for good.
    for (const auto& board : boards) {
        while (board->state() == BoardState::Starting && std::chrono::steady_clock::now() < opened_by &&
               !stop.requested()) {
            // Waits in slices of at most 50 ms so that a stop signal is seen soon. The minimum
            // keeps the last slice within the deadline: with 20 ms left it waits 20 ms.
            board->waitOpened(std::min(opened_by, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
        }
    }
    std::printf("web: http://%s:%u/\n", host.c_str(), web_server.port());
    for (const auto& board : boards) {
        std::printf("rtsp: rtsp://%s%s %s\n", web.rtsp_host.c_str(), RtspOutput::mountPath(*board).c_str(),
                    board->name().c_str());
    }
    if (generated) {
        // Printed once, here, and nowhere else.
        std::printf("token: %s\n", token.c_str());
    }
    if (open_page) {
        // With exactly one board the page is that board's own; with none or several it is the
        // list.
        std::string page =
            "http://" + host + ":" + std::to_string(web_server.port()) + (boards.size() == 1 ? "/boards/0" : "/");
        if (!token.empty()) {
            page += "?token=" + token; // the page keeps it for its tab
        }
        std::printf("page: %s\n", page.c_str());
        // Flushed before the browser is launched, so the addresses are visible even if that takes
        // long. Output to a pipe is otherwise held back until its buffer is full.
        std::fflush(stdout);
        openInBrowser(page);
    }
    std::fflush(stdout);

    // Boards plugged in later: served too when the search path chose the
    // boards (its events are handled once the main loop runs).
    watch.setAttach([&](Board& board, std::string& why) {
        // The RTSP mount comes first because it can fail. Returning here leaves the web server
        // untouched and the reason in why, so a board is not shown there without a stream address.
        if (!rtsp_output.addBoard(board, why)) {
            return false;
        }
        web_server.addBoard(board);
        std::printf("rtsp: rtsp://%s%s %s\n", web.rtsp_host.c_str(), RtspOutput::mountPath(board).c_str(),
                    board.name().c_str());
        std::fflush(stdout);
        return true;
    });

    // The main context gets its sources before the last look at the start-up ones, so a signal at
    // this point is seen by at least one of them.
    stop.toMainLoop();
    // Needed because a quit before g_main_loop_run is lost: without this test, a signal taken
    // during the start-up would leave the server running. One that comes after the test is pending
    // in the main context and ends the loop once it runs.
    if (!stop.requested()) {
        g_main_loop_run(loop);
    }

    // The watch stops first, as its attach callback uses both servers and could otherwise add a
    // board to them while they close. The servers follow, since they serve the boards, and only
    // then are the boards shut down and released.
    watch.stop();
    web_server.stop();
    rtsp_output.stop();
    for (auto& board : boards) {
        board->shutdown();
    }
    boards.clear();
    g_main_loop_unref(loop);
    return kExitOk;
}

int main(int argc, char** argv)
{
    // `corvida serve ...` runs this program with argv[0] "corvida serve";
    // `corvida view ...` with "--view" first.
    if (argc > 1 && std::strcmp(argv[1], "--view") == 0) {
        // Drops the program name, so "--view" takes the place of argv[0] and the arguments for
        // runView begin at argv[1] as usual.
        return corvida_serve::runView(argc - 1, argv + 1);
    }
    return corvida_serve::serveMain(argc, argv);
}
