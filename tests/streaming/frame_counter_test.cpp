// Frame counters on virtual boards: each queued marker-stream frame reports
// the counter its marker carried; header-delimited frames carry none.
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "stream_fixture.h"

using namespace streamtest;
using corvida::sim::StreamConfig;

namespace {

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;

// Reads before it captures, so a frame already queued is returned without driving the stream
// further. After 200 failed rounds it gives up, and callers check for null. The frame is still
// queued on return: the caller must release it with Corvida_del, and only after its last use.
CorvidaOutData* nextFrame(void* handle)
{
    CorvidaOutData* frame = nullptr;
    for (int calls = 0; calls < 200 && Corvida_readImage(handle, &frame) != 0; ++calls)
        Corvida_captureImage(handle);
    return frame;
}

} // namespace

// Six frames cover both special cases: the 16-bit counter goes 0xFFFE, 0xFFFF, 0 at the start, and
// the configured jump follows. Expected values come from the same stream settings the board was
// given.
TEST(FrameCounter, FollowsTheBoardsFrameNumbersThroughWrapAndJump)
{
    Testbed bed;
    BoardConfig config = pacedBoard(kWidth, kHeight);
    config.stream.first_counter = 0xFFFE;   // wraps after two frames
    config.stream.counter_jumps = {{3, 5}}; // frames lost upstream
    bed.add_board(config);
    CorvidaCfg cfg = cfgFor(kWidth, kHeight, 1);
    cfg.transfer_level = 2;
    Camera camera(cfg);
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    for (uint64_t n = 0; n < 6; ++n) {
        CorvidaOutData* frame = nextFrame(camera.handle());
        ASSERT_NE(nullptr, frame);
        // Reset for each frame, so a value left from the previous pass cannot satisfy the check.
        uint32_t counter = 0;
        ASSERT_EQ(0, Corvida_getFrameCounter(camera.handle(), frame, &counter));
        EXPECT_EQ(frame_counter(config.stream, n), counter) << "frame " << n;
        // The counter is this slot's: the image is the one the board numbered so.
        const std::vector<uint8_t> image = frame_image(config.stream, uint16_t(counter));
        // Must stop the test on a difference, because the memcmp below reads image.size() bytes
        // from the frame.
        ASSERT_EQ(image.size(), frame->cfg.image_size);
        EXPECT_EQ(0, std::memcmp(image.data(), frame->data, image.size())) << "frame " << n;
        ASSERT_EQ(0, Corvida_del(camera.handle()));
        // Released: the slot may be refilled, so it has no counter to give.
        EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_getFrameCounter(camera.handle(), frame, &counter));
    }
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}

TEST(FrameCounter, RefusesWhatIsNotAQueuedFrameAndHeaderStreamsHaveNone)
{
    Testbed bed;
    BoardConfig config = pacedBoard(kWidth, kHeight);
    config.product_id = 0x03F1; // header-delimited
    config.stream.format = StreamConfig::Format::Header;
    bed.add_board(config);
    Camera camera(cfgFor(kWidth, kHeight, 1));
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    CorvidaOutData* frame = nextFrame(camera.handle());
    ASSERT_NE(nullptr, frame);
    // A marker value: none of the refused calls below may write to it, which the check for 7 at
    // the end confirms.
    uint32_t counter = 7;
    // A genuine queued frame gives "unsupported", not "invalid": the arguments are right but this
    // stream has no counters. The frame is not released, so the later calls that pass it can be
    // refused only for their null argument.
    EXPECT_EQ(USB_CAMERA_UNSUPPORTED_ERROR, Corvida_getFrameCounter(camera.handle(), frame, &counter));
    // A zeroed frame that did not come from the camera's queue, to show that a non-null pointer
    // alone is not enough.
    CorvidaOutData foreign{};
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_getFrameCounter(camera.handle(), &foreign, &counter));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_getFrameCounter(camera.handle(), nullptr, &counter));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_getFrameCounter(camera.handle(), frame, nullptr));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_getFrameCounter(nullptr, frame, &counter));
    EXPECT_EQ(7u, counter);
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}
