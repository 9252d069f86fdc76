// The host check: gathers the facts (boards on the bus, the configuration
// each streams, the kernel's usbfs limit, the recording folder) and hands
// them to the judgement.
#include "corvida/doctor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "corvida/boards.h"
#include "corvida/bringup.h"
#include "corvida/config_parser.h"
#include "corvida/corvida.h"
#include "doctor/judge.h"

// Collects facts about each listed board and about the host, has them judged, and keeps facts and
// judgement together in one heap-allocated report behind a C interface. Corvida_doctorRun fills it
// in a fixed order: boards first, each with its controller and configuration, then the host, then
// the judgement over both. A configuration that cannot be used does not end the run; it becomes
// text in that board's facts. The other entry points only read the finished report, until
// Corvida_doctorFree deletes it.
struct CorvidaDoctorReport {
    std::vector<corvida::doctor::BoardFacts> boards;
    corvida::doctor::HostFacts host;
    corvida::doctor::Judgement judgement;
};

namespace {

using corvida::doctor::BoardFacts;
using corvida::doctor::HostFacts;

const char kUsbfsLimitFile[] = "/sys/module/usbcore/parameters/usbfs_memory_mb";

std::vector<CorvidaBoardIdentity> listBoards()
{
    CorvidaBoardIdentity* found = nullptr;
    const int count = Corvida_listAllBoards(&found);
    // A status in place of a count is taken as zero boards, so a failed listing and an empty bus
    // both give an empty list.
    std::vector<CorvidaBoardIdentity> boards(found, found + (CORVIDA_IS_STATUS(count) ? 0 : count));
    Corvida_freeBoards(found);
    return boards;
}

// The host controller of a board: the device above the root hub ("usbN")
// in the board's sysfs path, e.g. "0000:00:14.0" for
// /sys/devices/pci0000:00/0000:00:14.0/usb1/1-2.
std::string controllerOf(const CorvidaBoardIdentity& board)
{
    if (!board.port_path[0])
        return "";
    const std::string link = std::string("/sys/bus/usb/devices/") + board.port_path;
    char target[4096];
    // readlink writes no terminator, so one byte of the buffer is held back for it.
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return "";
    target[length] = '\0';
    std::vector<std::string> parts;
    // Splits at each slash and drops empty parts: "../devices/pci0000:00/0000:00:14.0/usb1/1-2"
    // gives "..", "devices", "pci0000:00", "0000:00:14.0", "usb1", "1-2". The search below then
    // stops at index 4 and returns index 3.
    for (const char* part = target; *part;) {
        const char* end = std::strchr(part, '/');
        const size_t n = end ? size_t(end - part) : std::strlen(part);
        if (n > 0)
            parts.emplace_back(part, n);
        part += n + (end ? 1 : 0);
    }
    // Starts at 1 so that a part before the match exists.
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p.size() > 3 && p.compare(0, 3, "usb") == 0 && p.find_first_not_of("0123456789", 3) == std::string::npos)
            return parts[i - 1];
    }
    return "";
}

// Reads the configuration of path into the board's facts.
void readConfig(BoardFacts& board, const std::string& path, const char* how)
{
    // Set before the first check, so a failed configuration still names its file and how it was
    // chosen.
    board.config_path = path;
    board.config_how = how;
    if (const char* kind = corvida_config_file_kind(path.c_str())) {
        board.config_failed = true;
        board.config_error = "cannot use " + path + ": it is " + kind + ", not a file";
        return;
    }
    CameraConfig config{};
    // Cleared first and saved right after the parse: an older error must not be reported, and
    // freeing the configuration may change errno.
    errno = 0;
    const int parsed = corvida_parse_config(path.c_str(), &config);
    const int saved_errno = errno;
    // Zero is success, a negative result a read failure, a positive one the number of the first
    // bad line.
    if (parsed != 0) {
        corvida_free_config(&config);
        board.config_failed = true;
        board.config_error = parsed < 0 ? "cannot read " + path + ": " + std::strerror(saved_errno ? saved_errno : EIO)
                                        : path + ": line " + std::to_string(parsed) + " is the first line in error";
        return;
    }
    CorvidaCfg cfg{};
    const int geometry = Corvida_cfgFromConfig(&config.camera_param, &cfg);
    corvida_free_config(&config);
    uint64_t frame_bytes = 0, buffer_bytes = 0, ring_bytes = 0;
    // A geometry error is carried over as the size, so no frame size is worked out from a failed
    // conversion.
    const int size = geometry == 0 ? Corvida_frameSize(&cfg, &frame_bytes, &buffer_bytes) : geometry;
    if (geometry != 0 || size != 0 || Corvida_transferRingBytes(&cfg, &ring_bytes, nullptr) != 0) {
        board.config_failed = true;
        board.config_error = path + ": " +
                             Corvida_statusText(geometry != 0 ? geometry
                                                : size != 0   ? size
                                                              : USB_CAMERA_CONFIG_INVALID_ERROR);
        return;
    }
    board.cfg = cfg;
    board.jpeg = cfg.format_mode == CORVIDA_FORMAT_JPEG;
    // For JPEG the buffer size stands in for the frame size.
    board.frame_bytes = board.jpeg ? buffer_bytes : frame_bytes;
    board.ring_bytes = ring_bytes;
    CorvidaCameraExtras extras{};
    extras.size = sizeof extras;
    uint32_t rate_num = 0, rate_den = 1;
    // The frame rate is optional: without one the field keeps its initial value and the board
    // still counts as configured.
    if (corvida_parse_camera_extras(path.c_str(), &extras) == 0 &&
        Corvida_configFrameRate(&extras, board.identity.generation, board.identity.link, &rate_num, &rate_den))
        board.frame_rate = double(rate_num) / double(rate_den);
    board.configured = true;
}

void chooseConfig(BoardFacts& board, size_t position, const CorvidaDoctorOptions& options)
{
    // A single file serves every board. With two files and three boards, the first two take theirs
    // by position and the third falls through to the search, as does a board whose entry is null.
    if (options.config_count == 1 && options.config_files && options.config_files[0]) {
        readConfig(board, options.config_files[0], "given");
        return;
    }
    if (position < options.config_count && options.config_files && options.config_files[position]) {
        readConfig(board, options.config_files[position], "given");
        return;
    }
    if (board.identity.state != CORVIDA_BOARD_STATE_FREE && board.identity.state != CORVIDA_BOARD_STATE_BUSY) {
        // No serial number to look for; the product's file may still fit.
        board.identity.serial[0] = '\0';
    }
    CorvidaConfigMatch match{};
    if (Corvida_findConfigFile(&board.identity, &match) == 0 && match.path[0]) {
        readConfig(board, match.path, match.rule == CORVIDA_CONFIG_BY_SERIAL ? "by serial" : "by product");
        return;
    }
    // Only the text is set here, not config_failed, which keeps "no file found" apart from "file
    // found but unusable".
    board.config_error = "no configuration file on the search path fits it";
    if (match.reason[0])
        board.config_error += std::string(" (") + match.reason + ")";
}

HostFacts hostFacts(const CorvidaDoctorOptions& options)
{
    HostFacts host;
    host.version = Corvida_version();
    char folders[8192] = "";
    Corvida_configSearchPath(folders, sizeof folders);
    host.search_path = folders;
    // If the limit cannot be opened, or holds no number of zero or more, the fact keeps its
    // initial value.
    if (FILE* limit = std::fopen(kUsbfsLimitFile, "r")) {
        long mb = -1;
        if (std::fscanf(limit, "%ld", &mb) == 1 && mb >= 0)
            host.usbfs_memory_mb = mb;
        std::fclose(limit);
    }
    if (options.record_dir && options.record_dir[0]) {
        host.record_dir = options.record_dir;
        struct stat info {};
        // Each fact depends on the one before, so info is read only after stat has filled it.
        host.record_exists = stat(options.record_dir, &info) == 0;
        host.record_is_dir = host.record_exists && S_ISDIR(info.st_mode);
        // Creating a file in a folder takes both write and search permission.
        host.record_writable = host.record_is_dir && access(options.record_dir, W_OK | X_OK) == 0;
        struct statvfs space {};
        // f_bavail counts the blocks open to unprivileged users in units of f_frsize; both are
        // widened before multiplying, so 2,000,000 blocks of 4096 bytes give 8,192,000,000 without
        // wrapping at 32 bits.
        if (host.record_is_dir && statvfs(options.record_dir, &space) == 0)
            host.record_free_bytes = uint64_t(space.f_bavail) * uint64_t(space.f_frsize);
    }
    return host;
}

} // namespace

// On success the caller owns the report. On failure *report is null, provided report itself is
// not. Null options act like all-zero ones: every board is searched for and no recording folder is
// checked.
extern "C" int Corvida_doctorRun(const CorvidaDoctorOptions* options, CorvidaDoctorReport** report)
{
    if (report == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    *report = nullptr;
    CorvidaDoctorOptions chosen{};
    if (options != nullptr) {
        if (options->size < sizeof(CorvidaDoctorOptions))
            return USB_CAMERA_CONFIG_INVALID_ERROR; // the first version is the current one
        chosen = *options;
    }
    auto* made = new (std::nothrow) CorvidaDoctorReport;
    if (made == nullptr)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    // Running out of memory becomes a status here, since callers of a C interface cannot catch the
    // exception.
    try {
        const std::vector<CorvidaBoardIdentity> listed = listBoards();
        // The position in the listing also selects the board's entry among the given files.
        for (size_t i = 0; i < listed.size(); ++i) {
            BoardFacts board;
            board.identity = listed[i];
            board.controller = controllerOf(board.identity);
            chooseConfig(board, i, chosen);
            made->boards.push_back(board);
        }
        made->host = hostFacts(chosen);
        made->judgement = corvida::doctor::judge(made->boards, made->host);
    } catch (const std::bad_alloc&) {
        delete made;
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    }
    *report = made;
    return USB_CAMERA_OK;
}

extern "C" int Corvida_doctorVerdict(const CorvidaDoctorReport* report)
{
    return report ? report->judgement.verdict : CORVIDA_DOCTOR_FAIL;
}

extern "C" uint32_t Corvida_doctorFindingCount(const CorvidaDoctorReport* report)
{
    return report ? uint32_t(report->judgement.findings.size()) : 0;
}

// The result points into the report and must not be used after Corvida_doctorFree.
extern "C" const CorvidaDoctorFinding* Corvida_doctorFinding(const CorvidaDoctorReport* report, uint32_t index)
{
    if (report == nullptr || index >= report->judgement.findings.size())
        return nullptr;
    return &report->judgement.findings[index];
}

// Returns the full text length without the terminator, even when the output is cut: 300 characters
// into a 100-byte buffer store 99 and return 300. A null out or zero size just measures. On a 0
// return for a null report, unknown format or lack of memory, out is left untouched.
extern "C" size_t Corvida_doctorFormat(const CorvidaDoctorReport* report, int format, char* out, size_t size)
{
    if (report == nullptr || (format != CORVIDA_DOCTOR_FORMAT_TEXT && format != CORVIDA_DOCTOR_FORMAT_JSON))
        return 0;
    std::string text;
    try {
        text = format == CORVIDA_DOCTOR_FORMAT_TEXT
                   ? corvida::doctor::formatText(report->judgement)
                   : corvida::doctor::formatJson(report->judgement, report->boards, report->host);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (out != nullptr && size > 0)
        std::snprintf(out, size, "%s", text.c_str());
    return text.size();
}

extern "C" void Corvida_doctorFree(CorvidaDoctorReport* report) { delete report; }
