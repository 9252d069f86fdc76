// The frame call on virtual boards: a healthy stream delivers every frame
// intact; every way a stream cannot deliver ends the wait with its own
// cause, promptly, and leaves a camera that closes cleanly.
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

#include "corvida/log.h"
#include "stream_fixture.h"

using namespace streamtest;
using namespace std::chrono_literals;
using corvida::sim::LinkSpeed;
using corvida::sim::StreamConfig;
using corvida::sim::StreamFault;
using Clock = std::chrono::steady_clock;

namespace {

// The named causes arrive well within this after the event behind them.
constexpr auto kPrompt = 2s;

// What a virtual board really sends, kept apart from what the camera is configured for so that
// tests can make the two disagree. It hides the simulator's type of the same name, which is why
// Streaming spells that one out in full.
struct Board {
    uint16_t product_id;
    uint32_t width, height;
    uint32_t format_mode;
};
constexpr Board kMarkerRaw = {0x52CB, 64, 32, CORVIDA_FORMAT_RAW};
constexpr Board kHeaderRaw = {0x03F1, 64, 32, CORVIDA_FORMAT_RAW};

// Takes pacedBoard's settings and replaces only the product id and format mode. Tests add faults,
// FIFO depth or length changes to the result before they pass it to add_board.
BoardConfig boardConfig(const Board& board)
{
    BoardConfig config = pacedBoard(board.width, board.height);
    config.product_id = board.product_id;
    config.stream.format_mode = board.format_mode;
    return config;
}

// Fixed at one byte per pixel, so a raw frame is expected to have width * height bytes, for
// example 64 * 32 = 2048.
CorvidaCfg cameraCfg(uint32_t width, uint32_t height, uint32_t format_mode)
{
    CorvidaCfg cfg = cfgFor(width, height, 1, format_mode);
    cfg.transfer_level = 2; // frames span several transfers
    return cfg;
}

// Waits until the result is not a frame; frames on the way are released.
int waitForCause(void* handle, uint64_t* frames = nullptr, int timeout_ms = 1000)
{
    // Bounds the number of frames, not the time. A stream that never fails ends in USB_CAMERA_OK
    // after 1000 frames, which no caller accepts as a cause.
    for (int calls = 0; calls < 1000; ++calls) {
        // Cleared on each pass, so the null check below shows that a failing wait handed out
        // nothing.
        CorvidaOutData* frame = nullptr;
        const int result = Corvida_waitFrame(handle, &frame, timeout_ms);
        if (result != USB_CAMERA_OK) {
            EXPECT_EQ(nullptr, frame);
            return result;
        }
        EXPECT_NE(nullptr, frame);
        // Needed before the next wait: an unreleased frame would be returned again and counted
        // twice.
        Corvida_del(handle);
        if (frames != nullptr)
            ++*frames;
    }
    return USB_CAMERA_OK;
}

// A camera streaming from one virtual board.
struct Streaming {
    Streaming(const BoardConfig& config, CorvidaCfg cfg) : board(bed.add_board(config)), camera(cfg)
    {
        // EXPECT, not ASSERT, because googletest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(0, camera.status());
        EXPECT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    }
    void* handle() const { return camera.handle(); }

    // The order of these members matters. The board is added to the bed and must exist before the
    // camera opens; destruction runs in reverse, so the camera closes while the bed is still
    // there.
    Testbed bed;
    corvida::sim::Board& board;
    Camera camera;
};

// Uses the steady clock, so a change of the system time cannot distort the limits checked with it.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

} // namespace

TEST(FrameWait, HealthyStreamsDeliverEveryFrameIntactInOrder)
{
    // Both stream types run the same checks, each with its own bed and camera, which are gone
    // before the next pass begins.
    for (const Board& board : {kMarkerRaw, kHeaderRaw}) {
        SCOPED_TRACE(board.product_id == 0x03F1 ? "header stream" : "marker stream");
        Testbed bed;
        BoardConfig config = boardConfig(board);
        config.stream.fifo_frames = 40; // a busy host loses none of the run
        bed.add_board(config);
        Camera camera(cameraCfg(board.width, board.height, board.format_mode));
        ASSERT_EQ(0, camera.status());
        ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
        for (uint64_t n = 0; n < 20; ++n) {
            CorvidaOutData* frame = nullptr;
            ASSERT_EQ(USB_CAMERA_OK, Corvida_waitFrame(camera.handle(), &frame, 2000)) << n;
            // Compares with the board's frame n, so a skipped or reordered frame shows up as
            // different bytes.
            EXPECT_TRUE(sameBytes(frame, boardFrame(config.stream, n))) << n;
            // Not released yet: the same frame again, at once.
            CorvidaOutData* again = nullptr;
            // A wait time of 0 proves that the repeated frame comes from the queue and not from
            // new data.
            ASSERT_EQ(USB_CAMERA_OK, Corvida_waitFrame(camera.handle(), &again, 0));
            EXPECT_EQ(frame, again);
            ASSERT_EQ(0, Corvida_del(camera.handle()));
        }
        EXPECT_EQ(0u, readStats(camera.handle()).frames_dropped);
        ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    }
}

TEST(FrameWait, PollingWithoutWaitMakesProgress)
{
    // A slow board, so polls find nothing between frames however slow the
    // host (an emulated one drains what piled up during the start at once).
    BoardConfig config = boardConfig(kMarkerRaw);
    // At 25 frames a second a frame is due every 40 ms, while an empty poll sleeps 2 ms, so many
    // polls fall between two frames.
    config.stream.fps = 25;
    Streaming camera(config, cameraCfg(kMarkerRaw.width, kMarkerRaw.height, CORVIDA_FORMAT_RAW));
    int frames = 0;
    int empty = 0;
    int frames_after_empty = 0;
    const auto start = Clock::now();
    // Needs five frames in all and three that came after an empty poll. The second condition
    // matters because the first frames may have piled up before polling began. The 10 s limit ends
    // the loop if polling makes no progress.
    while ((frames < 5 || frames_after_empty < 3) && Clock::now() - start < 10s) {
        CorvidaOutData* frame = nullptr;
        const int result = Corvida_waitFrame(camera.handle(), &frame, 0);
        if (result == USB_CAMERA_OK) {
            ++frames;
            // Counts frames received once at least one poll had found nothing, not only those
            // directly after an empty poll.
            if (empty > 0)
                ++frames_after_empty;
            Corvida_del(camera.handle());
        } else {
            // An empty poll has exactly one permitted result; any other error stops the test.
            ASSERT_EQ(USB_CAMERA_NO_FRAME_YET, result);
            ++empty;
            std::this_thread::sleep_for(2ms);
        }
    }
    EXPECT_GE(frames, 5);
    EXPECT_GT(empty, 0);
    EXPECT_GE(frames_after_empty, 3); // empty polls still drive the stream
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}

// A capture thread waits without taking frames; a second thread reads them.
TEST(FrameWait, WithoutAFramePointerItDrivesTheStreamForAReader)
{
    Streaming camera(boardConfig(kMarkerRaw), cameraCfg(kMarkerRaw.width, kMarkerRaw.height, CORVIDA_FORMAT_RAW));
    // Shared between the two threads: the reader counts in read, and the main thread ends it
    // through done.
    std::atomic<int> read{0};
    std::atomic<bool> done{false};
    // This thread only reads and releases; it never captures or waits on the stream. The frames it
    // gets are therefore there because the main thread's waits drive the transfers.
    std::thread reader([&] {
        while (!done.load()) {
            CorvidaOutData* frame = nullptr;
            if (Corvida_readImage(camera.handle(), &frame) == USB_CAMERA_OK) {
                ++read;
                Corvida_del(camera.handle());
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    int result = USB_CAMERA_OK;
    const auto start = Clock::now();
    // Runs until the reader has ten frames, a wait fails or 5 s have passed. The count is checked
    // only after the join, when it can no longer change.
    while (read.load() < 10 && result == USB_CAMERA_OK && Clock::now() - start < 5s)
        result = Corvida_waitFrame(camera.handle(), nullptr, 1000);
    EXPECT_EQ(USB_CAMERA_OK, result);
    // A stop ends it with its cause, and it never hands out a frame.
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    EXPECT_EQ(USB_CAMERA_STREAM_STOPPED_ERROR, Corvida_waitFrame(camera.handle(), nullptr, 1000));
    // Must come before the join, since the reader loops until it sees this flag.
    done.store(true);
    reader.join();
    EXPECT_GE(read.load(), 10);
}

namespace {

// How the text names the fault: both sizes (exactly as given, or any two
// that differ), or what the frames begin with.
enum class Named { ExactSizes, Sizes, Start };

struct MismatchCase {
    const char* name;
    // Shown by name in failure messages, not as raw bytes.
    friend void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }
    Board board;
    uint32_t width, height, format_mode; // the configuration
    Named named;
    uint32_t expected_bytes; // ExactSizes: what the configuration gives
};

const MismatchCase kMismatchCases[] = {
    {"marker_raw_longer", kMarkerRaw, 32, 16, CORVIDA_FORMAT_RAW, Named::ExactSizes, 32 * 16},
    {"marker_raw_shorter", kMarkerRaw, 128, 64, CORVIDA_FORMAT_RAW, Named::ExactSizes, 128 * 64},
    {"header_raw_longer", kHeaderRaw, 32, 16, CORVIDA_FORMAT_RAW, Named::ExactSizes, 32 * 16},
    {"header_raw_shorter", kHeaderRaw, 128, 64, CORVIDA_FORMAT_RAW, Named::ExactSizes, 128 * 64},
    // Format mode 1 takes two bytes a pixel.
    {"marker_raw_wrong_format_mode", kMarkerRaw, 64, 32, 1, Named::ExactSizes, 64 * 32 * 2},
    {"header_raw_wrong_format_mode", kHeaderRaw, 64, 32, 1, Named::ExactSizes, 64 * 32 * 2},
    {"marker_jpeg_longer", {0x52CB, 320, 240, CORVIDA_FORMAT_JPEG}, 32, 16, CORVIDA_FORMAT_JPEG, Named::Sizes, 0},
    {"header_jpeg_longer", {0x03F1, 320, 240, CORVIDA_FORMAT_JPEG}, 32, 16, CORVIDA_FORMAT_JPEG, Named::Sizes, 0},
    {"jpeg_board_raw_configuration",
     {0x52CB, 320, 240, CORVIDA_FORMAT_JPEG},
     320,
     240,
     CORVIDA_FORMAT_RAW,
     Named::Sizes,
     0},
    // Raw frames that never start as JPEG images.
    {"marker_raw_board_jpeg_configuration", kMarkerRaw, 64, 32, CORVIDA_FORMAT_JPEG, Named::Start, 0},
    {"header_raw_board_jpeg_configuration", kHeaderRaw, 64, 32, CORVIDA_FORMAT_JPEG, Named::Start, 0},
};

class FrameMismatch : public ::testing::TestWithParam<MismatchCase> {};

} // namespace

TEST_P(FrameMismatch, IsNamedWithBothSizesSoonAfterTheFirstFrames)
{
    const MismatchCase& c = GetParam();
    const auto start = Clock::now();
    Streaming camera(boardConfig(c.board), cameraCfg(c.width, c.height, c.format_mode));
    uint64_t frames = 0;
    EXPECT_EQ(USB_CAMERA_FRAME_MISMATCH_ERROR, waitForCause(camera.handle(), &frames));
    EXPECT_LT(secondsSince(start), std::chrono::duration<double>(kPrompt).count());
    EXPECT_EQ(0u, frames);

    CorvidaFrameMismatch mismatch{};
    ASSERT_EQ(0, Corvida_getFrameMismatch(camera.handle(), &mismatch));
    EXPECT_GE(mismatch.frames, 3u);
    EXPECT_EQ(c.width, mismatch.width);
    EXPECT_EQ(c.height, mismatch.height);
    EXPECT_EQ(c.format_mode, mismatch.format_mode);
    const std::string text = mismatch.text;
    if (c.named == Named::Start) {
        EXPECT_NE(std::string::npos, text.find("do not start as JPEG")) << text;
        EXPECT_NE(std::string::npos, text.find("format_mode 3")) << text;
    } else {
        if (c.named == Named::ExactSizes) {
            EXPECT_EQ(c.board.width * c.board.height, mismatch.received_size);
            EXPECT_EQ(c.expected_bytes, mismatch.expected_size);
        }
        EXPECT_NE(0u, mismatch.received_size);
        EXPECT_NE(mismatch.expected_size, mismatch.received_size);
        EXPECT_NE(std::string::npos, text.find(std::to_string(mismatch.received_size))) << text;
        EXPECT_NE(std::string::npos, text.find(std::to_string(mismatch.expected_size))) << text;
    }

    // It stays named while the stream runs, and a restart judges anew.
    EXPECT_EQ(USB_CAMERA_FRAME_MISMATCH_ERROR, Corvida_waitFrame(camera.handle(), nullptr, 0));
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    ASSERT_EQ(0, Corvida_getFrameMismatch(camera.handle(), &mismatch));
    EXPECT_GE(mismatch.frames, 3u);
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    ASSERT_EQ(0, Corvida_getFrameMismatch(camera.handle(), &mismatch));
    EXPECT_EQ(0u, mismatch.frames);
    EXPECT_EQ(USB_CAMERA_FRAME_MISMATCH_ERROR, waitForCause(camera.handle()));
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}

INSTANTIATE_TEST_SUITE_P(Geometry, FrameMismatch, ::testing::ValuesIn(kMismatchCases),
                         [](const ::testing::TestParamInfo<MismatchCase>& info) { return info.param.name; });

// Occasional frames of a wrong length are losses, not a mismatch; force
// read delivers frames of any length and judges nothing.
TEST(FrameWait, OccasionalBadFramesOrForceReadAreNoMismatch)
{
    Testbed bed;
    BoardConfig config = boardConfig(kMarkerRaw);
    config.stream.fifo_frames = 40;
    // Pairs of frame number and change in bytes. Against the normal 2048 bytes, frame 2 has 1536,
    // frame 3 has 2560, frame 5 has 1024 and frame 9 has 2148. No more than two bad frames follow
    // each other.
    config.stream.length_delta = {{2, -512}, {3, 512}, {5, -1024}, {9, 100}};
    bed.add_board(config);
    {
        Camera camera(cameraCfg(kMarkerRaw.width, kMarkerRaw.height, CORVIDA_FORMAT_RAW));
        ASSERT_EQ(0, camera.status());
        ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
        // Twelve good frames plus the four bad ones make 16 sent frames, well within the FIFO of
        // 40. The bad ones are skipped inside the wait and appear only in the statistics.
        for (int n = 0; n < 12; ++n) {
            CorvidaOutData* frame = nullptr;
            ASSERT_EQ(USB_CAMERA_OK, Corvida_waitFrame(camera.handle(), &frame, 2000)) << n;
            Corvida_del(camera.handle());
        }
        EXPECT_EQ(4u, readStats(camera.handle()).dropped_wrong_length);
        ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    } // an open camera holds its board: the next one opens it after this

    // Configured for 512 bytes while the board sends 2048, a difference that without force read is
    // reported as a mismatch.
    Camera forced(cameraCfg(32, 16, CORVIDA_FORMAT_RAW));
    ASSERT_EQ(0, forced.status());
    // Switched on before the start, so it already applies to the first frame.
    Corvida_enableForceRead(forced.handle());
    ASSERT_EQ(0, Corvida_beginCaptureImage(forced.handle()));
    for (int n = 0; n < 5; ++n) {
        CorvidaOutData* frame = nullptr;
        ASSERT_EQ(USB_CAMERA_OK, Corvida_waitFrame(forced.handle(), &frame, 2000)) << n;
        Corvida_del(forced.handle());
    }
    ASSERT_EQ(0, Corvida_endCaptureImage(forced.handle()));
}

namespace {

struct EndCase {
    const char* name;
    // Shown by name in failure messages, not as raw bytes.
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
    StreamFault::Kind kind;
    int cause;
};

const EndCase kEndCases[] = {
    {"unplug", StreamFault::Kind::Unplug, USB_CAMERA_UNPLUGGED_ERROR},
    {"stall", StreamFault::Kind::Stall, USB_CAMERA_ENDPOINT_STALL_ERROR},
    {"overflow", StreamFault::Kind::Overflow, USB_CAMERA_DEVICE_ERROR},
    {"hang", StreamFault::Kind::Hang, USB_CAMERA_NO_FRAME_YET},
};

class StreamEnd : public ::testing::TestWithParam<EndCase> {};

} // namespace

TEST_P(StreamEnd, NamesItsCausePromptlyAfterTheFramesBeforeIt)
{
    const EndCase& c = GetParam();
    constexpr uint64_t kFaultFrame = 4;
    for (const Board& board : {kMarkerRaw, kHeaderRaw}) {
        SCOPED_TRACE(board.product_id == 0x03F1 ? "header stream" : "marker stream");
        Testbed bed;
        BoardConfig config = boardConfig(board);
        config.stream.faults.push_back({c.kind, kFaultFrame, 512});
        bed.add_board(config);
        Camera camera(cameraCfg(board.width, board.height, board.format_mode));
        ASSERT_EQ(0, camera.status());
        ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
        const auto start = Clock::now();
        uint64_t frames = 0;
        // The 500 ms time-out decides how long the hang case takes and has to stay well below
        // kPrompt.
        EXPECT_EQ(c.cause, waitForCause(camera.handle(), &frames, 500));
        // Four frames at 200 a second, then the cause at once (the silent
        // board: after the wait's time-out).
        EXPECT_LT(secondsSince(start), std::chrono::duration<double>(kPrompt).count());
        EXPECT_GE(frames, 1u);
        // Frames 0 to 3 precede the fault, so four is the most that can arrive. The lower bound is
        // only one, so the test does not insist that all four were delivered.
        EXPECT_LE(frames, kFaultFrame);
        // The cause stays until the stream is ended.
        EXPECT_EQ(c.cause, Corvida_waitFrame(camera.handle(), nullptr, 100));
        // Applies to the overflow case alone. Its result is a general device error, so the libusb
        // name is what tells the actual cause.
        if (c.cause == USB_CAMERA_DEVICE_ERROR) {
            int code = 0;
            const char* name = nullptr;
            ASSERT_EQ(0, Corvida_getLastUsbError(camera.handle(), &code, &name, nullptr));
            EXPECT_STREQ("LIBUSB_ERROR_OVERFLOW", name);
        }
        const auto closing = Clock::now();
        ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
        // After a fault, too, ending the stream must free each transfer, and within a second, so a
        // board that no longer answers cannot hold up closing.
        EXPECT_EQ(0, Access::allocatedTransfers(camera.object()));
        EXPECT_LT(secondsSince(closing), 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, StreamEnd, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// Checks that a wait with no time limit can be ended from outside. After frames 0 and 1 the board
// is silent, so nothing but the stop can end it.
TEST(FrameWait, AStopFromAnotherThreadEndsAWaitWithoutLimit)
{
    Testbed bed;
    BoardConfig config = boardConfig(kMarkerRaw);
    config.stream.faults.push_back({StreamFault::Kind::Hang, 2, 0}); // then nothing comes
    bed.add_board(config);
    Camera camera(cameraCfg(kMarkerRaw.width, kMarkerRaw.height, CORVIDA_FORMAT_RAW));
    ASSERT_EQ(0, camera.status());
    // Never started.
    EXPECT_EQ(USB_CAMERA_STREAM_STOPPED_ERROR, Corvida_waitFrame(camera.handle(), nullptr, -1));
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    // The 300 ms give the main thread time to take the two frames and block in its wait before the
    // stop comes.
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        Corvida_endCaptureImage(camera.handle());
    });
    const auto start = Clock::now();
    uint64_t frames = 0;
    EXPECT_EQ(USB_CAMERA_STREAM_STOPPED_ERROR, waitForCause(camera.handle(), &frames, -1));
    EXPECT_LT(secondsSince(start), std::chrono::duration<double>(kPrompt).count());
    // Joined before the transfer count is checked, because the end call on that thread must have
    // returned by then.
    stopper.join();
    EXPECT_LE(frames, 2u);
    EXPECT_EQ(0, Access::inFlight(camera.object()));
}

TEST(FrameWait, NullArgumentsAreRefused)
{
    // Starts as a non-null value that is never dereferenced, so the null check below proves that
    // the refused call cleared it.
    CorvidaOutData* frame = reinterpret_cast<CorvidaOutData*>(&frame);
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_waitFrame(nullptr, &frame, 0));
    EXPECT_EQ(nullptr, frame);
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_getFrameMismatch(nullptr, nullptr));
    // An object that was never opened still serves as a non-null handle, so this refusal is due to
    // the missing output pointer.
    VxUsbCameraLib camera;
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_getFrameMismatch(&camera, nullptr));
}
