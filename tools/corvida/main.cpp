// corvida: list, identify, configure and capture from camera boards.
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "common.h"
#include "corvida/config_parser.h"

using namespace corvida_tool;

namespace {

// Finds the subcommand named by the first argument and runs it with the arguments that follow.
// main answers help and version itself, then looks the name up in kCommands; the function found
// there returns the exit status of the process. serve and view do not run in this program:
// runServerProgram replaces the process with corvida-serve from the same folder. resetOptions
// gives a subcommand's option parser a fresh getopt state.
const char kUsage[] = "usage: corvida COMMAND [OPTIONS]\n"
                      "       corvida --help | --version\n"
                      "\n"
                      "Commands:\n"
                      "  list       list the camera boards on the USB bus\n"
                      "  info       open a board and show its identity\n"
                      "  config     show what a configuration file holds, or its first error\n"
                      "  capture    configure a board from a configuration file and save frames\n"
                      "  record     configure a board and write its frames to one recording\n"
                      "  rec        describe, export or repair a recording\n"
                      "  ctrl       list the controls of a configuration file, or set one\n"
                      "  reg        read or write a sensor, CPLD or other I2C register\n"
                      "  userdata   read or write the board's user data\n"
                      "  doctor     check whether this host can stream its boards as configured\n"
                      "  serve      serve boards on the network: RTSP, a web viewer, a JSON interface\n"
                      "  view       serve one board on this host and open its page in the browser\n"
                      "\n"
                      "'corvida COMMAND --help' describes each command; 'corvida --version'\n"
                      "prints the SDK version.\n"
                      "\n"
                      "Exit status:\n"
                      "  0    success\n"
                      "  1    a camera operation failed (the message names its status code)\n"
                      "  2    the configuration file is malformed (the message gives the line)\n"
                      "  3    a file cannot be read or written\n"
                      "  4    no camera board found, or none at the given index\n"
                      "  5    capture ended with fewer frames than asked for\n"
                      "  6    the board's frames do not match the configuration file\n"
                      "  64   invalid arguments\n"
                      "  130  interrupted\n";

// `corvida serve` and `corvida view` are the program corvida-serve beside
// this one (built only where its network libraries are present).
int runServerProgram(const char* command, char** argv, bool view)
{
    char self[4096];
    // The link names the running binary itself, so the folder is right even when the command was
    // found through PATH. readlink adds no terminator, hence the byte held back for it.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path;
    if (length > 0) {
        self[length] = '\0';
        path = self;
        // For /opt/bin/corvida the last slash is at 8, so the first 9 characters, "/opt/bin/",
        // stay and the result is /opt/bin/corvida-serve.
        path = path.substr(0, path.find_last_of('/') + 1) + "corvida-serve";
    }
    // path is still empty when readlink failed; the message then says "this program" in place of a
    // folder.
    if (path.empty() || access(path.c_str(), X_OK) != 0) {
        printError("'%s' is not built: there is no corvida-serve beside %s. Build it with 'cmake --build build "
                   "--target corvida-serve'; CMake makes it when GStreamer's RTSP server, libsoup 3 and json-glib "
                   "are installed (libgstrtspserver-1.0-dev, libsoup-3.0-dev, libjson-glib-dev: "
                   "scripts/install-deps.sh)",
                   command, path.empty() ? "this program" : path.substr(0, path.find_last_of('/')).c_str());
        return kExitStatus;
    }
    // corvida-serve [--view] ARGS..., named for the command.
    std::string name = std::string("corvida ") + command;
    // args only points into name, so name has to live until execv. It becomes the server's
    // argv[0].
    std::vector<char*> args = {&name[0]};
    if (view) {
        // execv takes pointers to non-const char but does not change the strings, so the cast is
        // harmless.
        args.push_back(const_cast<char*>("--view"));
    }
    // Starts after the command name and relies on the null pointer that ends main's argv.
    for (char** arg = argv + 1; *arg != nullptr; ++arg) {
        args.push_back(*arg);
    }
    args.push_back(nullptr);
    // Returns only on failure. On success corvida-serve takes over this process, and its exit
    // status is what the caller sees.
    execv(path.c_str(), args.data());
    printError("cannot run %s", path.c_str());
    return kExitStatus;
}

int runServe(int, char** argv) { return runServerProgram("serve", argv, false); }
int runView(int, char** argv) { return runServerProgram("view", argv, true); }

// run gets the arguments from the command name on, so its argv[0] is that name, and it returns the
// exit status.
struct Command {
    const char* name;
    int (*run)(int, char**);
};

// Names must match in full. The command list in kUsage is written by hand, so a new entry here
// needs its line there too.
const Command kCommands[] = {
    {"list", runList},         {"info", runInfo},   {"config", runConfig}, {"capture", runCapture},
    {"record", runRecord},     {"rec", runRec},     {"ctrl", runCtrl},     {"reg", runReg},
    {"userdata", runUserdata}, {"serve", runServe}, {"view", runView},     {"doctor", runDoctor},
};

} // namespace

namespace corvida_tool {
// getopt keeps its position in globals, so runList, parseRecordOptions and recExport call this
// before their first getopt_long.
void resetOptions()
{
    optind = 0; // GNU getopt: 0 restarts scanning from scratch
    opterr = 0; // optionError reports, with the subcommand's usage line
}
} // namespace corvida_tool

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usageError(kUsage, "no command given (see 'corvida --help')");
    }
    const char* name = argv[1];
    if (!std::strcmp(name, "--help") || !std::strcmp(name, "-h") || !std::strcmp(name, "help")) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (!std::strcmp(name, "--version")) {
        std::printf("corvida %s (camera library %s, configuration parser %s)\n", CORVIDA_TOOL_VERSION,
                    Corvida_version(), corvida_config_parser_version());
        return kExitOk;
    }
    // Called once ahead of the dispatch, so each subcommand starts after it; help and version have
    // returned by then.
    trustScriptsFromEnvironment();
    for (const Command& command : kCommands) {
        if (!std::strcmp(name, command.name)) {
            // For "corvida list --watch" the subcommand gets argc 2 and {"list", "--watch"}:
            // getopt skips element 0 and starts at the option.
            return command.run(argc - 1, argv + 1);
        }
    }
    return usageError(kUsage, "unknown command '%s' (see 'corvida --help')", printable(name).c_str());
}
