// corvida reg: read or write one register on the board's I2C bus.
#include <cstdio>
#include <cstring>
#include <getopt.h>

#include "commands.h"
#include "common.h"
#include "config_file.h"
#include "corvida/bringup.h"

namespace corvida_tool {

// Shown on stdout by --help and handed to usageError for bad command lines. The mode names, the
// 0..4 range and address 0x46 are repeated in the code below, so a change there needs one here.
static const char kRegUsage[] = "usage: corvida reg read  TARGET [--board INDEX] REGISTER\n"
                                "       corvida reg write TARGET [--board INDEX] REGISTER VALUE\n"
                                "\n"
                                "Reads or writes one register, for bring-up and repair. TARGET is one of:\n"
                                "  -c, --config FILE   the image sensor, at the I2C address and with the\n"
                                "                      register widths (I2C_MODE) of the configuration file\n"
                                "  --cpld              the board logic (I2C address 0x46, 8-bit register and\n"
                                "                      value)\n"
                                "  --i2c ADDRESS       any device on the board's I2C bus, with --mode\n"
                                "Options:\n"
                                "  --mode MODE         register address and value widths: 8_8, 8_16, 16_8,\n"
                                "                      16_16 or 16_32 (or the I2C_MODE number 0..4); default\n"
                                "                      8_8, or the file's with --config\n"
                                "  -d, --board INDEX   board index as 'corvida list' shows it (default: first)\n"
                                "Numbers are decimal or 0x hexadecimal.\n";

static bool parseMode(const std::string& text, uint32_t& mode)
{
    const int named = corvida_i2c_mode_from_name(text.c_str());
    if (named >= 0) {
        mode = static_cast<uint32_t>(named);
        return true;
    }
    return parseU32(text, mode) && Corvida_registerWidths(mode, nullptr, nullptr) == USB_CAMERA_OK;
}

int runReg(int argc, char** argv)
{
    static const option options[] = {{"config", required_argument, nullptr, 'c'},
                                     {"cpld", no_argument, nullptr, 'C'},
                                     {"i2c", required_argument, nullptr, 'a'},
                                     {"mode", required_argument, nullptr, 'm'},
                                     {"board", required_argument, nullptr, 'd'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
    BoardChoice board;
    std::string config_path;
    bool cpld = false;
    bool have_address = false;
    bool have_mode = false;
    uint32_t address = 0;
    uint32_t mode = 0;
    resetOptions();
    for (int c; (c = getopt_long(argc, argv, ":c:d:h", options, nullptr)) != -1;) {
        switch (c) {
        case 'c':
            config_path = optarg;
            break;
        case 'C':
            cpld = true;
            break;
        case 'a':
            if (!parseU32(optarg, address) || address > 0xFF) {
                return usageError(kRegUsage, "invalid I2C address '%s' (expected 0..0xFF)", printable(optarg).c_str());
            }
            have_address = true;
            break;
        case 'm':
            if (!parseMode(optarg, mode)) {
                return usageError(kRegUsage, "invalid mode '%s' (expected 8_8, 8_16, 16_8, 16_16 or 16_32)",
                                  printable(optarg).c_str());
            }
            have_mode = true;
            break;
        case 'd':
            if (!parseBoardIndex(optarg, board, kRegUsage)) {
                return kExitUsage;
            }
            break;
        case 'h':
            std::fputs(kRegUsage, stdout);
            return kExitOk;
        default:
            return optionError(kRegUsage, c, argv);
        }
    }
    if (optind >= argc) {
        return usageError(kRegUsage, "reg needs an action: read or write");
    }
    std::string action = argv[optind++];
    bool write = action == "write";
    if (!write && action != "read") {
        return usageError(kRegUsage, "unknown reg action '%s' (expected read or write)", printable(action).c_str());
    }
    if (argc - optind != (write ? 2 : 1)) {
        return usageError(kRegUsage, "reg %s needs %s", action.c_str(), write ? "REGISTER VALUE" : "REGISTER");
    }
    if (static_cast<int>(cpld) + static_cast<int>(have_address) +
            static_cast<int>(!config_path.empty() && !have_address) !=
        1) {
        return usageError(kRegUsage, "choose one target: --config FILE, --cpld or --i2c ADDRESS");
    }
    if (cpld && have_mode && mode != 0) {
        printError("the board logic has 8-bit registers and values; --mode does not apply");
        return kExitUsage;
    }
    uint32_t reg = 0;
    uint32_t value = 0;
    if (!parseU32(argv[optind], reg)) {
        return usageError(kRegUsage, "invalid register '%s'", printable(argv[optind]).c_str());
    }
    if (write && !parseU32(argv[optind + 1], value)) {
        return usageError(kRegUsage, "invalid value '%s'", printable(argv[optind + 1]).c_str());
    }

    LoadedConfig config;
    CorvidaCfg cfg = defaultOpenCfg();
    bool sensor = false;
    if (!config_path.empty()) {
        if (int code = loadConfigOrReport(config_path, config)) {
            return code;
        }
        Corvida_cfgFromConfig(&config.data.camera_param, &cfg); // geometry is not needed for registers
        if (!have_address) {
            sensor = true;
            address = cfg.i2c_address;
            if (!have_mode) {
                mode = cfg.i2c_mode;
            }
        }
    }
    if (cpld) {
        address = 0x46;
        mode = 0;
    }
    if (sensor && mode > 4) {
        printError("the configuration file's I2C_MODE %u is not a valid mode", mode);
        return kExitConfigSyntax;
    }
    // The library's widths: told before the board is opened.
    uint32_t address_bits = 0;
    uint32_t value_bits = 0;
    Corvida_registerWidths(mode, &address_bits, &value_bits);
    if (address_bits < 32 && reg >> address_bits != 0) {
        return usageError(kRegUsage, "register 0x%X does not fit a %u-bit register address", reg, address_bits);
    }
    if (write && value_bits < 32 && value >> value_bits != 0) {
        return usageError(kRegUsage, "value 0x%X does not fit the register's %u bits", value, value_bits);
    }

    Camera camera;
    if (int code = camera.open(cfg, board)) {
        return code;
    }
    void* handle = camera.handle();
    const int status = write ? Corvida_writeRegister(handle, int(mode), int(address), reg, value)
                             : Corvida_readRegister(handle, int(mode), int(address), reg, &value);
    if (status != USB_CAMERA_OK) {
        if (!CORVIDA_IS_STATUS(status)) {
            printError("register 0x%X of I2C device 0x%02X: the board reports I2C status %d", reg, address, status);
        } else {
            printError("%s register 0x%X of I2C device 0x%02X failed: %s", write ? "writing" : "reading", reg, address,
                       statusText(status).c_str());
        }
        return kExitStatus;
    }
    if (write) {
        std::printf("0x%02X:0x%04X <- 0x%X\n", address, reg, value);
    } else {
        std::printf("0x%02X:0x%04X = 0x%X (%u)\n", address, reg, value, value);
    }
    return kExitOk;
}

} // namespace corvida_tool
