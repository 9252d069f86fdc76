// corvida info: open one board and show its identity.
#include <cstdio>
#include <getopt.h>

#include "commands.h"
#include "common.h"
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

static constexpr uint32_t kCpld = 0x46;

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

// The board logic answers on I2C address 0x46 when its scratch register
// keeps a written value; the old value is put back.
static bool detectCpld(void* handle)
{
    uint32_t old = 0;
    if (Corvida_readReg_8_8(handle, kCpld, 4, &old) != USB_CAMERA_OK) {
        return false;
    }
    uint32_t probe = (old ^ 0xA5u) & 0xFFu;
    uint32_t readback = 0;
    if (Corvida_writeReg_8_8(handle, kCpld, 4, probe) != USB_CAMERA_OK ||
        Corvida_readReg_8_8(handle, kCpld, 4, &readback) != USB_CAMERA_OK || readback != probe) {
        return false;
    }
    Corvida_writeReg_8_8(handle, kCpld, 4, old);
    return true;
}

int runInfo(int argc, char** argv)
{
    static const option options[] = {
        {"board", required_argument, nullptr, 'd'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    BoardChoice board;
    board.index = 0;
    resetOptions();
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
    if (optind < argc) {
        return usageError(kInfoUsage, "info takes no arguments besides its options");
    }

    CorvidaCfg cfg = defaultOpenCfg();
    Camera camera;
    if (int code = camera.open(cfg, board)) {
        return code;
    }
    void* handle = camera.handle();

    uint8_t generation = 0;
    uint8_t speed = 0;
    int usb_type_status = Corvida_getUsbType(handle, &generation, &speed);

    uint8_t version[2] = {};
    int firmware_status = Corvida_getboardConfig(handle, 0x80, 0, 0, sizeof version, version);

    bool has_cpld = detectCpld(handle);
    uint32_t cpld_version = 0;
    uint32_t date[3] = {};
    bool have_date = false;
    if (has_cpld && Corvida_readReg_8_8(handle, kCpld, 0, &cpld_version) == USB_CAMERA_OK && cpld_version > 0x22) {
        have_date = true;
        for (uint32_t i = 0; i < 3; ++i) {
            have_date = Corvida_readReg_8_8(handle, kCpld, 5 + i, &date[i]) == USB_CAMERA_OK && have_date;
        }
    }

    uint8_t serial[CORVIDA_SERIAL_NUMBER_SIZE] = {};
    int serial_status = Corvida_readUserData(handle, 0x3F0, sizeof serial, serial);

    std::vector<UsbIds> ids = listBoardIds();
    const UsbIds* usb =
        static_cast<size_t>(board.index) < ids.size() ? &ids[static_cast<size_t>(board.index)] : nullptr;

    std::printf("board %d\n", board.index);
    std::printf("  device type      %u (%s)\n", cfg.usb_type, deviceTypeMeaning(cfg.usb_type));
    if (usb_type_status == USB_CAMERA_OK) {
        std::printf("  generation       %u\n", generation);
        std::printf("  link speed       USB %u%s%s%s\n", speed, usb ? " (" : "", usb ? usbSpeedName(usb->speed) : "",
                    usb ? ")" : "");
    } else {
        std::printf("  generation       unknown (%s)\n", statusName(usb_type_status).c_str());
    }
    if (firmware_status == USB_CAMERA_OK) {
        std::printf("  firmware         %u.%u\n", version[0], version[1]);
    } else {
        std::printf("  firmware         unknown (%s)\n", statusName(firmware_status).c_str());
    }
    if (!has_cpld) {
        std::printf("  CPLD             none\n");
    } else if (have_date) {
        std::printf("  CPLD             version 0x%02x, built 20%02u-%02u-%02u\n", cpld_version, date[0], date[1],
                    date[2]);
    } else {
        std::printf("  CPLD             version 0x%02x\n", cpld_version);
    }
    if (usb) {
        std::printf("  release number   0x%04x\n", usb->release);
        std::printf("  vendor id        0x%04x\n", usb->vendor_id);
        std::printf("  product id       0x%04x\n", usb->product_id);
        std::printf("  bus address      %03u:%03u\n", usb->bus, usb->address);
    } else {
        std::printf("  vendor id        0x%04x\n", cfg.vendor_id);
    }
    if (serial_status == USB_CAMERA_OK) {
        std::printf("  serial number    %s\n", formatSerial(serial, sizeof serial).c_str());
    } else {
        std::printf("  serial number    unknown (%s)\n", statusName(serial_status).c_str());
    }
    return kExitOk;
}

} // namespace corvida_tool
