// The image stream of the virtual board read through the real libusb with
// 32 asynchronous transfers in flight, checked byte for byte against the
// board's frame model.
#include "bulk_reader.hpp"
#include "usb_session.hpp"

#include "corvida_sim/virtual_board.hpp"

#include <algorithm>
#include <cstdio>
#include <jpeglib.h>
#include <thread>

using namespace corvida::sim;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

int cpld_write(libusb_device_handle* h, uint8_t reg, uint8_t value)
{
    return libusb_control_transfer(h, 0x40, 0xD7, 0x4600, uint16_t(reg << 8), &value, 1, 1000);
}

uint8_t cpld_read(libusb_device_handle* h, uint8_t reg)
{
    uint8_t buf[2] = {0xEE, 0xEE};
    libusb_control_transfer(h, 0xC0, 0xD6, 0x4600, uint16_t(reg << 8), buf, 2, 1000);
    return buf[0];
}

// The host library's start sequence: 0xA1 where the board wants it, then
// register 3 = 0xC0, 0x40, 0x00.
void start_stream(libusb_device_handle* h, bool request = false)
{
    if (request) {
        ASSERT_EQ(libusb_control_transfer(h, 0x40, 0xA1, 0, 0, nullptr, 0, 1000), 0);
    }
    for (uint8_t v : {0xC0, 0x40, 0x00})
        ASSERT_EQ(cpld_write(h, 3, v), 1);
}

struct MarkerFrame {
    Bytes data; // the data blocks before the marker
    Bytes marker;
    uint16_t counter() const { return uint16_t(marker[14] << 8 | marker[15]); }
    uint16_t last_valid() const { return uint16_t(marker[510] << 8 | marker[511]); }
    uint64_t time() const
    {
        uint64_t t = 0;
        for (int i = 23; i >= 16; --i)
            t = t << 8 | marker[size_t(i)];
        return t;
    }
    // Frame length as the host computes it from the marker.
    size_t length() const { return last_valid() ? data.size() - (512 - last_valid()) : data.size(); }
};

// Cuts a marker-delimited stream into frames.
std::vector<MarkerFrame> marker_frames(const Bytes& s)
{
    static const uint8_t sig[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};
    std::vector<MarkerFrame> frames;
    MarkerFrame f;
    for (size_t at = 0; at + 512 <= s.size(); at += 512) {
        if (std::equal(sig, sig + 10, s.begin() + long(at))) {
            f.marker.assign(s.begin() + long(at), s.begin() + long(at + 512));
            frames.push_back(f);
            f = {};
        } else {
            f.data.insert(f.data.end(), s.begin() + long(at), s.begin() + long(at + 512));
        }
    }
    return frames;
}

struct HeaderFrame {
    uint8_t fid;
    bool eof;
    Bytes data;
    std::vector<uint8_t> header_bytes; // byte 0 of every payload
};

// Cuts a header-delimited stream into frames the way the payloads lie in
// each transfer: 16384-byte strides from the start of every completion.
std::vector<HeaderFrame> header_frames(const std::vector<Completion>& completions)
{
    std::vector<HeaderFrame> frames;
    for (const Completion& c : completions) {
        for (size_t at = 0; at < c.bytes.size(); at += 16384) {
            size_t n = std::min<size_t>(16384, c.bytes.size() - at);
            const uint8_t* p = c.bytes.data() + at;
            uint8_t fid = p[1] & 1;
            if (frames.empty() || frames.back().fid != fid || frames.back().eof)
                frames.push_back({fid, false, {}, {}});
            HeaderFrame& f = frames.back();
            f.header_bytes.push_back(p[0]);
            f.data.insert(f.data.end(), p + 16, p + n);
            f.eof = (p[1] & 2) != 0;
        }
    }
    return frames;
}

auto frames_at_least(size_t n, bool header = false)
{
    return [n, header](const std::vector<Completion>& c) {
        if (header) {
            auto f = header_frames(c);
            return f.size() >= n + 1 || (f.size() == n && f.back().eof);
        }
        Bytes all;
        for (const Completion& x : c)
            all.insert(all.end(), x.bytes.begin(), x.bytes.end());
        return marker_frames(all).size() >= n;
    };
}

BoardConfig camera(uint32_t width, uint32_t height, uint8_t bpp, uint32_t mode)
{
    BoardConfig c;
    c.stream.generate = true;
    c.stream.width = width;
    c.stream.height = height;
    c.stream.bytes_per_pixel = bpp;
    c.stream.format_mode = mode;
    return c;
}

} // namespace

TEST(VirtualBoardStream, FrameSizeRules)
{
    struct Case {
        uint32_t mode;
        uint8_t bpp;
        uint32_t length;
    } cases[] = {{0, 1, 640 * 480},     {0, 2, 640 * 480 * 2}, {4, 2, 640 * 480 * 2}, {1, 1, 640 * 480 * 2},
                 {2, 1, 640 * 480 * 2}, {5, 2, 640 * 480 * 4}, {6, 1, 640 * 480 * 2}, {9, 1, 640 * 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(frame_length(camera(640, 480, c.bpp, c.mode).stream), c.length);
    }
    // The pattern notices a shift by a block or a swap of frames.
    EXPECT_NE(pattern_byte(5, 100), pattern_byte(5, 612));
    EXPECT_NE(pattern_byte(5, 100), pattern_byte(6, 100));
    EXPECT_NE(pattern_byte(5, 100), pattern_byte(5, 100, 1));
}

TEST(VirtualBoardStream, MarkerFramesSpanTransfersAndMatchTheModel)
{
    Testbed bed;
    BoardConfig c = camera(50, 30, 1, 0); // 1500 bytes: the last block holds 476
    c.stream.first_counter = 0xFFFE;
    Board& b = bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    // Give the board a host time first, as the library does at open.
    Bytes sync(16, 0);
    const uint64_t host = 133000000000000000ull;
    for (int i = 0; i < 8; ++i)
        sync[size_t(8 + i)] = uint8_t(host >> (8 * i));
    ASSERT_EQ(libusb_control_transfer(h, 0x40, 0xB1, 0, 0, sync.data(), 16, 1000), 16);
    start_stream(h);
    EXPECT_TRUE(b.streaming());

    BulkReader reader(h, 32, 1000); // transfers end in the middle of blocks
    ASSERT_TRUE(reader.run(usb.ctx(), frames_at_least(6), 5s));
    for (const Completion& x : reader.completions) {
        EXPECT_EQ(x.status, LIBUSB_TRANSFER_COMPLETED);
        EXPECT_EQ(x.bytes.size(), 1000u); // as fast as read: cut at every length
    }
    auto frames = marker_frames(reader.stream());
    ASSERT_GE(frames.size(), 6u);
    uint64_t previous_time = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const MarkerFrame& f = frames[i];
        EXPECT_EQ(f.counter(), uint16_t(0xFFFE + i)); // wraps to 0
        EXPECT_EQ(f.marker[11], 0);
        EXPECT_EQ(f.last_valid(), 1500 % 512);
        ASSERT_EQ(f.length(), 1500u);
        EXPECT_EQ(Bytes(f.data.begin(), f.data.begin() + 1500), frame_image(c.stream, f.counter()));
        EXPECT_GE(f.time(), host);
        EXPECT_GE(f.time(), previous_time);
        previous_time = f.time();
    }
    EXPECT_GE(b.frames_sent(), frames.size());
}

TEST(VirtualBoardStream, MarkerKnobs)
{
    Testbed bed;
    BoardConfig c = camera(32, 32, 1, 0); // 1024 bytes, two full blocks
    c.stream.first_counter = 5;
    c.stream.counter_jumps[2] = 3;      // frame 2 counts 10 instead of 7
    c.stream.flagged_frames = {1};      // marker byte 11 set
    c.stream.length_delta[3] = 100;     // a frame of the wrong length
    c.stream.last_block_valid[4] = 300; // a marker that claims 300 valid bytes
    bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    start_stream(h);
    BulkReader reader(h, 32, 16384);
    ASSERT_TRUE(reader.run(usb.ctx(), frames_at_least(5), 5s));
    auto f = marker_frames(reader.stream());
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(f[0].counter(), 5);
    EXPECT_EQ(f[1].counter(), 6);
    EXPECT_EQ(f[1].marker[11], 1);
    EXPECT_EQ(f[2].counter(), 10);
    EXPECT_EQ(f[3].counter(), 11);
    EXPECT_EQ(f[3].length(), 1124u);
    EXPECT_EQ(Bytes(f[3].data.begin(), f[3].data.begin() + 1124), frame_image(c.stream, 11, 0, 1124));
    EXPECT_EQ(f[4].data.size(), 1024u);
    EXPECT_EQ(f[4].last_valid(), 300);
    EXPECT_EQ(frame_counter(c.stream, 4), 12);
}

TEST(VirtualBoardStream, HeaderPayloadsWithToggledFrameIdentifier)
{
    Testbed bed;
    BoardConfig c = camera(160, 120, 2, 0); // 38400 bytes: payloads of 16368, 16368, 5664
    c.product_id = 0x03F1;                  // header-delimited, started by 0xA1
    c.speed = LinkSpeed::Super;
    c.stream.first_fid = 1;
    c.stream.missing_eof = {2};
    c.stream.bad_header = {{3, 1}};
    c.stream.length_delta[1] = -400; // a short frame
    Board& b = bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    for (uint8_t v : {0xC0, 0x40, 0x00})
        cpld_write(h, 3, v);
    EXPECT_FALSE(b.streaming()); // this board also needs 0xA1
    start_stream(h, true);
    EXPECT_TRUE(b.streaming());

    BulkReader reader(h, 32, 131072);
    ASSERT_TRUE(reader.run(usb.ctx(), frames_at_least(5, true), 5s));
    // Each frame ends its transfer with a short payload.
    EXPECT_EQ(reader.completions[0].bytes.size(), 16384u * 2 + 16 + 5664);
    auto f = header_frames(reader.completions);
    ASSERT_GE(f.size(), 5u);
    uint32_t lengths[] = {38400, 38000, 38400, 38400, 38400};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f[i].fid, (i + 1) % 2);
        EXPECT_EQ(f[i].eof, i != 2);
        EXPECT_EQ(f[i].data, frame_image(c.stream, uint16_t(i), 0, lengths[i]));
        EXPECT_EQ(f[i].header_bytes, (i == 3 ? Bytes{12, 0x0B, 12} : Bytes{12, 12, 12}));
    }
    // 0xA2 stops the stream.
    ASSERT_EQ(libusb_control_transfer(h, 0x40, 0xA2, 0, 0, nullptr, 0, 1000), 0);
    EXPECT_FALSE(b.streaming());
}

TEST(VirtualBoardStream, JpegFramesAndTheBrightnessRegister)
{
    Testbed bed;
    BoardConfig c = camera(64, 48, 2, 3);
    c.stream.jpeg_lead = 3;
    c.stream.jpeg_trail = 5;
    bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    start_stream(h);
    BulkReader reader(h, 32, 16384);
    ASSERT_TRUE(reader.run(usb.ctx(), frames_at_least(2), 5s));
    // Brighter from now on: sensor register 0x70 at I2C 0x10, 16-bit form.
    uint8_t value[2] = {0, 60};
    ASSERT_EQ(libusb_control_transfer(h, 0x40, 0xE1, 0x1000, 0x0070, value, 2, 1000), 2);
    BulkReader brighter(h, 32, 16384);
    ASSERT_TRUE(brighter.run(usb.ctx(), frames_at_least(3), 5s));

    auto mean_luma = [](const MarkerFrame& f) {
        EXPECT_EQ(Bytes(f.data.begin(), f.data.begin() + 3), Bytes(3, 0));
        size_t n = f.length();
        EXPECT_EQ(Bytes(f.data.begin() + long(n - 5), f.data.begin() + long(n)), Bytes(5, 0));
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr jerr;
        cinfo.err = jpeg_std_error(&jerr);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, f.data.data() + 3, n - 8);
        EXPECT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
        cinfo.out_color_space = JCS_GRAYSCALE;
        jpeg_start_decompress(&cinfo);
        EXPECT_EQ(cinfo.output_width, 64u);
        EXPECT_EQ(cinfo.output_height, 48u);
        Bytes row(cinfo.output_width);
        double sum = 0;
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW r = row.data();
            jpeg_read_scanlines(&cinfo, &r, 1);
            for (uint8_t v : row)
                sum += v;
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        return sum / (64 * 48);
    };
    auto before = marker_frames(reader.stream());
    auto after = marker_frames(brighter.stream());
    ASSERT_GE(before.size(), 2u);
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(Bytes(before[0].data.begin(), before[0].data.begin() + long(before[0].length())),
              frame_image(c.stream, before[0].counter()));
    // The frame under way when the register changed may still be the old one.
    EXPECT_GT(mean_luma(after.back()), mean_luma(before[0]) + 30);
    EXPECT_EQ(Bytes(after.back().data.begin(), after.back().data.begin() + long(after.back().length())),
              frame_image(c.stream, after.back().counter(), 60));
}

TEST(VirtualBoardStream, HoldStopsAtAFrameBoundaryAndPacedFramesEndTransfersShort)
{
    Testbed bed;
    BoardConfig c = camera(40, 40, 1, 0); // 1600 bytes
    c.stream.fps = 20;
    Board& b = bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    start_stream(h);
    BulkReader reader(h, 32, 16384, 500);
    ASSERT_TRUE(reader.run(usb.ctx(), frames_at_least(3), 5s));
    // Paced: a frame (4 blocks + marker) ends its transfer short; a host that
    // came late may find two waiting.
    for (const Completion& x : reader.completions) {
        EXPECT_EQ(x.status, LIBUSB_TRANSFER_COMPLETED);
        EXPECT_EQ(x.bytes.size() % 2560, 0u);
        EXPECT_LE(x.bytes.size(), 2u * 2560);
    }
    // The library's stop sequence holds the stream: no more frames.
    cpld_write(h, 3, 0xC0);
    cpld_write(h, 3, 0x40);
    EXPECT_FALSE(b.streaming());
    uint64_t sent = b.frames_sent();
    BulkReader idle(h, 4, 16384, 100);
    ASSERT_TRUE(idle.run(
        usb.ctx(), [](auto& x) { return !x.empty() && x.back().status == LIBUSB_TRANSFER_TIMED_OUT; }, 2s));
    EXPECT_TRUE(idle.completions.back().bytes.empty());
    EXPECT_EQ(b.frames_sent(), sent);
}

TEST(VirtualBoardStream, TriggerModeGivesOneFramePerTrigger)
{
    Testbed bed;
    BoardConfig c = camera(32, 16, 1, 0); // 512 bytes
    Board& b = bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    // setMode(1): register 3 reset and hold, register 8 trigger mode + acknowledge.
    for (auto [reg, v] : {std::pair{3, 0xC0}, {3, 0x40}, {8, 0x81}, {8, 0x80}})
        cpld_write(h, uint8_t(reg), uint8_t(v));
    EXPECT_EQ(cpld_read(h, 9), 0);
    for (int trigger = 0; trigger < 2; ++trigger) {
        SCOPED_TRACE(trigger);
        for (uint8_t v : {0x40, 0x60, 0x40}) // softTrigger
            cpld_write(h, 3, v);
        EXPECT_EQ(cpld_read(h, 9), 1);
        cpld_write(h, 8, 0x00); // the host arms its transfers and releases the mode
        BulkReader reader(h, 32, 16384, 100);
        reader.run(
            usb.ctx(), [](auto& x) { return x.size() >= 2; }, 2s);
        ASSERT_GE(reader.completions.size(), 2u);
        EXPECT_EQ(reader.completions[0].bytes.size(), 1024u); // one frame: a block and its marker
        auto f = marker_frames(reader.completions[0].bytes);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].counter(), trigger);
        EXPECT_EQ(reader.completions[1].status, LIBUSB_TRANSFER_TIMED_OUT); // and nothing after it
        // clearImageFlag: acknowledge, then reset and hold.
        for (auto [reg, v] : {std::pair{8, 0x81}, {8, 0x80}, {3, 0xC0}, {3, 0x40}})
            cpld_write(h, uint8_t(reg), uint8_t(v));
        EXPECT_EQ(cpld_read(h, 9), 0);
    }
    EXPECT_EQ(b.frames_sent(), 2u);
}

TEST(VirtualBoardStream, FaultsReachLibusbAsTransferErrors)
{
    struct Case {
        StreamFault::Kind kind;
        int status;
    } cases[] = {{StreamFault::Kind::Stall, LIBUSB_TRANSFER_STALL},
                 {StreamFault::Kind::Overflow, LIBUSB_TRANSFER_OVERFLOW},
                 {StreamFault::Kind::Unplug, LIBUSB_TRANSFER_NO_DEVICE},
                 {StreamFault::Kind::Hang, LIBUSB_TRANSFER_TIMED_OUT}};
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.kind));
        Testbed bed;
        BoardConfig c = camera(64, 64, 1, 0);  // 4096 bytes
        c.stream.faults = {{k.kind, 1, 1000}}; // in the middle of the second frame
        Board& b = bed.add_board(c);
        UsbSession usb;
        libusb_device_handle* h = usb.open(0);
        start_stream(h);
        BulkReader reader(h, 32, 1024, 100);
        reader.run(
            usb.ctx(),
            [](auto& x) {
                return std::any_of(x.begin(), x.end(), [](auto& y) { return y.status != LIBUSB_TRANSFER_COMPLETED; });
            },
            3s);
        ASSERT_GE(reader.completions.size(), 6u);
        // Frame 0 (4096 bytes + marker) and 1000 bytes of frame 1 got through.
        size_t good = 0;
        while (reader.completions[good].status == LIBUSB_TRANSFER_COMPLETED)
            good++;
        EXPECT_EQ(good, 5u);
        EXPECT_EQ(reader.completions[good].status, k.status);
        if (k.kind == StreamFault::Kind::Stall || k.kind == StreamFault::Kind::Overflow) {
            EXPECT_EQ(reader.completions[good].bytes.size(), 1000u - 512u);
        }
        if (k.kind == StreamFault::Kind::Stall) {
            // Halted until the host clears it; then the frame goes on.
            Bytes buf(1024);
            int n = 0;
            EXPECT_EQ(libusb_bulk_transfer(h, 0x82, buf.data(), 1024, &n, 200), LIBUSB_ERROR_PIPE);
            ASSERT_EQ(libusb_clear_halt(h, 0x82), 0);
            EXPECT_EQ(libusb_bulk_transfer(h, 0x82, buf.data(), 1024, &n, 200), 0);
            EXPECT_EQ(buf[0], pattern_byte(1, 1000));
        }
        if (k.kind == StreamFault::Kind::Unplug) {
            EXPECT_FALSE(b.is_plugged());
        }
        if (k.kind == StreamFault::Kind::Hang) {
            b.resume_stream();
            Bytes buf(1024);
            int n = 0;
            EXPECT_EQ(libusb_bulk_transfer(h, 0x82, buf.data(), 1024, &n, 200), 0);
            EXPECT_EQ(buf[0], pattern_byte(1, 1000));
        }
    }
}

TEST(VirtualBoardStream, BurstThenZeroLengthCompletionsBetweenPacedFrames)
{
    Testbed bed;
    BoardConfig c = camera(40, 40, 1, 0); // 2560 bytes with the marker
    c.stream.fps = 10;
    c.stream.burst_frames = 2;
    c.stream.zlp_after_frame = true;
    bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    start_stream(h);
    BulkReader reader(h, 32, 16384, 1000);
    ASSERT_TRUE(reader.run(
        usb.ctx(), [](auto& x) { return x.size() >= 4; }, 5s));
    std::vector<size_t> sizes;
    for (const Completion& x : reader.completions)
        sizes.push_back(x.bytes.size());
    // The first frame and the burst back to back (and one more if the host
    // came a period late), then one frame per period, each followed by a
    // zero-length completion.
    EXPECT_TRUE(sizes[0] == 3 * 2560 || sizes[0] == 4 * 2560) << sizes[0];
    EXPECT_EQ(std::vector<size_t>(sizes.begin() + 1, sizes.begin() + 4), (std::vector<size_t>{0, 2560, 0}));
}

TEST(VirtualBoardStream, NewStreamSettingsTakeEffectAtTheNextFrame)
{
    Testbed bed;
    BoardConfig c = camera(32, 16, 1, 0); // 512 bytes
    Board& b = bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    start_stream(h);
    BulkReader first(h, 1, 700); // stops in the middle of a frame
    ASSERT_TRUE(first.run(
        usb.ctx(), [](auto& x) { return !x.empty(); }, 2s));
    StreamConfig bigger = c.stream;
    bigger.width = 64; // 1024 bytes
    b.set_stream(bigger);
    cpld_write(h, 3, 0xC0); // reset: drop what the board had ready
    cpld_write(h, 3, 0x00);
    BulkReader second(h, 4, 16384);
    ASSERT_TRUE(second.run(usb.ctx(), frames_at_least(2), 2s));
    // The reset dropped the rest of the old frame: the stream starts over at
    // a frame boundary, with the new size.
    auto f = marker_frames(second.stream());
    ASSERT_GE(f.size(), 2u);
    for (const MarkerFrame& frame : f) {
        EXPECT_EQ(frame.length(), 1024u);
        EXPECT_EQ(frame.data, frame_image(bigger, frame.counter()));
    }
}

TEST(VirtualBoardStream, ASlowHostLosesFramesTheBoardCouldNotHold)
{
    Testbed bed;
    BoardConfig c = camera(32, 16, 1, 0); // 512 bytes
    c.stream.fps = 100;
    c.stream.fifo_frames = 2;
    Board& b = bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    start_stream(h);
    std::this_thread::sleep_for(200ms); // about 20 frames come due unread
    BulkReader reader(h, 1, 16384);
    ASSERT_TRUE(reader.run(
        usb.ctx(), [](auto& x) { return !x.empty(); }, 2s));
    // The two newest frames are held; the counter shows the ones lost. A
    // slow host (an emulator) may also see a frame made after the read began.
    auto f = marker_frames(reader.completions[0].bytes);
    ASSERT_GE(f.size(), 2u);
    EXPECT_GE(b.frames_dropped(), 10u);
    for (size_t i = 0; i < f.size(); ++i)
        EXPECT_EQ(f[i].counter(), b.frames_dropped() + i) << "frame " << i;
}

// Frames past frame_limit are never made: a full FIFO loses only frames
// within the limit, so made + lost = the limit.
TEST(VirtualBoardStream, FifoLossesStopAtTheFrameLimit)
{
    Testbed bed;
    BoardConfig c = camera(32, 16, 1, 0);
    c.stream.fps = 100;
    c.stream.fifo_frames = 2;
    c.stream.frame_limit = 6;
    Board& b = bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    start_stream(h);
    std::this_thread::sleep_for(200ms); // about 20 frames come due unread
    BulkReader reader(h, 1, 16384);
    ASSERT_TRUE(reader.run(
        usb.ctx(), [](auto& x) { return !x.empty(); }, 2s));
    EXPECT_EQ(4u, b.frames_dropped());
    EXPECT_EQ(6u, b.frames_sent() + b.frames_dropped());
}

// A second file of a streaming board (another program or camera object
// reading the serial number, say) reaps only its own requests, and the
// stream's transfers go only to the file that submitted them.
TEST(VirtualBoardStream, EachDeviceFileReapsOnlyItsOwnTransfers)
{
    Testbed bed;
    BoardConfig c = camera(50, 30, 1, 0);
    c.serial = "SERIAL0000000042";
    bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* streaming = usb.open(0);
    libusb_device_handle* other = usb.open(0);
    ASSERT_EQ(libusb_claim_interface(streaming, 0), 0);
    start_stream(streaming);

    int replies = 0;
    BulkReader reader(streaming, 32, 1000);
    auto enough = frames_at_least(20);
    ASSERT_TRUE(reader.run(
        usb.ctx(),
        [&](const std::vector<Completion>& completions) {
            uint8_t serial[16] = {};
            if (libusb_control_transfer(other, 0xC0, 0xF7, 0x1FF0, 0x1000, serial, 16, 1000) == 16 &&
                std::equal(serial, serial + 16, c.serial.begin()))
                ++replies;
            return enough(completions) && replies >= 20;
        },
        10s));
    for (const Completion& x : reader.completions)
        EXPECT_EQ(x.status, LIBUSB_TRANSFER_COMPLETED);
    auto frames = marker_frames(reader.stream());
    ASSERT_GE(frames.size(), 20u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].counter(), uint16_t(i));
        ASSERT_EQ(frames[i].length(), 1500u);
        EXPECT_EQ(Bytes(frames[i].data.begin(), frames[i].data.begin() + 1500), frame_image(c.stream, uint16_t(i)));
    }
}

// The scene: brightness follows exposure x gain x light until samples
// saturate, in every layout and sample size it is made in.
namespace {

double mean_sample(const StreamConfig& s, const Bytes& image)
{
    const bool two = image.size() >= size_t(s.width) * s.height * 2;
    double sum = 0;
    size_t n = 0;
    for (size_t at = 0; at + (two ? 1 : 0) < image.size(); at += two ? 2 : 1, ++n)
        sum += two ? image[at] | image[at + 1] << 8 : image[at];
    return n ? sum / n : 0;
}

StreamConfig scene_stream(uint32_t w, uint32_t h, uint8_t bpp, StreamConfig::Pattern layout)
{
    StreamConfig s;
    s.generate = true;
    s.width = w;
    s.height = h;
    s.bytes_per_pixel = bpp;
    s.scene = true;
    s.pattern = layout;
    return s;
}

int write_sensor16(libusb_device_handle* h, uint16_t reg, uint16_t value)
{
    uint8_t data[2] = {uint8_t(value >> 8), uint8_t(value)};
    return libusb_control_transfer(h, 0x40, 0xE1, 0x1000, reg, data, 2, 1000);
}

} // namespace

TEST(VirtualBoardScene, MeanLevelRisesWithExposureAndGainUntilSaturation)
{
    using P = StreamConfig::Pattern;
    struct Case {
        const char* name;
        StreamConfig stream;
    };
    const Case cases[] = {
        {"grey 8-bit", scene_stream(640, 480, 1, P::Grey)},
        {"grey 16-bit", scene_stream(320, 240, 2, P::Grey)},
        {"Bayer RGGB 8-bit", scene_stream(320, 240, 1, P::BayerRGGB)},
        {"Bayer GBRG 16-bit", scene_stream(160, 120, 2, P::BayerGBRG)},
    };
    // exposure x gain, as the registers' factors multiply.
    const double levels[] = {0.05, 0.1, 0.25, 0.5, 1, 1.5, 2, 3, 4, 8, 16, 64};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double full = scene_full_scale(c.stream);
        double previous = -1;
        for (double level : levels) {
            const double mean = mean_sample(c.stream, scene_image(c.stream, 7, level, 0));
            if (previous >= full) {
                EXPECT_EQ(mean, full) << "saturated stays saturated at " << level;
            } else {
                EXPECT_GT(mean, previous) << "level " << level;
            }
            // Below the brightest part's saturation the picture is linear.
            if (level <= 1.5) {
                EXPECT_NEAR(mean, level * mean_sample(c.stream, scene_image(c.stream, 7, 1, 0)), 0.01 * full);
            }
            previous = mean;
        }
        EXPECT_EQ(previous, full);
        // The object moves; the mean does not.
        EXPECT_NE(scene_image(c.stream, 1, 1, 0), scene_image(c.stream, 2, 1, 0));
        EXPECT_NEAR(mean_sample(c.stream, scene_image(c.stream, 1, 1, 0)),
                    mean_sample(c.stream, scene_image(c.stream, 50, 1, 0)), 1e-9);
    }
}

TEST(VirtualBoardScene, StripCarriesFrameIndexAndCaptureTime)
{
    StreamConfig s = scene_stream(640, 480, 2, StreamConfig::Pattern::BayerGRBG);
    s.scene_config.strip = true;
    uint32_t index = 0;
    uint64_t clock = 0;
    // Any light: the strip does not follow it.
    for (double level : {0.0, 1.0, 100.0}) {
        ASSERT_TRUE(read_scene_strip(s, scene_image(s, 0x89ABCDEF, level, 0x0123456789ABCDEFull), index, clock));
        EXPECT_EQ(index, 0x89ABCDEFu);
        EXPECT_EQ(clock, 0x0123456789ABCDEFull);
    }
    s.scene_config.strip = false;
    EXPECT_FALSE(read_scene_strip(s, scene_image(s, 5, 1, 5), index, clock));
}

// Through the board: register writes over the control endpoint set the
// level after the control delay; light steps, the test-pattern register
// and the strip (which carries the marker's capture time).
TEST(VirtualBoardScene, RegistersSetTheLevelAfterTheControlDelay)
{
    Testbed bed;
    BoardConfig c;
    c.stream = scene_stream(128, 64, 1, StreamConfig::Pattern::Grey);
    c.stream.scene_config.control_delay = 2;
    c.stream.scene_config.strip = true;
    c.stream.scene_config.illumination_steps[30] = 0.5;
    bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    start_stream(h);
    // Whole frames (the first may be the rest of one an earlier read began).
    auto read_frames = [&](size_t n) {
        BulkReader reader(h, 1, 16384);
        EXPECT_TRUE(reader.run(usb.ctx(), frames_at_least(n + 1), 5s));
        std::vector<MarkerFrame> whole;
        for (const MarkerFrame& f : marker_frames(reader.stream()))
            if (f.data.size() == 128 * 64)
                whole.push_back(f);
        return whole;
    };
    // Frame level, told from the picture's own bytes; -1 if none fits.
    auto level_of = [&](const MarkerFrame& f, uint32_t& index) {
        uint64_t clock = 0;
        EXPECT_TRUE(read_scene_strip(c.stream, f.data, index, clock));
        EXPECT_EQ(clock, f.time());
        for (double level : {0.25, 0.5, 1.0, 2.0})
            if (scene_image(c.stream, index, level, clock) == Bytes(f.data.begin(), f.data.begin() + 128 * 64))
                return level;
        return -1.0;
    };
    uint32_t index = 0;
    std::vector<MarkerFrame> f = read_frames(3);
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(level_of(f[2], index), 1.0) << "unwritten registers count as their units";
    ASSERT_EQ(write_sensor16(h, 0x3012, 512), 2); // exposure x2
    f = read_frames(4);
    ASSERT_GE(f.size(), 4u);
    // One frame may have been made before the write, then one more with the
    // old value (delay 2); the rest show the new one.
    std::vector<double> seen;
    for (const MarkerFrame& frame : f)
        seen.push_back(level_of(frame, index));
    EXPECT_EQ(seen[0], 1.0);
    EXPECT_EQ(seen[3], 2.0);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GE(std::count(seen.begin(), seen.end(), 1.0), 1);
    EXPECT_LE(std::count(seen.begin(), seen.end(), 1.0), 2);
    // Frame 30 on: half the light.
    ASSERT_EQ(write_sensor16(h, 0x305E, 8), 2); // gain x0.5
    f = read_frames(30);
    ASSERT_GE(f.size(), 30u);
    EXPECT_EQ(level_of(f.back(), index), 0.5);
    EXPECT_GE(index, 30u);
    // The test-pattern register: colour bars, ramp, flat field.
    for (uint8_t pattern : {1, 2, 3}) {
        ASSERT_EQ(write_sensor16(h, 0x0070, pattern), 2);
        f = read_frames(3);
        ASSERT_GE(f.size(), 3u);
        Bytes picture(f.back().data.begin(), f.back().data.begin() + 128 * 64);
        bool fits = false;
        for (uint64_t n = 0; n < 100 && !fits; ++n)
            fits = picture == scene_image(c.stream, n, 0.5, 0, pattern);
        EXPECT_TRUE(fits) << "pattern " << int(pattern);
    }
}
