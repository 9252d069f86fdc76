// Single frames: the trigger path (CPLD trigger mode, a ring armed for one
// frame), the continuous path (a stream started for one frame) and shot().
#include <chrono>
#include <gtest/gtest.h>
#include <random>

#include "stream_fixture.h"

using namespace streamtest;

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
        ASSERT_TRUE(result <= 0xFF || result == USB_CAMERA_FRAME_SEQUENCE_ERROR) << std::hex << result;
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
    // Between shots the ring stays submitted.
    EXPECT_EQ(32, Access::inFlight(camera.object()));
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

TEST_F(MismatchedFrames, ContinuousPathTimesOutInProcessorTime)
{
    CorvidaOutData* frame = reinterpret_cast<CorvidaOutData*>(1);
    // 20 ms of processor time; the board sends as fast as the host reads.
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
            EXPECT_TRUE(result <= 0xFF || result == USB_CAMERA_FRAME_SEQUENCE_ERROR) << std::hex << result;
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
