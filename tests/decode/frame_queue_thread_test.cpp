// The frame ring between a capture thread running the marker decoder and a
// consumer thread reading and releasing frames: every frame the consumer
// sees is complete, in order, and never overwritten while it holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "camera_fixture.h"
#include "marker_stream.h"

namespace {

constexpr uint32_t kFrameLength = 1500;

// The frame's number in its first four bytes, its pattern after them.
Bytes numberedFrame(uint32_t number)
{
    Bytes image = framePattern(number, kFrameLength);
    for (int i = 0; i < 4; ++i)
        image[i] = static_cast<uint8_t>(number >> (8 * i));
    return image;
}

TEST(FrameQueueThreads, ConsumerSeesCompleteFramesInOrder)
{
    VxUsbCameraLib cam;
    Access::setFormat(cam, kFrameLength, 1, 1, CORVIDA_FORMAT_RAW);
    Access::allocateSlots(cam, 2048);
    const uint32_t frame_count = 4000;

    Bytes stream;
    for (uint32_t f = 0; f < frame_count; ++f)
        append(stream, markerFrame(numberedFrame(f), {static_cast<uint16_t>(f)}));
    std::vector<Bytes> transfers = splitStream(stream, {3 * kBlock, 7 * kBlock, kBlock});

    std::atomic<bool> producing{true};
    std::thread producer([&] {
        for (Bytes& transfer : transfers) {
            uint8_t done = 0;
            const uint32_t result = Access::decodeMarker(cam, transfer, done);
            EXPECT_EQ(done, result);
        }
        producing = false;
    });

    uint32_t received = 0;
    int64_t last = -1;
    bool faults = false;
    for (;;) {
        const bool more = producing.load();
        CorvidaOutData* frame = nullptr;
        if (cam.read(frame) != USB_CAMERA_OK) {
            if (!more)
                break;
            std::this_thread::yield();
            continue;
        }
        // Read the frame twice over: the producer must not touch it.
        uint32_t number = 0;
        for (int i = 0; i < 4; ++i)
            number |= static_cast<uint32_t>(frame->data[i]) << (8 * i);
        const Bytes expected = numberedFrame(number);
        if (frame->cfg.image_size != kFrameLength || static_cast<int64_t>(number) <= last ||
            !std::equal(expected.begin(), expected.end(), frame->data))
            faults = true;
        last = number;
        ++received;
        if (received % 97 == 0)
            cam.flush();
        else
            EXPECT_EQ(0, cam.del());
    }
    producer.join();
    EXPECT_FALSE(faults);
    EXPECT_GT(received, 0u);
    EXPECT_EQ(0, cam.available());
}

} // namespace
