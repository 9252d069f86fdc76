// corvida-vboard: runs a program against virtual camera boards.
//
//   corvida-vboard [board options...] [--trace FILE] -- PROGRAM [ARGS...]
//
// Builds an emulated USB bus with the boards described on the command line,
// starts PROGRAM with UMOCKDEV_DIR and LD_PRELOAD pointing at it, serves the
// boards while it runs and exits with its status. SIGINT and SIGTERM sent
// to the launcher are passed on to PROGRAM, which then ends in its own way.
#include "corvida_sim/preload.hpp"
#include "corvida_sim/replay.hpp"
#include "corvida_sim/virtual_board.hpp"

#include <csignal>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace corvida::sim;

namespace {

constexpr int kExitUsage = 64; // as the corvida tool

const char* kUsage = R"(usage: corvida-vboard [board options...] [--trace FILE] -- PROGRAM [ARGS...]

Runs PROGRAM against virtual camera boards on an emulated USB bus (through
umockdev) and exits with its status. PROGRAM uses libusb as usual. SIGINT
and SIGTERM sent to the launcher go on to PROGRAM, and the launcher waits
for it to end (Ctrl-C on a terminal reaches PROGRAM directly). Exit status
64 for invalid options. Without
options there is one board: vendor and product 52CB:52CB, release 0x0100,
high speed, firmware 3.20, CPLD version 0x23 built 22-01-01, a sensor at I2C
address 0x10, serial VB00000000000001 (the next board VB00000000000002,
and so on), streaming 640x480 one-byte pixels
(format_mode 0) as marker-delimited frames at 30 frames per second once the
host starts the stream. The picture is a scene that follows the sensor's
exposure (register 0x3012) and gain (0x305E) registers; see --scene.

Numbers may be decimal or 0x-prefixed hexadecimal. Board options apply to
the current board; --board starts the next one (listed after it by libusb).

General
  --board                   start another board
  --trace FILE              write every USB operation as JSON Lines to FILE
  --usbfs-memory-mb N       the kernel's usbfs memory limit the boards share:
                            bulk transfers beyond N MiB in flight are refused
                            (ENOMEM); 0 unlimited; without it no limit and no
                            /sys/module/usbcore/parameters/usbfs_memory_mb
  --help                    this text
  --version                 the SDK version

Identity
  --vendor ID               idVendor (default 0x52CB)
  --product ID              idProduct (default 0x52CB; 0x03F1 gives a
                            header-delimited stream and needs 0xA1 to start)
  --release BCD             bcdDevice (default 0x0100; above 0x17 register
                            reads end with an I2C status byte)
  --speed high|super        link speed (default high)
  --bus N                   USB bus number 1..255 (default 1)
  --controller NAME         host controller the bus belongs to (default vboard;
                            sysfs /sys/devices/platform/NAME/usbN/N-PORT)
  --manufacturer TEXT, --product-name TEXT   string descriptors
  --foreign VID:PID         a device of another kind (answers no vendor requests)
  --unopenable              the device node cannot be opened (LIBUSB_ERROR_IO)
  --no-access               nobody may open the device node, as without the
                            udev rule (LIBUSB_ERROR_ACCESS; PROGRAM runs
                            without root's override of file permissions)
  --unplug-after MS         unplug the board MS milliseconds after PROGRAM starts
  --replug-after MS         plug the board back in MS milliseconds after it was
                            unplugged (by --unplug-after or --unplug-at): the
                            same board and serial number, a new device address
  --plug-after MS           the board is plugged in MS milliseconds after
                            PROGRAM starts instead of before it
  --plug-when FILE, --unplug-when FILE, --replug-when FILE
                            as the options above, but when FILE is made (a
                            test makes it at the moment it chooses); FILE
                            is removed before PROGRAM starts

Firmware and board logic
  --firmware MAJOR.MINOR    firmware version of request 0x80 (default 3.20)
  --no-firmware             request 0x80 stalls
  --stream-request yes|no   stream start also needs request 0xA1 (default:
                            yes for products 0x03F1 and 0x03F2)
  --no-cpld                 no CPLD at I2C address 0x46
  --cpld-version N          CPLD register 0 (default 0x23)
  --cpld-date YY-MM-DD      CPLD registers 5, 6, 7 (default 22-01-01)
  --forgetful-scratch       CPLD register 4 does not keep written values
  --streaming-at-start      stream from power-on, without the start sequence
  --clock-drift PPM         the board clock (and frame pace) runs PPM parts per
                            million fast, negative: slow (default 0)
  --clock-offset MS         the clock starts at host time plus MS milliseconds
                            at power-on (default: it starts at 0)
  --free-clock              clock synchronisations leave the clock running
                            as it is (default: each sets it to host time)

I2C, user data, other requests
  --i2c-device ADDR         another device on the I2C bus (repeatable)
  --sensor-address ADDR     the sensor (default 0x10); register 0x70 sets brightness
  --register ADDR:REG=VALUE preset a register (repeatable)
  --i2c-status ADDR:REG=N   reads of this register report I2C status N
  --nak-status N            status of a device that does not answer (default 10)
  --serial TEXT             serial number, the last 16 bytes of the user data
  --user-data HEX           start of the 1024 bytes of user data
  --vendor-reply REQ=HEX    reply of another vendor IN request
  --stall-request REQ[:VALUE[:INDEX]][*COUNT]    the request stalls
  --timeout-request REQ[:VALUE[:INDEX]][*COUNT]  the request is never answered

Image stream
  --no-frames               send no frames of its own
  --format auto|marker|header   stream format (default auto: header for 0x03F1)
  --size WxH                image size (default 640x480)
  --bpp 1|2                 bytes per pixel (default 1)
  --format-mode N           size rule: 0,4 WxHxbpp; 1,2 WxHx2; 5,6 WxHxbppx2;
                            3 JPEG images (libjpeg-turbo) (default 0)
  --jpeg                    the same as --format-mode 3
  --scene LAYOUT            raw frames show the sensor's scene (the default,
                            grey): a grey gradient, a moving square and colour
                            bars, as grey or bayer_rggb, bayer_bggr,
                            bayer_grbg, bayer_gbrg samples. Brightness is
                            scene x exposure x gain x light, saturating; the
                            test-pattern register 0x70 switches pictures
                            (0 scene, 1 colour bars, 2 ramp, 3 flat grey)
  --pattern NAME            raw frames show a fixed test picture instead:
                            ramp (a counting pattern, lifted by register
                            0x70), or four colour bars as grey, bayer_rggb,
                            bayer_bggr, bayer_grbg, bayer_gbrg, yuyv, uyvy,
                            pair_side_by_side or pair_stacked
  Scene knobs (frames counted from 0 in sending order):
  --exposure-register REG[:UNIT]  the register exposure follows (default
                            0x3012) and its value for factor 1 (default 256)
  --gain-register REG[:UNIT]      the same for gain (default 0x305E:16)
  --light F                 light on the scene at the start (default 1)
  --light-step F:FACTOR     from frame F on the light is multiplied by
                            FACTOR (repeatable: 0.5 darker, 10 brighter)
  --control-delay N         exposure and gain writes show in the N-th frame
                            after them (default 1: the next frame)
  --scene-bits N            sample bits of two-byte frames (default 16)
  --strip                   draw the frame number and capture time into the
                            top rows (layout: docs/virtual-board.md)
  --fps N                   frames per second, 0 = as fast as read (default 30)
  --fifo-frames N           frames the board holds for a slow host (default 4)
  --burst N                 N frames back to back when the stream starts
  --jpeg-quality N          JPEG quality (default 80)
  --jpeg-lead N             N zero bytes before the JPEG start marker
  --jpeg-trail N            N zero bytes after the JPEG end marker
  --zlp-after-frame         a zero-length completion after each paced frame
  Frames are counted from 0 in sending order:
  --first-counter N         marker frame counter of the first frame (default 0)
  --counter-jump F:DELTA    frame F and later count DELTA further
  --flag-frame F            marker flag byte set for frame F
  --last-block F:B          frame F's marker claims B valid bytes in its last block
  --length-delta F:DELTA    frame F has DELTA bytes more (negative: fewer)
  --first-fid 0|1           frame identifier of the first frame (default 1)
  --missing-eof F           frame F never sets end of frame
  --bad-header F:P          payload P of frame F has a bad header byte
  --stall-at F:OFFSET       the bulk endpoint stalls at byte OFFSET of frame F
  --overflow-at F:OFFSET    the URB there ends with an overflow
  --unplug-at F:OFFSET      the board is unplugged there
  --hang-at F:OFFSET        the board stops sending there (URBs time out)

Replay
  --replay FILE             play a recording ('corvida record'): the board
                            takes the recorded board's identity, stream format
                            and geometry, and sends the recorded frames with
                            their frame counters (options after it still apply)
  --replay-timing recorded|fast   at the recorded times (default), or as fast
                            as the host reads
  --loop                    start the recording again after its last frame
                            (default: the board then sends nothing more)
)";

// Callers can use a parsed value right after a failed check because this never returns. std::exit
// does not run the destructors of main's locals. That is enough here: every call comes from
// command-line handling, before the testbed exists and before the fork, so there is no bus to take
// down and no child to reap.
[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "corvida-vboard: %s (see --help)\n", message.c_str());
    std::exit(kExitUsage);
}

// Base 0 lets strtoll take decimal as well as 0x-prefixed text. The value is not checked against
// the range of the option it belongs to; callers with a range to keep compare the long long before
// they narrow it.
long long number(const std::string& text, const char* what)
{
    char* end = nullptr;
    // strtoll sets errno only on failure, such as a value beyond long long, so an old error has to
    // be cleared first or a good number would be refused.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 0);
    // Empty text needs its own test: strtoll returns 0 for it and leaves end at the terminator,
    // which looks like success. A character left at end means trailing text, as in "12ms".
    if (text.empty() || *end || errno)
        fail(std::string("bad ") + what + ": " + text);
    return v;
}

// Cuts at the first separator only, so "1:2:3" gives "1" and "2:3". A missing separator ends the
// program, but either half may be empty; where a half is a number, number() then refuses it.
std::pair<std::string, std::string> split(const std::string& text, char sep, const char* what)
{
    size_t at = text.find(sep);
    if (at == std::string::npos)
        fail(std::string("bad ") + what + ": " + text);
    return {text.substr(0, at), text.substr(at + 1)};
}

// Two digits make one byte, in reading order: "0aFF" gives 0x0A, 0xFF. Empty text gives an empty
// vector.
std::vector<uint8_t> hex_bytes(const std::string& text)
{
    if (text.size() % 2)
        fail("odd number of hex digits: " + text);
    std::vector<uint8_t> out;
    // Each pair is parsed behind its own 0x prefix, so a sign, a space or another prefix inside
    // the pair is refused by number(). What passes lies in 0..255 and the cast loses nothing.
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(uint8_t(number("0x" + text.substr(i, 2), "hex bytes")));
    return out;
}

// Parses REQ[:VALUE[:INDEX]][*COUNT]. "0xA1:2*3" gives request 0xA1, value 2 and count 3, with
// index left alone: parts that are not given keep the defaults of ControlFault.
ControlFault control_fault(const std::string& text, ControlFault::Kind kind)
{
    ControlFault f;
    f.kind = kind;
    std::string fault_text = text;
    // The count is cut off first; otherwise it would still hang on the last of the colon-separated
    // fields and number() would refuse that field.
    size_t star = fault_text.find('*');
    if (star != std::string::npos) {
        f.count = int(number(fault_text.substr(star + 1), "count"));
        fault_text.resize(star);
    }
    size_t a = fault_text.find(':');
    // Without a colon, a is npos and substr takes the whole text, so a bare request number needs
    // no case of its own.
    f.request = uint8_t(number(fault_text.substr(0, a), "request"));
    if (a != std::string::npos) {
        size_t b = fault_text.find(':', a + 1);
        // With a second colon the value is the b - a - 1 characters between the two: in
        // "0xA1:2:5", a is 4 and b is 6, which leaves one character. Without it, npos makes substr
        // run to the end.
        f.value = uint16_t(number(fault_text.substr(a + 1, b == std::string::npos ? b : b - a - 1), "value"));
        if (b != std::string::npos)
            f.index = uint16_t(number(fault_text.substr(b + 1), "index"));
    }
    return f;
}

// What the command line says about one board: config goes to the testbed as it is, the rest drives
// startPlugTimers. A negative time or an empty file name means the event was not asked for. When
// both a time and a file are given for the same event, the file decides and the time is ignored.
struct BoardOptions {
    BoardConfig config;
    long unplug_after_ms = -1;
    long replug_after_ms = -1;
    long plug_after_ms = -1;
    std::string plug_when, unplug_when, replug_when; // files whose existence does it
};

// The n-th board (from 1) of the command line: its own serial number by
// default (VB00000000000001, VB00000000000002, ...), so that boards started
// alike can still be told apart.
BoardOptions default_board(size_t number)
{
    BoardOptions b;
    char serial[32];
    // "VB" and 14 zero-padded digits make 16 characters, the length the usage text gives for the
    // serial number at the end of the user data.
    std::snprintf(serial, sizeof serial, "VB%014zu", number);
    b.config.serial = serial;
    // These three are the starting point that options change: --no-frames clears generate, --fps
    // replaces the rate and --pattern turns the scene off. The usage text names the same defaults,
    // so the two have to change together.
    b.config.stream.generate = true;
    b.config.stream.fps = 30;
    b.config.stream.scene = true;
    return b;
}

// For --no-access: root opens any file whatever its permissions; the
// program is run without that override (dropped from the bounding set, so
// that it stays dropped across exec), as a user would be.
void drop_permission_override()
{
    // Other users have no override to lose, and dropping from the bounding set needs a privilege
    // they normally lack, so trying would only print the warning below.
    if (geteuid() != 0)
        return;
    // Both have to go: the first passes over read, write and execute checks, the second over read
    // and directory search checks, so keeping either would still let root past some permissions.
    // The bounding set limits what root gains at exec, which is why the drop takes effect in the
    // program.
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // A failed drop is reported and the run goes on. The program then still starts, but may
        // open a board that was meant to be closed to it.
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            std::fprintf(stderr,
                         "corvida-vboard: --no-access: root's override of file permissions stays (%s); the board "
                         "opens all the same\n",
                         std::strerror(errno));
    }
}

// Null unless --trace is given. write_trace uses it without a check, so the sink may be installed
// only after the file is open and has to be removed before the file is closed; main keeps that
// order.
FILE* trace_file = nullptr;

// The program's process id while it runs, else 0. A signal that comes
// while there is none yet waits in pending_signal; whichever of the handler
// and the main thread takes it from there sends it, so it is sent once.
std::atomic<pid_t> child_pid{0};
// 0 means nothing is waiting. There is room for one signal: a second one that arrives before the
// first is sent replaces it.
std::atomic<int> pending_signal{0};
// An atomic that used a lock could deadlock here: the handler may interrupt the very thread that
// holds the lock and then wait for it for ever.
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "used from a signal handler");

// The handler stores the signal and then reads the process id; main stores the id and then looks
// for a signal. With these sequentially consistent operations at least one side sees both values,
// whatever the interleaving, and the exchange hands the signal to just one of them.
void send_pending()
{
    // With no program running the signal stays in pending_signal. The test also keeps kill() from
    // being called with 0, which would signal the launcher's own process group.
    pid_t pid = child_pid.load();
    if (pid <= 0)
        return;
    if (int signal_number = pending_signal.exchange(0))
        kill(pid, signal_number);
}

// Passes a signal on to the program. One that the terminal sent to the
// whole foreground group has reached the program already; sending it again
// would count as a second Ctrl-C there.
void forward_signal(int signal_number, siginfo_t* info, void*)
{
    // A signal sent with kill() carries SI_USER instead and is passed on.
    if (info != nullptr && info->si_code == SI_KERNEL)
        return;
    // The handler can interrupt code that is about to look at errno, such as the waitpid loop in
    // main, and kill() may change it. So it is put back before returning.
    int saved_errno = errno;
    pending_signal.store(signal_number);
    send_pending();
    errno = saved_errno;
}

void write_trace(const TraceEvent& ev, void*)
{
    // The newline is added first so that one fputs writes the whole line. stdio locks the stream
    // for the length of a call, so lines from different threads cannot mix.
    std::string line = ev.to_json();
    line += '\n';
    std::fputs(line.c_str(), trace_file);
}

// The command line, read one option at a time.
struct Args {
    // A cursor over argv shared by main's loop and the option functions. While an option is
    // handled, i stands on it; value() moves i to the word it takes, and the ++ in main's loop
    // then steps to the next option. It starts at 1 to pass over the launcher's own name.
    int argc;
    char** argv;
    int i = 1;
    // The value after the option at i.
    std::string value(const char* option)
    {
        // The next word is taken whatever it looks like, so negative numbers and text that begins
        // with dashes work as values. A second call would take a further word, so a branch calls
        // this once and keeps the result.
        if (i + 1 >= argc)
            fail(std::string(option) + " needs a value");
        return argv[++i];
    }
    // FRAME:VALUE of a per-frame option.
    std::pair<uint64_t, long long> framePair(const char* what)
    {
        // "12:-3" gives frame 12 and value -3. The text in what names the option in the message
        // when the colon or the number is wrong.
        auto [f, v] = split(value(what), ':', what);
        return std::make_pair(uint64_t(number(f, "frame")), number(v, what));
    }
};

// Identity and plugging: the board as the bus sees it, and when it comes
// and goes. False for an option of another group.
bool identityOption(const std::string& opt, Args& args, BoardOptions& board)
{
    BoardConfig& c = board.config;
    if (opt == "--bus") {
        long bus = number(args.value("--bus"), "bus number");
        // Checked while still a long: after the cast to uint8_t, 257 would have turned into bus 1
        // and passed.
        if (bus < 1 || bus > 255)
            fail("--bus takes 1..255");
        c.bus = uint8_t(bus);
    } else if (opt == "--controller") {
        c.controller = args.value("--controller");
        // The name becomes a single directory in the path /sys/devices/platform/NAME/usbN, so a
        // slash or an empty name would change the shape of the tree.
        if (c.controller.empty() || c.controller.find('/') != std::string::npos)
            fail("--controller takes a name without '/'");
    } else if (opt == "--vendor") {
        c.vendor_id = uint16_t(number(args.value("--vendor"), "vendor id"));
    } else if (opt == "--product") {
        c.product_id = uint16_t(number(args.value("--product"), "product id"));
    } else if (opt == "--release") {
        c.release = uint16_t(number(args.value("--release"), "release"));
    } else if (opt == "--speed") {
        std::string v = args.value("--speed");
        if (v != "high" && v != "super")
            fail("speed is high or super");
        c.speed = v == "super" ? LinkSpeed::Super : LinkSpeed::High;
    } else if (opt == "--manufacturer") {
        c.manufacturer = args.value("--manufacturer");
    } else if (opt == "--product-name") {
        c.product = args.value("--product-name");
    } else if (opt == "--foreign") {
        // Both halves are read as hexadecimal without a prefix, the way USB ids are usually
        // written: "1234:5678" means 0x1234 and 0x5678.
        auto [v, p] = split(args.value("--foreign"), ':', "VID:PID");
        // This replaces the whole configuration of the current board. Identity or stream options
        // given before --foreign are lost and those after it apply to the new one; the plugging
        // times and files are kept outside config and stay.
        board.config =
            BoardConfig::foreign(uint16_t(number("0x" + v, "vendor id")), uint16_t(number("0x" + p, "product id")));
    } else if (opt == "--unopenable") {
        c.openable = false;
    } else if (opt == "--no-access") {
        c.accessible = false;
    } else if (opt == "--unplug-after") {
        board.unplug_after_ms = long(number(args.value("--unplug-after"), "milliseconds"));
    } else if (opt == "--replug-after") {
        board.replug_after_ms = long(number(args.value("--replug-after"), "milliseconds"));
    } else if (opt == "--plug-after") {
        board.plug_after_ms = long(number(args.value("--plug-after"), "milliseconds"));
    } else if (opt == "--plug-when") {
        board.plug_when = args.value("--plug-when");
    } else if (opt == "--unplug-when") {
        board.unplug_when = args.value("--unplug-when");
    } else if (opt == "--replug-when") {
        board.replug_when = args.value("--replug-when");
    } else {
        // An option's value is read only after its name has matched, so at this point args is
        // untouched and main can offer the same word to the next group. The other option functions
        // keep the same rule.
        return false;
    }
    return true;
}

// Firmware and board logic.
bool firmwareOption(const std::string& opt, Args& args, BoardOptions& board)
{
    BoardConfig& c = board.config;
    if (opt == "--firmware") {
        // The halves are separate numbers, not a decimal fraction: 3.20 is major 3 and minor 20,
        // while 3.2 is minor 2.
        auto [major, minor] = split(args.value("--firmware"), '.', "firmware version");
        c.firmware_major = uint8_t(number(major, "firmware version"));
        c.firmware_minor = uint8_t(number(minor, "firmware version"));
    } else if (opt == "--no-firmware") {
        c.firmware_answers = false;
    } else if (opt == "--stream-request") {
        std::string v = args.value("--stream-request");
        if (v != "yes" && v != "no")
            fail("--stream-request takes yes or no");
        // Assigned only when the option is given; without it the default that depends on the
        // product id stays in force.
        c.stream_request = v == "yes";
    } else if (opt == "--no-cpld") {
        c.has_cpld = false;
    } else if (opt == "--cpld-version") {
        c.cpld_version = uint8_t(number(args.value("--cpld-version"), "CPLD version"));
    } else if (opt == "--cpld-date") {
        std::string v = args.value("--cpld-date");
        unsigned y, m, d;
        // %u reads decimal whatever the leading zeros, so "22-08-09" gives 22, 8 and 9. number()
        // would take 08 for octal and refuse it.
        if (std::sscanf(v.c_str(), "%u-%u-%u", &y, &m, &d) != 3)
            fail("bad CPLD date: " + v);
        c.cpld_year = uint8_t(y);
        c.cpld_month = uint8_t(m);
        c.cpld_day = uint8_t(d);
    } else if (opt == "--forgetful-scratch") {
        c.cpld_scratch_keeps = false;
    } else if (opt == "--streaming-at-start") {
        c.streaming_at_start = true;
    } else if (opt == "--clock-drift" || opt == "--clock-offset") {
        std::string v = args.value(opt.c_str());
        char* end = nullptr;
        double d = std::strtod(v.c_str(), &end);
        // strtod also accepts "inf" and "nan", hence isfinite. The bound matters for the offset
        // below: 1e9 milliseconds times 10000 is 1e13, far inside int64_t, so llround cannot
        // overflow.
        if (v.empty() || *end || !std::isfinite(d) || d < -1e9 || d > 1e9)
            fail("bad " + opt.substr(2) + ": " + v);
        // Both options share the parsing and part here. Drift is stored as given; the offset is
        // converted to steps of a ten-thousandth of a millisecond (100 ns), so 1.5 becomes 15000.
        // Negative values are valid for both.
        if (opt == "--clock-drift")
            c.clock_drift_ppm = d;
        else
            c.clock_offset = int64_t(std::llround(d * 10000.0));
    } else if (opt == "--free-clock") {
        c.clock_follows_sync = false;
    } else {
        return false;
    }
    return true;
}

// I2C devices, user data and other requests.
bool busOption(const std::string& opt, Args& args, BoardOptions& board)
{
    BoardConfig& c = board.config;
    StreamConfig& s = c.stream;
    if (opt == "--i2c-device") {
        c.i2c_devices.push_back(uint8_t(number(args.value("--i2c-device"), "I2C address")));
    } else if (opt == "--sensor-address") {
        s.sensor_address = uint8_t(number(args.value("--sensor-address"), "I2C address"));
        // The address is needed in two places: the stream configuration knows it as the sensor's,
        // and the device list puts it on the I2C bus. Setting only the first would not add a
        // device there.
        c.i2c_devices.push_back(s.sensor_address);
    } else if (opt == "--register" || opt == "--i2c-status") {
        std::string what = opt.substr(2);
        // The value is split off before the address: "0x10:0x3012=256" first gives "0x10:0x3012"
        // and "256", then address 0x10 and register 0x3012. The option's name without its dashes
        // serves as the error text.
        auto [where, v] = split(args.value(opt.c_str()), '=', what.c_str());
        auto [addr, reg] = split(where, ':', what.c_str());
        uint8_t a = uint8_t(number(addr, "I2C address"));
        uint16_t r = uint16_t(number(reg, "register"));
        // Presets are appended in command-line order. A status is stored under a key with the
        // address above the 16 register bits, so address 0x10 and register 0x3012 give 0x103012
        // and no two pairs share a key.
        if (opt == "--register")
            c.registers.push_back({a, r, uint32_t(number(v, "value"))});
        else
            c.i2c_status[uint32_t(a) << 16 | r] = uint8_t(number(v, "status"));
    } else if (opt == "--nak-status") {
        c.i2c_nak_status = uint8_t(number(args.value("--nak-status"), "status"));
    } else if (opt == "--serial") {
        c.serial = args.value("--serial");
    } else if (opt == "--user-data") {
        c.user_data = hex_bytes(args.value("--user-data"));
    } else if (opt == "--vendor-reply") {
        auto [req, bytes] = split(args.value("--vendor-reply"), '=', "vendor reply");
        // "0x90=0102" makes request 0x90 answer with the bytes 01 02. Giving the same request
        // again replaces its reply.
        c.vendor_replies[uint8_t(number(req, "request"))] = hex_bytes(bytes);
    } else if (opt == "--stall-request") {
        c.control_faults.push_back(control_fault(args.value("--stall-request"), ControlFault::Kind::Stall));
    } else if (opt == "--timeout-request") {
        c.control_faults.push_back(control_fault(args.value("--timeout-request"), ControlFault::Kind::Timeout));
    } else {
        return false;
    }
    return true;
}

// The image stream: its format, picture, scene, pace and faults.
bool streamOption(const std::string& opt, Args& args, BoardOptions& board)
{
    StreamConfig& s = board.config.stream;
    if (opt == "--no-frames") {
        s.generate = false;
    } else if (opt == "--format") {
        std::string v = args.value("--format");
        if (v == "auto")
            s.format = StreamConfig::Format::Auto;
        else if (v == "marker")
            s.format = StreamConfig::Format::Marker;
        else if (v == "header")
            s.format = StreamConfig::Format::Header;
        else
            fail("format is auto, marker or header");
    } else if (opt == "--size") {
        auto [w, h] = split(args.value("--size"), 'x', "size");
        s.width = uint32_t(number(w, "width"));
        s.height = uint32_t(number(h, "height"));
    } else if (opt == "--bpp") {
        s.bytes_per_pixel = uint8_t(number(args.value("--bpp"), "bytes per pixel"));
    } else if (opt == "--format-mode") {
        s.format_mode = uint32_t(number(args.value("--format-mode"), "format mode"));
    } else if (opt == "--jpeg") {
        s.format_mode = 3;
    } else if (opt == "--pattern") {
        using P = StreamConfig::Pattern;
        // These names also appear in the usage text and in the message below, so a new pattern has
        // to be added in all three places.
        static const std::pair<const char*, P> kPatterns[] = {{"ramp", P::Ramp},
                                                              {"grey", P::Grey},
                                                              {"bayer_rggb", P::BayerRGGB},
                                                              {"bayer_bggr", P::BayerBGGR},
                                                              {"bayer_grbg", P::BayerGRBG},
                                                              {"bayer_gbrg", P::BayerGBRG},
                                                              {"yuyv", P::YUYV},
                                                              {"uyvy", P::UYVY},
                                                              {"pair_side_by_side", P::PairSideBySide},
                                                              {"pair_stacked", P::PairStacked}};
        std::string v = args.value("--pattern");
        bool known = false;
        for (const auto& [name, pattern] : kPatterns) {
            if (v == name) {
                s.pattern = pattern;
                known = true;
            }
        }
        if (!known)
            fail("pattern is ramp, grey, bayer_rggb, bayer_bggr, bayer_grbg, bayer_gbrg, yuyv, uyvy, "
                 "pair_side_by_side or pair_stacked");
        // default_board turns the scene on, so a fixed picture has to turn it off. --pattern and
        // --scene both write s.pattern and this flag, so the later of the two on the command line
        // wins.
        s.scene = false;
    } else if (opt == "--scene") {
        using P = StreamConfig::Pattern;
        // Only layouts with one sample per pixel are offered here. With the scene on, s.pattern no
        // longer names a picture but says how the scene's samples are laid out.
        static const std::pair<const char*, P> kLayouts[] = {{"grey", P::Grey},
                                                             {"bayer_rggb", P::BayerRGGB},
                                                             {"bayer_bggr", P::BayerBGGR},
                                                             {"bayer_grbg", P::BayerGRBG},
                                                             {"bayer_gbrg", P::BayerGBRG}};
        std::string v = args.value("--scene");
        bool known = false;
        for (const auto& [name, layout] : kLayouts) {
            if (v == name) {
                s.pattern = layout;
                known = true;
            }
        }
        if (!known)
            fail("scene layout is grey, bayer_rggb, bayer_bggr, bayer_grbg or bayer_gbrg");
        s.scene = true;
    } else if (opt == "--exposure-register" || opt == "--gain-register") {
        std::string v = args.value(opt.c_str());
        std::string unit;
        size_t colon = v.find(':');
        // "0x3012:256" is cut into the register and its unit. Without a unit, or with nothing
        // after the colon, unit stays empty and the configured one is kept.
        if (colon != std::string::npos) {
            unit = v.substr(colon + 1);
            v.resize(colon);
        }
        const bool exposure = opt == "--exposure-register";
        (exposure ? s.scene_config.exposure_register : s.scene_config.gain_register) = uint16_t(number(v, "register"));
        if (!unit.empty()) {
            // The unit is the register value that stands for factor 1, so it acts as a divisor and
            // cannot be 0: with unit 256, a register value of 512 means factor 2.
            const long long u = number(unit, "unit");
            if (u <= 0)
                fail("the unit of " + opt + " is above 0");
            (exposure ? s.scene_config.exposure_unit : s.scene_config.gain_unit) = double(u);
        }
    } else if (opt == "--light" || opt == "--light-step") {
        std::string v = args.value(opt.c_str());
        uint64_t frame = 0;
        if (opt == "--light-step") {
            // "100:0.5" becomes frame 100 and "0.5". v is then only the factor, so the parsing and
            // the range check below serve both options.
            auto [f, rest] = split(v, ':', "light step");
            frame = uint64_t(number(f, "frame"));
            v = rest;
        }
        char* end = nullptr;
        double d = std::strtod(v.c_str(), &end);
        // 0 is allowed and means darkness. isfinite keeps out "nan", which would pass both
        // comparisons because comparing it with anything is false.
        if (v.empty() || *end || !std::isfinite(d) || d < 0 || d > 1e6)
            fail("bad light: " + v);
        // Steps are kept by frame number, so their order on the command line does not matter and a
        // second step for the same frame replaces the first.
        if (opt == "--light")
            s.scene_config.illumination = d;
        else
            s.scene_config.illumination_steps[frame] = d;
    } else if (opt == "--control-delay") {
        const long long d = number(args.value("--control-delay"), "frames");
        // The limits are tested on the long long, before the cast: 4294967297 would otherwise
        // shrink to 1 in a uint32_t and pass. The scene bits below are checked the same way.
        if (d < 1 || d > 16)
            fail("the control delay is 1 to 16 frames");
        s.scene_config.control_delay = uint32_t(d);
    } else if (opt == "--scene-bits") {
        const long long b = number(args.value("--scene-bits"), "bits");
        if (b < 1 || b > 16)
            fail("scene bits are 1 to 16");
        s.scene_config.bits = uint32_t(b);
    } else if (opt == "--strip") {
        s.scene_config.strip = true;
    } else if (opt == "--fps") {
        std::string v = args.value("--fps");
        char* end = nullptr;
        s.fps = std::strtod(v.c_str(), &end);
        if (*end || s.fps < 0)
            fail("bad rate: " + v);
    } else if (opt == "--fifo-frames") {
        s.fifo_frames = uint32_t(number(args.value("--fifo-frames"), "frames"));
    } else if (opt == "--burst") {
        s.burst_frames = uint32_t(number(args.value("--burst"), "frames"));
    } else if (opt == "--jpeg-quality") {
        s.jpeg_quality = int(number(args.value("--jpeg-quality"), "quality"));
    } else if (opt == "--jpeg-lead") {
        s.jpeg_lead = uint32_t(number(args.value("--jpeg-lead"), "bytes"));
    } else if (opt == "--jpeg-trail") {
        s.jpeg_trail = uint32_t(number(args.value("--jpeg-trail"), "bytes"));
    } else if (opt == "--zlp-after-frame") {
        s.zlp_after_frame = true;
    } else if (opt == "--first-counter") {
        s.first_counter = uint16_t(number(args.value("--first-counter"), "counter"));
    } else if (opt == "--counter-jump") {
        // Stored under the frame number, like the valid bytes and the length deltas below: one
        // entry per frame, and the last one given counts.
        auto [f, d] = args.framePair("counter jump");
        s.counter_jumps[f] = int(d);
    } else if (opt == "--flag-frame") {
        s.flagged_frames.push_back(uint64_t(number(args.value("--flag-frame"), "frame")));
    } else if (opt == "--last-block") {
        auto [f, b] = args.framePair("last block");
        s.last_block_valid[f] = uint16_t(b);
    } else if (opt == "--length-delta") {
        auto [f, d] = args.framePair("length delta");
        s.length_delta[f] = d;
    } else if (opt == "--first-fid") {
        // The identifier is a single bit, so only the lowest bit of the number is kept: 2 gives 0
        // and 3 gives 1.
        s.first_fid = uint8_t(number(args.value("--first-fid"), "frame identifier") & 1);
    } else if (opt == "--missing-eof") {
        s.missing_eof.push_back(uint64_t(number(args.value("--missing-eof"), "frame")));
    } else if (opt == "--bad-header") {
        auto [f, p] = args.framePair("bad header");
        s.bad_header.emplace_back(f, int(p));
    } else if (opt == "--stall-at" || opt == "--overflow-at" || opt == "--unplug-at" || opt == "--hang-at") {
        auto [f, o] = args.framePair("fault position");
        // The last case needs no test because the condition above lets only these four names in. A
        // new fault option has to be added both there and here, or it would be taken for a hang.
        StreamFault::Kind kind = opt == "--stall-at"      ? StreamFault::Kind::Stall
                                 : opt == "--overflow-at" ? StreamFault::Kind::Overflow
                                 : opt == "--unplug-at"   ? StreamFault::Kind::Unplug
                                                          : StreamFault::Kind::Hang;
        // "--stall-at 2:512" is stored as a stall at byte 512 of frame 2. Faults are appended, so
        // several may be given for one board, even in the same frame.
        s.faults.push_back({kind, f, uint32_t(o)});
    } else {
        return false;
    }
    return true;
}

// Replaying a recording.
bool replayOption(const std::string& opt, Args& args, BoardOptions& board)
{
    BoardConfig& c = board.config;
    StreamConfig& s = c.stream;
    if (opt == "--replay") {
        std::string error;
        std::string path = args.value("--replay");
        // The recording is loaded straight into the current board's configuration, which is why
        // its place among the options matters: later options change what was loaded. A failure
        // exits here with the usage status instead of through fail(), whose message would point to
        // --help.
        if (!load_replay(path, c, error)) {
            std::fprintf(stderr, "corvida-vboard: cannot replay %s\n", error.c_str());
            std::exit(kExitUsage);
        }
    } else if (opt == "--replay-timing") {
        std::string v = args.value("--replay-timing");
        if (v != "recorded" && v != "fast")
            fail("--replay-timing takes recorded or fast");
        s.source_timed = v == "recorded";
        // Without recorded times the frame rate would still pace the frames; 0 lets them go as
        // fast as the host reads. A later --fps sets a pace again, and "recorded" leaves the rate
        // as it is.
        if (!s.source_timed)
            s.fps = 0;
    } else if (opt == "--loop") {
        s.loop = true;
    } else {
        return false;
    }
    return true;
}

// SIGINT and SIGTERM go to the program: they stay blocked in every thread
// but the main one, and there until the program's id is known (the
// testbed's threads, umockdev's among them, start with this mask). Returns
// the mask to restore then.
sigset_t forwardSignals()
{
    sigset_t forwarded, previous;
    sigemptyset(&forwarded);
    sigaddset(&forwarded, SIGINT);
    sigaddset(&forwarded, SIGTERM);
    // This changes the mask of the calling thread only, and new threads inherit it. So main has to
    // call this function before it creates the testbed.
    sigprocmask(SIG_BLOCK, &forwarded, &previous);
    struct sigaction action = {};
    action.sa_sigaction = forward_signal;
    // SA_SIGINFO gives the handler the siginfo_t that tells terminal signals from sent ones.
    // SA_RESTART lets interrupted system calls, such as main's waitpid, carry on where the kernel
    // supports it.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return previous;
}

// Starts the program on the testbed's bus; -1 when it cannot fork.
pid_t startProgram(const Testbed& bed, const std::vector<BoardOptions>& boards, char** program)
{
    // One board with --no-access is enough: capabilities belong to the process and not to a
    // device, so the override goes for the program as a whole.
    bool no_access = false;
    for (const BoardOptions& o : boards)
        no_access = no_access || !o.config.accessible;
    // Prepared before the fork on purpose of safety in the child: there only the forking thread
    // lives on, and a heap lock that another thread held at that moment would never be released.
    // envp points into the strings of env, so env must not change once the pointers are taken.
    std::vector<std::string> env = child_environment(bed.root_dir());
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    // execvpe finds the end of the environment by this null pointer.
    envp.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return -1;
    }
    if (child == 0) {
        // The program starts with the default actions (the handler's
        // copy here would swallow a signal sent before exec).
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        // The child inherits the mask with SIGINT and SIGTERM blocked, and exec keeps it, so
        // without this the program would never receive them. It comes after the default actions
        // are set; unblocking first would leave a moment in which the inherited handler could run.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Done in the child, so the launcher keeps its own rights, and before exec, where the
        // smaller bounding set takes effect.
        if (no_access)
            drop_permission_override();
        // Looks the program up in PATH when its name has no slash, and returns only on failure.
        execvpe(program[0], program, envp.data());
        std::fprintf(stderr, "corvida-vboard: cannot run %s: %s\n", program[0], std::strerror(errno));
        // _exit skips the exit handlers and stdio buffers copied from the launcher, which would
        // otherwise run or be written twice. 127 is the shell's status for a command that was not
        // found; main passes it on as the program's status.
        _exit(127);
    }
    return child;
}

// The plugging and unplugging of boards the options ask for, each on a
// thread of its own, until done.
std::vector<std::thread> startPlugTimers(Testbed& bed, const std::vector<BoardOptions>& boards, std::vector<int>& index,
                                         const std::atomic<bool>& done)
{
    // The threads outlive this call: what they use is captured by value,
    // the run's end flag, the testbed and the indexes by pointer.
    const std::atomic<bool>* ended = &done;
    // Waits until `ms` after `from` or the end of the run; false at the end.
    auto wait_until = [ended](std::chrono::steady_clock::time_point from, long ms) {
        // The end of the run is looked at every 5 ms, so main's join does not have to sit out a
        // long delay. The steady clock keeps changes of the system time from moving the event.
        auto until = from + std::chrono::milliseconds(ms);
        while (!*ended && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !*ended;
    };
    // Waits until `file` exists or the end of the run; false at the end.
    auto wait_for_file = [ended](const std::string& file) {
        while (!*ended && access(file.c_str(), F_OK) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !*ended;
    };
    // One starting point for every late board, taken after the program was started, so that boards
    // with the same delay arrive together whenever their threads get to run.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> timers;
    for (size_t b = 0; b < boards.size(); ++b) {
        const BoardOptions& options = boards[b];
        if (options.unplug_after_ms < 0 && options.replug_after_ms < 0 && options.plug_after_ms < 0 &&
            options.plug_when.empty() && options.unplug_when.empty() && options.replug_when.empty())
            continue;
        // o refers to an element of main's boards, which must neither be resized nor go away
        // before the threads are joined. The index vector is shared without a lock because each
        // thread touches only element b, its own, and main does not use it while they run.
        timers.emplace_back([ended, wait_until, wait_for_file, started, b, bed = &bed, index = &index, &o = boards[b]] {
            // Steps run in order on this thread: plug, unplug, replug. If the run ends while a
            // step is waiting, the thread returns and the later steps do not happen; a board that
            // had not arrived keeps index -1.
            if (o.plug_after_ms >= 0 || !o.plug_when.empty()) {
                if (!(o.plug_when.empty() ? wait_until(started, o.plug_after_ms) : wait_for_file(o.plug_when)))
                    return;
                (*index)[b] = bed->add_board(o.config).index();
            }
            // The unplug delay counts from here: about the start of the program for a board that
            // was there from the beginning, the moment of arrival for a late one. With
            // --plug-after 1000 and --unplug-after 500 the board goes at about 1500 ms.
            const auto plugged = std::chrono::steady_clock::now();
            if (o.unplug_after_ms >= 0 || !o.unplug_when.empty()) {
                if (!(o.unplug_when.empty() ? wait_until(plugged, o.unplug_after_ms) : wait_for_file(o.unplug_when)))
                    return;
                bed->board((*index)[b]).unplug();
            }
            if (o.replug_after_ms < 0 && o.replug_when.empty())
                return;
            // Waits for the board to be gone, however that came about: through the step above or
            // through an --unplug-at fault in the stream. The replug delay is counted from when
            // this loop notices it, up to about 5 ms later.
            while (!*ended && bed->board((*index)[b]).is_plugged())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Gives false when the run has ended, also when the loop above stopped for that
            // reason, so a board that was never unplugged is not replugged. This happens once per
            // board.
            if (o.replug_when.empty() ? wait_until(std::chrono::steady_clock::now(), o.replug_after_ms)
                                      : wait_for_file(o.replug_when))
                (*index)[b] = bed->replug((*index)[b]).index();
        });
    }
    return timers;
}

} // namespace

int main(int argc, char** argv)
{
    // The launcher itself runs under the preload library too: umockdev can
    // then resolve the emulated sysfs when it announces an unplug.
    ensure_preload(argv);
    // The first board exists before any option is read, so boards.back() is valid from the start
    // and options before the first --board apply to it.
    std::vector<BoardOptions> boards{default_board(1)};
    std::string trace_path;
    int usbfs_memory_mb = -1;
    Args args{argc, argv};
    for (; args.i < argc; ++args.i) {
        const std::string opt = argv[args.i];
        // Fetched anew for each option: --board appends to the vector, which may move its elements
        // and leave an older reference dangling.
        BoardOptions& board = boards.back();
        if (opt == "--") {
            ++args.i;
            break;
        } else if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (opt == "--version") {
            std::printf("corvida-vboard %s\n", CORVIDA_SDK_VERSION);
            return 0;
        } else if (opt == "--board") {
            // Boards are numbered from 1, so the second one, made when the size is 1, gets number
            // 2 and the serial that ends in 2.
            boards.push_back(default_board(boards.size() + 1));
        } else if (opt == "--trace") {
            trace_path = args.value("--trace");
        } else if (opt == "--usbfs-memory-mb") {
            usbfs_memory_mb = int(number(args.value("--usbfs-memory-mb"), "MiB"));
            // -1 stands for "not given" further down, so a negative value must not get through; 0
            // is valid and means unlimited.
            if (usbfs_memory_mb < 0)
                fail("--usbfs-memory-mb takes 0 or more");
        } else if (!identityOption(opt, args, board) && !firmwareOption(opt, args, board) &&
                   !busOption(opt, args, board) && !streamOption(opt, args, board) && !replayOption(opt, args, board)) {
            // Reached only when all five groups have returned false. The || chain above stops at
            // the first group that knows the option, so its value is consumed once.
            fail("unknown option " + opt);
        }
    }
    // Index of the program's name. Without "--", or with nothing after it, the loop leaves i at
    // argc and the test below ends the launcher.
    const int i = args.i;
    if (i >= argc)
        fail("no program given after --");

    if (!trace_path.empty()) {
        trace_file = std::fopen(trace_path.c_str(), "w");
        if (!trace_file) {
            std::perror(trace_path.c_str());
            return 2;
        }
        // setvbuf has to come before the first write to the stream. Line buffering sends each
        // event to the file at its newline, so the trace can be followed while the program runs.
        setvbuf(trace_file, nullptr, _IOLBF, 0);
    }

    // The order from here on matters: block the signals, build the testbed, start the program,
    // publish its id, send what was waiting, and only then restore the mask.
    sigset_t previous = forwardSignals();

    int status = 0;
    {
        // The block ends the testbed's life before the trace file is closed; status is declared
        // outside it so that it survives.
        Testbed bed;
        bed.set_trace_keep(false); // nobody reads it back; the file has it
        if (usbfs_memory_mb >= 0)
            bed.set_usbfs_memory_mb(usbfs_memory_mb);
        if (trace_file)
            bed.set_trace_sink(write_trace, nullptr);
        // Board b of the command line is testbed board index[b] while
        // plugged in; -1 until a late board arrives. A replug gives it a new one.
        std::vector<int> index(boards.size(), -1);
        for (const BoardOptions& o : boards)
            for (const std::string* file : {&o.plug_when, &o.unplug_when, &o.replug_when})
                if (!file->empty())
                    unlink(file->c_str()); // left by an earlier run
        // Boards without a late arrival are added before the program starts, in command-line
        // order, so that its first look at the bus already finds them.
        for (size_t b = 0; b < boards.size(); ++b)
            if (boards[b].plug_after_ms < 0 && boards[b].plug_when.empty())
                index[b] = bed.add_board(boards[b].config).index();

        // argv ends with a null pointer, so argv + i is already a complete argument list for
        // execvpe. A failed fork returns before there are timer threads to join.
        const pid_t child = startProgram(bed, boards, argv + i);
        if (child < 0)
            return 2;
        // The id has to be stored before send_pending() runs; the other way round, a signal
        // arriving between the two could find no id and stay unsent.
        child_pid.store(child);
        send_pending(); // one taken by a thread that ran before this mask was set
        sigprocmask(SIG_SETMASK, &previous, nullptr);

        std::atomic<bool> done{false};
        std::vector<std::thread> timers = startPlugTimers(bed, boards, index, done);
        int wstatus = 0;
        // Only an interruption by a signal repeats the wait. The handler has forwarded that signal
        // where needed, and the launcher stays until the program itself has ended.
        while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
        }
        child_pid.store(0); // its id may be reused from now on
        // The timer threads hold pointers to bed, index and done, so they have to be told to stop
        // and joined while those still exist. Destroying a std::thread that was not joined would
        // also terminate the launcher.
        done = true;
        for (std::thread& t : timers)
            t.join();
        // A program killed by a signal gives 128 plus its number, as in a shell: SIGTERM, 15,
        // becomes 143.
        status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        // Detached while trace_file is still open and before bed is destroyed, so no event can
        // reach write_trace after the file is closed.
        bed.set_trace_sink(nullptr, nullptr);
    }
    if (trace_file)
        std::fclose(trace_file);
    return status;
}
