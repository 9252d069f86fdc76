// The transfer ring and the capture loop against bytes sent raw by a virtual
// board: start and stop commands, transfer sizes, empty and timed-out
// transfers, and the ring's state across stops.
#include <chrono>
#include <gtest/gtest.h>

#include "stream_fixture.h"

using namespace streamtest;

namespace {

// A 64 x 8 one-byte frame: exactly one 512-byte block.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 8;

std::vector<uint8_t> rawFrame(uint8_t seed) { return rampImage(kWidth * kHeight, seed); }

void sendFrame(corvida::sim::Board& board, uint16_t counter, uint8_t seed)
{
    board.send(markerStream(rawFrame(seed), counter), true);
}

void sendFrame(corvida::sim::Board& board, uint16_t counter)
{
    sendFrame(board, counter, static_cast<uint8_t>(counter));
}

void expectFrame(void* handle, uint8_t seed)
{
    CorvidaOutData* frame = nullptr;
    ASSERT_EQ(0, Corvida_readImage(handle, &frame));
    EXPECT_TRUE(sameBytes(frame, rawFrame(seed))) << "frame " << int(seed);
    EXPECT_EQ(0, Corvida_del(handle));
}

std::vector<TraceEvent> streamSubmits(const Testbed& bed)
{
    std::vector<TraceEvent> found;
    for (const TraceEvent& event : bed.trace(0, TraceEvent::Kind::Submit))
        if (event.endpoint == 0x82)
            found.push_back(event);
    return found;
}

class RawStream : public ::testing::Test {
  protected:
    explicit RawStream(BoardConfig config = {}) : board(bed.add_board(config)), camera(cfgFor(kWidth, kHeight, 1)) {}
    void SetUp() override { ASSERT_EQ(0, camera.status()); }

    Testbed bed;
    corvida::sim::Board& board;
    Camera camera;
};

} // namespace

TEST_F(RawStream, StartAndStopSendBoardCommandsAndKeepAFullRing)
{
    bed.clear_trace();
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    EXPECT_EQ((std::vector<CpldWrite>{{3, 0xC0}, {3, 0x40}, {3, 0x00}}), cpldWrites(bed));
    EXPECT_TRUE(vendorRequests(bed, 0xA1).empty()); // device type 2 has no start request
    const auto submits = streamSubmits(bed);
    ASSERT_EQ(32u, submits.size());
    EXPECT_EQ(0x20000, submits[0].urb_length);
    EXPECT_EQ(32, board.pending_urbs());

    // A second start while streaming changes nothing.
    bed.clear_trace();
    EXPECT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    EXPECT_TRUE(bed.trace().empty());

    for (uint16_t counter = 0; counter < 40; ++counter) { // wraps the ring
        sendFrame(board, counter);
        ASSERT_EQ(1, Corvida_captureImage(camera.handle())) << counter;
        expectFrame(camera.handle(), static_cast<uint8_t>(counter));
    }

    bed.clear_trace();
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    EXPECT_EQ((std::vector<CpldWrite>{{3, 0xC0}, {3, 0x40}}), cpldWrites(bed));
    EXPECT_TRUE(vendorRequests(bed, 0xA2).empty());
    EXPECT_EQ(32u, bed.trace(0, TraceEvent::Kind::Discard).size());
    EXPECT_EQ(0, board.pending_urbs());
    EXPECT_EQ(0, Access::allocatedTransfers(camera.object()));
    EXPECT_EQ(USB_CAMERA_STREAM_STATE_ERROR, Corvida_captureImage(camera.handle()));
}

TEST_F(RawStream, EmptyTransfersAreSkippedSilently)
{
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    board.send({}, true);
    board.send({}, true);
    sendFrame(board, 0);
    EXPECT_EQ(1, Corvida_captureImage(camera.handle()));
    expectFrame(camera.handle(), 0);
    EXPECT_EQ(0, Corvida_availableImage(camera.handle()));
}

TEST_F(RawStream, RestartAfterEndCaptureContinuesTheQueue)
{
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    for (uint16_t counter = 0; counter < 2; ++counter) {
        sendFrame(board, counter);
        ASSERT_EQ(1, Corvida_captureImage(camera.handle()));
    }
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    EXPECT_EQ(0, board.pending_urbs());

    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    EXPECT_EQ(32, board.pending_urbs());
    sendFrame(board, 2);
    ASSERT_EQ(1, Corvida_captureImage(camera.handle()));
    // Frames queued before the stop are still there, in order.
    ASSERT_EQ(3, Corvida_availableImage(camera.handle()));
    for (uint8_t seed = 0; seed < 3; ++seed)
        expectFrame(camera.handle(), seed);
}

TEST_F(RawStream, EndCaptureWithoutStreamDoesNotWait)
{
    const auto start = std::chrono::steady_clock::now();
    bed.clear_trace();
    EXPECT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ((std::vector<CpldWrite>{{3, 0xC0}, {3, 0x40}}), cpldWrites(bed));
    EXPECT_TRUE(bed.trace(0, TraceEvent::Kind::Discard).empty());
}

TEST_F(RawStream, TransferLevelSetsTheSizeThatStaysForLaterStarts)
{
    CorvidaCfg cfg = cfgFor(kWidth, kHeight, 1);
    cfg.transfer_level = 1;
    ASSERT_EQ(0, Corvida_setCamCfg(camera.handle(), &cfg));
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));

    cfg.transfer_level = 0;
    ASSERT_EQ(0, Corvida_setCamCfg(camera.handle(), &cfg));
    bed.clear_trace();
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    const auto submits = streamSubmits(bed);
    ASSERT_EQ(32u, submits.size());
    EXPECT_EQ(2048, submits[0].urb_length);

    // A frame with its marker spans two transfers of this size.
    sendFrame(board, 0);
    EXPECT_EQ(1, Corvida_captureImage(camera.handle()));
    expectFrame(camera.handle(), 0);
}

TEST_F(RawStream, EmptyTimedOutTransferGivesTheCallBackWithoutAFailure)
{
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    // Nothing is sent: every transfer of the ring times out after 5 s. Each
    // gives the call back once, in ring order, while being resubmitted; it
    // lost nothing, so it is no failure.
    for (int timeouts = 0; timeouts < 32; ++timeouts)
        ASSERT_EQ(0, Corvida_captureImage(camera.handle())) << timeouts;
    CorvidaStats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(0, Corvida_getStats(camera.handle(), &stats));
    EXPECT_EQ(32u, stats.transfers_timed_out);
    EXPECT_EQ(0u, stats.frames_dropped);
    EXPECT_EQ(32, board.pending_urbs());
    sendFrame(board, 0, 7);
    EXPECT_EQ(1, Corvida_captureImage(camera.handle()));
    expectFrame(camera.handle(), 7);
}

TEST_F(RawStream, FrameCutOffByAStopIsNotContinuedAfterwards)
{
    // Half a frame arrives, then the single-frame capture times out and
    // stops the ring.
    ASSERT_EQ(0, Corvida_setMode(camera.handle(), 1));
    board.send(std::vector<uint8_t>(256, 0xEE), true);
    CorvidaOutData* frame = nullptr;
    ASSERT_EQ(USB_CAMERA_TRANSFER_FAILED_ERROR, Corvida_getSingleFrame(camera.handle(), &frame, 200));

    // Neither the next single frame nor the next stream continues it.
    sendFrame(board, 0, 4);
    ASSERT_EQ(0, Corvida_getSingleFrame(camera.handle(), &frame, 1000));
    EXPECT_TRUE(sameBytes(frame, rawFrame(4)));
    board.send(std::vector<uint8_t>(256, 0xEE), true);
    ASSERT_EQ(USB_CAMERA_TRANSFER_FAILED_ERROR, Corvida_getSingleFrame(camera.handle(), &frame, 200));
    ASSERT_EQ(0, Corvida_setMode(camera.handle(), 0));

    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    sendFrame(board, 1, 5);
    ASSERT_EQ(1, Corvida_captureImage(camera.handle()));
    expectFrame(camera.handle(), 5);
}
