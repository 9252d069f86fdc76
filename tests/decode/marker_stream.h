// Builders for the marker-delimited stream: 512-byte blocks of frame data,
// each frame ended by a marker block.
#ifndef CORVIDA_TESTS_DECODE_MARKER_STREAM_H
#define CORVIDA_TESTS_DECODE_MARKER_STREAM_H

#include "camera_fixture.h"

constexpr uint32_t kBlock = 512;

struct MarkerFields {
    uint16_t counter = 0;
    uint8_t flag = 0;
    uint64_t device_time = 0;
};

inline Bytes markerBlock(uint16_t last_block, const MarkerFields& fields = {})
{
    Bytes m(kBlock, 0x00);
    const uint8_t signature[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xAA};
    std::copy(signature, signature + 10, m.begin());
    m[11] = fields.flag;
    m[14] = static_cast<uint8_t>(fields.counter >> 8);
    m[15] = static_cast<uint8_t>(fields.counter);
    for (int i = 0; i < 8; ++i)
        m[16 + i] = static_cast<uint8_t>(fields.device_time >> (8 * i));
    m[510] = static_cast<uint8_t>(last_block >> 8);
    m[511] = static_cast<uint8_t>(last_block);
    return m;
}

// A frame's bytes padded to whole blocks, then its marker with the valid
// byte count of the last block.
inline Bytes markerFrame(const Bytes& image, const MarkerFields& fields = {})
{
    Bytes out = image;
    out.resize((image.size() + kBlock - 1) / kBlock * kBlock, 0xEE);
    append(out, markerBlock(static_cast<uint16_t>(image.size() % kBlock), fields));
    return out;
}

#endif
