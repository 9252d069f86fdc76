// Single frames: the trigger path (CPLD trigger mode, a ring armed for one
// frame), the continuous path (a stream started for one frame) and shot(),
// and how a failing board is reported on both paths.
#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <libusb.h>
#include <random>

#include "stream_fixture.h"

using namespace streamtest;
using corvida::sim::StreamFault;

namespace {

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;

class SingleFrame : public ::testing::Test {
  protected:
    explicit SingleFrame(double fps = 200) : config(boardConfig(fps)), board(bed.add_board(config)), camera(cameraCfg())
    {
    }
    void SetUp() override { ASSERT_EQ(0, camera.status()); }

    static BoardConfig boardConfig(double fps)
    {
        BoardConfig config;
        config.stream.generate = true;
        config.stream.width = kWidth;
        config.stream.height = kHeight;
        config.stream.fps = fps;
        config.stream.fifo_frames = 64;
        return config;
    }
    static CorvidaCfg cameraCfg()
    {
        CorvidaCfg cfg = cfgFor(kWidth, kHeight, 1);
        cfg.transfer_level = 2; // at most two frames end in one transfer
        return cfg;
    }
    const corvida::sim::StreamConfig& stream() const { return config.stream; }
    // The board's frame that `frame` is, searching the frames sent so far.
    int64_t frameNumber(const CorvidaOutData* frame) const
    {
        for (uint64_t n = 0; n < board.frames_sent(); ++n)
            if (sameBytes(frame, boardFrame(stream(), n)))
                return int64_t(n);
        return -1;
    }

    BoardConfig config;
    Testbed bed;
    corvida::sim::Board& board;
    Camera camera;
};

class TriggerFrame : public SingleFrame {
  protected:
    void SetUp() override
    {
        SingleFrame::SetUp();
        ASSERT_EQ(0, Corvida_setMode(camera.handle(), 1));
    }
};

} // namespace

TEST_F(TriggerFrame, DeliversTheTriggeredFrameAndAcknowledgesIt)
{
    ASSERT_EQ(0, Corvida_softTrigger(camera.handle()));
    bed.clear_trace();
    CorvidaOutData* frame = nullptr;
    ASSERT_EQ(0, Corvida_getSingleFrame(camera.handle(), &frame, 1000));
    EXPECT_TRUE(sameBytes(frame, boardFrame(stream(), 0)));

    // Trigger mode off for the capture, then the acknowledgement.
    EXPECT_EQ((std::vector<CpldWrite>{{8, 0x00}, {8, 0x81}, {8, 0x80}, {3, 0xC0}, {3, 0x40}}), cpldWrites(bed));
    EXPECT_EQ(0u, board.reg(kCpld, 9));
    // Cancelled but kept for the next single frame.
    EXPECT_EQ(0, board.pending_urbs());
    EXPECT_EQ(0, Access::inFlight(camera.object()));
    EXPECT_EQ(32, Access::allocatedTransfers(camera.object()));
    EXPECT_EQ(1, Access::oneshotStarted(camera.object()));
}

TEST_F(TriggerFrame, SecondCaptureResubmitsTheSameRing)
{
    CorvidaOutData* frame = nullptr;
    ASSERT_EQ(0, Corvida_softTrigger(camera.handle()));
    ASSERT_EQ(0, Corvida_getSingleFrame(camera.handle(), &frame, 1000));
    const std::vector<libusb_transfer*> ring = Access::transfers(camera.object());

    ASSERT_EQ(0, Corvida_softTrigger(camera.handle()));
    bed.clear_trace();
    ASSERT_EQ(0, Corvida_getSingleFrame(camera.handle(), &frame, 1000));
    EXPECT_TRUE(sameBytes(frame, boardFrame(stream(), 1)));
    EXPECT_EQ(ring, Access::transfers(camera.object()));
    // The first frame was flushed.
    EXPECT_EQ(1, Corvida_availableImage(camera.handle()));
    EXPECT_EQ(0, board.pending_urbs());
}

TEST_F(TriggerFrame, NoTriggerTimesOutWithTheTransferTimeout)
{
    bed.clear_trace();
    CorvidaOutData* frame = reinterpret_cast<CorvidaOutData*>(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(USB_CAMERA_TRANSFER_FAILED_ERROR, Corvida_getSingleFrame(camera.handle(), &frame, 100));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(nullptr, frame);
    // No frame was ready, so nothing is acknowledged.
    EXPECT_EQ((std::vector<CpldWrite>{{8, 0x00}}), cpldWrites(bed));
    EXPECT_EQ(0, board.pending_urbs());
    EXPECT_EQ(0, Access::inFlight(camera.object()));
}

TEST_F(TriggerFrame, StreamingAfterTheTriggerPathUsesAFreshRing)
{
    CorvidaOutData* frame = nullptr;
    ASSERT_EQ(0, Corvida_softTrigger(camera.handle()));
    ASSERT_EQ(0, Corvida_getSingleFrame(camera.handle(), &frame, 1000));
    ASSERT_EQ(0, Corvida_setMode(camera.handle(), 0));

    bed.clear_trace();
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    // The new ring only: a transfer the start's register writes already
    // completed waits for capture, so the board may hold one or two fewer.
    EXPECT_LE(board.pending_urbs(), 32);
    EXPECT_EQ(Access::inFlight(camera.object()), board.pending_urbs());
    EXPECT_EQ(0, Access::oneshotStarted(camera.object()));
    ASSERT_EQ(0, Corvida_flush(camera.handle()));
    int64_t previous = -1;
    for (int received = 0; received < 10;) {
        const int result = Corvida_captureImage(camera.handle());
        ASSERT_TRUE(!CORVIDA_IS_STATUS(result) || result == USB_CAMERA_FRAME_SEQUENCE_ERROR) << std::hex << result;
        while (Corvida_readImage(camera.handle(), &frame) == 0) {
            const int64_t number = frameNumber(frame);
            ASSERT_GE(number, 1);
            if (previous >= 0) {
                EXPECT_EQ(previous + 1, number);
            }
            previous = number;
            Corvida_del(camera.handle());
            ++received;
        }
    }
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    EXPECT_EQ(0, board.pending_urbs());
    EXPECT_EQ(0, Access::allocatedTransfers(camera.object()));
}

TEST_F(TriggerFrame, EndCaptureAfterASingleFrameHasNothingToCancel)
{
    CorvidaOutData* frame = nullptr;
    ASSERT_EQ(0, Corvida_softTrigger(camera.handle()));
    ASSERT_EQ(0, Corvida_getSingleFrame(camera.handle(), &frame, 1000));
    bed.clear_trace();
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    EXPECT_TRUE(bed.trace(0, TraceEvent::Kind::Discard).empty());
    EXPECT_EQ(0, Access::allocatedTransfers(camera.object()));
    EXPECT_EQ(0, Access::oneshotStarted(camera.object()));
}

TEST_F(SingleFrame, ContinuousPathStopsTheRunningStreamAndDeliversOneFrame)
{
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    ASSERT_LE(Corvida_captureImage(camera.handle()), 0xFF);

    CorvidaOutData* frame = nullptr;
    ASSERT_EQ(0, Corvida_getSingleFrame(camera.handle(), &frame, 0));
    EXPECT_GE(frameNumber(frame), 0);
    EXPECT_EQ(0, Access::captureStarted(camera.object()));
    EXPECT_EQ(0, Access::singleMode(camera.object()));
    EXPECT_EQ(USB_CAMERA_STREAM_STATE_ERROR, Corvida_captureImage(camera.handle()));
    EXPECT_EQ(0, board.pending_urbs());
    EXPECT_EQ(0, Access::allocatedTransfers(camera.object()));
}

TEST_F(SingleFrame, ShotOnAStoppedCameraStartsTheStreamAndHoldsIt)
{
    ASSERT_EQ(1, Corvida_shot(camera.handle()));
    EXPECT_EQ(1, Access::captureStarted(camera.object()));
    EXPECT_EQ(USB_CAMERA_STREAM_STATE_ERROR, Corvida_captureImage(camera.handle()));
    // Between shots the ring stays whole: every transfer is either submitted
    // or holds data that the next shot decodes first.
    EXPECT_EQ(32, Access::inFlight(camera.object()) + Access::heldForDecoding(camera.object()));
    EXPECT_EQ(Access::inFlight(camera.object()), board.pending_urbs());
    ASSERT_LE(Corvida_shot(camera.handle()), 2);
    EXPECT_EQ(USB_CAMERA_STREAM_STATE_ERROR, Corvida_captureImage(camera.handle()));

    CorvidaOutData* frame = nullptr;
    ASSERT_EQ(0, Corvida_readImage(camera.handle(), &frame));
    EXPECT_TRUE(sameBytes(frame, boardFrame(stream(), 0)));
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    EXPECT_EQ(0, board.pending_urbs());
}

namespace {

// Frames of another size than the camera expects: none is ever queued.
class MismatchedFrames : public SingleFrame {
  protected:
    MismatchedFrames() : SingleFrame(0) {}
    void SetUp() override
    {
        SingleFrame::SetUp();
        CorvidaCfg cfg = cfgFor(kWidth, kHeight * 2, 1);
        ASSERT_EQ(0, Corvida_setCamCfg(camera.handle(), &cfg));
    }
};

} // namespace

TEST_F(MismatchedFrames, ContinuousPathTimesOutWithoutAFrame)
{
    CorvidaOutData* frame = reinterpret_cast<CorvidaOutData*>(1);
    // 20 ms; the board sends as fast as the host reads.
    EXPECT_EQ(USB_CAMERA_QUEUE_EMPTY_ERROR, Corvida_getSingleFrame(camera.handle(), &frame, 20000));
    EXPECT_EQ(nullptr, frame);
    EXPECT_EQ(0, Access::captureStarted(camera.object()));
    EXPECT_EQ(0, board.pending_urbs());
}

// Streaming, shots and both single-frame paths in a fixed pseudo-random
// order: after every call the board holds exactly the transfers the camera
// believes in flight (nothing submitted twice, nothing lost), and after the
// last stop nothing is left; the sanitizer build checks for leaks and for
// transfers freed in flight.
TEST_F(SingleFrame, AnySequenceKeepsTheRingConsistent)
{
    std::mt19937 random(20181817);
    CorvidaOutData* frame = nullptr;
    for (int step = 0; step < 40; ++step) {
        const int op = int(random() % 6);
        switch (op) {
        case 0:
            EXPECT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
            break;
        case 1:
            EXPECT_NE(USB_CAMERA_TRANSFER_FAILED_ERROR, Corvida_captureImage(camera.handle()));
            break;
        case 2: {
            // Frames skipped between shots show as a counter jump.
            const int result = Corvida_shot(camera.handle());
            EXPECT_TRUE(!CORVIDA_IS_STATUS(result) || result == USB_CAMERA_FRAME_SEQUENCE_ERROR) << std::hex << result;
            break;
        }
        case 3:
            // Stopping a stream resets the board, which forgets a trigger.
            ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
            ASSERT_EQ(0, Corvida_setMode(camera.handle(), 1));
            ASSERT_EQ(0, Corvida_softTrigger(camera.handle()));
            EXPECT_EQ(0, Corvida_getSingleFrame(camera.handle(), &frame, 1000));
            ASSERT_EQ(0, Corvida_setMode(camera.handle(), 0));
            break;
        case 4:
            EXPECT_EQ(0, Corvida_getSingleFrame(camera.handle(), &frame, 0));
            break;
        case 5:
            EXPECT_EQ(0, Corvida_endCaptureImage(camera.handle()));
            break;
        }
        ASSERT_EQ(board.pending_urbs(), Access::inFlight(camera.object())) << "step " << step << " op " << op;
        ASSERT_LE(Access::inFlight(camera.object()), 32);
    }
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    EXPECT_EQ(0, board.pending_urbs());
    EXPECT_EQ(0, Access::allocatedTransfers(camera.object()));
}

namespace {

// A trigger-mode board whose stream fails in the first frame.
class FailingTrigger : public ::testing::Test {
  protected:
    explicit FailingTrigger(StreamFault::Kind kind) : board(bed.add_board(failingBoard(kind))), camera(cameraCfg()) {}
    void SetUp() override
    {
        ASSERT_EQ(0, camera.status());
        ASSERT_EQ(0, Corvida_setMode(camera.handle(), 1));
    }
    static BoardConfig failingBoard(StreamFault::Kind kind)
    {
        BoardConfig config;
        config.stream.generate = true;
        config.stream.width = kWidth;
        config.stream.height = kHeight;
        config.stream.faults.push_back({kind, 0, 512});
        return config;
    }
    static CorvidaCfg cameraCfg()
    {
        CorvidaCfg cfg = cfgFor(kWidth, kHeight, 1);
        cfg.transfer_level = 2;
        return cfg;
    }
    int32_t lastDeviceError()
    {
        CorvidaStats stats{};
        stats.size = sizeof stats;
        EXPECT_EQ(0, Corvida_getStats(camera.handle(), &stats));
        return stats.last_device_error;
    }

    Testbed bed;
    corvida::sim::Board& board;
    Camera camera;
};

class StalledTrigger : public FailingTrigger {
  protected:
    StalledTrigger() : FailingTrigger(StreamFault::Kind::Stall) {}
};

class UnpluggedTrigger : public FailingTrigger {
  protected:
    UnpluggedTrigger() : FailingTrigger(StreamFault::Kind::Unplug) {}
};

} // namespace

TEST_F(StalledTrigger, IsReportedAsTheStoppedStreamAndTheNextFrameArrives)
{
    CorvidaOutData* frame = reinterpret_cast<CorvidaOutData*>(1);
    ASSERT_EQ(0, Corvida_softTrigger(camera.handle()));
    EXPECT_EQ(USB_CAMERA_STREAM_STATE_ERROR, Corvida_getSingleFrame(camera.handle(), &frame, 1000));
    EXPECT_EQ(nullptr, frame);
    EXPECT_EQ(LIBUSB_TRANSFER_STALL, lastDeviceError());
    EXPECT_EQ(0, board.pending_urbs());

    // The next single frame clears the halt: what is left of the stalled
    // frame is dropped, then a triggered frame arrives whole.
    int status = -1;
    for (int attempt = 0; attempt < 3 && status != 0; ++attempt) {
        ASSERT_EQ(0, Corvida_softTrigger(camera.handle()));
        status = Corvida_getSingleFrame(camera.handle(), &frame, 1000);
        EXPECT_NE(USB_CAMERA_STREAM_STATE_ERROR, status);
    }
    ASSERT_EQ(0, status);
    bool known = false;
    for (uint64_t n = 1; n <= board.frames_sent() && !known; ++n)
        known = sameBytes(frame, boardFrame(board.config().stream, n));
    EXPECT_TRUE(known);
    EXPECT_FALSE(bed.trace(0, TraceEvent::Kind::ClearHalt).empty());
}

TEST_F(UnpluggedTrigger, IsReportedAsTheStoppedStreamAndTheDeviceError)
{
    CorvidaOutData* frame = reinterpret_cast<CorvidaOutData*>(1);
    ASSERT_EQ(0, Corvida_softTrigger(camera.handle()));
    EXPECT_EQ(USB_CAMERA_STREAM_STATE_ERROR, Corvida_getSingleFrame(camera.handle(), &frame, 1000));
    EXPECT_EQ(nullptr, frame);
    EXPECT_EQ(LIBUSB_TRANSFER_NO_DEVICE, lastDeviceError());

    // The board is gone, not a board without the trigger mode.
    EXPECT_EQ(USB_CAMERA_CONTROL_TRANSFER_ERROR, Corvida_softTrigger(camera.handle()));
    EXPECT_EQ(USB_CAMERA_CONTROL_TRANSFER_ERROR, Corvida_isFrameReady(camera.handle()));
    EXPECT_EQ(USB_CAMERA_STREAM_STATE_ERROR, Corvida_getSingleFrame(camera.handle(), &frame, 1000));
    EXPECT_EQ(0, Access::inFlight(camera.object()));
}

TEST(SilentBoard, ContinuousSingleFrameTimeoutIsWallClockTime)
{
    Testbed bed;
    bed.add_board(); // sends nothing
    Camera camera(cfgFor(kWidth, kHeight, 1));
    ASSERT_EQ(0, camera.status());
    CorvidaOutData* frame = reinterpret_cast<CorvidaOutData*>(1);
    const auto start = std::chrono::steady_clock::now();
    // 0.3 s in clock() ticks; waiting for the board hardly uses processor
    // time, and no transfer times out before 5 s.
    EXPECT_EQ(USB_CAMERA_QUEUE_EMPTY_ERROR,
              Corvida_getSingleFrame(camera.handle(), &frame, static_cast<int>(CLOCKS_PER_SEC * 3 / 10)));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(nullptr, frame);
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
}
