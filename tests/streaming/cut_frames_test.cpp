// A board that stops sending for longer than the transfer time-out and then
// goes on: the bytes of the transfer that timed out are lost. No delivered
// frame may differ from the board's frame, every frame that lost bytes is
// counted once as cut, and the stream goes on after the resume.
#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "stream_fixture.h"

using namespace streamtest;
using corvida::sim::StreamConfig;
using corvida::sim::StreamFault;

namespace {

constexpr uint64_t kHangFrame = 3;
constexpr uint32_t kTimeoutMs = 400;
constexpr uint32_t kPayload = 16384 - 16;

enum class Where { FirstTransfer, Middle, LastBlock, AtTheEnd };

struct Pixels {
    const char* name;
    uint32_t width, height;
    uint8_t bytes_per_pixel;
    uint32_t format_mode;
};

const Pixels kPixels[] = {
    {"raw8", 160, 120, 1, 0},
    {"raw16", 160, 120, 2, 0},
    {"jpeg", 640, 480, 1, CORVIDA_FORMAT_JPEG},
};

struct HangCase {
    bool header;
    Pixels pixels;
    Where where;
};

const char* whereName(Where where)
{
    static const char* names[] = {"first_transfer", "middle", "last_block", "at_the_end"};
    return names[static_cast<int>(where)];
}

// Shown by name in test names and failure messages, not as raw bytes.
void PrintTo(const HangCase& c, std::ostream* os)
{
    *os << (c.header ? "header_" : "marker_") << c.pixels.name << "_" << whereName(c.where);
}

// Where in the hang frame's bytes on the wire the board stops. Marker
// streams move in whole 512-byte blocks (as USB moves whole packets); header
// streams stop anywhere inside a packet.
uint32_t hangOffset(const StreamConfig& stream, bool header, Where where)
{
    const uint32_t image = corvida::sim::frame_length(stream, corvida::sim::frame_counter(stream, kHangFrame));
    if (header) {
        const uint32_t total = image + 16 * ((image + kPayload - 1) / kPayload);
        switch (where) {
        case Where::FirstTransfer:
            return 1000;
        case Where::Middle:
            return total / 2 + 7;
        case Where::LastBlock:
            return total - 100;
        case Where::AtTheEnd:
            return total;
        }
    }
    const uint32_t blocks = (image + 511) / 512 * 512;
    switch (where) {
    case Where::FirstTransfer:
        return 512;
    case Where::Middle:
        return blocks / 2 / 512 * 512;
    case Where::LastBlock:
        return blocks - 512;
    case Where::AtTheEnd:
        return blocks; // the marker block is next
    }
    return 0;
}

std::string caseName(const ::testing::TestParamInfo<HangCase>& info) { return ::testing::PrintToString(info.param); }

std::vector<HangCase> allCases()
{
    std::vector<HangCase> cases;
    for (bool header : {false, true})
        for (const Pixels& pixels : kPixels)
            for (Where where : {Where::FirstTransfer, Where::Middle, Where::LastBlock, Where::AtTheEnd})
                cases.push_back({header, pixels, where});
    return cases;
}

class HangAndResume : public ::testing::TestWithParam<HangCase> {};

} // namespace

TEST_P(HangAndResume, NoDamagedFrameAndEveryCutFrameCountedOnce)
{
    const HangCase& c = GetParam();
    BoardConfig config;
    config.stream.generate = true; // as fast as the host reads
    config.stream.width = c.pixels.width;
    config.stream.height = c.pixels.height;
    config.stream.bytes_per_pixel = c.pixels.bytes_per_pixel;
    config.stream.format_mode = c.pixels.format_mode;
    if (c.header) {
        config.product_id = 0x03F1;
        config.stream.format = StreamConfig::Format::Header;
    }
    config.stream.faults.push_back({StreamFault::Kind::Hang, kHangFrame, hangOffset(config.stream, c.header, c.where)});
    Testbed bed;
    corvida::sim::Board& board = bed.add_board(config);
    CorvidaCfg cfg = cfgFor(c.pixels.width, c.pixels.height, c.pixels.bytes_per_pixel, c.pixels.format_mode);
    cfg.transfer_level = 8; // 16 KiB transfers: one header packet each
    Camera camera(cfg);
    ASSERT_EQ(0, camera.status());
    Access::setStreamTimeout(camera.object(), kTimeoutMs);
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));

    uint64_t next = 0; // the board frame after the last one delivered
    int damaged = 0;
    int after_resume = 0;
    bool resumed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (after_resume < 4 && std::chrono::steady_clock::now() < deadline) {
        const int result = Corvida_captureImage(camera.handle());
        ASSERT_NE(USB_CAMERA_STREAM_STATE_ERROR, result);
        CorvidaStats stats{};
        stats.size = sizeof stats;
        ASSERT_EQ(0, Corvida_getStats(camera.handle(), &stats));
        if (stats.transfers_timed_out != 0 && !resumed) {
            resumed = true;
            board.resume_stream();
        }
        CorvidaOutData* frame = nullptr;
        while (Corvida_readImage(camera.handle(), &frame) == 0) {
            // Frames arrive in order; lost ones are skipped.
            uint64_t n = next;
            while (n < next + 4 && !sameBytes(frame, boardFrame(config.stream, n)))
                ++n;
            if (n == next + 4) {
                ++damaged;
            } else {
                next = n + 1;
                after_resume += resumed;
            }
            Corvida_del(camera.handle());
        }
    }
    ASSERT_TRUE(resumed);
    EXPECT_GE(after_resume, 4) << "the stream did not go on";
    EXPECT_EQ(0, damaged);

    CorvidaStats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(0, Corvida_getStats(camera.handle(), &stats));
    // Every frame up to the last one delivered is delivered or counted once.
    EXPECT_EQ(next, stats.frames_delivered + stats.frames_dropped);
    // The frame the board stopped in lost bytes (at the end of a frame the
    // board may stop with nothing in flight). A transfer that times out may
    // complete after the one behind it: the frames next to the cut may then
    // count under another cause, but each counts once.
    if (c.where != Where::AtTheEnd) {
        EXPECT_GE(stats.dropped_cut, 1u);
    }
    EXPECT_LE(stats.frames_dropped, 3u) << "cut " << stats.dropped_cut << ", wrong length "
                                        << stats.dropped_wrong_length << ", gap " << stats.dropped_sequence_gap;
    EXPECT_GE(stats.transfers_timed_out, 1u);
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}

INSTANTIATE_TEST_SUITE_P(CutFrames, HangAndResume, ::testing::ValuesIn(allCases()), caseName);
