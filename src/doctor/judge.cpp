// The host check's verdicts and its text and JSON forms.
#include "doctor/judge.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

namespace corvida::doctor {

namespace {

// Shares of a budget above which a sum is a warning: a bus that is nearly
// full loses frames to every other device's traffic and to the host's
// scheduling; a usbfs limit nearly used up leaves nothing to other programs.
// libusb speed code of a USB 3 link (LIBUSB_SPEED_SUPER).
constexpr int kSuperSpeed = 4;
// Over a high-speed link with a budget of 40 MB/s, a sum above 32 MB/s is a warning. The
// comparison is strict, so exactly 32 MB/s still passes.
constexpr double kBandwidthWarnShare = 0.8;
constexpr double kMemoryWarnShare = 0.75;
// Free space of a recording folder below which a recording soon ends.
constexpr uint64_t kRecordLowFreeBytes = 1ull << 30;

// Both fix texts pass through Findings::add into a field of fixed size. Put the command that
// matters first when editing them, because copyText cuts whatever does not fit.
const char kUdevFix[] = "install the udev rule and plug the board in again: sudo install -m 644 "
                        "dist/udev/60-corvida.rules /etc/udev/rules.d/ (the corvida-tools package installs it in "
                        "/usr/lib/udev/rules.d/); sudo udevadm control --reload-rules; sudo udevadm trigger "
                        "--subsystem-match=usb --action=add; without a login seat also: sudo usermod -aG plugdev "
                        "$USER (log in again)";
const char kUsbfsFix[] = "raise the limit now: echo 0 | sudo tee /sys/module/usbcore/parameters/usbfs_memory_mb "
                         "(0 = unlimited, or a size in MiB); for good: usbcore.usbfs_memory_mb=0 on the kernel command "
                         "line (or 'options usbcore usbfs_memory_mb=0' in /etc/modprobe.d/); or lower TRANS_LVL";

// The text is passed as an argument, not as the format, so a '%' in a path or an error message
// stays as it is. The result is null-terminated and cut to size - 1 characters; size must not be
// 0.
void copyText(char* out, size_t size, const std::string& text) { std::snprintf(out, size, "%s", text.c_str()); }

// The attribute makes the compiler check the arguments against the format: parameter 1 is the
// format and the values start at parameter 2. Strings must therefore be passed with c_str().
std::string printf_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* format, ...)
{
    // Results hold up to 1023 characters; vsnprintf cuts the rest and still writes the terminator.
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Frame sizes, rates and free space are printed in decimal units, 40000000 as "40.0 MB". Transfer
// rings use mebibytes, because usbfs_memory_mb counts in units of 1 << 20.
std::string megabytes(uint64_t bytes) { return printf_string("%.1f MB", double(bytes) / 1e6); }
std::string mebibytes(uint64_t bytes) { return printf_string("%.1f MiB", double(bytes) / double(1u << 20)); }

// Collects the findings in the order they are added, which is also the order of the report, and
// keeps the worst verdict so far. Every judge function writes through add(), so the total cannot
// disagree with the list.
struct Findings {
    std::vector<CorvidaDoctorFinding> list;
    int verdict = CORVIDA_DOCTOR_OK;

    void add(int verdict_of, const char* area, const std::string& subject, const std::string& text,
             const std::string& fix = "")
    {
        // Value initialization zeroes the whole struct first, so the bytes behind each short text
        // are zero as well.
        CorvidaDoctorFinding finding{};
        finding.verdict = verdict_of;
        copyText(finding.area, sizeof finding.area, area);
        copyText(finding.subject, sizeof finding.subject, subject);
        copyText(finding.text, sizeof finding.text, text);
        copyText(finding.fix, sizeof finding.fix, fix);
        list.push_back(finding);
        // Taking the maximum needs the verdict constants to rise from ok over warning to fail. An
        // ok finding after a warning leaves the warning in place.
        verdict = std::max(verdict, verdict_of);
    }
};

// A controller that sysfs did not name shows as "?", for instance "controller ? bus 1". The bus
// number keeps two such buses apart in the report.
std::string busSubject(const std::string& controller, unsigned bus)
{
    return (controller.empty() ? std::string("controller ?") : "controller " + controller) + " bus " +
           std::to_string(bus);
}

// Adds exactly one finding for a board, from the state found when it was listed; nothing is opened
// here. A busy board is a warning, since closing the other program frees it, while missing
// permission is a failure.
void judgeAccess(const BoardFacts& board, const std::string& subject, Findings& out)
{
    const CorvidaBoardIdentity& id = board.identity;
    switch (id.state) {
    case CORVIDA_BOARD_STATE_FREE:
        out.add(CORVIDA_DOCTOR_OK, "access", subject, "this user can open it");
        break;
    case CORVIDA_BOARD_STATE_BUSY:
        out.add(CORVIDA_DOCTOR_WARNING, "access", subject, "another program or camera handle holds it",
                "close the program that uses it ('corvida list' shows it busy until then)");
        break;
    case CORVIDA_BOARD_STATE_NO_ACCESS:
        out.add(CORVIDA_DOCTOR_FAIL, "access", subject, "this user may not open it (no permission on its device node)",
                kUdevFix);
        break;
    // Any state without a case of its own counts as a failure and shows the libusb error code, the
    // one clue left to the user.
    default:
        out.add(CORVIDA_DOCTOR_FAIL, "access", subject,
                printf_string("it cannot be opened (libusb error %d)", int(id.usb_error)),
                "plug it in again; if it stays so, try another port or cable");
        break;
    }
}

// Adds one finding on the negotiated speed. A slow link is a warning and not a failure, since the
// streams may still fit it; judge() and judgeBus() decide that from the rates.
void judgeLink(const BoardFacts& board, const std::string& subject, Findings& out)
{
    const CorvidaBoardIdentity& id = board.identity;
    std::string where = "port " + std::string(id.port_path[0] ? id.port_path : "?");
    if (!board.controller.empty())
        where += " of controller " + board.controller;
    // The generation tells what the board can do, the speed what the link reached. A USB 2 board
    // at high speed is therefore ok, while a USB 3 board at the same speed gets a warning.
    const bool usb3_board = id.generation >= 3;
    // Speed 0 means unknown and is kept out of this branch, or it would be reported as a slow
    // link. At speed 3 the text compares 40.0 MB/s with 400.0 MB/s.
    if (usb3_board && id.speed > 0 && id.speed < kSuperSpeed) {
        out.add(CORVIDA_DOCTOR_WARNING, "link", subject,
                printf_string("a USB 3 board on a %s link (%s): about %s/s instead of about %s/s", linkName(id.speed),
                              where.c_str(), megabytes(linkBudget(id.speed)).c_str(),
                              megabytes(linkBudget(kSuperSpeed)).c_str()),
                "plug it into a USB 3 port (often blue, or marked SS) with a USB 3 cable, not through a USB 2 hub");
    } else if (id.speed == 0) {
        out.add(CORVIDA_DOCTOR_WARNING, "link", subject, "the link speed is unknown (" + where + ")");
    } else {
        out.add(CORVIDA_DOCTOR_OK, "link", subject, std::string(linkName(id.speed)) + ", " + where);
    }
}

// Reports what the board would stream, or why it has no usable configuration. The fields of cfg
// are read only after the check of configured, since they mean nothing before it.
void judgeConfig(const BoardFacts& board, const std::string& subject, Findings& out)
{
    if (!board.configured) {
        // A file that exists but cannot be used is a failure; having no file at all is a warning.
        // Both show config_error as the text and differ in the fix they offer.
        if (board.config_failed)
            out.add(CORVIDA_DOCTOR_FAIL, "config", subject, board.config_error,
                    "mend the file ('corvida config --check FILE' names every problem)");
        else
            out.add(CORVIDA_DOCTOR_WARNING, "config", subject, board.config_error,
                    "give a configuration file, or put one on the search path (docs/configuration.md)");
        return;
    }
    std::string text = "streams " + board.config_path + " (" + board.config_how +
                       "): " + std::to_string(board.cfg.width) + "x" + std::to_string(board.cfg.height) + ", " +
                       (board.jpeg ? "JPEG up to " : "") + megabytes(board.frame_bytes) + " a frame";
    // With 2000000 bytes a frame at 30 fps this adds "at 30 fps = 60.0 MB/s". Without a rate
    // bytesPerSecond() gives 0, so the text says that the bandwidth is not judged instead of
    // showing a zero.
    if (board.frame_rate > 0)
        text += printf_string(" at %.3g fps = %s/s", board.frame_rate, megabytes(board.bytesPerSecond()).c_str());
    else
        text += ", rate unknown (no FRAME_RATE): its bandwidth is not judged";
    text += ", transfer ring " + mebibytes(board.ring_bytes);
    out.add(CORVIDA_DOCTOR_OK, "config", subject, text);
}

// Groups the boards by controller and bus and sums what each group asks for. The map sorts by
// controller, then by bus, so the result does not depend on the order in which the boards were
// found.
std::vector<BusLoad> busLoads(const std::vector<BoardFacts>& boards)
{
    std::map<std::pair<std::string, unsigned>, BusLoad> buses;
    for (const BoardFacts& board : boards) {
        BusLoad& load = buses[{board.controller, board.identity.bus}];
        load.controller = board.controller;
        load.bus = board.identity.bus;
        // The fastest link stands for the bus: boards at speeds 3 and 4 on one bus give it speed 4
        // and a budget of 400 MB/s. The slower board's own limit is checked in judge().
        load.speed = std::max(load.speed, int(board.identity.speed));
        load.boards++;
        // A board without a configuration still counts in boards, but neither in the sum nor in
        // unknown_rate, which is kept for configured boards that lack a frame rate.
        if (!board.configured)
            continue;
        if (board.frame_rate > 0)
            load.bytes_per_second += board.bytesPerSecond();
        else
            load.unknown_rate++;
    }
    std::vector<BusLoad> list;
    // The budget is looked up in a second pass, because the speed of a bus is final only after its
    // last board has been seen.
    for (auto& entry : buses) {
        entry.second.budget = linkBudget(entry.second.speed);
        list.push_back(entry.second);
    }
    return list;
}

// Judges the summed load of one bus. The verdict goes into the finding and also into load, from
// where formatJson() prints it for the bus.
void judgeBus(BusLoad& load, bool any_jpeg_estimate, Findings& out)
{
    const std::string subject = busSubject(load.controller, load.bus);
    // A budget of 0 would divide by zero, so the share is set to 0 and the first branch below
    // deals with that case. Two boards of 18 MB/s on a high-speed bus give 36 / 40 = 0.9, a
    // warning.
    const double share = load.budget ? double(load.bytes_per_second) / double(load.budget) : 0;
    std::string text = printf_string(
        "%u board%s on a %s bus ask %s/s of about %s/s (%.0f %%)", load.boards, load.boards == 1 ? "" : "s",
        linkName(load.speed), megabytes(load.bytes_per_second).c_str(), megabytes(load.budget).c_str(), share * 100);
    if (load.unknown_rate)
        text += printf_string("; %u without a known rate not counted", load.unknown_rate);
    // Spreading boards helps only when there is more than one on the bus; a single board gets
    // advice about its rate, frame size or link.
    const char* fix = load.boards > 1 ? "spread the boards over host controllers (ports of other controllers: "
                                        "'corvida doctor --json' lists them), lower FRAME_RATE or the frame size"
                                      : "lower FRAME_RATE or the frame size, or use a faster link";
    // No budget is a failure only when some board asks for bytes. A bus of unknown speed whose
    // boards have no configuration or no rate falls through to the ok branch.
    if (load.budget == 0 && load.bytes_per_second > 0) {
        load.verdict = CORVIDA_DOCTOR_FAIL;
        out.add(load.verdict, "bandwidth", subject, text + ": this link carries no image stream", fix);
    } else if (share > 1.0) {
        // A JPEG board counts its whole frame buffer: an upper bound only.
        load.verdict = any_jpeg_estimate ? CORVIDA_DOCTOR_WARNING : CORVIDA_DOCTOR_FAIL;
        out.add(load.verdict, "bandwidth", subject, text + ": more than the link carries", fix);
    } else if (share > kBandwidthWarnShare) {
        load.verdict = CORVIDA_DOCTOR_WARNING;
        out.add(load.verdict, "bandwidth", subject, text + ": little room left for bursts and other devices", fix);
    } else {
        out.add(CORVIDA_DOCTOR_OK, "bandwidth", subject, text);
    }
}

// Compares the rings of all configured cameras together with the kernel's limit, since usbfs
// counts every buffer on the host against one total, whatever the bus.
void judgeMemory(uint64_t ring_bytes, unsigned cameras, long limit_mb, Findings& out)
{
    std::string text = printf_string("%u camera%s will pin %s of transfer buffers", cameras, cameras == 1 ? "" : "s",
                                     mebibytes(ring_bytes).c_str());
    // A negative value means that the limit could not be read. It has to leave before the
    // conversion to an unsigned number below, which would turn it into a huge limit.
    if (limit_mb < 0) {
        out.add(CORVIDA_DOCTOR_OK, "memory", "host",
                text + "; the kernel shows no usbfs memory limit (usbfs_memory_mb cannot be read)");
        return;
    }
    // Zero means unlimited to the kernel. Carried on as a number it would make every ring look too
    // large.
    if (limit_mb == 0) {
        out.add(CORVIDA_DOCTOR_OK, "memory", "host", text + " of an unlimited usbfs (usbfs_memory_mb = 0)");
        return;
    }
    // The conversion comes before the shift, so a large limit does not overflow where long has 32
    // bits. A limit of 16 MiB becomes 16777216 bytes: a ring above 12 MiB is then a warning, one
    // of 16 MiB or more a failure.
    const uint64_t limit = uint64_t(limit_mb) << 20;
    text += printf_string(" of the usbfs limit of %ld MiB (usbfs_memory_mb, shared by every USB program)", limit_mb);
    // The kernel also counts each transfer's own bookkeeping: a ring of
    // exactly the limit does not fit.
    if (ring_bytes >= limit)
        out.add(CORVIDA_DOCTOR_FAIL, "memory", "host", text + ": the streams cannot all start", kUsbfsFix);
    else if (double(ring_bytes) > kMemoryWarnShare * double(limit))
        out.add(CORVIDA_DOCTOR_WARNING, "memory", "host", text + ": little left for other USB programs", kUsbfsFix);
    else
        out.add(CORVIDA_DOCTOR_OK, "memory", "host", text);
}

// The tests run from the most basic to the finest and stop at the first that fails, so the folder
// gets one finding. Permission and free space say nothing useful about a path that is missing or
// not a folder.
void judgeRecordDir(const HostFacts& host, Findings& out)
{
    const std::string subject = "folder " + host.record_dir;
    if (!host.record_exists)
        out.add(CORVIDA_DOCTOR_FAIL, "record", subject, "does not exist", "create it: mkdir -p " + host.record_dir);
    else if (!host.record_is_dir)
        out.add(CORVIDA_DOCTOR_FAIL, "record", subject, "is not a folder", "name a folder");
    else if (!host.record_writable)
        out.add(CORVIDA_DOCTOR_FAIL, "record", subject, "this user may not write it",
                "choose a folder of your own, or change its owner or mode (chown, chmod)");
    else if (host.record_free_bytes < kRecordLowFreeBytes)
        out.add(CORVIDA_DOCTOR_WARNING, "record", subject,
                "writable, " + megabytes(host.record_free_bytes) + " free: a recording soon fills it",
                "free space or choose another folder");
    else
        out.add(CORVIDA_DOCTOR_OK, "record", subject, "writable, " + megabytes(host.record_free_bytes) + " free");
}

// Appends the text as a quoted JSON string. Quotes, backslashes and control characters are
// escaped, since paths, serials and error messages may hold them; other bytes, UTF-8 included, go
// through unchanged.
void appendJsonString(std::string& out, const std::string& text)
{
    out += '"';
    // The byte must be unsigned: as a signed char the bytes of a UTF-8 sequence are negative and
    // would pass the test for control characters below.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20)
                out += printf_string("\\u%04x", c);
            else
                out += char(c);
        }
    }
    out += '"';
}

// A value other than ok or warning reads as "fail", so an unexpected verdict is not shown as
// harmless.
const char* verdictName(int verdict)
{
    return verdict == CORVIDA_DOCTOR_OK ? "ok" : verdict == CORVIDA_DOCTOR_WARNING ? "warning" : "fail";
}

} // namespace

// Callers must handle 0, which stands for no usable budget: judge() skips its check of the single
// board, and judgeBus() avoids the division and fails the bus if bytes are asked of it.
uint64_t linkBudget(int speed)
{
    switch (speed) {
    case 2: // full speed, 12 Mbit/s
        return 1000000;
    case 3: // high speed, 480 Mbit/s: bulk streams reach about 40 MB/s
        return 40000000;
    case 4: // SuperSpeed, 5 Gbit/s
        return 400000000;
    case 5: // SuperSpeed+, 10 Gbit/s
        return 900000000;
    default: // low speed has no bulk endpoints; unknown: nothing to promise
        return 0;
    }
}

// Returns a string literal for every input, so the result can go straight to a %s and needs no
// freeing.
const char* linkName(int speed)
{
    switch (speed) {
    case 1:
        return "USB 1 low speed (1.5 Mbit/s)";
    case 2:
        return "USB 1 full speed (12 Mbit/s)";
    case 3:
        return "USB 2 high speed (480 Mbit/s)";
    case 4:
        return "USB 3 SuperSpeed (5 Gbit/s)";
    case 5:
        return "USB 3 SuperSpeed+ (10 Gbit/s)";
    default:
        return "unknown-speed";
    }
}

// An empty serial is left out together with its comma, giving "board 0 (1-2.4)". The index and
// port still tell boards without a serial apart.
std::string boardSubject(const CorvidaBoardIdentity& board)
{
    std::string subject = "board " + std::to_string(board.index) + " (" + (board.port_path[0] ? board.port_path : "?");
    if (board.serial[0])
        subject += std::string(", ") + board.serial;
    return subject + ")";
}

// Runs the checks in report order: the SDK, then each board, then the buses, memory and the
// recording folder. The sums over boards must be complete before the bus and memory checks use
// them.
Judgement judge(const std::vector<BoardFacts>& boards, const HostFacts& host)
{
    Findings out;
    out.add(CORVIDA_DOCTOR_OK, "sdk", "host", "Corvida " + host.version);
    out.add(CORVIDA_DOCTOR_OK, "sdk", "host", "configuration search path: " + host.search_path);
    // An empty list makes the overall verdict at least a warning. The loops below then do nothing,
    // and the recording folder is still checked.
    if (boards.empty())
        out.add(CORVIDA_DOCTOR_WARNING, "access", "host", "no camera board found on the USB bus",
                "plug a board in; if 'lsusb' shows it, check the udev rule (docs/troubleshooting.md)");

    Judgement judgement;
    unsigned cameras = 0;
    bool jpeg_estimate = false;
    for (const BoardFacts& board : boards) {
        const std::string subject = boardSubject(board.identity);
        judgeAccess(board, subject, out);
        judgeLink(board, subject, out);
        judgeConfig(board, subject, out);
        // Only boards that can stream count toward the pinned memory and the camera count; the
        // others already have their finding from judgeConfig().
        if (board.configured) {
            judgement.ring_bytes += board.ring_bytes;
            cameras++;
            // A single board whose rate passes its own link, named on the board.
            const uint64_t budget = linkBudget(board.identity.speed);
            // The bus check can miss this case, as its budget comes from the fastest link. A
            // high-speed board asking 60 MB/s beside a SuperSpeed one uses 0.15 of the bus budget,
            // yet exceeds the 40 MB/s of its own link.
            if (board.frame_rate > 0 && budget > 0 && board.bytesPerSecond() > budget)
                out.add(board.jpeg ? CORVIDA_DOCTOR_WARNING : CORVIDA_DOCTOR_FAIL, "bandwidth", subject,
                        megabytes(board.bytesPerSecond()) + "/s is more than its " + linkName(board.identity.speed) +
                            " link carries (about " + megabytes(budget) + "/s)",
                        "lower FRAME_RATE or the frame size, or use a faster link");
            jpeg_estimate = jpeg_estimate || board.jpeg;
        }
    }
    judgement.buses = busLoads(boards);
    // The reference must not be const: judgeBus() stores its verdict in the element that the JSON
    // form prints later.
    for (BusLoad& load : judgement.buses)
        judgeBus(load, jpeg_estimate, out);
    // Without a configured camera no ring would be pinned, so there is nothing to hold against the
    // limit.
    if (cameras > 0)
        judgeMemory(judgement.ring_bytes, cameras, host.usbfs_memory_mb, out);
    if (!host.record_dir.empty())
        judgeRecordDir(host, out);
    judgement.findings = std::move(out.list);
    judgement.verdict = out.verdict;
    return judgement;
}

// Prints one line for each finding, with its fix below when it has one, and the overall verdict
// last. The padding fits the longest area, "bandwidth" with 9 characters, so the subjects line up.
std::string formatText(const Judgement& judgement)
{
    std::string text;
    for (const CorvidaDoctorFinding& finding : judgement.findings) {
        const char* verdict = finding.verdict == CORVIDA_DOCTOR_OK        ? "ok     "
                              : finding.verdict == CORVIDA_DOCTOR_WARNING ? "warning"
                                                                          : "FAIL   ";
        text += printf_string("%s  %-9s  %s: %s\n", verdict, finding.area, finding.subject, finding.text);
        if (finding.fix[0])
            text += std::string("           fix: ") + finding.fix + "\n";
    }
    text += judgement.verdict == CORVIDA_DOCTOR_OK        ? "verdict: ok, the host can carry its boards\n"
            : judgement.verdict == CORVIDA_DOCTOR_WARNING ? "verdict: warnings (see the fixes above)\n"
                                                          : "verdict: FAIL, a board cannot stream as configured\n";
    return text;
}

// Builds the JSON by hand in a fixed order of keys. Text values must go through
// appendJsonString(), which adds the quotes itself; numbers are appended directly.
std::string formatJson(const Judgement& judgement, const std::vector<BoardFacts>& boards, const HostFacts& host)
{
    std::string out = "{\"verdict\": ";
    appendJsonString(out, verdictName(judgement.verdict));
    out += ", \"exit_status\": " + std::to_string(judgement.verdict) + ", \"version\": ";
    appendJsonString(out, host.version);
    out += ", \"search_path\": ";
    appendJsonString(out, host.search_path);
    // An unreadable limit becomes null, so that a reader can tell it from 0, which means
    // unlimited.
    out += ", \"usbfs_memory_mb\": " +
           (host.usbfs_memory_mb < 0 ? std::string("null") : std::to_string(host.usbfs_memory_mb));
    out += ", \"ring_bytes\": " + std::to_string(judgement.ring_bytes) + ", \"findings\": [";
    for (size_t i = 0; i < judgement.findings.size(); ++i) {
        const CorvidaDoctorFinding& finding = judgement.findings[i];
        // The separator is written before each element but the first, so no trailing comma can
        // appear and an empty list gives "[]".
        out += i ? ", {\"verdict\": " : "{\"verdict\": ";
        appendJsonString(out, verdictName(finding.verdict));
        out += ", \"area\": ";
        appendJsonString(out, finding.area);
        out += ", \"subject\": ";
        appendJsonString(out, finding.subject);
        out += ", \"text\": ";
        appendJsonString(out, finding.text);
        out += ", \"fix\": ";
        appendJsonString(out, finding.fix);
        out += "}";
    }
    out += "], \"boards\": [";
    for (size_t i = 0; i < boards.size(); ++i) {
        const BoardFacts& board = boards[i];
        const CorvidaBoardIdentity& id = board.identity;
        out += i ? ", {" : "{";
        out += "\"index\": " + std::to_string(id.index) + ", \"serial\": ";
        appendJsonString(out, id.serial);
        out +=
            printf_string(", \"vendor_id\": %u, \"product_id\": %u, \"bus\": %u", id.vendor_id, id.product_id, id.bus);
        out += ", \"port_path\": ";
        appendJsonString(out, id.port_path);
        out += ", \"controller\": ";
        appendJsonString(out, board.controller);
        out += ", \"speed\": " + std::to_string(id.speed) + ", \"generation\": " + std::to_string(id.generation) +
               ", \"state\": " + std::to_string(id.state) + ", \"config\": ";
        appendJsonString(out, board.config_path);
        out += ", \"config_error\": ";
        appendJsonString(out, board.config_error);
        // A rate of 0 here means unknown. It also explains a bytes_per_second of 0 for a board
        // whose frame_bytes is not 0.
        out += printf_string(", \"frame_rate\": %.6g", board.frame_rate);
        out += ", \"frame_bytes\": " + std::to_string(board.frame_bytes) +
               ", \"bytes_per_second\": " + std::to_string(board.bytesPerSecond()) +
               ", \"ring_bytes\": " + std::to_string(board.ring_bytes) + "}";
    }
    out += "], \"controllers\": [";
    // There is one entry for each bus, not for each controller: a controller with boards on two of
    // its buses appears twice, with different bus numbers.
    for (size_t i = 0; i < judgement.buses.size(); ++i) {
        const BusLoad& load = judgement.buses[i];
        out += i ? ", {\"controller\": " : "{\"controller\": ";
        appendJsonString(out, load.controller);
        out += ", \"bus\": " + std::to_string(load.bus) + ", \"speed\": " + std::to_string(load.speed) +
               ", \"boards\": " + std::to_string(load.boards) +
               ", \"bytes_per_second\": " + std::to_string(load.bytes_per_second) +
               ", \"budget\": " + std::to_string(load.budget) + ", \"verdict\": ";
        appendJsonString(out, verdictName(load.verdict));
        out += "}";
    }
    out += "]}\n";
    return out;
}

} // namespace corvida::doctor
