// corvida userdata: the board's 1024 bytes of user data.
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <vector>

#include "commands.h"
#include "common.h"

namespace corvida_tool {

static const char kUserdataUsage[] = "usage: corvida userdata read  [--board INDEX] ADDRESS LENGTH\n"
                                     "       corvida userdata write [--board INDEX] ADDRESS BYTE...\n"
                                     "       corvida userdata write [--board INDEX] --text TEXT ADDRESS\n"
                                     "\n"
                                     "Reads or writes the board's user data: 1024 bytes of board memory at\n"
                                     "addresses 0..1023, whose last 16 bytes (address 0x3F0) hold the serial\n"
                                     "number that 'corvida list' shows. read prints a hex dump; write stores the\n"
                                     "given bytes (each 0..0xFF) or the bytes of TEXT, padded with zero bytes to\n"
                                     "the end of its 16-byte field (so a shorter text leaves nothing of the old\n"
                                     "one: the serial number at 0x3F0 is such a field). Transfers of any length\n"
                                     "are split into the board's 32-byte requests.\n"
                                     "\n"
                                     "  -d, --board INDEX   board index as 'corvida list' shows it (default: first)\n"
                                     "  -t, --text TEXT     write TEXT's bytes, then zero bytes up to the end of\n"
                                     "                      the 16-byte field\n";

static constexpr uint32_t kUserDataSize = 1024;
static constexpr uint32_t kChunk = 32;
static constexpr uint32_t kField = 16; // user data is laid out in 16-byte fields

// Prints rows of 16 bytes in hex and as text. Rows count from the requested address rather than
// from a multiple of 16, so a dump from 5 has rows 0005, 0015 and so on.
static void dump(uint32_t address, const std::vector<uint8_t>& bytes)
{
    for (size_t line = 0; line < bytes.size(); line += 16) {
        std::printf("%04zx ", address + line);
        for (size_t i = line; i < line + 16; ++i) {
            if (i < bytes.size()) {
                std::printf(" %02x", bytes[i]);
            } else {
                // Fills the gaps of a short last row so that its text column lines up with the
                // rows above.
                std::printf("   ");
            }
        }
        std::printf("  |");
        for (size_t i = line; i < line + 16 && i < bytes.size(); ++i) {
            // Bytes outside printable ASCII, 0x20 to 0x7E, appear as a dot.
            std::putchar(bytes[i] >= 0x20 && bytes[i] < 0x7F ? bytes[i] : '.');
        }
        std::printf("|\n");
    }
}

int runUserdata(int argc, char** argv)
{
    static const option options[] = {{"board", required_argument, nullptr, 'd'},
                                     {"text", required_argument, nullptr, 't'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
    BoardChoice board;
    bool have_text = false;
    std::string text;
    resetOptions();
    for (int c; (c = getopt_long(argc, argv, ":d:t:h", options, nullptr)) != -1;) {
        switch (c) {
        case 'd':
            if (!parseBoardIndex(optarg, board, kUserdataUsage)) {
                return kExitUsage;
            }
            break;
        case 't':
            have_text = true;
            text = optarg;
            break;
        case 'h':
            std::fputs(kUserdataUsage, stdout);
            return kExitOk;
        default:
            return optionError(kUserdataUsage, c, argv);
        }
    }
    if (optind >= argc) {
        return usageError(kUserdataUsage, "userdata needs an action: read or write");
    }
    std::string action = argv[optind++];
    bool write = action == "write";
    if (!write && action != "read") {
        return usageError(kUserdataUsage, "unknown userdata action '%s' (expected read or write)",
                          printable(action).c_str());
    }
    if (optind >= argc) {
        return usageError(kUserdataUsage, "userdata %s needs an ADDRESS", action.c_str());
    }
    uint32_t address = 0;
    if (!parseU32(argv[optind], address) || address >= kUserDataSize) {
        return usageError(kUserdataUsage, "invalid address '%s' (expected 0..1023)", printable(argv[optind]).c_str());
    }
    ++optind;

    std::vector<uint8_t> bytes;
    if (write) {
        if (have_text == (optind < argc)) {
            return usageError(kUserdataUsage, "userdata write needs either BYTE... or --text TEXT");
        }
        if (have_text) {
            // The text fills its field: zero bytes up to the next 16-byte
            // boundary, so that no tail of a longer old text remains.
            bytes.assign(text.begin(), text.end());
            const size_t end = (address + bytes.size() + kField - 1) / kField * kField;
            bytes.resize(end > address ? end - address : bytes.size(), 0);
            if (bytes.empty())
                bytes.resize(kField - address % kField, 0); // an empty text clears its field
        }
        for (; optind < argc; ++optind) {
            uint32_t byte;
            if (!parseU32(argv[optind], byte) || byte > 0xFF) {
                return usageError(kUserdataUsage, "invalid byte '%s' (expected 0..0xFF)",
                                  printable(argv[optind]).c_str());
            }
            bytes.push_back(static_cast<uint8_t>(byte));
        }
        if (bytes.empty()) {
            return usageError(kUserdataUsage, "nothing to write");
        }
    } else {
        uint32_t length = 0;
        if (have_text || argc - optind != 1 || !parseU32(argv[optind], length) || length == 0) {
            return usageError(kUserdataUsage, "userdata read needs ADDRESS and a LENGTH of at least 1");
        }
        if (length > kUserDataSize) {
            length = kUserDataSize + 1; // reported as out of range below
        }
        bytes.resize(length);
    }
    if (address + bytes.size() > kUserDataSize) {
        return usageError(kUserdataUsage, "address 0x%X with %zu bytes goes past the end of the user data (1024 bytes)",
                          address, bytes.size());
    }

    CorvidaCfg cfg = defaultOpenCfg();
    Camera camera;
    if (int code = camera.open(cfg, board)) {
        return code;
    }
    for (size_t done = 0; done < bytes.size(); done += kChunk) {
        size_t length = bytes.size() - done < kChunk ? bytes.size() - done : kChunk;
        uint16_t at = static_cast<uint16_t>(address + done);
        int status = write ? Corvida_writeUserData(camera.handle(), at, static_cast<uint8_t>(length), &bytes[done])
                           : Corvida_readUserData(camera.handle(), at, static_cast<uint8_t>(length), &bytes[done]);
        if (status != USB_CAMERA_OK) {
            printError("%s user data at 0x%X failed: %s", write ? "writing" : "reading", at,
                       statusText(status).c_str());
            return kExitStatus;
        }
    }
    if (write) {
        std::printf("wrote %zu byte%s at 0x%03X\n", bytes.size(), bytes.size() == 1 ? "" : "s", address);
    } else {
        dump(address, bytes);
    }
    return kExitOk;
}

} // namespace corvida_tool
