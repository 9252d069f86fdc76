// Marker-delimited stream decoder with arbitrary transfers: raw bytes, or
// 512-byte blocks described by the input (data, marker blocks with chosen
// flag, counter and last-block count, raw blocks, JPEG-like data).
#include "decoder_harness.h"

namespace {

constexpr size_t kBlock = 512;

void buildBlocks(std::vector<uint8_t>& t, fuzz::Input& in)
{
    uint16_t counter = static_cast<uint16_t>(in.u16());
    for (size_t at = 0; at + kBlock <= t.size() && !in.empty(); at += kBlock) {
        uint8_t* block = t.data() + at;
        const uint8_t kind = in.u8();
        switch (kind & 3) {
        case 0: // data as the filler made it
            break;
        case 1: { // marker block
            static const uint8_t signature[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};
            std::memcpy(block, signature, sizeof signature);
            block[11] = (kind & 0x80) ? in.u8() : 0;
            const uint16_t c = (kind & 0x40) ? in.u16() : counter++;
            block[14] = static_cast<uint8_t>(c >> 8);
            block[15] = static_cast<uint8_t>(c);
            const uint16_t last = (kind & 0x20) ? in.u16() : static_cast<uint16_t>(in.u16() % kBlock);
            block[510] = static_cast<uint8_t>(last >> 8);
            block[511] = static_cast<uint8_t>(last);
            break;
        }
        case 2: // raw block from the input
            in.take(block, kBlock);
            break;
        default: { // JPEG start or end markers at a chosen place
            const uint16_t pos = in.u16() % (kBlock - 1);
            block[pos] = 0xFF;
            block[pos + 1] = (kind & 0x80) ? 0xD9 : 0xD8;
            break;
        }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::run(data, size, buildBlocks, fuzz::Access::decodeMarker, USB_CAMERA_DATA_LEN_ERROR,
              USB_CAMERA_FRAME_SEQUENCE_ERROR, USB_CAMERA_JPEG_MARKER_ERROR);
    return 0;
}
