// corvida info: open one board and show its identity.
#include <cstdio>
#include <getopt.h>
#include <vector>

#include "commands.h"
#include "common.h"
#include "corvida/boards.h"
#include "usb_ids.h"

namespace corvida_tool {

static const char kInfoUsage[] = "usage: corvida info [--board INDEX]\n"
                                 "\n"
                                 "Opens a camera board (the one at INDEX as 'corvida list' shows it, board 0\n"
                                 "by default) and shows its device type, board generation and link speed,\n"
                                 "firmware version, board logic (CPLD) presence, version and build date,\n"
                                 "release number, vendor and product ids and serial number.\n"
                                 "\n"
                                 "  -d, --board INDEX   board index (default 0)\n";

// Types 3 and 4 are the same board generation on different links. For a number not listed here,
// runInfo still prints the number beside "unknown".
static const char* deviceTypeMeaning(int type)
{
    switch (type) {
    case 1:
        return "generation 1 board, marker-delimited stream";
    case 2:
        return "generation 2 board, marker-delimited stream";
    case 3:
        return "generation 3 board on a USB 3 link";
    case 4:
        return "generation 3 board on a USB 2 link";
    default:
        return "unknown";
    }
}

int runInfo(int argc, char** argv)
{
    static const option options[] = {
        {"board", required_argument, nullptr, 'd'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    BoardChoice board;
    // Set before the options are parsed, so that a run without --board opens board 0.
    board.index = 0;
    resetOptions();
    // The leading colon in ":d:h" stops getopt_long printing its own messages and makes it return
    // ':' for a missing argument, '?' for an unknown option. Both reach the default case, which
    // passes c on.
    for (int c; (c = getopt_long(argc, argv, ":d:h", options, nullptr)) != -1;) {
        switch (c) {
        case 'd':
            if (!parseBoardIndex(optarg, board, kInfoUsage)) {
                return kExitUsage;
            }
            break;
        case 'h':
            std::fputs(kInfoUsage, stdout);
            return kExitOk;
        default:
            return optionError(kInfoUsage, c, argv);
        }
    }
    // getopt_long leaves plain words after the options, so "corvida info 2" stops here; the index
    // has to come through -d.
    if (optind < argc) {
        return usageError(kInfoUsage, "info takes no arguments besides its options");
    }

    CorvidaCfg cfg = defaultOpenCfg();
    Camera camera;
    // A non-zero code from open becomes the exit code of the command.
    if (int code = camera.open(cfg, board)) {
        return code;
    }
    void* handle = camera.handle();

    // What the board says about itself (the SDK's one identification), and
    // where it sits on the bus.
    CorvidaBoardInfo info{};
    info.size = sizeof info;
    // The status is kept and tested only after the first two lines are printed, since those need
    // nothing from info.
    int info_status = Corvida_getBoardInfo(handle, &info);
    CorvidaBoardIdentity usb{};
    bool have_usb = false;
    CorvidaBoardIdentity* boards = nullptr;
    const int listed = Corvida_listAllBoards(&boards);
    // listed holds either a count or a status code, so it is compared with the index only once the
    // status test has ruled out a code. With one board listed, index 0 passes and index 1 leaves
    // have_usb false.
    if (board.index >= 0 && !CORVIDA_IS_STATUS(listed) && listed > board.index) {
        // Copied out of the array because the list is freed before anything is printed.
        usb = boards[board.index];
        have_usb = true;
    }
    Corvida_freeBoards(boards);

    std::printf("board %d\n", board.index);
    std::printf("  device type      %u (%s)\n", cfg.usb_type, deviceTypeMeaning(cfg.usb_type));
    // The lines below all read info, so the output ends here with the reason; the exit code is
    // still kExitOk, as the board did open.
    if (info_status != USB_CAMERA_OK) {
        std::printf("  generation       unknown (%s)\n", statusName(info_status).c_str());
        return kExitOk;
    }
    std::printf("  generation       %u\n", info.generation);
    // Without a list entry the last three strings are empty and the line ends after the link
    // number, with no brackets.
    std::printf("  link speed       USB %u%s%s%s\n", info.link, have_usb ? " (" : "",
                have_usb ? usbSpeedName(usb.speed) : "", have_usb ? ")" : "");
    if (info.firmware[0] != '\0') {
        std::printf("  firmware         %s\n", info.firmware);
    } else {
        std::printf("  firmware         unknown\n");
    }
    if (!info.has_cpld) {
        std::printf("  CPLD             none\n");
    } else if (info.cpld_date[0] != '\0') {
        std::printf("  CPLD             version 0x%02x, built %s\n", info.cpld_version, info.cpld_date);
    } else {
        std::printf("  CPLD             version 0x%02x\n", info.cpld_version);
    }
    // The list entry is the source of the release number and bus address, so those lines are left
    // out without it, and the ids come from info instead.
    if (have_usb) {
        std::printf("  release number   0x%04x\n", usb.release);
        std::printf("  vendor id        0x%04x\n", usb.vendor_id);
        std::printf("  product id       0x%04x\n", usb.product_id);
        // Both numbers are padded to three digits: bus 1, address 4 prints as 001:004.
        std::printf("  bus address      %03u:%03u\n", usb.bus, usb.address);
    } else {
        std::printf("  vendor id        0x%04x\n", info.vendor_id);
        std::printf("  product id       0x%04x\n", info.product_id);
    }
    if (info.serial[0] != '\0') {
        std::printf("  serial number    %s\n", printable(info.serial).c_str());
    } else {
        std::printf("  serial number    unknown\n");
    }
    return kExitOk;
}

} // namespace corvida_tool
