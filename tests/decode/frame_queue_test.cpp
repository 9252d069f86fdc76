// The six-slot frame ring: reading, releasing, flushing, counting, and the
// full ring that drops the newest frame.
#include <gtest/gtest.h>

#include "camera_fixture.h"

namespace {

TEST(FrameQueue, FreshCameraIsEmpty)
{
    VxUsbCameraLib cam;
    CorvidaOutData* frame = reinterpret_cast<CorvidaOutData*>(&cam); // anything non-null
    EXPECT_EQ(0, cam.available());
    EXPECT_EQ(USB_CAMERA_QUEUE_EMPTY_ERROR, cam.read(frame));
    EXPECT_EQ(nullptr, frame);
    EXPECT_EQ(USB_CAMERA_QUEUE_EMPTY_ON_DELETE_ERROR, cam.del());
    EXPECT_EQ(0, cam.flush());
    EXPECT_EQ(0, cam.available());
}

TEST(FrameQueue, ReadHandsOutTheOldestSlotUntilDeleted)
{
    VxUsbCameraLib cam;
    cam.commitFrame();
    cam.commitFrame();
    CorvidaOutData* first = nullptr;
    CorvidaOutData* again = nullptr;
    ASSERT_EQ(0, cam.read(first));
    ASSERT_EQ(0, cam.read(again));
    EXPECT_EQ(&Access::slot(cam, 0), first);
    EXPECT_EQ(first, again);
    EXPECT_EQ(0, cam.del());
    CorvidaOutData* second = nullptr;
    ASSERT_EQ(0, cam.read(second));
    EXPECT_EQ(&Access::slot(cam, 1), second);
    EXPECT_EQ(1, cam.available());
}

TEST(FrameQueue, FullRingKeepsFiveFramesAndReusesTheFillSlot)
{
    VxUsbCameraLib cam;
    for (int i = 0; i < 5; ++i)
        cam.commitFrame();
    EXPECT_EQ(5, cam.available());
    EXPECT_EQ(5u, Access::writeIndex(cam));
    cam.commitFrame(); // no room: the frame in slot 5 is not queued
    EXPECT_EQ(5, cam.available());
    EXPECT_EQ(5u, Access::writeIndex(cam));
    // Releasing one frame makes room for the next commit, which wraps.
    EXPECT_EQ(0, cam.del());
    cam.commitFrame();
    EXPECT_EQ(0u, Access::writeIndex(cam));
    EXPECT_EQ(5, cam.available());
}

TEST(FrameQueue, IndicesWrapAroundTheRing)
{
    VxUsbCameraLib cam;
    Access::setIndices(cam, 4, 1);
    EXPECT_EQ(3, cam.available());
    const uint32_t expected_read[] = {5, 0, 1};
    for (uint32_t expected : expected_read) {
        EXPECT_EQ(0, cam.del());
        EXPECT_EQ(expected, Access::readIndex(cam));
    }
    EXPECT_EQ(0, cam.available());
    EXPECT_EQ(USB_CAMERA_QUEUE_EMPTY_ON_DELETE_ERROR, cam.del());
    EXPECT_EQ(1u, Access::readIndex(cam));
}

TEST(FrameQueue, FlushReleasesQueuedFramesOnly)
{
    VxUsbCameraLib cam;
    Access::setIndices(cam, 3, 3);
    for (int i = 0; i < 4; ++i)
        cam.commitFrame();
    EXPECT_EQ(4, cam.available());
    EXPECT_EQ(0, cam.flush());
    EXPECT_EQ(0, cam.available());
    CorvidaOutData* frame = nullptr;
    EXPECT_EQ(USB_CAMERA_QUEUE_EMPTY_ERROR, cam.read(frame));
    EXPECT_EQ(1u, Access::writeIndex(cam)); // the fill slot did not move
    cam.commitFrame();
    ASSERT_EQ(0, cam.read(frame));
    EXPECT_EQ(&Access::slot(cam, 1), frame);
}

} // namespace
