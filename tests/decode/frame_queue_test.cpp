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

namespace {

// Frames taken out of the queue: the caller gets the slot's own buffer (no
// copy) and the slot a spare; spares come back for reuse; at most 16 are
// out, the 17th stays queued; lent frames outlive a new configuration and
// the camera itself.
TEST(FrameLoans, TakenFramesKeepTheirBytesWhileTheQueueGoesOn)
{
    auto* cam = new VxUsbCameraLib;
    CorvidaCfg cfg{};
    cfg.width = 32;
    cfg.height = 8;
    cfg.bytes_per_pixel = 1;
    ASSERT_EQ(0, cam->setCamCfg(&cfg)); // no board: sizes the buffers only
    const auto queueOne = [&](uint8_t value) {
        CorvidaOutData& slot = Access::fillSlot(*cam);
        std::memset(slot.data, value, 256);
        slot.cfg.image_size = 256;
        cam->commitFrame();
    };

    queueOne(1);
    queueOne(2);
    uint8_t* slot_buffer = Access::slot(*cam, 0).data;
    CorvidaOutData* first = nullptr;
    ASSERT_EQ(0, Corvida_takeFrame(cam, &first));
    EXPECT_EQ(slot_buffer, first->data); // the slot's own memory
    EXPECT_NE(slot_buffer, Access::slot(*cam, 0).data);
    EXPECT_EQ(256u, first->cfg.image_size);
    EXPECT_EQ(1, cam->available());
    // The producer refills the slots; the lent bytes stay.
    for (int i = 0; i < 4; ++i) {
        CorvidaOutData* frame = nullptr;
        ASSERT_EQ(0, cam->read(frame));
        cam->del();
        queueOne(uint8_t(10 + i));
    }
    EXPECT_EQ(std::vector<uint8_t>(256, 1), std::vector<uint8_t>(first->data, first->data + 256));
    Corvida_returnFrame(first);

    // Returned spares are used again: no allocation in a steady stream.
    cam->flush();
    std::vector<CorvidaOutData*> lent;
    for (int i = 0; i < 16; ++i) {
        queueOne(uint8_t(i));
        CorvidaOutData* frame = nullptr;
        ASSERT_EQ(0, Corvida_takeFrame(cam, &frame)) << i;
        EXPECT_EQ(uint8_t(i), frame->data[255]);
        lent.push_back(frame);
    }
    queueOne(99);
    CorvidaOutData* extra = nullptr;
    EXPECT_EQ(USB_CAMERA_FRAMES_LENT_ERROR, Corvida_takeFrame(cam, &extra));
    EXPECT_EQ(nullptr, extra);
    EXPECT_EQ(1, cam->available()); // still queued
    cam->flush();
    for (CorvidaOutData* frame : lent)
        Corvida_returnFrame(frame);
    EXPECT_EQ(USB_CAMERA_QUEUE_EMPTY_ERROR, Corvida_takeFrame(cam, &extra));

    // A new configuration and the camera's end leave lent frames valid.
    queueOne(7);
    CorvidaOutData* kept = nullptr;
    ASSERT_EQ(0, Corvida_takeFrame(cam, &kept));
    cfg.width = 64;
    ASSERT_EQ(0, cam->setCamCfg(&cfg));
    queueOne(8);
    CorvidaOutData* second = nullptr;
    ASSERT_EQ(0, Corvida_takeFrame(cam, &second));
    delete cam;
    EXPECT_EQ(7, kept->data[255]);
    EXPECT_EQ(8, second->data[255]);
    Corvida_returnFrame(kept); // of the old size: freed
    Corvida_returnFrame(second);
    Corvida_returnFrame(nullptr);
}

} // namespace
