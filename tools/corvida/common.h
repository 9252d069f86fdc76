// Shared pieces of the corvida command-line tool: exit codes, messages,
// number parsing and the open-camera helper.
#ifndef CORVIDA_TOOL_COMMON_H
#define CORVIDA_TOOL_COMMON_H

#include <cstdint>
#include <string>

#include "corvida/corvida.h"

namespace corvida_tool {

// Exit statuses of every subcommand (documented in docs/tool.md).
enum ExitCode {
    kExitOk = 0,
    kExitStatus = 1,       // a camera operation returned a status code
    kExitConfigSyntax = 2, // the configuration file is malformed (line in error, bad item)
    kExitFile = 3,         // a file cannot be read or written
    kExitNoBoard = 4,      // no camera board found, or none at the index
    kExitIncomplete = 5,   // capture ended with fewer frames than asked for
    kExitMismatch = 6,     // the board's frames do not match the configuration
    kExitUsage = 64,       // invalid arguments
    kExitInterrupted = 130 // stopped by SIGINT or SIGTERM
};

// Name of a status code, or "status 0xNNNN" for an unknown value.
std::string statusName(int status);

// The name and the library's sentence for it, for failure messages:
// "USB_CAMERA_CONTROL_TRANSFER_ERROR (the board did not accept ...)".
std::string statusText(int status);

// The exit status for a failed bring-up or camera call: 2 for a file that
// is malformed, 3 unreadable, 4 no board, 64 no such control, 1 otherwise.
int exitCodeFor(int status);

// What to do about a libusb error behind a failure (permission, busy,
// unplugged), or empty.
std::string usbAdvice(int libusb_error);

// "corvida: <message>" on standard error, one line.
void printError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Bad usage of a subcommand: "corvida: <message>" and the usage lines of
// `usage` (its text up to the first empty line) on standard error, never
// the whole help. Returns kExitUsage.
int usageError(const char* usage, const char* format, ...) __attribute__((format(printf, 2, 3)));

// usageError for what getopt_long returned as '?' (unknown option) or ':'
// (an option without its value); the option text is argv[optind - 1].
int optionError(const char* usage, int c, char** argv);

// Strict number parsing: decimal or 0x hexadecimal, the whole text, within
// range. False on anything else.
bool parseU32(const std::string& text, uint32_t& value);
bool parseI64(const std::string& text, int64_t& value);
bool parseDouble(const std::string& text, double& value);

// The options that capture and record share: -n COUNT, -t SECONDS (above 0)
// and --timeout SECONDS (above 0, at most 3600). False after reporting a bad
// value with usageError(usage, ...).
bool parseCountOption(const char* text, uint64_t& count, const char* usage);
bool parseDurationOption(const char* text, double& seconds, const char* usage);
bool parseTimeoutOption(const char* text, double& seconds, const char* usage);

// Text safe to print on a terminal: non-printable bytes become \xNN.
std::string printable(const std::string& text);

// Board index option: -1 means the first board that opens.
struct BoardChoice {
    int index = -1;
};
// False after reporting the bad index with usageError(usage, ...).
bool parseBoardIndex(const char* text, BoardChoice& choice, const char* usage);

// Counts the boards on the bus; prints the reason and returns kExitStatus or
// kExitNoBoard when there are none to use.
int countBoards(int& count);

// An open camera handle, closed when the object goes away.
class Camera {
  public:
    Camera() = default;
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Scans, then opens the chosen board with cfg. On failure prints the
    // reason and returns the exit code; on success returns kExitOk.
    int open(CorvidaCfg& cfg, const BoardChoice& choice);
    // Opens the chosen board configured from a configuration file
    // (Corvida_openConfigFileEx with flags). On failure prints the reason
    // and returns the exit code. failed_controls: scripts that did not load.
    int openConfig(const std::string& path, const BoardChoice& choice, uint32_t flags, uint32_t& failed_controls);
    void* handle() const { return handle_; }
    void close();

  private:
    void* handle_ = nullptr;
    bool have_handle_ = false;
};

// Camera parameters used to open a board when no configuration file is
// given: enough for register, user-data and identity access.
CorvidaCfg defaultOpenCfg();

// The configuration file of the chosen board (by serial when serial is not
// empty) from the library's search path. On failure prints why (what was
// looked for) and returns the exit code (kExitNoBoard, kExitFile); on
// success sets path, reason (why that file) and the board's index.
int findBoardConfig(const BoardChoice& choice, const std::string& serial, std::string& path, std::string& reason,
                    int& index);

// Waits, on hotplug events, until the chosen board (the first board when
// the index is -1) is on the bus, saying once on standard error that it
// waits. kExitOk, kExitInterrupted after SIGINT/SIGTERM, or kExitStatus.
int waitForBoard(const BoardChoice& choice);

// Sets by SIGINT/SIGTERM; long operations poll it.
bool interrupted();
// CORVIDA_TRUSTED_SCRIPTS=1 gives the configuration files' control scripts
// Lua's full standard libraries (the shell, files, modules).
void trustScriptsFromEnvironment();
void installInterruptHandler();

// Creates the folder path and its missing parents; false with the reason
// in error, also when path is not a writable folder.
bool makeDirectories(const std::string& path, std::string& error);

// A serial number as text when its bytes (up to trailing zero bytes) are
// printable ASCII, otherwise as 32 hexadecimal digits.
std::string formatSerial(const uint8_t* serial, size_t size);
} // namespace corvida_tool

#endif // CORVIDA_TOOL_COMMON_H
