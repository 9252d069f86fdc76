// Header-delimited stream decoder with arbitrary transfers: raw bytes, or
// 16384-byte packets described by the input (header length byte and flags,
// then chosen bytes at the start and at the end of the payload, where the
// JPEG start and end searches look).
#include "decoder_harness.h"

namespace {

constexpr size_t kPacket = 16384;
constexpr size_t kHeader = 16;

void buildPackets(std::vector<uint8_t>& t, fuzz::Input& in)
{
    for (size_t at = 0; at < t.size() && !in.empty(); at += kPacket) {
        const size_t length = t.size() - at < kPacket ? t.size() - at : kPacket;
        uint8_t* packet = t.data() + at;
        const uint8_t kind = in.u8();
        packet[0] = (kind & 0x80) ? in.u8() : 12;
        if (length > 1)
            packet[1] = in.u8();
        if (length <= kHeader)
            continue;
        uint8_t* payload = packet + kHeader;
        const size_t payload_length = length - kHeader;
        size_t head = in.u8();
        if (head > payload_length)
            head = payload_length;
        in.take(payload, head);
        size_t tail = in.u8();
        if (tail > payload_length)
            tail = payload_length;
        in.take(payload + payload_length - tail, tail);
        if (kind & 0x40) { // a JPEG frame's start at a chosen place
            const size_t pos = in.u8();
            if (pos + 1 < payload_length) {
                payload[pos] = 0xFF;
                payload[pos + 1] = 0xD8;
            }
        }
        if (kind & 0x20) { // ... and its end
            const size_t back = 2 + in.u16() % 1100;
            if (back <= payload_length) {
                payload[payload_length - back] = 0xFF;
                payload[payload_length - back + 1] = 0xD9;
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::run(data, size, buildPackets, fuzz::Access::decodeUvc, USB_CAMERA_DATA_LEN_ERROR,
              USB_CAMERA_JPEG_MARKER_ERROR);
    return 0;
}
