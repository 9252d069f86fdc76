// corvida list: the camera boards on the USB bus.
#include <cstdio>
#include <getopt.h>
#include <vector>

#include "commands.h"
#include "common.h"
#include "usb_ids.h"

namespace corvida_tool {

static const char kListUsage[] = "usage: corvida list\n"
                                 "\n"
                                 "Lists every camera board on the USB bus (vendor ids 0x52CB and 0x04B4):\n"
                                 "its index for --board, vendor and product id, release number, link\n"
                                 "speed and the serial number kept in its user data (as text when\n"
                                 "printable, otherwise in hexadecimal). A board that cannot be opened\n"
                                 "shows why instead of its serial number (no permission: see the udev\n"
                                 "rule in docs/tool.md; busy: another program uses it).\n"
                                 "Exit status 4 when no board is found, 1 when a board cannot be opened.\n";

int runList(int argc, char** argv)
{
    static const option options[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    resetOptions();
    for (int c; (c = getopt_long(argc, argv, ":h", options, nullptr)) != -1;) {
        if (c == 'h') {
            std::fputs(kListUsage, stdout);
            return kExitOk;
        }
        return optionError(kListUsage, c, argv);
    }
    if (optind < argc) {
        return usageError(kListUsage, "list takes no arguments");
    }
    int count = 0;
    if (int code = countBoards(count)) {
        return code;
    }
    // Boards may come and go between the two calls; leave room.
    std::vector<CorvidaIndexinfo> boards(static_cast<size_t>(count) + 16);
    int listed = Corvida_scan(boards.data());
    if (CORVIDA_IS_STATUS(listed)) {
        printError("scanning for camera boards failed: %s", statusText(listed).c_str());
        return kExitStatus;
    }
    if (listed > static_cast<int>(boards.size())) {
        listed = static_cast<int>(boards.size());
    }
    std::vector<UsbIds> ids = listBoardIds(true);
    int unopened = 0;
    std::string first_reason;
    std::printf("%-5s  %-9s  %-7s  %-24s  %s\n", "INDEX", "ID", "RELEASE", "SPEED", "SERIAL");
    for (int i = 0; i < listed; ++i) {
        const CorvidaIndexinfo& board = boards[static_cast<size_t>(i)];
        char id[16] = "?";
        char release[16] = "?";
        const char* speed = "?";
        if (static_cast<size_t>(i) < ids.size()) {
            const UsbIds& usb = ids[static_cast<size_t>(i)];
            std::snprintf(id, sizeof id, "%04x:%04x", usb.vendor_id, usb.product_id);
            std::snprintf(release, sizeof release, "0x%04x", usb.release);
            speed = usbSpeedName(usb.speed);
        }
        // A board that could not be opened has no serial number to show.
        std::string serial = formatSerial(board.serial_number, sizeof board.serial_number);
        if (static_cast<size_t>(i) < ids.size() && ids[static_cast<size_t>(i)].open_error != 0) {
            std::string reason = usbErrorAdvice(ids[static_cast<size_t>(i)].open_error);
            serial = "(cannot open: " + reason + ")";
            if (unopened++ == 0) {
                first_reason = reason;
            }
        }
        std::printf("%-5u  %-9s  %-7s  %-24s  %s\n", board.usb_index, id, release, speed, serial.c_str());
    }
    if (unopened) {
        printError("%d of %d board%s could not be opened: %s", unopened, listed, listed == 1 ? "" : "s",
                   first_reason.c_str());
        return kExitStatus;
    }
    return kExitOk;
}

} // namespace corvida_tool
