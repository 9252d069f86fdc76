// corvida view: the server for one board on a free loopback port, with the
// board's page opened in the user's browser.
#include "view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <glib.h>

#include "common.h"

namespace corvida_serve {

namespace {

const char kViewUsage[] =
    "usage: corvida view [FILE] [--serial TEXT | --board N] [--record-dir FOLDER] [--no-browser]\n"
    "\n"
    "Brings a board up, serves it on a free port of 127.0.0.1 as 'corvida serve'\n"
    "does (live picture over WebRTC or MJPEG, statistics, controls, stills) and\n"
    "opens its page in the browser (xdg-open). Where no browser can be opened\n"
    "(no display, no xdg-open) it prints the page's address to open by hand.\n"
    "Without FILE the board's configuration file is found on the search path.\n"
    "Ctrl-C (SIGINT) or SIGTERM stops it cleanly.\n"
    "\n"
    "Options:\n"
    "  --serial TEXT   the board with this serial number\n"
    "  --board N       the board with this index, as 'corvida list' counts\n"
    "                  (default: the first board; with FILE, board 0)\n"
    "  --record-dir FOLDER  let the page record the board into files in this folder\n"
    "                  (off without it)\n"
    "  --no-browser    print the page's address only\n"
    "  --help          this help\n"
    "\n"
    "Exit status:\n"
    "  0    stopped by SIGINT or SIGTERM\n"
    "  1    a port cannot be opened, or no H.264 encoder is installed\n"
    "  2    the configuration file is malformed or does not describe frames it can serve\n"
    "  3    the configuration file cannot be read, or without FILE none is found\n"
    "  4    no camera board found, or none with that serial number or index\n"
    "  64   invalid arguments\n";

} // namespace

// Turns the viewer's few options into a full argument list for serveMain, which does the serving
// and whose exit status is returned. Bad arguments and a failed search for a board return before
// the server is started.
int runView(int argc, char** argv)
{
    static const option options[] = {
        {"serial", required_argument, nullptr, 's'}, {"board", required_argument, nullptr, 'd'},
        {"no-browser", no_argument, nullptr, 'n'},   {"record-dir", required_argument, nullptr, 'r'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
    std::string serial;
    std::string record_dir;
    corvida_tool::BoardChoice choice;
    bool browser = true;
    opterr = 0;
    // The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
    // option; both reach the default case. With opterr at 0 getopt prints nothing itself, so
    // optionError has the only word.
    for (int c; (c = getopt_long(argc, argv, ":h", options, nullptr)) != -1;) {
        switch (c) {
        case 's':
            if (optarg[0] == '\0') {
                return corvida_tool::usageError(kViewUsage, "--serial needs a serial number");
            }
            serial = optarg;
            break;
        case 'd':
            if (!corvida_tool::parseBoardIndex(optarg, choice, kViewUsage)) {
                return corvida_tool::kExitUsage;
            }
            break;
        case 'n':
            browser = false;
            break;
        case 'r':
            record_dir = optarg; // checked by the server
            break;
        case 'h':
            std::fputs(kViewUsage, stdout);
            return corvida_tool::kExitOk;
        default:
            return corvida_tool::optionError(kViewUsage, c, argv);
        }
    }
    // A negative index means that --board was not given, so this catches the two options together
    // in either order.
    if (!serial.empty() && choice.index >= 0) {
        return corvida_tool::usageError(kViewUsage, "--serial and --board both choose the board: give one");
    }
    if (argc - optind > 1) {
        return corvida_tool::usageError(kViewUsage, "one FILE at most, not also '%s'",
                                        corvida_tool::printable(argv[optind + 1]).c_str());
    }
    // An empty FILE argument counts as none and leads to the search as well.
    std::string path = optind < argc ? argv[optind] : "";
    if (path.empty()) {
        // The board chosen and its file found by the SDK's search, so that
        // the server is given exactly one board.
        std::string reason;
        int index = 0;
        // On success path, index and reason are filled in; a failure's code becomes the exit
        // status of the command.
        const int found = corvida_tool::findBoardConfig(choice, serial, path, reason, index);
        if (found != corvida_tool::kExitOk) {
            return found;
        }
        std::fprintf(stderr, "corvida: %s\n", reason.c_str());
        // With --serial the serial number goes on choosing the board. Otherwise the index found
        // here is passed on, so that the server takes the same board and does not choose anew.
        if (serial.empty()) {
            choice.index = index;
        }
    }

    std::vector<std::string> args = {"corvida view", "--config", path};
    if (!serial.empty()) {
        args.insert(args.end(), {"--serial", serial});
    } else if (choice.index >= 0) {
        // With FILE and neither option no board is named, and the server's own default applies.
        args.insert(args.end(), {"--board", std::to_string(choice.index)});
    }
    // Port 0 lets the system pick a free port, so several viewers can run side by side.
    args.insert(args.end(), {"--address", "127.0.0.1", "--http-port", "0", "--rtsp-port", "0"});
    if (!record_dir.empty()) {
        args.insert(args.end(), {"--record-dir", record_dir});
    }
    if (browser) {
        args.push_back("--open");
    }
    // The pointers lead into the strings of args, which must not be changed or destroyed until
    // serveMain returns. The closing null is not counted in the size passed on, as with main's own
    // argv.
    std::vector<char*> server_argv;
    for (std::string& arg : args) {
        server_argv.push_back(&arg[0]);
    }
    server_argv.push_back(nullptr);
    optind = 0; // the server parses its own options from the start
    return serveMain(static_cast<int>(args.size()), server_argv.data());
}

// Returns as soon as the opener is started. Each way to fail ends in a message and not in an
// error, since the server is of use without a browser too.
void openInBrowser(const std::string& url)
{
    // A terminal without a desktop: xdg-open would start a text browser
    // that fights this program for the terminal.
    const bool desktop = (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) ||
                         (std::getenv("WAYLAND_DISPLAY") && *std::getenv("WAYLAND_DISPLAY"));
    // The path found is allocated by GLib and freed once the child has been started. Without a
    // desktop the search is skipped, and null leads to the same message branch.
    gchar* opener = desktop ? g_find_program_in_path("xdg-open") : nullptr;
    if (opener == nullptr) {
        std::fprintf(stderr, "corvida: %s: open the page's address in a browser; Ctrl-C stops the viewer\n",
                     desktop ? "xdg-open is not installed" : "no display to open a browser on");
        return;
    }
    gchar* child_argv[] = {opener, const_cast<gchar*>(url.c_str()), nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    // The opener (and a browser it starts) in a session of its own: Ctrl-C
    // in this terminal stops the viewer, not the user's browser.
    const gboolean spawned = g_spawn_async(
        nullptr, child_argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD), [](gpointer) { setsid(); },
        nullptr, &pid, &error);
    g_free(opener);
    if (!spawned) {
        std::fprintf(stderr, "corvida: cannot run xdg-open (%s): open the page's address in a browser\n",
                     error->message);
        g_error_free(error);
        return;
    }
    std::fprintf(stderr, "corvida: opening the page in the browser; Ctrl-C stops the viewer\n");
    // The exit status arrives later through the main loop, which must be running for it. This
    // needs G_SPAWN_DO_NOT_REAP_CHILD above: otherwise GLib collects the child itself and nothing
    // is left to watch.
    g_child_watch_add(
        pid,
        [](GPid child, gint wait_status, gpointer) {
            GError* failed = nullptr;
            // False for an exit code other than 0 and for an end by a signal; failed then holds
            // the reason.
            if (!g_spawn_check_wait_status(wait_status, &failed)) {
                std::fprintf(stderr,
                             "corvida: xdg-open could not open a browser (%s): open the page's address in "
                             "one\n",
                             failed->message);
                g_error_free(failed);
            }
            g_spawn_close_pid(child);
        },
        nullptr);
}

} // namespace corvida_serve
