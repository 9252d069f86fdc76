// Full-HD frames from boards streaming at their own rate while the host
// falls behind: every delivered frame is the board's frame byte for byte.
// The multi-camera suite runs each camera on its own thread and also runs
// under ThreadSanitizer (its name ends in Threads).
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

#include "stream_fixture.h"

using namespace streamtest;
using namespace std::chrono_literals;
using corvida::sim::StreamConfig;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint8_t kBytesPerPixel = 2;
constexpr auto kSlowConsumer = 50ms;

BoardConfig fullHdBoard()
{
    BoardConfig config;
    config.stream.generate = true;
    config.stream.format = StreamConfig::Format::Marker;
    config.stream.width = kWidth;
    config.stream.height = kHeight;
    config.stream.bytes_per_pixel = kBytesPerPixel;
    config.stream.fps = 30;
    return config;
}

// What one camera saw.
struct Tally {
    int delivered = 0;
    int damaged = 0;
    int unexpected_errors = 0;
    // Frames where the camera's delivered and dropped counts did not add up
    // to the frames the board had sent by then.
    int miscounted = 0;
};

// The board's frame number of a delivered pattern frame: its first byte is
// 17 * number (mod 256), and numbers only grow, so the next one after
// `previous` with that low byte. Gaps of 256 frames or more are not expected.
int64_t frameNumber(const CorvidaOutData* frame, int64_t previous)
{
    const uint8_t low = static_cast<uint8_t>(frame->data[0] * 241u); // 241 = 1/17 mod 256
    int64_t n = previous + 1;
    while (static_cast<uint8_t>(n) != low)
        ++n;
    return n;
}

uint64_t framesEnded(void* camera)
{
    CorvidaStats stats{};
    stats.size = sizeof stats;
    Corvida_getStats(camera, &stats);
    return stats.frames_delivered + stats.frames_dropped;
}

// Captures on this thread until `frames` frames were delivered (or `stop`
// is set), checks each against the board's frame and sleeps `pause` per
// frame. Capture returns at the end of each full-HD frame, so right after it
// the frames counted so far are exactly those the board sent up to this one
// (from the first one seen: what the board lost before the host's first
// frame is not this stream's).
Tally captureAndCheck(void* camera, const StreamConfig& stream, int frames, std::chrono::milliseconds pause,
                      const std::atomic<bool>* stop = nullptr)
{
    Tally tally;
    int64_t previous = -1;
    int64_t first = -1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (tally.delivered < frames && !(stop != nullptr && stop->load()) &&
           std::chrono::steady_clock::now() < deadline) {
        const int result = Corvida_captureImage(camera);
        if (result == USB_CAMERA_STREAM_STATE_ERROR) {
            ADD_FAILURE() << "the stream stopped";
            break;
        }
        // A counter gap after frames the board's FIFO lost is expected.
        if (CORVIDA_IS_STATUS(result) && result != USB_CAMERA_FRAME_SEQUENCE_ERROR)
            ++tally.unexpected_errors;
        const uint64_t ended = framesEnded(camera);
        CorvidaOutData* frame = nullptr;
        while (Corvida_readImage(camera, &frame) == 0) {
            const int64_t n = frameNumber(frame, previous);
            if (first < 0)
                first = n;
            if (ended != static_cast<uint64_t>(n - first + 1))
                ++tally.miscounted;
            if (!sameBytes(frame, corvida::sim::frame_image(stream, static_cast<uint16_t>(n))))
                ++tally.damaged;
            previous = n;
            ++tally.delivered;
            Corvida_del(camera);
            std::this_thread::sleep_for(pause);
        }
    }
    return tally;
}

} // namespace

TEST(SlowConsumer, FramesStayIntactWhileTheOnlyThreadSleepsPerFrame)
{
    Testbed bed;
    const BoardConfig config = fullHdBoard();
    bed.add_board(config);
    Camera camera(cfgFor(kWidth, kHeight, kBytesPerPixel));
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    const Tally tally = captureAndCheck(camera.handle(), config.stream, 30, kSlowConsumer);
    EXPECT_EQ(30, tally.delivered);
    EXPECT_EQ(0, tally.damaged);
    EXPECT_EQ(0, tally.unexpected_errors);
    EXPECT_EQ(0, tally.miscounted);
    EXPECT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}

class CameraThreads : public ::testing::TestWithParam<int> {};

TEST_P(CameraThreads, OneSlowCameraAmongOthersGetsIntactFrames)
{
    const int boards = GetParam();
    constexpr int kFrames = 12;
    Testbed bed;
    const BoardConfig config = fullHdBoard();
    for (int i = 0; i < boards; ++i)
        bed.add_board(config);
    std::vector<std::unique_ptr<Camera>> cameras;
    for (int i = 0; i < boards; ++i) {
        cameras.push_back(std::make_unique<Camera>(cfgFor(kWidth, kHeight, kBytesPerPixel), i));
        ASSERT_EQ(0, cameras.back()->status()) << i;
        ASSERT_EQ(0, Corvida_beginCaptureImage(cameras.back()->handle())) << i;
    }

    // Camera 0 uses each frame for 50 ms; the others take theirs at once
    // and keep streaming until it is done.
    std::vector<Tally> tallies(static_cast<size_t>(boards));
    std::atomic<bool> slow_done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < boards; ++i) {
        threads.emplace_back([&, i] {
            void* handle = cameras[static_cast<size_t>(i)]->handle();
            if (i == 0) {
                tallies[0] = captureAndCheck(handle, config.stream, kFrames, kSlowConsumer);
                slow_done.store(true);
            } else {
                tallies[static_cast<size_t>(i)] = captureAndCheck(handle, config.stream, 1 << 30, 0ms, &slow_done);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < boards; ++i) {
        const Tally& tally = tallies[static_cast<size_t>(i)];
        EXPECT_GE(tally.delivered, i == 0 ? kFrames : 1) << "camera " << i;
        EXPECT_EQ(0, tally.damaged) << "camera " << i << " of " << tally.delivered;
        EXPECT_EQ(0, tally.unexpected_errors) << "camera " << i;
        EXPECT_EQ(0, tally.miscounted) << "camera " << i;
        EXPECT_EQ(0, Corvida_endCaptureImage(cameras[static_cast<size_t>(i)]->handle()));
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, CameraThreads, ::testing::Values(2, 4), [](const ::testing::TestParamInfo<int>& info) {
    return std::to_string(info.param) + "_boards";
});
