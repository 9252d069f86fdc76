// corvida doctor: whether this host can carry its boards as configured,
// before streaming (the SDK's host check, corvida/doctor.h).
#include <cstdio>
#include <getopt.h>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "corvida/doctor.h"

namespace corvida_tool {

// Printed on --help, and handed to optionError for a bad option. The exit statuses listed at its
// end are the verdict that runDoctor returns unchanged, so the two must agree.
static const char kDoctorUsage[] = "usage: corvida doctor [--json] [--record-dir FOLDER] [FILE...]\n"
                                   "\n"
                                   "Checks whether this host can stream its camera boards as configured,\n"
                                   "and prints a verdict per line (ok, warning, FAIL) with the fix:\n"
                                   "  access     can this user open each board (else the udev rule that allows it)\n"
                                   "  link       the negotiated link speed against what the board supports, and\n"
                                   "             the host controller and port it hangs on\n"
                                   "  config     the configuration each board streams, its frame size, rate and\n"
                                   "             transfer ring\n"
                                   "  bandwidth  the bytes per second of the boards of each USB bus, summed,\n"
                                   "             against that link's practical budget\n"
                                   "  memory     the transfer buffers all cameras pin, summed, against the\n"
                                   "             kernel's usbfs memory limit (usbfs_memory_mb)\n"
                                   "  sdk        the SDK version and the configuration search path\n"
                                   "  record     the recording folder of --record-dir\n"
                                   "Without FILE each board gets the configuration the search path finds for\n"
                                   "it; one FILE is streamed by every board (as 'capture --all'); several are\n"
                                   "given to the boards in the order 'corvida list' shows them. Run it while\n"
                                   "the boards are not streaming. docs/troubleshooting.md explains each verdict.\n"
                                   "\n"
                                   "  -j, --json               the report as one JSON object\n"
                                   "  -r, --record-dir FOLDER  also check the folder recordings go to\n"
                                   "\n"
                                   "Exit status 0 when all is well, 1 with warnings, 2 when a board cannot\n"
                                   "stream as configured; 64 for invalid arguments.\n";

// Passes the options and files to the SDK's host check, prints its report as text or JSON and
// returns its verdict as the exit status. A check that cannot run at all gives kExitStatus instead
// and prints no report.
int runDoctor(int argc, char** argv)
{
    static const option options[] = {{"json", no_argument, nullptr, 'j'},
                                     {"record-dir", required_argument, nullptr, 'r'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
    bool json = false;
    std::string record_dir;
    resetOptions();
    // The colon at the start of the option string makes getopt_long stay silent and return ':' for
    // a missing argument and '?' for an unknown option; both reach optionError through the default
    // case.
    for (int c; (c = getopt_long(argc, argv, ":jr:h", options, nullptr)) != -1;) {
        switch (c) {
        case 'j':
            json = true;
            break;
        case 'r':
            record_dir = optarg;
            break;
        case 'h':
            std::fputs(kDoctorUsage, stdout);
            return kExitOk;
        default:
            return optionError(kDoctorUsage, c, argv);
        }
    }
    // getopt_long leaves optind at the first argument that is not an option, so the rest are the
    // FILE names. The list points into argv, which outlives the check.
    std::vector<const char*> files(argv + optind, argv + argc);
    CorvidaDoctorOptions request{};
    request.size = sizeof request;
    // No files and no folder are passed as null; without files each board gets the configuration
    // the search path finds.
    request.config_files = files.empty() ? nullptr : files.data();
    request.config_count = static_cast<uint32_t>(files.size());
    request.record_dir = record_dir.empty() ? nullptr : record_dir.c_str();
    CorvidaDoctorReport* report = nullptr;
    if (int status = Corvida_doctorRun(&request, &report)) {
        printError("the host check failed: %s", statusText(status).c_str());
        return kExitStatus;
    }
    const int format = json ? CORVIDA_DOCTOR_FORMAT_JSON : CORVIDA_DOCTOR_FORMAT_TEXT;
    // Called without a buffer, the formatter returns the length of the report; the second call
    // fills the string. For a report of 500 characters it is given 501 bytes, the last one for the
    // terminating zero, which falls on the string's own terminator.
    std::string text(Corvida_doctorFormat(report, format, nullptr, 0), '\0');
    Corvida_doctorFormat(report, format, &text[0], text.size() + 1);
    std::fputs(text.c_str(), stdout);
    // The verdict is read from the report, so it must be fetched before Corvida_doctorFree.
    const int verdict = Corvida_doctorVerdict(report);
    Corvida_doctorFree(report);
    return verdict;
}

} // namespace corvida_tool
