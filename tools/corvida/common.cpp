/*
 * Turns the library's status codes, option text and board choices into exit codes and messages on
 * standard error. The option parsers share one strict integer reader and report a bad value
 * together with the short usage text. Camera owns at most one library handle: both ways of opening
 * it close the previous one first, and its destructor closes the last. The signal handler only
 * sets a flag, which interrupted() reads and the library also watches, so
 * installInterruptHandler() has to run before a wait or a control script can be stopped that way.
 */
#include "common.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <libusb.h>

#include "corvida/boards.h"
#include "corvida/bringup.h"
#include "corvida/log.h"

namespace corvida_tool {

// Falls back to the number when the library has no name for the code: 0x12 becomes "status
// 0x0012". The local buffer is copied into the returned string, so nothing points to it
// afterwards.
std::string statusName(int status)
{
    if (const char* name = Corvida_statusName(status)) {
        return name;
    }
    char text[32];
    std::snprintf(text, sizeof text, "status 0x%04X", static_cast<unsigned>(status));
    return text;
}

std::string statusText(int status) { return statusName(status) + " (" + Corvida_statusText(status) + ")"; }

// Meant for failures only. A success code has no case here and would come out as kExitStatus, so
// callers test for USB_CAMERA_OK first.
int exitCodeFor(int status)
{
    switch (status) {
    case CORVIDA_BRINGUP_FILE_ERROR:
    case CORVIDA_CONFIG_NOT_FOUND:
        return kExitFile;
    case CORVIDA_BRINGUP_SYNTAX_ERROR:
    case CORVIDA_BRINGUP_ITEM_ERROR:
        return kExitConfigSyntax;
    case CORVIDA_BRINGUP_NO_BOARD:
        return kExitNoBoard;
    case CORVIDA_BRINGUP_NO_CONTROL:
        return kExitUsage;
    case CORVIDA_BRINGUP_INTERRUPTED:
    case CORVIDA_SCRIPT_INTERRUPTED:
        return kExitInterrupted;
    default:
        return kExitStatus;
    }
}

// An empty result means there is nothing to add. Callers rely on that to leave out the "; "
// separator, and an error value of 0 also ends up here.
std::string usbAdvice(int libusb_error)
{
    switch (libusb_error) {
    case LIBUSB_ERROR_ACCESS:
        return "no udev rule gives this user access to the board: install the SDK's rule (see docs/tool.md) or run "
               "as root";
    case LIBUSB_ERROR_BUSY:
        return "another program is using the board";
    case LIBUSB_ERROR_NO_DEVICE:
        return "the board was unplugged or reset";
    default:
        return std::string();
    }
}

// Standard output is flushed first so that, when both streams go to the same place, the message
// appears after the output printed before it.
static void vprintLine(const char* kind, const char* format, va_list args)
{
    std::fflush(stdout);
    std::fprintf(stderr, "corvida: %s", kind);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

void printError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintLine("", format, args);
    va_end(args);
}

void printWarning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintLine("warning: ", format, args);
    va_end(args);
}

int usageError(const char* usage, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintLine("", format, args);
    va_end(args);
    // The cut is at the first empty line, and the + 1 keeps the newline that ends the last usage
    // line. A text without an empty line is printed whole.
    const char* end = std::strstr(usage, "\n\n");
    size_t length = end ? static_cast<size_t>(end - usage) + 1 : std::strlen(usage);
    std::fwrite(usage, 1, length, stderr);
    return kExitUsage;
}

// Expects an option string that starts with ':', since only then does getopt_long return ':' for a
// missing value instead of '?'.
int optionError(const char* usage, int c, char** argv)
{
    const char* text = optind > 0 ? argv[optind - 1] : "";
    if (c == ':') {
        return usageError(usage, "option '%s' needs a value", printable(text).c_str());
    }
    // A bad short option is named from optopt, because inside a cluster such as -xh getopt may not
    // have moved optind past that argument yet. An unknown long option leaves optopt at 0 and is
    // quoted as typed.
    if (optopt != 0 && std::strncmp(text, "--", 2) != 0) {
        return usageError(usage, "unknown option '-%s'", printable(std::string(1, static_cast<char>(optopt))).c_str());
    }
    return usageError(usage, "unknown or ambiguous option '%s'", printable(text).c_str());
}

// Digits of text in base 10 or, after 0x, base 16; an optional leading
// minus when negative is allowed.
static bool parseInteger(const std::string& text, bool allow_negative, unsigned long long limit, bool& negative,
                         unsigned long long& magnitude)
{
    size_t pos = 0;
    negative = false;
    if (allow_negative && pos < text.size() && text[pos] == '-') {
        negative = true;
        ++pos;
    }
    int base = 10;
    // At least one character must follow the prefix. A bare "0x" is therefore read as decimal and
    // fails at the 'x'.
    if (text.size() - pos > 2 && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    if (pos >= text.size()) {
        return false;
    }
    magnitude = 0;
    for (; pos < text.size(); ++pos) {
        int c = static_cast<unsigned char>(text[pos]);
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && std::isxdigit(c)) {
            digit = std::tolower(c) - 'a' + 10;
        } else {
            return false;
        }
        // Tests before multiplying, so magnitude can neither pass limit nor wrap. With limit
        // 4294967295 and 429496729 read so far, a next digit 5 gives (4294967295 - 5) / 10 =
        // 429496729 and is accepted, while 6 gives 429496728 and is refused.
        if (magnitude > (limit - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) {
            return false;
        }
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    return true;
}

// The caller's value is written only on success, so a default stored there survives bad text.
bool parseU32(const std::string& text, uint32_t& value)
{
    bool negative;
    unsigned long long magnitude;
    if (!parseInteger(text, false, 0xFFFFFFFFull, negative, magnitude)) {
        return false;
    }
    value = static_cast<uint32_t>(magnitude);
    return true;
}

bool parseI64(const std::string& text, int64_t& value)
{
    bool negative;
    unsigned long long magnitude;
    // The limit is 2^63, one more than the largest positive int64_t, because the magnitude of the
    // smallest negative value needs it. The test below then refuses that magnitude when there is
    // no minus sign.
    if (!parseInteger(text, true, 0x8000000000000000ull, negative, magnitude)) {
        return false;
    }
    if (!negative && magnitude > 0x7FFFFFFFFFFFFFFFull) {
        return false;
    }
    // Negating in unsigned arithmetic avoids signed overflow for -9223372036854775808, whose
    // magnitude has no positive int64_t counterpart.
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

bool parseDouble(const std::string& text, double& value)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    // errno catches results out of range, *end catches trailing characters as in "5s", and
    // comparing value with itself refuses NaN. Infinity passes, so callers need an upper bound of
    // their own. Unlike the integer parsers, this one may have changed value when it returns
    // false.
    return errno == 0 && end && *end == '\0' && value == value;
}

bool parseCountOption(const char* text, uint64_t& count, const char* usage)
{
    uint32_t value;
    if (!parseU32(text, value)) {
        usageError(usage, "invalid frame count '%s'", printable(text).c_str());
        return false;
    }
    count = value;
    return true;
}

// The upper bound of 1e7 seconds also stops "inf", which parseDouble accepts.
bool parseDurationOption(const char* text, double& seconds, const char* usage)
{
    if (!parseDouble(text, seconds) || seconds <= 0 || seconds > 1e7) {
        usageError(usage, "invalid duration '%s' (seconds, above 0)", printable(text).c_str());
        return false;
    }
    return true;
}

bool parseTimeoutOption(const char* text, double& seconds, const char* usage)
{
    if (!parseDouble(text, seconds) || seconds <= 0 || seconds > 3600) {
        usageError(usage, "invalid timeout '%s' (seconds, above 0, at most 3600)", printable(text).c_str());
        return false;
    }
    return true;
}

// Iterating as unsigned char keeps bytes above 0x7F positive, so 0xE9 becomes \xE9 and not a
// sign-extended number. A backslash in the text is not escaped.
std::string printable(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool parseBoardIndex(const char* text, BoardChoice& choice, const char* usage)
{
    uint32_t index;
    if (!parseU32(text, index) || index > 255) {
        usageError(usage, "invalid board index '%s' (expected 0..255)", printable(text).c_str());
        return false;
    }
    choice.index = static_cast<int>(index);
    return true;
}

Camera::~Camera() { close(); }

void Camera::close()
{
    if (have_handle_) {
        Corvida_close(handle_);
        handle_ = nullptr;
        have_handle_ = false;
    }
}

int countBoards(int& count)
{
    // The return value carries either a count or a status code, so the status test must come
    // before count is used as a number. After a failed scan, count holds the status code.
    count = Corvida_scan(nullptr);
    if (CORVIDA_IS_STATUS(count)) {
        printError("scanning for camera boards failed: %s", statusText(count).c_str());
        return kExitStatus;
    }
    if (count == 0) {
        printError("no camera board found");
        return kExitNoBoard;
    }
    return kExitOk;
}

int Camera::open(CorvidaCfg& cfg, const BoardChoice& choice)
{
    close();
    int count = 0;
    if (int code = countBoards(count)) {
        return code;
    }
    if (choice.index >= count) {
        printError("no camera board at index %d (%d found)", choice.index, count);
        return kExitNoBoard;
    }
    int status;
    if (choice.index < 0) {
        status = Corvida_autoopen(&handle_, &cfg);
    } else {
        status = Corvida_open(&handle_, &cfg, static_cast<uint32_t>(choice.index));
    }
    // A handle can be present even though the status reports a failure. Recording it here lets the
    // code below ask it for the USB error and then close it, in that order.
    have_handle_ = handle_ != nullptr;
    if (status != USB_CAMERA_OK) {
        int usb_error = 0;
        if (have_handle_) {
            Corvida_getLastUsbError(handle_, &usb_error, nullptr, nullptr);
        }
        std::string advice = usbAdvice(usb_error);
        if (!advice.empty()) {
            advice = "; " + advice;
        }
        const char* hint = status == USB_CAMERA_CONFIG_INVALID_ERROR
                               ? " (camera parameters out of range: SIZE 1..65535 each, TRANS_LVL 0..128)"
                           : status == USB_CAMERA_UNSUPPORTED_ERROR ? " (I2C_MODE 4 needs firmware 3.20 or later)"
                                                                    : "";
        if (choice.index < 0) {
            printError("opening a camera board failed: %s%s%s", statusName(status).c_str(), hint, advice.c_str());
        } else {
            printError("opening camera board %d failed: %s%s%s", choice.index, statusName(status).c_str(), hint,
                       advice.c_str());
        }
        close();
        return kExitStatus;
    }
    return kExitOk;
}

// Unlike open(), this does not count the boards first; a missing board comes back as a status that
// exitCodeFor() maps to kExitNoBoard. failed_controls is set only on success.
int Camera::openConfig(const std::string& path, const BoardChoice& choice, uint32_t flags, uint32_t& failed_controls)
{
    close();
    CorvidaBringupError error;
    uint32_t index = choice.index < 0 ? CORVIDA_BRINGUP_ANY_BOARD : static_cast<uint32_t>(choice.index);
    // Library messages (a control script's error) come before ours.
    std::fflush(stdout);
    int status = Corvida_openConfigFileEx(&handle_, path.c_str(), index, nullptr, flags, &error);
    if (status != USB_CAMERA_OK) {
        handle_ = nullptr;
        std::string advice = usbAdvice(error.usb_error);
        printError("%s%s%s", printable(error.message).c_str(), advice.empty() ? "" : "; ", advice.c_str());
        return exitCodeFor(status);
    }
    have_handle_ = true;
    failed_controls = error.failed_controls;
    return kExitOk;
}

// The output arguments are written only on success. An empty serial is passed on as null, meaning
// that the board is chosen by index alone.
int findBoardConfig(const BoardChoice& choice, const std::string& serial, std::string& path, std::string& reason,
                    int& index)
{
    CorvidaConfigMatch match;
    uint32_t found = 0;
    const uint32_t wanted = choice.index < 0 ? CORVIDA_BRINGUP_ANY_BOARD : static_cast<uint32_t>(choice.index);
    const int status = Corvida_findBoardConfig(wanted, serial.empty() ? nullptr : serial.c_str(), &match, &found);
    if (status != USB_CAMERA_OK) {
        printError("%s", printable(match.reason).c_str());
        return status == CORVIDA_CONFIG_NOT_FOUND ? kExitFile : exitCodeFor(status);
    }
    path = match.path;
    reason = match.reason;
    index = static_cast<int>(found);
    return kExitOk;
}

int waitForBoard(const BoardChoice& choice)
{
    const uint32_t index = choice.index < 0 ? CORVIDA_BRINGUP_ANY_BOARD : static_cast<uint32_t>(choice.index);
    // One look first, to say what is awaited only when it is not there;
    // Ctrl-C sets the interrupt flag the library's wait watches.
    const CorvidaBoardWait look = {0, Corvida_interruptMark(), nullptr, nullptr};
    int found = Corvida_waitForBoard(nullptr, index, &look);
    if (found == CORVIDA_BRINGUP_NO_BOARD) {
        if (choice.index < 0) {
            printError("waiting for a camera board (Ctrl-C to give up)");
        } else {
            printError("waiting for camera board %d (Ctrl-C to give up)", choice.index);
        }
        // Reuses the mark taken before the first look, so both calls judge an interrupt from the
        // same starting point.
        const CorvidaBoardWait wait = {-1, look.interrupt_mark, nullptr, nullptr};
        found = Corvida_waitForBoard(nullptr, index, &wait);
    }
    if (found == CORVIDA_BRINGUP_INTERRUPTED) {
        return kExitInterrupted;
    }
    if (CORVIDA_IS_STATUS(found)) {
        printError("waiting for a camera board failed: %s", statusText(found).c_str());
        return kExitStatus;
    }
    return kExitOk;
}

// The fields not set here are zero from the initializer.
CorvidaCfg defaultOpenCfg()
{
    CorvidaCfg cfg = {};
    cfg.width = 640;
    cfg.height = 480;
    cfg.bytes_per_pixel = 1;
    cfg.bits_per_pixel = 8;
    return cfg;
}

// Written from a signal handler, hence volatile sig_atomic_t. No code here sets it back to 0.
static volatile sig_atomic_t g_interrupted = 0;

static void onInterrupt(int signal_number)
{
    // Only the signal that arrived gets its default action back: after a SIGINT, a first SIGTERM
    // still comes through this handler.
    g_interrupted = 1;
    // A second signal ends the program the usual way.
    std::signal(signal_number, SIG_DFL);
}

bool interrupted() { return g_interrupted != 0; }

void trustScriptsFromEnvironment()
{
    const char* trusted = std::getenv("CORVIDA_TRUSTED_SCRIPTS");
    if (trusted == nullptr || std::strcmp(trusted, "1") != 0) {
        return;
    }
    CorvidaScriptLimits limits;
    // Starts from the current defaults so that only the library flag changes and the other limits
    // stay as they are.
    Corvida_getDefaultScriptLimits(&limits);
    limits.flags |= CORVIDA_SCRIPT_FULL_LIBRARIES;
    Corvida_setDefaultScriptLimits(&limits);
}

void installInterruptHandler()
{
    // A control script running (in the bring-up, say) or starting after the
    // signal ends at once.
    Corvida_setScriptInterruptFlag(&g_interrupted);
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
}

std::string formatSerial(const uint8_t* serial, size_t size)
{
    if (size != CORVIDA_SERIAL_NUMBER_SIZE) {
        return std::string();
    }
    char text[CORVIDA_SERIAL_TEXT_SIZE];
    Corvida_serialText(serial, text);
    return text;
}

// Works through the path one prefix at a time: "a/b/c" creates "a", "a/b" and "a/b/c". Folders
// created before a failure are left in place.
bool makeDirectories(const std::string& path, std::string& error)
{
    std::string partial;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        partial = path.substr(0, slash);
        pos = slash + 1;
        // The prefix is empty for the leading slash of an absolute path, and for an empty path,
        // which the stat() below then refuses.
        if (partial.empty()) {
            continue;
        }
        if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            error = "cannot create folder '" + printable(partial) + "': " + std::strerror(errno);
            return false;
        }
    }
    // EEXIST is also what mkdir() reports for an ordinary file of that name, so the final path
    // still has to be checked for being a folder.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = "'" + printable(path) + "' is not a folder";
        return false;
    }
    if (::access(path.c_str(), W_OK) != 0) {
        error = "folder '" + printable(path) + "' is not writable";
        return false;
    }
    return true;
}

} // namespace corvida_tool
