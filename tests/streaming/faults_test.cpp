// Stream faults of a virtual board: a device error stops the stream until
// endCapture and beginCapture restart it; empty and wrong-length transfers
// do not. A board unplugged mid-frame costs that frame only.
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <libusb.h>

#include "stream_fixture.h"

using namespace streamtest;
using corvida::sim::StreamConfig;
using corvida::sim::StreamFault;

namespace {

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;

BoardConfig generatingBoard() { return pacedBoard(kWidth, kHeight); }

// Captures until the board's frames `numbers` (n-th produced) were read, in
// that order and intact. Returns the error statuses seen on the way.
std::vector<int> captureFrames(Camera& camera, const StreamConfig& stream, const std::vector<uint64_t>& numbers)
{
    std::vector<int> errors;
    size_t received = 0;
    for (size_t calls = 0; received < numbers.size() && calls < 20 * numbers.size(); ++calls) {
        const int result = Corvida_captureImage(camera.handle());
        if (CORVIDA_IS_STATUS(result))
            errors.push_back(result);
        if (result == USB_CAMERA_STREAM_STATE_ERROR)
            break;
        CorvidaOutData* frame = nullptr;
        while (received < numbers.size() && Corvida_readImage(camera.handle(), &frame) == 0) {
            EXPECT_TRUE(sameBytes(frame, boardFrame(stream, numbers[received]))) << "frame " << numbers[received];
            Corvida_del(camera.handle());
            ++received;
        }
    }
    EXPECT_EQ(numbers.size(), received);
    return errors;
}

// Small transfers, so that frames a busy host lets pile up on the board
// never end more than two to a transfer (the frame queue holds five).
CorvidaCfg smallTransfers()
{
    CorvidaCfg cfg = cfgFor(kWidth, kHeight, 1);
    cfg.transfer_level = 2;
    return cfg;
}

std::vector<uint64_t> frameRange(uint64_t first, uint64_t end)
{
    std::vector<uint64_t> numbers;
    for (uint64_t n = first; n < end; ++n)
        numbers.push_back(n);
    return numbers;
}

struct FaultCase {
    const char* name;
    // Shown by name in failure messages, not as raw bytes.
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
    StreamFault::Kind kind;
    bool restarts;        // the board is still there afterwards
    int cause;            // what the frame call names
    const char* end_text; // part of the text for why the stream ended
};

const FaultCase kFaultCases[] = {
    {"stall", StreamFault::Kind::Stall, true, USB_CAMERA_ENDPOINT_STALL_ERROR, "image endpoint stalled"},
    {"overflow", StreamFault::Kind::Overflow, true, USB_CAMERA_DEVICE_ERROR, "(LIBUSB_ERROR_OVERFLOW: "},
    {"unplug", StreamFault::Kind::Unplug, false, USB_CAMERA_UNPLUGGED_ERROR, "the board was unplugged"},
};

class DeviceErrors : public ::testing::TestWithParam<FaultCase> {};

} // namespace

TEST_P(DeviceErrors, StopTheStreamUntilEndAndBeginCapture)
{
    const FaultCase& c = GetParam();
    constexpr uint64_t kFaultFrame = 5;
    Testbed bed;
    BoardConfig config = generatingBoard();
    config.stream.faults.push_back({c.kind, kFaultFrame, 512});
    corvida::sim::Board& board = bed.add_board(config);
    Camera camera(smallTransfers());
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));

    // Frames before the fault arrive whole (a busy host may lose the last of
    // them with the failed transfer); the capture that meets the error
    // returns without a frame, and every later one reports the stopped stream.
    int last = -1;
    uint64_t received = 0;
    for (int calls = 0; calls < 100; ++calls) {
        const int result = Corvida_captureImage(camera.handle());
        if (result == USB_CAMERA_STREAM_STATE_ERROR)
            break;
        ASSERT_FALSE(CORVIDA_IS_STATUS(result));
        last = result;
        CorvidaOutData* frame = nullptr;
        while (Corvida_readImage(camera.handle(), &frame) == 0) {
            EXPECT_TRUE(sameBytes(frame, boardFrame(config.stream, received))) << received;
            Corvida_del(camera.handle());
            ++received;
        }
    }
    // Frames decoded just before the error still count: one, or on a busy
    // host (transfers completing in a batch) the few before the fault.
    EXPECT_LE(last, int(kFaultFrame));
    EXPECT_GE(received, 1u);
    EXPECT_LE(received, kFaultFrame);
    EXPECT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    EXPECT_EQ(USB_CAMERA_STREAM_STATE_ERROR, Corvida_captureImage(camera.handle()));
    EXPECT_EQ(0, Corvida_availableImage(camera.handle()));

    // The frame call names the cause, and the library's text says it with
    // the USB error behind it; a short buffer gets the text cut, terminated.
    ASSERT_EQ(c.cause, Corvida_waitFrame(camera.handle(), nullptr, 0));
    char text[320];
    const size_t length = Corvida_streamEndText(camera.handle(), c.cause, text, sizeof text);
    EXPECT_EQ(std::strlen(text), length);
    EXPECT_NE(nullptr, std::strstr(text, c.end_text)) << text;
    EXPECT_EQ(length, Corvida_streamEndText(camera.handle(), c.cause, nullptr, 0));
    char small[8];
    EXPECT_EQ(length, Corvida_streamEndText(camera.handle(), c.cause, small, sizeof small));
    EXPECT_EQ(std::string(text, sizeof small - 1), small);

    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    EXPECT_EQ(0, Access::inFlight(camera.object()));
    EXPECT_EQ(0, Access::allocatedTransfers(camera.object()));
    if (!c.restarts)
        return;
    EXPECT_EQ(0, board.pending_urbs());

    // A restart streams whole frames again, from wherever the board is (the
    // counter jump over the lost frames is reported).
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    for (int calls = 0; calls < 50 && Corvida_availableImage(camera.handle()) == 0; ++calls) {
        const int result = Corvida_captureImage(camera.handle());
        ASSERT_TRUE(!CORVIDA_IS_STATUS(result) || result == USB_CAMERA_FRAME_SEQUENCE_ERROR) << std::hex << result;
    }
    CorvidaOutData* frame = nullptr;
    ASSERT_EQ(0, Corvida_readImage(camera.handle(), &frame));
    bool known = false;
    for (uint64_t n = kFaultFrame; n <= board.frames_sent() && !known; ++n)
        known = sameBytes(frame, boardFrame(config.stream, n));
    EXPECT_TRUE(known);
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}

INSTANTIATE_TEST_SUITE_P(Faults, DeviceErrors, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST(StreamFaults, ZeroLengthCompletionsAreSkipped)
{
    Testbed bed;
    BoardConfig config = generatingBoard();
    config.stream.zlp_after_frame = true;
    bed.add_board(config);
    Camera camera(smallTransfers());
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    EXPECT_TRUE(captureFrames(camera, config.stream, frameRange(0, 60)).empty());
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}

TEST(StreamFaults, WrongLengthFrameIsReportedOnceAndTheStreamGoesOn)
{
    Testbed bed;
    BoardConfig config = generatingBoard();
    config.stream.length_delta[3] = 512;
    bed.add_board(config);
    Camera camera(smallTransfers());
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));

    // Frame 3 is dropped; the counter test still passes for frame 4.
    std::vector<uint64_t> numbers = frameRange(0, 24);
    numbers.erase(numbers.begin() + 3);
    EXPECT_EQ(std::vector<int>{USB_CAMERA_DATA_LEN_ERROR}, captureFrames(camera, config.stream, numbers));
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}

namespace {

// 64 x 56 one-byte frames. Marker streams: a frame and its marker fill
// exactly two 2048-byte transfers. Header streams: a frame is one short
// packet in a 4096-byte transfer.
struct UnplugCase {
    const char* name;
    // Shown by name in failure messages, not as raw bytes.
    friend void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }
    bool header;
    uint32_t offset; // where in frame 6 the board goes away
    uint64_t cut;    // frames that lost bytes
};

const UnplugCase kUnplugCases[] = {
    {"marker_second_transfer", false, 2560, 1},
    {"marker_first_transfer", false, 100, 1},
    {"marker_before_the_frame", false, 0, 0},
    {"header_first_transfer", true, 100, 1},
};

class Unplug : public ::testing::TestWithParam<UnplugCase> {};

} // namespace

TEST_P(Unplug, FrameCutByTheUnplugIsCountedOnceAndTheDeviceErrorNamed)
{
    const UnplugCase& c = GetParam();
    constexpr uint32_t kCutWidth = 64;
    constexpr uint32_t kCutHeight = 56;
    constexpr uint64_t kCutFrame = 6;
    Testbed bed;
    BoardConfig config = generatingBoard();
    config.stream.width = kCutWidth;
    config.stream.height = kCutHeight;
    if (c.header) {
        config.product_id = 0x03F1;
        config.stream.format = StreamConfig::Format::Header;
    }
    config.stream.faults.push_back({StreamFault::Kind::Unplug, kCutFrame, c.offset});
    bed.add_board(config);
    CorvidaCfg cfg = cfgFor(kCutWidth, kCutHeight, 1);
    cfg.transfer_level = c.header ? 2 : 1;
    Camera camera(cfg);
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));

    uint64_t received = 0;
    int result = 0;
    for (int calls = 0; calls < 200; ++calls) {
        result = Corvida_captureImage(camera.handle());
        if (result == USB_CAMERA_STREAM_STATE_ERROR)
            break;
        ASSERT_FALSE(CORVIDA_IS_STATUS(result)) << std::hex << result;
        CorvidaOutData* frame = nullptr;
        while (Corvida_readImage(camera.handle(), &frame) == 0) {
            EXPECT_TRUE(sameBytes(frame, boardFrame(config.stream, received))) << received;
            Corvida_del(camera.handle());
            ++received;
        }
    }
    EXPECT_EQ(USB_CAMERA_STREAM_STATE_ERROR, result);
    EXPECT_EQ(kCutFrame, received); // everything before the cut arrives whole

    CorvidaStats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(0, Corvida_getStats(camera.handle(), &stats));
    EXPECT_EQ(kCutFrame, stats.frames_delivered);
    EXPECT_EQ(c.cut, stats.dropped_cut);
    EXPECT_EQ(c.cut, stats.frames_dropped);
    EXPECT_GE(stats.transfers_failed, 1u);
    EXPECT_EQ(LIBUSB_TRANSFER_NO_DEVICE, stats.last_device_error);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, camera.api().close());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(0, Access::inFlight(camera.object()));
    EXPECT_EQ(0, Access::allocatedTransfers(camera.object()));
}

INSTANTIATE_TEST_SUITE_P(StreamFaults, Unplug, ::testing::ValuesIn(kUnplugCases),
                         [](const ::testing::TestParamInfo<UnplugCase>& info) { return info.param.name; });

namespace {

struct StartCase {
    const char* name;
    // Shown by name in failure messages, not as raw bytes.
    friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
    bool has_cpld;
    int begin_result; // of beginCapture while every stream-control write stalls
};

const StartCase kStartCases[] = {
    {"cpld_refuses_the_start", true, USB_CAMERA_CONTROL_TRANSFER_ERROR},
    {"no_cpld_keeps_streaming", false, USB_CAMERA_OK},
};

class StreamStart : public ::testing::TestWithParam<StartCase> {};

} // namespace

TEST_P(StreamStart, RefusedStartIsReportedOnBoardsWithACpld)
{
    const StartCase& c = GetParam();
    Testbed bed;
    BoardConfig config = generatingBoard();
    config.has_cpld = c.has_cpld;
    corvida::sim::Board& board = bed.add_board(config);
    Camera camera(smallTransfers());
    ASSERT_EQ(0, camera.status());
    corvida::sim::ControlFault refuse;
    refuse.request = 0xD7; // 8-bit register write
    refuse.index = 0x0300; // register 3
    board.add_control_fault(refuse);

    EXPECT_EQ(c.begin_result, Corvida_beginCaptureImage(camera.handle()));
    if (c.begin_result == 0) {
        EXPECT_EQ(0, Corvida_endCaptureImage(camera.handle()));
        return;
    }
    // Nothing is left waiting for frames that cannot come.
    EXPECT_EQ(USB_CAMERA_STREAM_STATE_ERROR, Corvida_captureImage(camera.handle()));
    EXPECT_EQ(0, board.pending_urbs());
    EXPECT_EQ(0, Access::allocatedTransfers(camera.object()));

    // Once the board takes the writes, the stream starts.
    board.clear_control_faults();
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    EXPECT_TRUE(captureFrames(camera, config.stream, frameRange(0, 3)).empty());
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}

INSTANTIATE_TEST_SUITE_P(Boards, StreamStart, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });
