// Capture on one thread while other threads read frames, reconfigure the
// camera or stop the stream. These also run under ThreadSanitizer
// (scripts/test-tsan.sh selects the suite by its name).
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "stream_fixture.h"

using namespace streamtest;
using namespace std::chrono_literals;

namespace {

// 64 x 64 one-byte frames in 2048-byte transfers: three transfers a frame.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 64;

CorvidaCfg threadCfg()
{
    CorvidaCfg cfg = cfgFor(kWidth, kHeight, 1);
    cfg.transfer_level = 1;
    return cfg;
}

template <typename Done> bool waitFor(Done done, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class StreamThreads : public ::testing::Test {
  protected:
    StreamThreads() : board(bed.add_board()), camera(threadCfg()) {}
    void SetUp() override
    {
        ASSERT_EQ(0, camera.status());
        ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    }
    void TearDown() override
    {
        if (capturer.joinable())
            stopCapturing();
    }

    // Runs capture in a loop on its own thread until the stream stops.
    void startCapturing()
    {
        capturer = std::thread([this] {
            for (;;) {
                const int result = Corvida_captureImage(camera.handle());
                if (result == USB_CAMERA_STREAM_STATE_ERROR)
                    break;
                if (CORVIDA_IS_STATUS(result))
                    errors.fetch_add(1);
            }
        });
    }
    void stopCapturing()
    {
        EXPECT_EQ(0, Corvida_endCaptureImage(camera.handle()));
        if (capturer.joinable())
            capturer.join();
        EXPECT_EQ(0, board.pending_urbs());
        EXPECT_EQ(0, Access::inFlight(camera.object()));
    }
    // Every byte sent has been received and the ring is back in flight.
    bool boardIdle() const { return board.unsent_bytes() == 0 && board.pending_urbs() == 32; }

    Testbed bed;
    corvida::sim::Board& board;
    Camera camera;
    std::thread capturer;
    std::atomic<int> errors{0};
};

} // namespace

TEST_F(StreamThreads, ConsumerThreadReadsEveryFrameWhileCaptureRuns)
{
    constexpr int kFrames = 150;
    std::atomic<int> consumed{0};
    std::atomic<int> bad{0};
    startCapturing();
    std::thread consumer([&] {
        while (consumed.load() < kFrames) {
            CorvidaOutData* frame = nullptr;
            if (Corvida_readImage(camera.handle(), &frame) != 0) {
                std::this_thread::yield();
                continue;
            }
            const int n = consumed.load();
            if (!sameBytes(frame, rampImage(kWidth * kHeight, static_cast<uint8_t>(n))))
                bad.fetch_add(1);
            Corvida_del(camera.handle());
            consumed.fetch_add(1);
        }
    });
    // Keep at most four frames ahead of the consumer, so none is dropped.
    for (int n = 0; n < kFrames; ++n) {
        ASSERT_TRUE(waitFor([&] { return n - consumed.load() < 4; })) << n;
        board.send(markerStream(rampImage(kWidth * kHeight, static_cast<uint8_t>(n)), static_cast<uint16_t>(n)), true);
    }
    EXPECT_TRUE(waitFor([&] { return consumed.load() == kFrames; }));
    if (consumed.load() < kFrames)
        consumed.store(kFrames); // release the consumer
    consumer.join();
    stopCapturing();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(0, errors.load());
}

TEST_F(StreamThreads, SetCamCfgWhileCaptureDecodes)
{
    startCapturing();
    // Reconfigure repeatedly while a burst of frames is being decoded; a
    // frame cut by a rebuild is dropped, every delivered one is whole.
    CorvidaCfg cfg = threadCfg();
    uint16_t counter = 0;
    for (int round = 0; round < 5; ++round) {
        // Eight frames are 24 transfers: the ring holds them all while
        // capture waits for a rebuild to end.
        for (int n = 0; n < 8; ++n, ++counter)
            board.send(markerStream(rampImage(kWidth * kHeight, static_cast<uint8_t>(counter)), counter), true);
        while (board.unsent_bytes() != 0)
            ASSERT_EQ(0, Corvida_setCamCfg(camera.handle(), &cfg));
        // Capture may still be decoding the last transfers (for long under
        // emulation); frames are read only once it has taken them all.
        ASSERT_TRUE(waitFor([&] { return boardIdle() && Access::ringDrained(camera.object()); }));

        // Frames are read only while no rebuild runs.
        CorvidaOutData* frame = nullptr;
        while (Corvida_readImage(camera.handle(), &frame) == 0) {
            const uint8_t seed = frame->data[0];
            EXPECT_TRUE(sameBytes(frame, rampImage(kWidth * kHeight, seed)));
            Corvida_del(camera.handle());
        }
    }

    // After the last rebuild frames stream normally again.
    for (int n = 0; n < 3; ++n, ++counter)
        board.send(markerStream(rampImage(kWidth * kHeight, static_cast<uint8_t>(counter)), counter), true);
    ASSERT_TRUE(waitFor([&] { return Corvida_availableImage(camera.handle()) == 3; }));
    stopCapturing();
}

TEST_F(StreamThreads, EndCaptureStopsAWaitingCaptureAtOnce)
{
    startCapturing();
    std::this_thread::sleep_for(50ms); // capture is now waiting for data
    const auto start = std::chrono::steady_clock::now();
    stopCapturing();
    // Well before the 5 s transfer time-out would have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(0, Access::allocatedTransfers(camera.object()));
}

// The board stops inside a frame: one transfer holds part of it and waits.
// A stop from another thread ends the blocked capture at once, not at the
// transfer time-out.
TEST_F(StreamThreads, StopFromAnotherThreadEndsACaptureBlockedInsideAFrame)
{
    board.send(rampImage(1000, 1));
    std::atomic<int64_t> returned_ns{0};
    capturer = std::thread([&] {
        while (Corvida_captureImage(camera.handle()) != USB_CAMERA_STREAM_STATE_ERROR) {
        }
        returned_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
    });
    std::this_thread::sleep_for(200ms); // capture is now waiting for the rest of the frame
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    capturer.join();
    const auto waited = std::chrono::nanoseconds(returned_ns.load()) - asked.time_since_epoch();
    // Well below the 5 s transfer time-out (100 ms on an idle machine).
    EXPECT_LT(waited, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
}

TEST_F(StreamThreads, CloseWaitsForACaptureOnAnotherThread)
{
    startCapturing();
    std::this_thread::sleep_for(50ms); // capture is now waiting for data
    EXPECT_EQ(0, camera.api().close());
    capturer.join();
    EXPECT_EQ(0, Access::inFlight(camera.object()));
    EXPECT_EQ(0, Access::allocatedTransfers(camera.object()));
    EXPECT_EQ(USB_CAMERA_STREAM_STATE_ERROR, Corvida_captureImage(camera.handle()));
}

// A reading thread that waits for queued frames without limit: each frame
// is sent only once it waits, so every one needs a wake-up (a lost one hangs
// the frame's wait), and the stop wakes it for good.
TEST_F(StreamThreads, WaitingReaderIsWokenForEachFrameAndByTheStop)
{
    constexpr int kFrames = 100;
    std::atomic<int> consumed{0};
    std::atomic<int> bad{0};
    std::atomic<int> last_status{USB_CAMERA_OK};
    startCapturing();
    std::thread reader([&] {
        for (;;) {
            CorvidaOutData* frame = nullptr;
            const int status = Corvida_waitQueuedFrame(camera.handle(), &frame, -1);
            if (status != USB_CAMERA_OK) {
                last_status.store(status);
                return;
            }
            if (!sameBytes(frame, rampImage(kWidth * kHeight, static_cast<uint8_t>(consumed.load()))))
                bad.fetch_add(1);
            Corvida_del(camera.handle());
            consumed.fetch_add(1);
        }
    });
    for (int n = 0; n <= kFrames; ++n) {
        if (!waitFor([&] { return consumed.load() == n; })) {
            ADD_FAILURE() << "frame " << n - 1 << " never reached the waiting reader";
            break;
        }
        if (n < kFrames)
            board.send(markerStream(rampImage(kWidth * kHeight, static_cast<uint8_t>(n)), static_cast<uint16_t>(n)),
                       true);
    }
    stopCapturing();
    reader.join();
    EXPECT_EQ(USB_CAMERA_NO_FRAME_YET, last_status.load());
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(0, errors.load());
}
