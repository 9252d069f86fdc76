// Both decoders fed arbitrary transfers: whatever the bytes, no copy leaves
// the slot (the slots are exactly buffer_size bytes, so the sanitizer build
// sees any overrun), no read leaves the transfer (each transfer is its own
// allocation of exactly its length), and every result and frame stays within
// its contract.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "camera_fixture.h"
#include "marker_stream.h"

namespace {

enum class Format { Marker, Uvc };

constexpr size_t kUvcPacket = 16384;

// Random bytes with the structures the decoders look for planted at the
// places where they look: marker blocks on 512-byte strides, packet headers
// on 16384-byte strides, JPEG start and end markers anywhere.
Bytes randomTransfer(std::mt19937& rng, Format format, uint16_t& counter)
{
    size_t length = 0;
    switch (rng() % 5) {
    case 0:
        length = rng() % 600;
        break;
    case 1:
        length = (1 + rng() % 64) * kBlock;
        break;
    case 2:
        length = (1 + rng() % 4) * kUvcPacket;
        break;
    case 3:
        length = (rng() % 4) * kUvcPacket + rng() % 3000;
        break;
    default:
        length = rng() % 70000;
        break;
    }
    Bytes t(length);
    for (size_t at = 0; at < length; at += 4) {
        const uint32_t word = rng();
        std::memcpy(t.data() + at, &word, std::min<size_t>(4, length - at));
    }
    for (size_t n = rng() % 8; n > 0 && length >= 2; --n) {
        const size_t at = rng() % (length - 1);
        t[at] = 0xFF;
        t[at + 1] = rng() % 2 ? 0xD8 : 0xD9;
    }
    if (format == Format::Marker) {
        for (size_t at = 0; at + kBlock <= length; at += kBlock) {
            if (rng() % 4 != 0)
                continue;
            MarkerFields fields;
            fields.counter = rng() % 4 == 0 ? static_cast<uint16_t>(rng()) : counter++;
            fields.flag = rng() % 5 == 0 ? static_cast<uint8_t>(1 + rng() % 255) : 0;
            fields.device_time = rng();
            const uint16_t last_block = rng() % 3 == 0 ? static_cast<uint16_t>(rng()) : rng() % kBlock;
            const Bytes m = markerBlock(last_block, fields);
            std::copy(m.begin(), m.end(), t.begin() + static_cast<long>(at));
        }
    } else {
        for (size_t at = 0; at < length; at += kUvcPacket) {
            if (rng() % 10 != 0)
                t[at] = 12;
            if (at + 1 < length)
                t[at + 1] = static_cast<uint8_t>(rng() % 4 | (rng() % 8 == 0 ? 0xF0 : 0));
        }
    }
    return t;
}

void checkFrames(VxUsbCameraLib& cam, uint32_t buffer, uint32_t format_mode, uint8_t* const (&buffers)[6])
{
    for (uint32_t i = 0; i < 6; ++i) {
        ASSERT_EQ(buffers[i], Access::slot(cam, i).data) << "slot " << i << " changed its buffer";
    }
    const int queued = cam.available();
    ASSERT_GE(queued, 0);
    ASSERT_LE(queued, 5);
    for (int k = 0; k < queued; ++k) {
        const CorvidaOutData& frame = Access::slot(cam, (Access::readIndex(cam) + k) % 6);
        ASSERT_LE(frame.cfg.image_size, buffer);
        ASSERT_TRUE(frame.cfg.format_mode == format_mode || frame.cfg.format_mode == CORVIDA_FORMAT_FLAGGED);
    }
}

void runRandomStream(uint32_t seed, Format format)
{
    std::mt19937 rng(seed);
    VxUsbCameraLib cam;
    const uint32_t modes[] = {0, 1, 3, 3, 5, 8};
    const uint32_t format_mode = modes[rng() % 6];
    const uint32_t width = 1 + rng() % 96, height = 1 + rng() % 64;
    const uint8_t bpp = static_cast<uint8_t>(1 + rng() % 2);
    Access::setFormat(cam, width, height, bpp, format_mode);
    // Mostly the size the format needs, sometimes smaller (buffers that
    // were kept when new parameters were refused) or none at all.
    const uint32_t needed = (width * height * 4 + 1023) / 1024 * 1024;
    const uint32_t buffer = rng() % 8 == 0 ? 0 : rng() % 4 == 0 ? 512 + rng() % needed : needed;
    Access::allocateSlots(cam, buffer);
    uint8_t* buffers[6];
    for (uint32_t i = 0; i < 6; ++i)
        buffers[i] = Access::slot(cam, i).data;
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", format_mode " << format_mode << ", " << width << "x"
                                    << height << "x" << int(bpp) << ", buffer " << buffer);

    uint16_t counter = 0;
    LogCapture log; // dropped frames log a line each
    for (int i = 0; i < 300; ++i) {
        if (rng() % 16 == 0)
            rng() % 2 ? cam.enableForceRead() : cam.disableForceRead();
        if (rng() % 32 == 0)
            Access::singleMode(cam) = static_cast<int32_t>(rng() % 2);
        Bytes transfer = randomTransfer(rng, format, counter);
        uint8_t done = 0xAB;
        const uint32_t result = format == Format::Marker ? Access::decodeMarker(cam, transfer, done)
                                                         : Access::decodeUvc(cam, transfer, done);
        const bool status = result == USB_CAMERA_DATA_LEN_ERROR || result == USB_CAMERA_JPEG_MARKER_ERROR ||
                            (format == Format::Marker && result == USB_CAMERA_FRAME_SEQUENCE_ERROR);
        EXPECT_TRUE(status || result == done) << "result " << result << ", frames " << int(done);
        ASSERT_LE(Access::fillOffset(cam), buffer);
        checkFrames(cam, buffer, format_mode, buffers);
        for (int n = static_cast<int>(rng() % 3); n > 0; --n)
            cam.del();
        if (rng() % 20 == 0)
            cam.flush();
    }
}

TEST(DecoderRandom, MarkerDecoderStaysWithinItsLimits)
{
    for (uint32_t seed = 1; seed <= 24; ++seed)
        runRandomStream(seed, Format::Marker);
}

TEST(DecoderRandom, UvcDecoderStaysWithinItsLimits)
{
    for (uint32_t seed = 1; seed <= 24; ++seed)
        runRandomStream(seed, Format::Uvc);
}

} // namespace
