// Virtual camera boards for tests and demos.
//
// A Testbed builds an emulated USB bus (umockdev) holding one or more virtual
// boards. The real libusb-1.0 in the same process (or in a child process
// started with the testbed's environment) enumerates them, opens them and runs
// control and bulk transfers against the board model below. The process that
// uses libusb must run with umockdev's preload library first in LD_PRELOAD;
// test programs built with corvida_add_usb_test() arrange that themselves.
//
// Board model, control endpoint (all vendor requests, request type 0x40 host
// to device, 0xC0 device to host):
//   0x80  IN, 2 bytes: firmware major, minor.
//   0xA1  OUT: stream start (boards with `stream_request`), 0xA2 OUT: stop.
//   0xB0  IN, 24 bytes: bytes 0..7 the board clock (u64 LE, 100 ns units),
//         bytes 8..15 the host time of the last 0xB1 (0 before any), 16..23 0.
//   0xB1  OUT, 16 bytes: bytes 0..7 the board's reading, bytes 8..15 the host
//         file time (u64 LE); from then on the board clock counts on from that
//         host time (unless BoardConfig::clock_follows_sync is false).
//   0xD4..0xE6  I2C register access. wValue high byte = I2C device address
//         (the low byte is ignored). 8-bit register forms take the register
//         from the high byte of wIndex, 16-bit forms take all of wIndex.
//         Writes carry the value most significant byte first; reads answer the
//         value most significant byte first followed, on boards whose release
//         number is above 0x17, by one I2C status byte. Replies are cut to
//         wLength. A write shorter than its value width stalls.
//           0xD4 read 8/16   0xD5 write 8/16   0xD6 read 8/8   0xD7 write 8/8
//           0xDF read 16/8   0xE0 write 16/8   0xE1 write 16/16
//           0xE2 read 16/16  0xE5 write 16/32  0xE6 read 16/32
//         (register-address bits / value bits). All forms address the same
//         register file per device; a read returns the low bytes of the value.
//         A device that is not on the bus (see BoardConfig::i2c_devices)
//         ignores writes and reads as all 0xFF bytes with status
//         `i2c_nak_status`.
//   0xF7  IN / 0xF8 OUT: user data, wValue 0x1C00 + address, wIndex
//         length << 8, wLength length; 1024 bytes, the serial number in the
//         last 16. A request outside the area, or whose wIndex length differs
//         from wLength, stalls.
//   any other vendor request: accepted and recorded; an IN request answers
//         the reply set for its code (BoardConfig::vendor_replies), cut to
//         wLength, or wLength zero bytes.
//   Standard GET_DESCRIPTOR (device, configuration, strings) and GET_STATUS
//   are answered; other standard and class requests stall.
//
// The board logic device (CPLD) at I2C address 0x46, 8-bit registers:
//   0 version, 5/6/7 build year/month/day (read only), 4 scratch (keeps
//   written values unless `cpld_scratch_keeps` is false), 1 plain storage,
//   3 stream control, 8 trigger mode, 9 frame ready (read only).
//   Register 3: bit 7 "reset" - while set the board sends nothing and drops
//     the frame it was sending and any bytes not yet read by the host; bit 6
//     "hold" - no new frame starts while set (a frame being sent is finished);
//     bit 5 "trigger" - a 0 -> 1 change while trigger mode is on captures one
//     frame. The stream runs while register 3 is 0 (and, on boards with
//     `stream_request`, after 0xA1 and until 0xA2). Register 3 is 0x40 at
//     power-on (held) unless `streaming_at_start`. So the host's start
//     sequence 0xC0, 0x40, 0x00 starts it at a frame boundary, its stop
//     sequence 0xC0, 0x40 stops it and drops what was not read, and a soft
//     trigger 0x40, 0x60, 0x40 gives one frame in trigger mode.
//   Register 8: bit 7 "trigger mode" - no free-running frames; each trigger
//     produces one frame and sets register 9 to 1. Writing a value with bit 0
//     set acknowledges: register 9 goes back to 0.
//   Register 9: 1 while a triggered frame is ready and not acknowledged
//     (set at the trigger; the frame waits on the bulk endpoint until read).
//
// Image stream on bulk IN endpoint 0x82 (StreamConfig):
//   Marker-delimited: each frame's bytes in 512-byte blocks (the last one
//     zero-padded), then a 512-byte marker block: 01 02 .. 09 AA at 0..9,
//     flag byte 11, frame number big-endian at 14, the board clock at the
//     frame's end little-endian at 16, the valid bytes of the last data block
//     big-endian at 510 (0 = full).
//   Header-delimited: payloads of at most 16384 bytes, each a 16-byte header
//     (byte 0 = 12, byte 1 bit 0 frame identifier, toggling per frame, bit 1
//     end of frame, bit 2 with `header_pts`: bytes 2..5 hold the frame's
//     presentation time, little-endian) and up to 16368 frame bytes. A payload shorter than 16384
//     bytes ends the host's transfer (short packet).
//   Either way the byte stream is cut at each URB's length; frames span URBs.
//   When the board pauses after a frame (paced rate, stream held) a partly
//   filled URB completes short.
//   Pixels: frame_image() below, from the frame number alone, or the
//   sensor's scene (StreamConfig::scene, scene_image()). The sensor
//   register 0x70 (low byte, at `sensor_address`, any register form) is added
//   to every pattern byte and brightens JPEG images, so sensor writes show
//   up in the frames that follow; in the scene it selects the test pattern,
//   and the exposure and gain registers set the brightness.
//
// usbdevfs as served: capabilities, claim/release of interface 0 (one
// device file holds it at a time, across files and processes: a claim by
// another file fails with EBUSY, and so does a bulk submit, which claims the
// interface for its file when nobody holds it, as usbfs does), submit,
// reap (REAPURB is answered like REAPURBNDELAY: EAGAIN when nothing is
// finished), discard, clear-halt, reset and configuration requests; other
// requests fail with ENOTTY and a message on stderr.
//
// Every USB operation the board sees goes into an ordered trace (TraceEvent).
// Board state and trace are guarded by one lock per testbed: libusb's calls
// are answered on umockdev's own thread while the test thread inspects them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvida::sim {

enum class LinkSpeed { High, Super };

// A fault on the control endpoint. Matches requests by bRequest, and by wValue
// and wIndex when given. `count` matching requests fail (-1: every one).
struct ControlFault {
    enum class Kind {
        Stall,   // the request ends with a stall (libusb: LIBUSB_ERROR_PIPE)
        Timeout, // the request is never answered (libusb's time-out fires)
    };
    uint8_t request = 0;
    Kind kind = Kind::Stall;
    std::optional<uint16_t> value;
    std::optional<uint16_t> index;
    int count = -1;
};

// One register preset: device `i2c` register `reg` holds `value`.
struct RegisterPreset {
    uint8_t i2c = 0;
    uint16_t reg = 0;
    uint32_t value = 0;
};

// A fault of the image stream, taking effect when the stream reaches byte
// `offset` of frame number `frame` (counted from 0 in sending order, so
// knobs below refer to the n-th frame sent).
struct StreamFault {
    enum class Kind {
        Stall,    // the URB ends with -EPIPE; the endpoint stays halted (every
                  // URB stalls) until the host clears the halt
        Overflow, // the URB ends with -EOVERFLOW (babble); the stream goes on
        Unplug,   // the board is unplugged (Board::unplug())
        Hang,     // the board stops sending: URBs stay unfilled until the
                  // host's time-out, or Board::resume_stream()
    };
    Kind kind = Kind::Stall;
    uint64_t frame = 0;
    uint32_t offset = 0;
};

// Frames the board plays instead of its own pattern (a recording, for
// replay). Frames are taken in order; the n-th frame sent is frame n.
class FrameSource {
  public:
    virtual ~FrameSource() = default;
    virtual uint64_t frame_count() const = 0;
    // The image bytes of frame n (n < frame_count()).
    virtual std::vector<uint8_t> image(uint64_t n) const = 0;
    // The marker format's frame counter of frame n, when the source has one.
    virtual std::optional<uint16_t> counter(uint64_t n) const = 0;
    // Seconds from frame 0 to frame n, for replay at the source's timing.
    virtual double seconds(uint64_t n) const = 0;
};

struct StreamConfig {
    enum class Format {
        Auto,   // header-delimited for product id 0x03F1, else marker-delimited
        Marker, // 512-byte blocks and marker blocks
        Header, // 16384-byte payloads with 16-byte headers
    };
    // true: the board produces its own frames while it streams. false: it
    // sends only the bytes given to Board::send().
    bool generate = false;
    Format format = Format::Auto;
    uint32_t width = 640;
    uint32_t height = 480;
    uint8_t bytes_per_pixel = 1;
    // Frame size rule, as the host's format_mode: 0, 4 width x height x bpp;
    // 1, 2 width x height x 2; 5, 6 width x height x bpp x 2; 3 a JPEG image of
    // width x height; anything else width x height x bpp.
    uint32_t format_mode = 0;
    double fps = 0; // 0: as fast as the host reads
    // Paced frames: the sensor runs free from power-on (one moment shared by
    // every board of the process), so frames come on its own grid of frame
    // times whenever the host starts the stream: such boards at one rate
    // share a phase up to their clocks' drift. false: the first frame comes
    // at the start.
    bool sensor_runs_free = false;
    uint32_t fifo_frames = 4; // paced: frames held for a slow host; later ones are dropped
    uint8_t sensor_address = 0x10;

    // What raw frames show. Ramp: the counting pattern of pattern_byte().
    // The others: four vertical colour bars (colour_bar()) in that pixel
    // layout, 8-bit samples, or 12-bit samples in two bytes (value x 16,
    // least significant byte first) when the frame has two bytes per sample;
    // a pair's second image shows the bars in reverse order.
    enum class Pattern {
        Ramp,
        Grey,
        BayerRGGB,
        BayerBGGR,
        BayerGRBG,
        BayerGBRG,
        YUYV,
        UYVY,
        PairSideBySide,
        PairStacked,
    };
    Pattern pattern = Pattern::Ramp;

    // The sensor's scene instead of the pattern above (the launcher's default
    // board shows it; the fixtures above stay the default here, for tests
    // that check bytes). `pattern` gives the layout: Grey (or Ramp) and the
    // four Bayer orders. See SceneConfig.
    bool scene = false;
    struct SceneConfig {
        // Sensor registers (at `sensor_address`) the picture follows, and the
        // values at which each gives the factor 1; a register never written
        // counts as its unit. Brightness = scene x exposure x gain x
        // illumination, each sample saturating at full scale.
        uint16_t exposure_register = 0x3012;
        uint16_t gain_register = 0x305E;
        double exposure_unit = 256;
        double gain_unit = 16;
        // Light on the scene at the start, and steps: from frame F (counted
        // like the knobs below) on, the light is multiplied by the factor.
        double illumination = 1.0;
        std::map<uint64_t, double> illumination_steps;
        // Exposure and gain writes show in the `control_delay`-th frame
        // produced after them (1: the next one).
        uint32_t control_delay = 1;
        // Sample bits of frames with two bytes per sample (0: 16); one-byte
        // samples have 8.
        uint32_t bits = 0;
        // The frame's number and capture time drawn into its top rows (see
        // scene_strip_cells()).
        bool strip = false;
    };
    SceneConfig scene_config;

    int jpeg_quality = 80;
    uint32_t jpeg_lead = 0;  // bytes (00) before the JPEG start marker
    uint32_t jpeg_trail = 0; // bytes (00) after the JPEG end marker

    // Marker-delimited knobs (frame numbers count every frame produced,
    // also those dropped by a slow host).
    uint16_t first_counter = 0;
    std::map<uint64_t, int> counter_jumps;         // frame -> added to its counter and all later ones
    std::vector<uint64_t> flagged_frames;          // marker byte 11 = 1
    std::map<uint64_t, uint16_t> last_block_valid; // frame -> value written at 510 instead of the true one
    // Both formats: frame -> bytes added to (negative: removed from) the frame,
    // for wrong lengths, short frames and frames that overflow the host's slot.
    std::map<uint64_t, int64_t> length_delta;
    // Both formats: frames the board drops unsent, as its full FIFO would
    // (counted in Board::frames_dropped(); their numbers, identifiers and
    // presentation times pass by).
    std::vector<uint64_t> skipped_frames;

    // Header-delimited knobs.
    uint8_t first_fid = 1;
    // Every header carries the frame's presentation time: frame n (counted
    // like the knobs, dropped frames included) at n frame times of `fps` (of
    // 30 fps when unpaced), in 100 ns units, wrapping at 32 bits.
    bool header_pts = false;
    std::vector<uint64_t> missing_eof;                // frames whose last payload lacks end of frame
    std::vector<std::pair<uint64_t, int>> bad_header; // (frame, payload index): header byte 0 = 0x0B

    // Zero-length completion after each frame when the board pauses.
    bool zlp_after_frame = false;
    // Frames produced back to back when the stream (re)starts, ignoring `fps`.
    uint32_t burst_frames = 0;
    // Generated frames: after this many (counted as `faults` count them,
    // FIFO losses included) the board sends nothing more. 0: no end.
    uint64_t frame_limit = 0;

    std::vector<StreamFault> faults;

    // Frames from a source instead of the pattern (with `generate`). The
    // geometry knobs above are then not used for the image. Timed: frames
    // come due at the source's own times, else at `fps`. After the last
    // frame the board sends nothing more, or starts again with `loop`.
    std::shared_ptr<const FrameSource> source;
    bool source_timed = true;
    bool loop = false;
};

// Frame helpers for checking what the board sent.
// Byte `offset` of the pattern image of frame number `number` at brightness
// `brightness`.
uint8_t pattern_byte(uint16_t number, uint32_t offset, uint8_t brightness = 0);
// Nominal byte count of one image (the size rule above; JPEG: encoded size
// including lead and trail bytes).
uint32_t frame_length(const StreamConfig& stream, uint16_t number = 0, uint8_t brightness = 0);
// The image bytes of frame number `number` as the board sends them (pattern,
// or JPEG with lead and trail bytes), cut or extended (pattern continues) to
// `length` when given.
std::vector<uint8_t> frame_image(const StreamConfig& stream, uint16_t number, uint8_t brightness = 0,
                                 std::optional<uint32_t> length = {});
// The colour (red, green, blue) of pixel column x of an image `width` wide in
// the colour-bar patterns: red, green, blue, white bars of width / 4 each.
struct Rgb {
    uint8_t r, g, b;
};
Rgb colour_bar(uint32_t x, uint32_t width);
// Its grey value (luma, BT.601 weights, rounded).
uint8_t bar_luma(Rgb colour);
// The marker format's frame number (counter) of the n-th frame produced.
uint16_t frame_counter(const StreamConfig& stream, uint64_t n);

// The scene (StreamConfig::scene), one frame of it.
//   Rows above 3/4 of the height: a vertical grey gradient from 5 % to 40 %
//   of full scale, and a square object at 60 % (side height / 6, top at
//   height / 4) that moves 4 pixels to the right per frame (wrapping), so
//   the picture moves while its mean stays put. Rows below: four colour bars
//   (colour_bar(), at half their value): in a Bayer layout each sample takes
//   its colour's part, in grey the bar's luma.
//   Every value is multiplied by `level` (exposure x gain x illumination)
//   and saturates at full scale.
// The sensor's test-pattern register (0x70) switches pictures: 0 the scene,
// 1 the colour bars at full value, 2 the counting ramp (pattern_byte() at
// brightness 0), 3 a flat field at half of full scale; other values show
// the scene. Test patterns do not follow exposure, gain or light.
// `index` counts frames as the knobs do; `clock` is the capture time drawn
// into the strip.
std::vector<uint8_t> scene_image(const StreamConfig& stream, uint64_t index, double level, uint64_t clock,
                                 uint32_t test_pattern = 0);
// Full scale of the scene's samples: 255, or 2^bits - 1 for two-byte samples.
uint32_t scene_full_scale(const StreamConfig& stream);
// The strip (SceneConfig::strip), machine-readable after scaling and lossy
// coding: the top min(8, height) rows hold 98 cells of max(1, width / 100)
// pixels each from the left edge; a cell is all full scale (1) or all 0 (0).
// Cell 0 is 1 and cell 1 is 0 (sync); cells 2..33 the frame index (knob
// counting) modulo 2^32, most significant bit first; cells 34..97 the
// capture time, the board clock (100 ns units) at the frame's capture, most
// significant bit first. The rest of those rows is 0. Images less than 98
// pixels wide carry no strip. Cell width in pixels (0: no strip):
uint32_t scene_strip_cell(const StreamConfig& stream);
// Reads a strip back from a grey (or Bayer) image of the stream's layout
// and sample size; false when the sync cells are not there.
bool read_scene_strip(const StreamConfig& stream, const std::vector<uint8_t>& image, uint32_t& index, uint64_t& clock);

struct BoardConfig {
    // USB identity. The defaults describe a board of the USB 2 generation with
    // every feature the host library can use (single-frame mode, board time
    // stamps, 32-bit register forms).
    uint16_t vendor_id = 0x52CB;
    uint16_t product_id = 0x52CB;
    uint16_t release = 0x0100; // bcdDevice; above 0x17 reads carry a status byte
    LinkSpeed speed = LinkSpeed::High;
    std::string manufacturer = "Corvida";
    std::string product = "Virtual camera board";
    // Where it hangs: USB bus `bus` (1..255) of host controller `controller`
    // (the sysfs path is /sys/devices/platform/CONTROLLER/usbBUS/BUS-PORT).
    // One controller may carry several buses, as a USB 3 controller carries
    // a USB 2 and a USB 3 bus.
    uint8_t bus = 1;
    std::string controller = "vboard";

    // false: the device node cannot be opened (libusb_open fails with
    // LIBUSB_ERROR_IO); the device stays listed with its descriptors.
    bool openable = true;
    // false: nobody may open the device node (its permission bits are
    // 0000), as with a board the user has no access to: libusb_open fails
    // with LIBUSB_ERROR_ACCESS for a program without root's override of
    // file permissions (corvida-vboard --no-access runs it so).
    bool accessible = true;
    // false: a plain device of another kind. It answers standard requests
    // only; every vendor request stalls. Use for devices of other vendors.
    bool camera = true;

    bool firmware_answers = true; // false: request 0x80 stalls
    uint8_t firmware_major = 3;
    uint8_t firmware_minor = 20;

    // Start and stop of the image stream also need requests 0xA1/0xA2.
    // Unset: true for product ids 0x03F1 and 0x03F2, false otherwise.
    std::optional<bool> stream_request;

    bool has_cpld = true;
    uint8_t cpld_version = 0x23;
    uint8_t cpld_year = 22, cpld_month = 1, cpld_day = 1;
    bool cpld_scratch_keeps = true;

    // I2C devices present besides the CPLD. Register files start at 0 unless
    // preset; `i2c_status` injects a status byte for reads of one register
    // (key: i2c address << 16 | register).
    std::vector<uint8_t> i2c_devices = {0x10};
    std::vector<RegisterPreset> registers;
    std::map<uint32_t, uint8_t> i2c_status;
    uint8_t i2c_nak_status = 10; // status byte of a device that does not answer

    // User data: 1024 bytes (shorter is zero-padded); the serial number (16
    // raw bytes, zero-padded, no terminator required) is written over the last
    // 16 bytes.
    std::vector<uint8_t> user_data;
    std::string serial = "VB00000000000001";

    // Replies of other vendor IN requests by bRequest.
    std::map<uint8_t, std::vector<uint8_t>> vendor_replies;
    std::vector<ControlFault> control_faults;

    // Board clock. It runs `clock_drift_ppm` parts per million fast
    // (negative: slow) against the host's steady clock, and so does the
    // frame pace of a generated stream. Unset `clock_offset`: the clock
    // starts at 0 at power-on; set: at the host file time of power-on plus
    // this many 100 ns units. With `clock_follows_sync` (the default) each
    // 0xB1 sets the clock to the host time it carries; false: the board
    // only records the pair and its clock runs on untouched.
    double clock_drift_ppm = 0;
    std::optional<int64_t> clock_offset;
    bool clock_follows_sync = true;

    StreamConfig stream;
    // Stream from power-on: CPLD register 3 starts at 0 instead of 0x40
    // (held), and boards with `stream_request` act as if 0xA1 was sent.
    bool streaming_at_start = false;

    // A configuration for a foreign device (not a camera board).
    static BoardConfig foreign(uint16_t vendor_id, uint16_t product_id);
};

struct TraceEvent {
    enum class Kind {
        Open,      // the device node was opened
        Close,     // ... and closed
        Claim,     // interface claimed (`index` = interface number)
        Release,   // interface released
        Control,   // one control request; `data` holds the bytes of the data stage
        Submit,    // URB submitted on a non-control endpoint
        Reap,      // URB handed back to the host (`status`, `actual`)
        Discard,   // URB discarded by the host (any endpoint)
        ClearHalt, // endpoint halt cleared (`endpoint`)
        Ioctl,     // any other usbdevfs request (`index` = low 16 bits of the code)
        Unplug,    // the board was unplugged
    };
    enum class Result { Ok, Stall, Timeout, Error };

    uint64_t seq = 0;     // position in the trace
    uint64_t time_ns = 0; // nanoseconds since the testbed was created
    int board = 0;        // index of the board in the testbed
    Kind kind = Kind::Control;
    // Control requests
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0; // wLength
    std::vector<uint8_t> data;
    Result result = Result::Ok;
    // URBs
    uint8_t endpoint = 0;
    int urb_length = 0; // buffer length of the URB
    int actual = 0;     // bytes moved
    int status = 0;     // URB status as the kernel reports it (0, -EPIPE, ...)

    std::string to_json() const; // one JSON object, no line break
};

const char* to_string(TraceEvent::Kind kind);

class Testbed;
struct BoardSlot;

// A board inside a testbed. Methods lock the testbed; they may be called from
// any thread while libusb runs.
class Board {
  public:
    int index() const { return index_; }
    BoardConfig config() const;

    // Register file of I2C device `i2c` (CPLD registers included).
    uint32_t reg(uint8_t i2c, uint16_t reg) const;
    void set_reg(uint8_t i2c, uint16_t reg, uint32_t value);
    void set_i2c_status(uint8_t i2c, uint16_t reg, uint8_t status); // 0 clears

    std::vector<uint8_t> user_data() const; // 1024 bytes
    uint64_t clock() const;                 // board clock now (100 ns units)
    uint64_t last_sync_reading() const;     // bytes 0..7 of the last 0xB1, LE
    uint64_t last_sync_host_time() const;   // bytes 8..15 of the last 0xB1, LE

    bool is_open() const;    // device node open by the host
    bool is_claimed() const; // interface 0 claimed
    bool is_plugged() const;
    bool stream_requested() const; // between 0xA1 and 0xA2
    int pending_urbs() const;      // URBs submitted and not yet reaped

    // Raw bytes for the bulk IN endpoint 0x82, sent ahead of anything queued
    // later. Bulk URBs are filled in submission order, each up to its length;
    // with `end` the board ends the transfer after these bytes with a short
    // packet, so the URB holding their last byte completes even when not full
    // (an empty `bytes` with `end` is a zero-length packet). Without `end` a
    // partly filled URB waits for more bytes. Stream control (CPLD register
    // 3, 0xA1/0xA2) does not gate or drop these bytes unless the board also
    // generates its own frames (StreamConfig::generate).
    void send(const std::vector<uint8_t>& bytes, bool end = false);
    size_t unsent_bytes() const;

    // Image stream state.
    bool streaming() const;                      // frames are being produced
    uint64_t frames_sent() const;                // frames produced (queued for the host)
    uint64_t frames_dropped() const;             // paced frames lost to a full board FIFO
    void resume_stream();                        // ends a Hang fault
    void set_stream(const StreamConfig& stream); // takes effect at the next frame
    // The scene's level (exposure x gain x light, after the control delay)
    // of the last frame made; 0 before the first.
    double scene_level() const;

    void add_control_fault(const ControlFault& fault);
    void clear_control_faults();
    // Unplug: pending URBs end with -ESHUTDOWN (libusb: LIBUSB_TRANSFER_NO_DEVICE),
    // every later request fails with ENODEV, and the device leaves the bus.
    void unplug();

  private:
    friend class Testbed;
    friend struct BoardSlot;
    Board(Testbed* bed, int index) : bed_(bed), index_(index) {}
    Testbed* bed_;
    int index_;
};

class Testbed {
  public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Adds a board as the next device on bus 1 (a port of its own). libusb
    // lists devices in the order they were added. A board added while libusb
    // runs is announced with a hotplug event, as a late board. Only one
    // testbed may exist in a process at a time (umockdev points the process
    // at it through UMOCKDEV_DIR).
    Board& add_board(const BoardConfig& config = {});
    // Plugs board `index` back into its port: unplugs it first when it is
    // still plugged, then adds a fresh board (a new index and device address,
    // power-on state) with the same configuration, user data and serial
    // number, or with `config` when given. Announced with a hotplug event.
    Board& replug(int index, std::optional<BoardConfig> config = {});
    Board& board(int index);
    int board_count() const;

    std::vector<TraceEvent> trace() const;
    // Events of one board, optionally of one kind.
    std::vector<TraceEvent> trace(int board, std::optional<TraceEvent::Kind> kind = {}) const;
    void clear_trace();
    // Called with every new event (on umockdev's thread, under the lock; keep
    // it short and do not call back into the testbed).
    void set_trace_sink(void (*sink)(const TraceEvent&, void*), void* user);
    // false: events go only to the sink and are not kept for trace() (long
    // runs such as the launcher's).
    void set_trace_keep(bool keep);

    // The kernel's usbfs memory limit in MiB, as
    // /sys/module/usbcore/parameters/usbfs_memory_mb shows it: bulk URBs of
    // all boards together may pin that many bytes of buffer; a submission
    // beyond it fails with ENOMEM, as the kernel refuses it. 0: unlimited;
    // negative: the attribute is absent (the default).
    void set_usbfs_memory_mb(int mb);

    // Root of the emulated /sys and /dev; child processes need it in
    // UMOCKDEV_DIR (and the preload library in LD_PRELOAD).
    std::string root_dir() const;

    struct Impl;

  private:
    friend class Board;
    std::unique_ptr<Impl> impl_;
};

} // namespace corvida::sim
