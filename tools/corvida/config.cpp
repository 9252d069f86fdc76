// corvida config: what the parser read from a configuration file.
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>

#include "commands.h"
#include "common.h"
#include "config_check.h"
#include "config_file.h"
#include "corvida/bringup.h"

namespace corvida_tool {

// The empty line after the two usage lines matters: usageError() prints only the text before it,
// while --help prints everything.
static const char kConfigUsage[] = "usage: corvida config [--code | --check] FILE\n"
                                   "       corvida config --which [--board INDEX | --serial SERIAL]\n"
                                   "\n"
                                   "Parses a camera configuration file and prints what was read: the camera\n"
                                   "parameters and the camera settings they give, the board and register\n"
                                   "items of each section variant in file order, and the controls. When a\n"
                                   "line is in error, everything that could be read is still printed, then\n"
                                   "the first line in error with its number, and the exit status is 2.\n"
                                   "\n"
                                   "It also reports, on standard error as FILE:LINE: warning: ... or\n"
                                   "FILE:LINE: error: ..., every problem the parser sees: lines in error,\n"
                                   "unknown sections and keys, keys outside a section, values it cannot\n"
                                   "read as written (errors: \"640, abc\", \"0x1OO\", numbers that do not\n"
                                   "fit) and texts it cuts; items that a bring-up would refuse, a missing\n"
                                   "or too large camera geometry, and controls without a name or with\n"
                                   "contradicting limits, a FORMAT without frames or a TRANS_LVL out of\n"
                                   "range (errors), transfers too small for header-stream boards and DELAY\n"
                                   "items that add up to more than 10 s (warnings). Every control script\n"
                                   "is compiled (a script that does not compile is an error with its file\n"
                                   "line), then run under the script budget with no board behind it:\n"
                                   "scripts that the budget stops, or that fail while they load, are\n"
                                   "warnings (not with CORVIDA_TRUSTED_SCRIPTS=1, which would run them with\n"
                                   "the whole libraries). Any error makes the exit status 2.\n"
                                   "\n"
                                   "  --code    also print the controls' scripts\n"
                                   "  --check   print only the warnings and errors, then a count\n"
                                   "\n"
                                   "With --which it prints the configuration file a board would use when\n"
                                   "none is given (capture without FILE, the GStreamer element, Python),\n"
                                   "then why: SERIAL.cfg (the board's serial number), else vvvv-pppp.cfg or\n"
                                   "VVVV-PPPP.cfg (vendor and product id), each looked for in the folders of\n"
                                   "CORVIDA_CONFIG_PATH (separated by ':'), ~/.config/corvida (or\n"
                                   "$XDG_CONFIG_HOME/corvida), /etc/corvida and the installed sample\n"
                                   "configurations. The board is the first free one that has a file, or the\n"
                                   "one of --board or --serial. Exit status 3 when no file fits (the message\n"
                                   "says what was looked for where), 4 when there is no such board.\n"
                                   "\n"
                                   "  --which          say which file a board would use, and why\n"
                                   "  -d, --board N    the board of that index ('corvida list')\n"
                                   "  --serial SERIAL  the board with that serial number\n";

// corvida config --which: the search path's answer for one board.
static int whichConfig(const BoardChoice& board, const std::string& serial)
{
    std::string path;
    std::string reason;
    int index = 0;
    if (int code = findBoardConfig(board, serial, path, reason, index)) {
        return code;
    }
    std::printf("%s\n", printable(path).c_str());
    std::printf("board %d: %s\n", index, printable(reason).c_str());
    return kExitOk;
}

// The mode comes straight from the file and may hold any number, so values above 4 get a text of
// their own instead of being refused here.
static const char* i2cModeMeaning(uint32_t mode)
{
    switch (mode) {
    case 0:
        return "8-bit register, 8-bit value";
    case 1:
        return "8-bit register, 16-bit value";
    case 2:
        return "16-bit register, 8-bit value";
    case 3:
        return "16-bit register, 16-bit value";
    case 4:
        return "16-bit register, 32-bit value";
    default:
        return "not a valid mode";
    }
}

// The board variant sits in bits 16 to 23 of the section value. A section with 0x03 in that byte
// gives "generation 3 boards on a USB 3 link"; 1 and anything above 4 match no board.
static const char* variantMeaning(uint32_t section)
{
    switch ((section >> 16) & 0xFF) {
    case 0:
        return "every board";
    case 2:
        return "generation 2 boards";
    case 3:
        return "generation 3 boards on a USB 3 link";
    case 4:
        return "generation 3 boards on a USB 2 link";
    default:
        return "no board";
    }
}

// A FRAME_RATE as written; `variant` names its board variant's section ("" for the common one).
static void printRate(const CorvidaRateEntry& rate, const char* variant)
{
    if (rate.line == 0)
        return;
    const char* space = variant[0] != '\0' ? " " : "";
    if (rate.valid)
        std::printf("  FRAME_RATE %u/%u (%.3f frames per second)%s%s\n", static_cast<unsigned>(rate.num),
                    static_cast<unsigned>(rate.den), double(rate.num) / double(rate.den), space, variant);
    else
        std::printf("  FRAME_RATE unreadable (line %u)%s%s\n", static_cast<unsigned>(rate.line), space, variant);
}

// Prints whatever was read, also after a syntax error, and judges nothing itself;
// checkConfigFile() does that. With code set, each control is followed by its script.
static void printConfig(const LoadedConfig& loaded, bool code)
{
    const CameraConfig& config = loaded.data;
    const CameraParam& p = config.camera_param;
    // strnlen bounds the read to the array, so a TYPE that fills it without a terminating zero
    // does not run into the next field.
    std::string type(p.type, strnlen(p.type, sizeof p.type));
    CorvidaCfg cfg = {};
    // Converts the file's parameters into the settings used to open a board. They are printed
    // further down as "opens as", so the reader can compare what was written with what it leads
    // to.
    Corvida_cfgFromConfig(&p, &cfg);
    std::printf("camera parameter\n");
    std::printf("  TYPE       %s\n", printable(type).c_str());
    std::printf("  CFG_MODE   %ld\n", static_cast<long>(p.cfg_mode));
    std::printf("  SIZE       %lu x %lu\n", static_cast<unsigned long>(p.width), static_cast<unsigned long>(p.height));
    std::printf("  BIT_WIDTH  %u\n", static_cast<unsigned>(p.bit_width));
    // FORMAT packs two numbers: the low byte is the sub-type and the bits above it are the format
    // mode. 0x0102 prints as format mode 1, sub-type 2.
    std::printf("  FORMAT     0x%04X (format mode %u, sub-type %u)\n", static_cast<unsigned>(p.format),
                static_cast<unsigned>(p.format) >> 8, static_cast<unsigned>(p.format) & 0xFF);
    std::printf("  I2C_MODE   %u (%s)\n", static_cast<unsigned>(p.i2c_mode), i2cModeMeaning(p.i2c_mode));
    std::printf("  I2C_ADDR   0x%02X\n", static_cast<unsigned>(p.i2c_addr));
    std::printf("  TRANS_LVL  %ld\n", static_cast<long>(p.trans_lvl));
    // The optional keys, as written (config --check judges them).
    const CorvidaCameraExtras& extras = loaded.extras;
    // The extras are shown only when they were read. Within them, a line number of 0 again marks a
    // key that the file does not give.
    if (loaded.extras_read) {
        if (extras.pixel_layout_line != 0)
            std::printf("  PIXEL_LAYOUT %s\n", printable(extras.pixel_layout).c_str());
        // The common rate is held in separate fields, so it is gathered into the same structure as
        // the variant rates and printRate() can serve both.
        const CorvidaRateEntry common = {extras.frame_rate_num, extras.frame_rate_den, extras.frame_rate_line,
                                         extras.frame_rate_valid};
        printRate(common, "");
        // Adding i << 16 steps the variant byte of the section value, the one variantMeaning()
        // decodes, so entry 0 is labelled with the DEV2 section itself and each later entry with
        // the next variant.
        for (uint32_t i = 0; i < CORVIDA_RATE_VARIANTS; ++i)
            printRate(extras.variant_rate[i], Corvida_sectionLabel(CORVIDA_SECTION_CAMERA_DEV2 + (i << 16)));
    }
    std::printf("  opens as   %ux%u, %u byte%s per pixel, %u bits, format_mode %u%s\n", cfg.width, cfg.height,
                cfg.bytes_per_pixel, cfg.bytes_per_pixel == 1 ? "" : "s", cfg.bits_per_pixel, cfg.format_mode,
                cfg.format_mode == CORVIDA_FORMAT_JPEG ? " (JPEG)" : "");

    std::printf("\nitems (%u)\n", config.item_count);
    uint32_t section = 0;
    for (uint32_t i = 0; i < config.item_count; ++i) {
        const ParamItem& item = config.param_items[i];
        // A heading is printed whenever the section differs from that of the item before, so a
        // section that items return to later gets a second heading and the order stays visible.
        // The i == 0 test is needed because section starts at 0, which could equal the first
        // item's own section and suppress its heading.
        if (i == 0 || CORVIDA_ITEM_SECTION(item.item_type) != section) {
            section = CORVIDA_ITEM_SECTION(item.item_type);
            std::printf("  %s  (%s)\n", sectionLabel(section).c_str(), variantMeaning(section));
        }
        std::printf("    %s\n", describeItem(item).c_str());
    }

    std::printf("\ncontrols (%u)\n", config.control_count);
    for (uint32_t i = 0; i < config.control_count; ++i) {
        const Control& control = config.controls[i];
        unsigned lines = 0;
        if (control.code) {
            for (const char* c = control.code; *c; ++c) {
                // Counts newline characters, so a script "a\nb\n" has 2 lines. A control without a
                // script stays at 0 and is printed as "none, 0 lines".
                lines += *c == '\n';
            }
        }
        std::printf("  %-20s \"%s\"  min %lld  max %lld  step %d  default %lld  script: %s%u line%s\n",
                    printable(control.func_name).c_str(), printable(control.ctrl_name).c_str(),
                    static_cast<long long>(control.min_value), static_cast<long long>(control.max_value),
                    static_cast<int>(control.step), static_cast<long long>(control.def_value),
                    control.code ? "" : "none, ", lines, lines == 1 ? "" : "s");
        if (code && control.code) {
            std::string text = control.code;
            size_t start = 0;
            // Splits the script at its newlines so that printable() never sees one and turns it
            // into \x0A. Empty lines inside the script are kept, and a final newline adds no extra
            // line: "a\n\nb\n" prints three lines. At the end of the text, start becomes size + 1
            // and the loop stops.
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) {
                    end = text.size();
                }
                std::printf("      | %s\n", printable(text.substr(start, end - start)).c_str());
                start = end + 1;
            }
        }
    }
}

// Options are gathered first and their combinations checked afterwards, so their order on the
// command line does not matter. The exceptions act during parsing: --help ends the command at
// once, and a bad value is reported as soon as it is met. After that, --which takes its own path
// and never opens a file named on the command line; otherwise exactly one file is loaded, printed
// unless --check is given, and checked.
int runConfig(int argc, char** argv)
{
    // The letters are only the values that getopt_long returns. Just d and h are also in the short
    // option string, so -c, -k, -W and -s are refused as unknown.
    static const option options[] = {{"code", no_argument, nullptr, 'c'},
                                     {"check", no_argument, nullptr, 'k'},
                                     {"which", no_argument, nullptr, 'W'},
                                     {"board", required_argument, nullptr, 'd'},
                                     {"serial", required_argument, nullptr, 's'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
    bool code = false;
    bool check_only = false;
    bool which = false;
    bool board_given = false;
    BoardChoice board;
    std::string serial;
    // getopt keeps its position in global variables, so it must be reset before this argument
    // vector is scanned.
    resetOptions();
    // The leading ':' makes a missing value come back as ':', which optionError() needs to tell it
    // from an unknown option.
    for (int c; (c = getopt_long(argc, argv, ":d:h", options, nullptr)) != -1;) {
        switch (c) {
        case 'W':
            which = true;
            break;
        case 'd':
            // parseBoardIndex() has already printed the message and the usage lines, so only the
            // exit code is returned.
            if (!parseBoardIndex(optarg, board, kConfigUsage)) {
                return kExitUsage;
            }
            board_given = true;
            break;
        case 's':
            serial = optarg;
            // An empty serial stands for "not given" in the checks below and in findBoardConfig().
            // Accepting one here would silently drop the option.
            if (serial.empty()) {
                return usageError(kConfigUsage, "--serial needs a serial number");
            }
            break;
        case 'c':
            code = true;
            break;
        case 'k':
            check_only = true;
            break;
        case 'h':
            std::fputs(kConfigUsage, stdout);
            return kExitOk;
        default:
            return optionError(kConfigUsage, c, argv);
        }
    }
    // This comes before the file count check, because --which needs no file while the other modes
    // need exactly one.
    if (which) {
        if (code || check_only || optind < argc) {
            return usageError(kConfigUsage, "--which takes no file and excludes --code and --check");
        }
        if (board_given && !serial.empty()) {
            return usageError(kConfigUsage, "give --board or --serial, not both");
        }
        return whichConfig(board, serial);
    }
    if (board_given || !serial.empty()) {
        return usageError(kConfigUsage, "--board and --serial go with --which");
    }
    if (optind + 1 != argc) {
        return usageError(kConfigUsage, "config needs exactly one configuration file");
    }
    if (code && check_only) {
        return usageError(kConfigUsage, "--code and --check exclude each other");
    }
    LoadedConfig config;
    int result = loadConfig(argv[optind], config);
    // Only an unreadable file ends the command here. A file with syntax errors continues with
    // whatever was read, so that the printout and the findings still appear.
    if (result == kExitFile) {
        printError("%s", cannotOpenText(config).c_str());
        return result;
    }
    std::string path = printable(config.path);
    if (!check_only) {
        std::printf("configuration file %s\n\n", path.c_str());
        printConfig(config, code);
    }
    // Runs in both modes, so the findings go to standard error and decide the exit status even
    // when the full printout was asked for.
    std::vector<ConfigFinding> findings = checkConfigFile(config);
    unsigned warnings = 0;
    unsigned errors = 0;
    std::fflush(stdout);
    for (const ConfigFinding& finding : findings) {
        std::string where = finding.line ? path + ":" + std::to_string(finding.line) : path;
        printError("%s: %s: %s", where.c_str(), finding.error ? "error" : "warning", finding.text.c_str());
        // The conditional picks the counter itself, not a copy of it, so exactly one of the two
        // goes up for each finding.
        ++(finding.error ? errors : warnings);
    }
    // The parser's diagnostics name every line in error; the printout says
    // where reading went wrong first.
    if (result == kExitConfigSyntax && !check_only) {
        std::string text = configLineText(config.path, config.error_line);
        std::printf("\nfirst line in error: %d: %s\n", config.error_line, text.c_str());
    }
    if (check_only) {
        // The summary goes to standard output, while the findings went to standard error. One
        // error and two warnings give "FILE: 1 error, 2 warnings".
        if (warnings + errors == 0) {
            std::printf("%s: no problems found\n", path.c_str());
        } else {
            std::printf("%s: %u error%s, %u warning%s\n", path.c_str(), errors, errors == 1 ? "" : "s", warnings,
                        warnings == 1 ? "" : "s");
        }
    }
    // The status follows from the number of error findings and not from what loadConfig()
    // returned. Warnings alone leave it at kExitOk, with or without --check.
    return errors ? kExitConfigSyntax : kExitOk;
}

} // namespace corvida_tool
