// End to end: virtual boards generate their own frames in both stream
// formats, and every frame arrives intact, in order and time-stamped.
#include <chrono>
#include <gtest/gtest.h>

#include "stream_fixture.h"

using namespace streamtest;
using corvida::sim::LinkSpeed;
using corvida::sim::StreamConfig;

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
// Distance from the Windows file time epoch to the Unix epoch in 100 ns ticks: 11644473600 s times
// 10000000. Adding it to Unix ticks gives file time, the scale that device stamps are compared on.
constexpr int64_t kFileTimeOffset = 116444736000000000;

// Divides nanoseconds by 100, so one second gives 1000000000 / 100 = 10000000 ticks, which matches
// kTicksPerSecond. It needs the system clock, not the steady one, because the frame stamps are
// compared with wall time.
int64_t hostTicksNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           100;
}

enum class Stamp { Device, Host, None };

struct FormatCase {
    const char* name;
    // Shown by name in failure messages, not as raw bytes.
    friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
    uint16_t product_id;
    LinkSpeed speed;
    uint32_t width, height;
    uint8_t bytes_per_pixel;
    uint32_t format_mode;
    uint8_t firmware_minor; // 20: the board supplies device time
    Stamp stamp;
    uint32_t transfer_level; // marker cases: frames span small transfers
};

const FormatCase kFormatCases[] = {
    {"marker_raw8", 0x52CB, LinkSpeed::High, 64, 32, 1, 0, 20, Stamp::Device, 2},
    {"marker_raw16", 0x52CB, LinkSpeed::High, 64, 32, 2, 0, 20, Stamp::Device, 2},
    {"marker_mode1_sizes_two_bytes", 0x52CB, LinkSpeed::High, 48, 20, 1, 1, 20, Stamp::Device, 2},
    {"marker_mode5_doubles", 0x52CB, LinkSpeed::High, 40, 16, 2, 5, 20, Stamp::Device, 2},
    {"marker_jpeg", 0x52CB, LinkSpeed::High, 64, 48, 1, 3, 20, Stamp::Device, 2},
    {"marker_old_firmware_no_stamp", 0x52CB, LinkSpeed::High, 64, 32, 1, 0, 19, Stamp::None, 2},
    {"marker_03F2_usb3", 0x03F2, LinkSpeed::Super, 64, 32, 2, 0, 20, Stamp::Device, 2},
    {"header_raw16_usb2", 0x03F1, LinkSpeed::High, 64, 32, 2, 0, 20, Stamp::Host, 0},
    {"header_raw8_usb3", 0x03F1, LinkSpeed::Super, 200, 100, 1, 0, 20, Stamp::Host, 0},
    {"header_mode6", 0x03F1, LinkSpeed::Super, 32, 32, 1, 6, 20, Stamp::Host, 0},
    {"header_jpeg", 0x03F1, LinkSpeed::High, 64, 48, 1, 3, 20, Stamp::Host, 0},
};

class StreamFormats : public ::testing::TestWithParam<FormatCase> {};

} // namespace

TEST_P(StreamFormats, EveryFrameArrivesIntactAndInOrder)
{
    const FormatCase& c = GetParam();
    constexpr int kFrames = 150;
    Testbed bed;
    BoardConfig config;
    config.product_id = c.product_id;
    config.speed = c.speed;
    config.firmware_minor = c.firmware_minor;
    StreamConfig& stream = config.stream;
    stream.generate = true;
    stream.width = c.width;
    stream.height = c.height;
    stream.bytes_per_pixel = c.bytes_per_pixel;
    stream.format_mode = c.format_mode;
    // Paced, with a board FIFO that holds every frame of the run, so that a
    // busy host loses nothing (the header stream has no counter that would
    // tell a frame the board dropped from a damaged one).
    stream.fps = 200;
    stream.fifo_frames = kFrames;
    corvida::sim::Board& board = bed.add_board(config);

    CorvidaCfg cfg = cfgFor(c.width, c.height, c.bytes_per_pixel, c.format_mode);
    cfg.transfer_level = c.transfer_level;
    Camera camera(cfg);
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));

    int received = 0;
    int calls = 0;
    while (received < kFrames && calls++ < 20 * kFrames) {
        const int result = Corvida_captureImage(camera.handle());
        ASSERT_FALSE(CORVIDA_IS_STATUS(result)) << "after " << received << " frames: " << std::hex << result;
        CorvidaOutData* frame = nullptr;
        while (Corvida_readImage(camera.handle(), &frame) == 0) {
            const std::vector<uint8_t> expected = boardFrame(stream, uint64_t(received));
            ASSERT_TRUE(sameBytes(frame, expected))
                << "frame " << received << ": " << frame->cfg.image_size << " bytes, expected " << expected.size();
            EXPECT_EQ(c.format_mode, frame->cfg.format_mode);
            EXPECT_EQ(c.width, frame->cfg.width);

            const int64_t stamp = static_cast<int64_t>(frame->timestamp);
            switch (c.stamp) {
            case Stamp::Device: // the board clock, set to host file time at open
                EXPECT_NEAR(double(hostTicksNow() + kFileTimeOffset), double(stamp), 10.0 * kTicksPerSecond);
                break;
            case Stamp::Host:
                EXPECT_NEAR(double(hostTicksNow()), double(stamp), 10.0 * kTicksPerSecond);
                break;
            case Stamp::None:
                EXPECT_EQ(0, stamp);
                break;
            }
            ASSERT_EQ(0, Corvida_del(camera.handle()));
            ++received;
        }
    }
    EXPECT_GE(received, kFrames);
    EXPECT_EQ(0u, board.frames_dropped());
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    EXPECT_EQ(0, board.pending_urbs());
}

INSTANTIATE_TEST_SUITE_P(Boards, StreamFormats, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });
